#pragma once
#include "upgrade/page_session.h"
#include "ymodem/ymodem_tx.h"

#include <functional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ostrel {

// The serial page's session: the image goes to the boot monitor's `loady` over the console
// line with YMODEM, then into flash.
class SerialUpgrade : public PageSession {
public:
    explicit SerialUpgrade(PageUi& ui, ProgressSink* progress = nullptr);
    ~SerialUpgrade() override;

    YmodemLink& Ymodem() { return static_cast<YmodemLink&>(*link); }

    // The image rule and the header block's room for the name, then the download worker.
    std::optional<StartRefusal> Start(bool bootloaderTicked) override;

    // Loads the router gave up on in the middle that are started again, in one upgrade.
    static constexpr int kLoadRestarts = 3;

    std::uint32_t flashTimeoutMs = 1000000;
    std::uint32_t receiverStartMs = YModemTx::kStartBudgetMs; // how long loady may take to ask
    // How long the receiver may take to report the load and print its prompt.
    std::chrono::milliseconds loadReportBudget{10000};

private:
    // How a load ended: the transmitter's result code (none when the image cannot be read),
    // whether the receiver acknowledged every block, and what it printed up to its prompt.
    struct Load {
        std::optional<int> code;
        bool dataAcknowledged = false;
        std::string report;
        bool cancelledAtPrompt = false; // stopped: the receiver cancelled, its prompt seen
        bool restarted = false; // the router's boot banner came in place of a reply
        int restarts = 0;       // how often the router restarted during the loads
    };

    Outcome RunDownload() override;
    Outcome RunSerialFlash();
    Load TransferImage();
    // One load from the file's start; the reader is parked.
    Load SendImage(std::FILE* file, std::uint32_t size);
    // Loads again while the router gives up in the middle, up to kLoadRestarts times.
    Load SendWithRestarts(std::FILE* file, std::uint32_t size);
    // With the reader parked: presses Enter on the typed loady and shows its output up to
    // its first request.
    void StartReceiver();
    // Between two loads: loady typed again, its echo checked; false when it could not be.
    bool RetypeReceiveLine();
    // After a restart cut the load: the catch, the RAM prepared and loady typed again.
    bool CatchAfterRestart();
    std::string ReadLoadReport();
    // Whether a text holds the prompt the catch saw.
    std::function<bool(const std::string&)> ShowsPrompt() const;
    // After the receiver ended in the middle of a load: its prompt, then a clean line.
    void ReturnToPrompt(const std::string& seen);
    // After a failed or stopped load: a receiver still waiting for blocks is cancelled (CAN,
    // then Ctrl-C); whether its prompt came.
    bool CancelReceiver();
    std::string ReadUntilQuiet();
    // The doubt about a load, if the receiver's report or end shows one.
    std::optional<Outcome> JudgeLoad(const Load& load, const ImageFacts& image);

    ProgressSink* progress;
    std::string receiveLine; // loady and the load address, without its Enter
    Target loadTarget;       // what the load is for
};

} // namespace ostrel

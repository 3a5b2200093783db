#pragma once
#include "upgrade/page_session.h"
#include "ymodem/ymodem_tx.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel {

// The serial page's session: the image goes to the boot monitor's `loady` over the console
// line with YMODEM, then into flash.
class SerialUpgrade : public PageSession {
public:
    explicit SerialUpgrade(PageUi& ui, ProgressSink* progress = nullptr);
    ~SerialUpgrade() override;

    YmodemLink& Ymodem() { return static_cast<YmodemLink&>(*link); }

    // The image rule, then the download worker.
    std::optional<StartRefusal> Start(bool bootloaderTicked) override;

    std::uint32_t flashTimeoutMs = 1000000;
    std::uint32_t receiverStartMs = YModemTx::kStartBudgetMs; // how long loady may take to ask
    // How long the receiver may take to report the load and print its prompt.
    std::chrono::milliseconds loadReportBudget{10000};

private:
    Outcome RunDownload() override;
    Outcome RunSerialFlash();
    // The transmitter's result code, or none when the image cannot be read. After a
    // complete transfer, report holds what the receiver printed up to its prompt.
    std::optional<int> TransferImage(std::string& report);
    // With the reader parked: types loady and shows its output up to its first request.
    void StartReceiver();
    std::string ReadLoadReport();
    // The rejected load's outcome, if the receiver's report shows one.
    std::optional<Outcome> JudgeLoadReport(const std::string& report, const ImageFacts& image);

    ProgressSink* progress;
};

} // namespace ostrel

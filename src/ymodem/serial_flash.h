#pragma once
#include "lan/page_session.h"
#include "ymodem/ymodem_tx.h"

#include <cstdint>

// The serial page's session: the image goes to the boot monitor's `loady` over the console
// line with YMODEM, then into flash.
class YmodemSession : public PageSession {
public:
    explicit YmodemSession(PageUi& ui, ProgressSink* progress = nullptr);
    ~YmodemSession() override;

    YmodemLink& Ymodem() { return static_cast<YmodemLink&>(*link); }

    // The image rule, then the download worker.
    std::optional<StartRefusal> Start(bool bootloaderTicked) override;

    std::uint32_t flashTimeoutMs = 1000000;
    std::uint32_t receiverStartMs = YModemTx::kStartBudgetMs; // how long loady may take to ask

private:
    void RunDownload() override;
    int RunSerialFlash();
    bool TransferImage();

    ProgressSink* progress;
};

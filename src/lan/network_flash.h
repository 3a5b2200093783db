#pragma once
#include "lan/page_session.h"

#include <cstdint>
#include <string>

// How long the network sequence waits for the boot monitor's answers.
struct NetworkTimeouts {
    std::uint32_t addressMs = 10000;
    std::uint32_t fetchMs = 500000;
    std::uint32_t flashMs = 1000000;
};

// The network page's session: the router fetches the image from our TFTP server.
class LanSession : public PageSession {
public:
    explicit LanSession(PageUi& ui);
    ~LanSession() override;

    // serverIp and routerIp from the PC address selected on the page (none: both empty).
    void DeriveAddresses();
    std::string ServerIp();
    std::string RouterIp();

    // Address check, image rule, then the image's folder goes to the TFTP server.
    std::optional<StartRefusal> Start(bool bootloaderTicked) override;

    NetworkTimeouts timeouts;

private:
    void RunDownload() override;
    void RunNetworkFlash();
    bool Pause(int steps); // false when the console closed or the download stopped

    std::string serverIp, routerIp;
};

#pragma once
#include "upgrade/page_session.h"

#include <cstdint>
#include <string>

namespace ostrel {

// How long the network sequence waits for the boot monitor's answers.
struct NetworkTimeouts {
    std::uint32_t addressMs = 10000;
    std::uint32_t fetchMs = 500000;
    std::uint32_t flashMs = 1000000;
};

// The network page's session: the router fetches the image from our TFTP server.
class NetworkUpgrade : public PageSession {
public:
    explicit NetworkUpgrade(PageUi& ui);
    ~NetworkUpgrade() override;

    // serverIp and routerIp from the PC address selected on the page (none: both empty).
    void DeriveAddresses();
    std::string ServerIp();
    std::string RouterIp();

    // Address check, image rule, then the image's folder goes to the TFTP server.
    std::optional<StartRefusal> Start(bool bootloaderTicked) override;

    NetworkTimeouts timeouts;

private:
    Outcome RunDownload() override;
    Outcome RunNetworkFlash();
    // The router gave up the fetch (or is retrying it for ever): why, in words.
    Outcome FetchGaveUp(const Capture& fetch, const std::string& server, const std::string& router);

    std::string serverIp, routerIp;
};

} // namespace ostrel

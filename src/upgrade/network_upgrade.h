#pragma once
#include "upgrade/page_session.h"
#include "tftp/served_files.h"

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
    // The router's address instead of the one the PC address gives (several routers on one
    // network, each with its own); empty returns to the derived one.
    void SetRouterAddress(const std::string& address);
    std::string ServerIp();
    std::string RouterIp();

    // Address check, image rule, then the TFTP server serves the image's name from its folder.
    std::optional<StartRefusal> Start(bool bootloaderTicked) override;

    NetworkTimeouts timeouts;

private:
    Outcome RunDownload() override;
    Outcome RunNetworkFlash();
    // The fetch, its size check, then the RAM check and the flash.
    Outcome FetchAndWrite(const std::optional<ImageFacts>& image, const Target& target, const std::string& name,
                          const std::string& server, const std::string& router);
    // The router gave up the fetch (or is retrying it for ever): why, in words.
    Outcome FetchGaveUp(const Capture& fetch, const std::string& server, const std::string& router);

    std::string serverIp, routerIp;
    std::string chosenRouterIp;
    ServedTftpFile servedImage;
};

} // namespace ostrel

#pragma once
#include "upgrade/network_upgrade.h"
#include "upgrade/serial_upgrade.h"
#include "tftp/server.h"
#include "win32app/page_window.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::win32 {

// The page "Using Network cable and Serial Port" (template 129): the router fetches the
// image from the TFTP server that this page runs for as long as it exists.
//
// The server listens on UDP port 69, or on the port in the environment variable
// OSTREL_TFTP_PORT (0: any free port). When it cannot start, the window shows the server's
// box once it is up, the page's log says why the page cannot be used and how to fix it, and
// Start refuses with that text; the serial page stays usable.
class NetworkPage : public PageWindow {
public:
    NetworkPage();
    ~NetworkPage() override;

    NetworkUpgrade& Session() override { return *session; }
    const char* PageName() const override;
    std::uint16_t TftpPort() const { return tftpServer.Port(); }
    // Shows why the TFTP server did not start, if it did not.
    void TellTftpFailure();

    std::optional<std::string> SelectedAddress() override;
    void RefreshAddressList();

private:
    void StartTftpServer();
    void OnInitDialog() override;
    void OnClicked(int id) override;
    std::optional<StartRefusal> StartBlocked() override;

    TftpServer tftpServer;
    std::string tftpFailure; // the server's own text; empty while it runs
    std::string unavailable; // why the page cannot be used, and the fix
    std::unique_ptr<NetworkUpgrade> session;
};

// The page "Using Serial Port" (template 130): the image goes to the router over the
// console line.
class SerialPage : public PageWindow {
public:
    SerialPage();
    ~SerialPage() override;

    SerialUpgrade& Session() override { return *session; }
    const char* PageName() const override;

private:
    void OnInitDialog() override;

    std::unique_ptr<SerialUpgrade> session;
};

} // namespace ostrel::win32

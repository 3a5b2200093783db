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
// OSTREL_TFTP_PORT (0: any free port). When it cannot start, the page says why once the
// window shows, and refuses Start; the serial page stays usable.
class NetworkPage : public PageWindow {
public:
    NetworkPage();
    ~NetworkPage() override;

    NetworkUpgrade& Session() override { return *session; }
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
    std::string tftpFailure; // empty while the server runs
    std::unique_ptr<NetworkUpgrade> session;
};

// The page "Using Serial Port" (template 130): the image goes to the router over the
// console line.
class SerialPage : public PageWindow {
public:
    SerialPage();
    ~SerialPage() override;

    SerialUpgrade& Session() override { return *session; }

private:
    void OnInitDialog() override;

    std::unique_ptr<SerialUpgrade> session;
};

} // namespace ostrel::win32

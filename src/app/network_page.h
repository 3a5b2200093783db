#pragma once
#include "app/upgrade_page.h"
#include "upgrade/network_upgrade.h"
#include "tftp/server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QLabel;

namespace ostrel {

// The page "Using Network cable and Serial Port": the router fetches the image from the TFTP
// server that this page runs for as long as it exists.
//
// The server listens on UDP port 69, or on the port in the environment variable
// OSTREL_TFTP_PORT (0: any free port). When it cannot start, a box shows why; the page then
// says in its log why it cannot be used and how to fix that, and refuses Start with that
// text, while the rest of the program works on.
class NetworkPage : public UpgradePage {
    Q_OBJECT
public:
    explicit NetworkPage(QWidget* parent = nullptr);
    ~NetworkPage() override;

    NetworkUpgrade& Session() override { return *session; }
    std::uint16_t TftpPort() const { return tftpServer.Port(); }

    std::optional<std::string> SelectedAddress() override;
    void RefreshAddressList();
    void OnRefresh();
    const char* PageName() const override;

    // Why the page cannot be used, and how to fix it; empty while the TFTP server runs.
    const QString& Unavailable() const { return unavailable; }

protected:
    std::optional<QString> PageRefusal() override;

private:
    void StartTftpServer();
    void OnInitDialog();

    TftpServer tftpServer;
    QString unavailable;
    std::unique_ptr<NetworkUpgrade> session;
    QComboBox* addressList = nullptr;
    QLabel* comLabel = nullptr;
    QLabel* ipLabel = nullptr;
    QPushButton* refreshButton = nullptr;
    QLabel* fileLabel = nullptr;
};

} // namespace ostrel

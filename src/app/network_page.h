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
// OSTREL_TFTP_PORT (0: any free port). When it cannot start, a box shows why and the
// process ends.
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

    // What happens after the box of a TFTP start failure; ends the process unless replaced.
    using ProcessEnd = std::function<void()>;
    static void SetProcessEnd(ProcessEnd end);

private:
    void StartTftpServer();
    void OnInitDialog();

    TftpServer tftpServer;
    std::unique_ptr<NetworkUpgrade> session;
    QComboBox* addressList = nullptr;
    QLabel* comLabel = nullptr;
    QLabel* ipLabel = nullptr;
    QPushButton* refreshButton = nullptr;
    QLabel* fileLabel = nullptr;
};

} // namespace ostrel

#include "win32app/pages.h"

#include "upgrade/host_addresses.h"
#include "upgrade/messages.h"
#include "upgrade/tftp_port_setting.h"
#include "win32app/application_name.h"
#include "win32app/resource.h"

#include <charconv>
#include <cstdlib>

namespace ostrel::win32 {

namespace {

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

NetworkPage::NetworkPage()
    : PageWindow(IDD_NETWORK_PAGE,
                 {IDC_NETWORK_LOG, IDC_NETWORK_PORTS, IDC_NETWORK_OPEN, IDC_NETWORK_FILE, IDC_NETWORK_BROWSE,
                  IDC_NETWORK_BOOTLOADER, IDC_NETWORK_START},
                 {{IDC_NETWORK_PORT_LABEL, 22},
                  {IDC_NETWORK_PORTS, 26},
                  {IDC_NETWORK_OPEN, 26},
                  {IDC_ADDRESS_LABEL, 22},
                  {IDC_ADDRESSES, 26},
                  {IDC_REFRESH, 26},
                  {IDC_NETWORK_FILE_LABEL, 22},
                  {IDC_NETWORK_FILE, 26},
                  {IDC_NETWORK_BROWSE, 26}})
{
    StartTftpServer();
}

NetworkPage::~NetworkPage()
{
    if (session)
        Leave();
    session.reset();
    tftpServer.Stop();
    SetTftpObserver({});
}

void NetworkPage::StartTftpServer()
{
    SetTftpObserver([this](const TftpTransferEvent& event) {
        if (!event.write && event.kind != TftpTransferEvent::Kind::Failed)
            Progress(event.bytesDone, event.fileSize);
    });
    const std::optional<std::uint16_t> port = TftpPortSetting();
    if (!port) {
        tftpFailure = std::string("OSTREL_TFTP_PORT must be a UDP port number from 0 to 65535, not \"") +
                      std::getenv("OSTREL_TFTP_PORT") + "\".";
        return;
    }
    const TftpStartResult started = tftpServer.Start(*port);
    if (!started)
        tftpFailure = Trimmed(started.failure);
}

void NetworkPage::TellTftpFailure()
{
    if (!tftpFailure.empty())
        ShowBox(ApplicationName(), tftpFailure, MB_OK | MB_ICONSTOP);
}

std::optional<StartRefusal> NetworkPage::StartBlocked()
{
    if (tftpFailure.empty())
        return std::nullopt;
    return StartRefusal{tftpFailure, messages::kErrorCaption};
}

void NetworkPage::OnInitDialog()
{
    session = std::make_unique<NetworkUpgrade>(*this);
    FillPorts();
    InitLogPane(messages::kNetworkInstructions);
    RefreshAddressList();
    SetFocus(Control(IDC_NETWORK_START));
}

void NetworkPage::OnClicked(int id)
{
    if (id == IDC_REFRESH)
        RefreshAddressList();
}

void NetworkPage::RefreshAddressList()
{
    ShowChoices(Control(IDC_ADDRESSES), ostrel::RefreshAddressList());
    session->DeriveAddresses();
}

std::optional<std::string> NetworkPage::SelectedAddress()
{
    std::optional<std::string> address;
    RunOnWindowThread([&] { address = SelectedEntry(Control(IDC_ADDRESSES)); });
    return address;
}

} // namespace ostrel::win32

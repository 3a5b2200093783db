/*
 * Gives the network page its TFTP server, its address list and its upgrade session. The server
 * starts in the constructor, before the dialog exists, so a failure is kept as text and told
 * later: in the log when the dialog is made, in a box once the main window asks for it, and as the
 * refusal when Start is pressed. Fetch progress reaches the page through an observer that holds a
 * pointer to it, so the destructor stops the server and clears that observer.
 */
#include "win32app/pages.h"

#include "upgrade/explain.h"
#include "host/host_addresses.h"
#include "upgrade/log_header.h"
#include "frontend/messages.h"
#include "frontend/tftp_port_setting.h"
#include "win32app/application_name.h"
#include "host/udp_port_holder.h"
#include "win32app/resource.h"

#include <charconv>

namespace ostrel::win32 {

namespace {

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// What the technician can do when the server could not take the port.
std::string TftpFix(std::uint16_t port)
{
    // A failure that has nothing to do with a taken port gets no advice about one.
    if (!UdpPortInUse(port))
        return "";
    const std::string holder = UdpPortHolder(port);
    return PortHeldAdvice(port, holder.empty() ? "another program (`netstat -a -b -p UDP` in a command prompt run as "
                                                 "administrator shows which)"
                                               : holder);
}

} // namespace

// The number beside a row's control is how far its top lies above the line OnSize measures from;
// the order in the list is the order from left to right.
NetworkPage::NetworkPage()
    : PageWindow(IDD_NETWORK_PAGE,
                 {IDC_NETWORK_LOG, IDC_NETWORK_PORTS, IDC_NETWORK_OPEN, IDC_NETWORK_FILE, IDC_NETWORK_BROWSE,
                  IDC_NETWORK_BOOTLOADER, IDC_NETWORK_START, IDC_NETWORK_LAYOUTS, IDC_NETWORK_BACKUP,
                  IDC_NETWORK_SAVE_FIRST, IDC_NETWORK_FILE_KIND},
                 {{IDC_NETWORK_PORT_LABEL, 22},
                  {IDC_NETWORK_PORTS, 26},
                  {IDC_NETWORK_OPEN, 26},
                  {IDC_ADDRESS_LABEL, 22},
                  {IDC_ADDRESSES, 26},
                  {IDC_REFRESH, 26},
                  {IDC_NETWORK_FILE_LABEL, 22},
                  {IDC_NETWORK_FILE, 26},
                  {IDC_NETWORK_BROWSE, 26}},
                 {{IDC_NETWORK_LAYOUT_LABEL, 22}, {IDC_NETWORK_LAYOUTS, 26}, {IDC_NETWORK_BACKUP, 26}, {IDC_NETWORK_SAVE_FIRST, 24}},
                 Phase::Fetching)
{
    StartTftpServer();
}

NetworkPage::~NetworkPage()
{
    // The session exists only once the dialog was made. It is shut down and released before the
    // server it may be using stops.
    if (session)
        Leave();
    session.reset();
    tftpServer.Stop();
    SetTftpObserver({});
}

void NetworkPage::StartTftpServer()
{
    // Set before the server starts, so that the first fetch is already seen.
    SetTftpObserver(ImageFetchObserver([this](std::uint64_t done, std::uint64_t total) { Progress(done, total); }));
    const std::optional<std::uint16_t> port = TftpPortSetting();
    if (!port) {
        tftpFailure = TftpPortSettingProblem();
    } else if (const TftpStartResult started = tftpServer.Start(*port); !started) {
        tftpFailure = Trimmed(started.failure);
    } else {
        return;
    }
    // The program stays: the serial page needs no server.
    unavailable = NetworkPageUnavailable(tftpFailure, port ? TftpFix(*port) : "");
}

void NetworkPage::TellTftpFailure()
{
    if (!tftpFailure.empty())
        ShowBox(ApplicationName(), tftpFailure, MB_OK | MB_ICONSTOP);
}

std::optional<StartRefusal> NetworkPage::StartBlocked()
{
    // An empty text means that the server runs.
    if (unavailable.empty())
        return std::nullopt;
    return StartRefusal{unavailable, messages::kErrorCaption};
}

const char* NetworkPage::PageName() const
{
    return kNetworkPageName;
}

void NetworkPage::OnInitDialog()
{
    // Made first, because RefreshAddressList ends with a call on the session.
    session = std::make_unique<NetworkUpgrade>(*this);
    FillPorts();
    FillLayouts();
    InitLogPane(messages::kNetworkInstructions);
    if (!unavailable.empty())
        AppendToLog("\r\n" + unavailable + "\r\n");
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
    // The qualified name calls the free function; without it this method would call itself.
    ShowChoices(Control(IDC_ADDRESSES), ostrel::RefreshAddressList());
    // A new list can change the chosen address, so the session works its addresses out again.
    session->DeriveAddresses();
}

std::optional<std::string> NetworkPage::SelectedAddress()
{
    std::optional<std::string> address;
    // Workers may ask too, but the list belongs to the window's thread. Capturing the local by
    // reference relies on the call not returning before the work is done.
    RunOnWindowThread([&] { address = SelectedEntry(Control(IDC_ADDRESSES)); });
    return address;
}

} // namespace ostrel::win32

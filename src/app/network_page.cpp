#include "app/network_page.h"

#include "app/application_name.h"
#include "host/udp_port_holder.h"
#include "host/host_addresses.h"
#include "frontend/control_ids.h"
#include "upgrade/explain.h"
#include "frontend/messages.h"
#include "frontend/tftp_port_setting.h"
#include "upgrade/log_header.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <charconv>

namespace ostrel {

namespace {

// What the technician can do when the server could not take the port.
QString TftpFix(std::uint16_t port)
{
    if (!UdpPortInUse(port))
        return {}; // the server's own text says how (the capability, with the program's path)
    // An empty name means the port is held but the program could not be identified; the text then
    // gives a command with the port filled in, such as sport = :69.
    const std::string holder = UdpPortHolder(port);
    const QString who = holder.empty() ? QStringLiteral("another program (one of another user, so its name cannot be "
                                                        "seen here; `sudo ss -ulpn 'sport = :%1'` shows it)")
                                             .arg(port)
                                       : QString::fromLocal8Bit(holder.c_str());
    return QString::fromLocal8Bit(PortHeldAdvice(port, who.toLocal8Bit().toStdString()).c_str());
}

} // namespace

NetworkPage::NetworkPage(QWidget* parent) : UpgradePage(parent, Phase::Fetching)
{
    StartTftpServer();
    BuildTemplate(QSize(484, 293), {
        {ids::kNetworkPortLabel, TemplateControl::Label, "COM:", 3, 277, 19, 8},
        {ids::kNetworkPortList, TemplateControl::DropDown, nullptr, 25, 275, 39, 30},
        {ids::kNetworkOpen, TemplateControl::Button, "Open", 66, 274, 23, 14},
        {ids::kAddressList, TemplateControl::DropDown, nullptr, 105, 275, 79, 30},
        {ids::kAddressLabel, TemplateControl::Label, "IP:", 93, 277, 10, 8},
        {ids::kNetworkFileLabel, TemplateControl::Label, "File:", 220, 277, 14, 8},
        {ids::kNetworkFile, TemplateControl::FileEdit, nullptr, 234, 275, 113, 14},
        {ids::kRefreshAddresses, TemplateControl::Button, "Reflash", 186, 275, 30, 14},
        {ids::kNetworkBootloader, TemplateControl::CheckBox, "Bootloader", 380, 277, 51, 10},
        {ids::kNetworkBrowse, TemplateControl::Button, "<<", 350, 275, 19, 14},
        {ids::kNetworkStart, TemplateControl::Button, "Start", 439, 274, 35, 14},
        {ids::kNetworkLog, TemplateControl::LogPane, nullptr, 0, 0, 483, 272},
        {ids::kNetworkLayoutLabel, TemplateControl::Label, "Router:", 3, 261, 26, 8},
        {ids::kNetworkLayoutList, TemplateControl::ChoiceList, nullptr, 31, 259, 80, 60},
        {ids::kNetworkBackup, TemplateControl::Button, "Back up", 115, 258, 35, 14},
        {ids::kNetworkSaveFirst, TemplateControl::CheckBox, "Save the area before writing", 156, 260, 110, 10},
        {ids::kNetworkFileKind, TemplateControl::Label, "", 234, 289, 135, 8},
    });
    log = Built<QPlainTextEdit>(ids::kNetworkLog);
    portList = Built<QComboBox>(ids::kNetworkPortList);
    addressList = Built<QComboBox>(ids::kAddressList);
    bootloaderCheck = Built<QCheckBox>(ids::kNetworkBootloader);
    comLabel = Built<QLabel>(ids::kNetworkPortLabel);
    openButton = Built<QPushButton>(ids::kNetworkOpen);
    ipLabel = Built<QLabel>(ids::kAddressLabel);
    refreshButton = Built<QPushButton>(ids::kRefreshAddresses);
    fileLabel = Built<QLabel>(ids::kNetworkFileLabel);
    fileEdit = Built<QLineEdit>(ids::kNetworkFile);
    browseButton = Built<QPushButton>(ids::kNetworkBrowse);
    startButton = Built<QPushButton>(ids::kNetworkStart);
    layoutList = Built<QComboBox>(ids::kNetworkLayoutList);
    backupButton = Built<QPushButton>(ids::kNetworkBackup);
    saveFirstCheck = Built<QCheckBox>(ids::kNetworkSaveFirst);
    fileKindLabel = Built<QLabel>(ids::kNetworkFileKind);
    upperRow = {{Built<QLabel>(ids::kNetworkLayoutLabel), 22}, {layoutList, 26}, {backupButton, 26}, {saveFirstCheck, 24}};
    bottomRow = {{comLabel, 22},      {portList, 26},  {openButton, 26},
                 {ipLabel, 22},       {addressList, 26}, {refreshButton, 26},
                 {fileLabel, 22},     {fileEdit, 26},  {browseButton, 26}};
    ConnectHandlers();
    connect(refreshButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnRefresh(); }); });
    OnInitDialog();
}

NetworkPage::~NetworkPage()
{
    BeginLeaving();
    // The session was given a reference to this page, so it is shut down and destroyed while the
    // page is still whole.
    session->Shutdown();
    session.reset();
    tftpServer.Stop();
    // The observer captures this page and must not outlive it.
    SetTftpObserver({});
}

void NetworkPage::StartTftpServer()
{
    // Set before the server starts, so that even the first fetch is reported.
    SetTftpObserver(ImageFetchObserver([this](std::uint64_t done, std::uint64_t total) { Progress(done, total); }));
    QString failure;
    const std::optional<std::uint16_t> port = TftpPortSetting();
    // No port means the setting itself could not be used; the server is then not tried and the
    // failure text comes from the setting.
    if (port) {
        const TftpStartResult started = tftpServer.Start(*port);
        if (started)
            return;
        failure = QString::fromLocal8Bit(started.failure.c_str()).trimmed();
    } else {
        failure = QString::fromLocal8Bit(TftpPortSettingProblem().c_str());
    }
    QMessageBox box(QMessageBox::Critical, ApplicationName(), failure, QMessageBox::Ok);
    // Holds up the constructor until the box is dismissed.
    box.exec();
    // The program stays: the serial page needs no server.
    const QString fix = port ? TftpFix(*port) : QString();
    // The advice stays empty when the setting was unusable or when the port is not in use by
    // another program.
    unavailable = QString::fromLocal8Bit(
        NetworkPageUnavailable(failure.toLocal8Bit().toStdString(), fix.toLocal8Bit().toStdString()).c_str());
}

std::optional<QString> NetworkPage::PageRefusal()
{
    if (unavailable.isEmpty())
        return std::nullopt;
    return unavailable;
}

const char* NetworkPage::PageName() const
{
    return kNetworkPageName;
}

void NetworkPage::OnInitDialog()
{
    session = std::make_unique<NetworkUpgrade>(*this);
    FillPorts();
    FillLayouts();
    InitLogPane(messages::kNetworkInstructions);
    // Works on a copy, because replace() changes the string in place and PageRefusal returns the
    // text with its plain line ends. For the log, a line feed between a and b becomes a carriage
    // return and line feed.
    if (!unavailable.isEmpty())
        AppendToLog("\r\n" + QString(unavailable).replace('\n', QStringLiteral("\r\n")).toLocal8Bit().toStdString() + "\r\n");
    RefreshAddressList();
    startButton->setFocus();
}

void NetworkPage::RefreshAddressList()
{
    // The qualifier is needed: the bare name would find this member function instead of the free
    // one that returns the addresses.
    ShowChoices(*addressList, ostrel::RefreshAddressList());
    session->DeriveAddresses();
}

void NetworkPage::OnRefresh()
{
    RefreshAddressList();
}

std::optional<std::string> NetworkPage::SelectedAddress()
{
    std::optional<std::string> address;
    // The lambda writes a local by reference, so the call must not return before the lambda has
    // run. An empty list has index -1 and leaves the address unset.
    RunOnWindowThread([&] {
        const int selected = addressList->currentIndex();
        if (selected >= 0)
            address = addressList->itemText(selected).toStdString();
    });
    return address;
}

} // namespace ostrel

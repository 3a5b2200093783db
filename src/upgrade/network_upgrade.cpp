#include "upgrade/network_upgrade.h"

#include "upgrade/host_addresses.h"
#include "upgrade/messages.h"
#include "tftp/settings.h"

namespace ostrel {

using namespace std::chrono_literals;

namespace {
constexpr char kInterrupt[] = "\x03";
} // namespace

NetworkUpgrade::NetworkUpgrade(PageUi& ui) : PageSession(std::make_unique<SerialLink>(), ui) {}

NetworkUpgrade::~NetworkUpgrade()
{
    Shutdown();
}

void NetworkUpgrade::DeriveAddresses()
{
    const std::optional<std::string> selected = ui.SelectedAddress();
    std::lock_guard guard(lock);
    serverIp = selected.value_or("");
    routerIp = selected ? RouterAddressFor(*selected) : "";
}

std::string NetworkUpgrade::ServerIp()
{
    std::lock_guard guard(lock);
    return serverIp;
}

std::string NetworkUpgrade::RouterIp()
{
    std::lock_guard guard(lock);
    return routerIp;
}

std::optional<StartRefusal> NetworkUpgrade::Start(bool bootloaderTicked)
{
    DeriveAddresses();
    if (ServerIp().empty() || RouterIp().empty())
        return StartRefusal{messages::kNoPcAddress, ""};
    if (auto refusal = JudgeChosenImage(bootloaderTicked))
        return refusal;
    std::string folder, name;
    {
        std::lock_guard guard(lock);
        folder = imageFolder;
        name = imageName;
    }
    if (!IsPlainCommandWord(name))
        return StartRefusal{messages::kUnsafeFileName, messages::kErrorCaption};
    if (!SetTftpHomeFolder(folder))
        return StartRefusal{messages::kFolderTooLong, messages::kErrorCaption};
    link->downloadRunning = 1;
    ui.ShowStartState(StartState::Stoppable);
    LaunchWorker();
    return std::nullopt;
}

Outcome NetworkUpgrade::RunDownload()
{
    console.WaitForBootMonitor();
    DeriveAddresses();
    return RunNetworkFlash();
}

Outcome NetworkUpgrade::RunNetworkFlash()
{
    if (!link->portOpen)
        return {};
    for (int i = 0; i < 3; ++i) {
        console.Send(kInterrupt);
        console.Pause(50ms);
    }
    std::string server, router, name;
    ImageKind kind;
    {
        std::lock_guard guard(lock);
        server = serverIp, router = routerIp, kind = imageKind;
    }
    if (!console.SendAndWait("setenv serverip " + server + "\r", ">", timeouts.addressMs))
        return {OutcomeKind::SetServerIpFailed};
    console.Pause(50ms);
    if (!console.SendAndWait("setenv ipaddr " + router + "\r", ">", timeouts.addressMs))
        return {OutcomeKind::SetLocalIpFailed};
    if (!console.Pause(2500ms))
        return {};
    {
        std::lock_guard guard(lock);
        name = imageName; // the file chosen last, also while the router was starting
    }
    if (!console.SendAndWait("tftp 81000000 " + name + "\r", "done", timeouts.fetchMs, TokenRule::WholeLine))
        return {link->downloadRunning ? OutcomeKind::FetchFailed : OutcomeKind::Stopped};
    ui.ShowStartState(StartState::Busy);
    console.Pause(50ms);
    if (console.SendAndWait(std::string(FlashCommandLine(kind)) + "\r", ">", timeouts.flashMs))
        return {OutcomeKind::Success};
    return {link->downloadRunning ? OutcomeKind::FlashFailed : OutcomeKind::Stopped};
}

} // namespace ostrel

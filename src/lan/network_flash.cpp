/*
 * Flashes a router over the network by typing commands at its boot monitor, which fetches the
 * image by TFTP and writes it. Start checks the addresses, the image and its name, hands the
 * folder to the TFTP server and launches the worker. RunDownload waits for the boot monitor;
 * RunNetworkFlash then sends one command at a time and goes on only when the expected answer came.
 * Addresses and image choice are shared state, so they are copied under the lock before use.
 */
#include "lan/network_flash.h"

#include "lan/host_addresses.h"
#include "lan/messages.h"
#include "tftp/settings.h"

namespace {
constexpr char kInterrupt[] = "\x03";
} // namespace

LanSession::LanSession(PageUi& ui) : PageSession(std::make_unique<SerialLink>(), ui) {}

LanSession::~LanSession()
{
    // Called here while the RunDownload override and the address strings still exist; in the base
    // destructor they would be gone.
    Shutdown();
}

void LanSession::DeriveAddresses()
{
    const std::optional<std::string> selected = ui.SelectedAddress();
    std::lock_guard guard(lock);
    serverIp = selected.value_or("");
    routerIp = selected ? RouterAddressFor(*selected) : "";
}

std::string LanSession::ServerIp()
{
    std::lock_guard guard(lock);
    return serverIp;
}

std::string LanSession::RouterIp()
{
    std::lock_guard guard(lock);
    return routerIp;
}

std::optional<StartRefusal> LanSession::Start(bool bootloaderTicked)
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
    // The name becomes part of the boot monitor's "tftp" command line, so it has to be one plain
    // word.
    if (!IsPlainCommandWord(name))
        return StartRefusal{messages::kUnsafeFileName, messages::kErrorCaption};
    if (!SetTftpHomeFolder(folder))
        return StartRefusal{messages::kFolderTooLong, messages::kErrorCaption};
    // Set before the worker starts, since Pause gives up while it is 0.
    link->downloadRunning = 1;
    ui.SetStartCaption("Stop");
    LaunchWorker();
    ui.SetStartCaption("Close");
    return std::nullopt;
}

void LanSession::RunDownload()
{
    console.WaitForBootMonitor();
    // Derived again because the selected address may have changed during the wait.
    DeriveAddresses();
    RunNetworkFlash();
}

bool LanSession::Pause(int steps)
{
    if (!link->portOpen || !link->downloadRunning)
        return false;
    PumpMessages(steps);
    return true;
}

void LanSession::RunNetworkFlash()
{
    if (!link->portOpen)
        return;
    for (int i = 0; i < 3; ++i) {
        console.Send(kInterrupt);
        PumpMessages(10);
    }
    std::string server, router, name;
    ImageKind kind;
    {
        std::lock_guard guard(lock);
        server = serverIp, router = routerIp, kind = imageKind;
    }
    if (!console.SendAndWait("setenv serverip " + server + "\r", ">", timeouts.addressMs)) {
        ui.ShowMessage(messages::kSetServerIpFail);
        return;
    }
    PumpMessages(10);
    if (!console.SendAndWait("setenv ipaddr " + router + "\r", ">", timeouts.addressMs)) {
        ui.ShowMessage(messages::kSetLocalIpFail);
        return;
    }
    // Ten short pauses instead of one long one let a stop or a closed port end the sequence in
    // between.
    for (int i = 0; i < 10; ++i)
        if (!Pause(50))
            return;
    {
        std::lock_guard guard(lock);
        name = imageName; // the file chosen last, also while the router was starting
    }
    // A whole line is required, so the echo of a file name such as "done.bin" is not taken for the
    // answer.
    if (!console.SendAndWait("tftp 81000000 " + name + "\r", "done", timeouts.fetchMs, TokenRule::WholeLine)) {
        ui.ShowMessage(link->downloadRunning ? messages::kGetImageFail : messages::kStop);
        return;
    }
    // Start stays disabled while the flash is written and is enabled again on both outcomes.
    ui.EnableStart(false);
    PumpMessages(10);
    const bool flashed =
        console.SendAndWait(std::string(FlashCommandLine(kind)) + "\r", ">", timeouts.flashMs);
    if (flashed) {
        ui.EnableStart(true);
        ui.ShowMessage(messages::kSuccess);
        link->downloadRunning = 0;
        ui.SetStartCaption("Start");
        return;
    }
    ui.ShowMessage(link->downloadRunning ? messages::kWriteFlashFail : messages::kStop);
    ui.EnableStart(true);
}

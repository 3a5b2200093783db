#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/progress.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "cli/tftp_hooks.h"
#include "cli/terminal_page.h"

#include "upgrade/explain.h"
#include "upgrade/log_header.h"
#include "upgrade/host_addresses.h"
#include "upgrade/network_upgrade.h"
#include "tftp/server.h"
#include "upgrade/serial_upgrade.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace ostrel {

namespace {

// The image's transfer to the router, as the TFTP server sees it.
TftpObserver ImageTransferObserver(Terminal& terminal, ProgressBar& bar)
{
    return [&terminal, &bar](const TftpTransferEvent& event) {
        if (event.write)
            return;
        const std::string who = std::string(event.client) + " ";
        switch (event.kind) {
        case TftpTransferEvent::Kind::Started:
            terminal.Note("ostrel-cli: TFTP: " + who + "fetches " + std::string(event.file) + " (" +
                          std::to_string(event.fileSize) + " bytes)");
            bar.Begin(event.fileSize);
            break;
        case TftpTransferEvent::Kind::Progress:
            bar.Progress(event.bytesDone, event.fileSize);
            break;
        case TftpTransferEvent::Kind::Finished:
            bar.Progress(event.fileSize, event.fileSize);
            bar.End();
            break;
        case TftpTransferEvent::Kind::Failed:
            bar.End();
            terminal.Note("ostrel-cli: TFTP: " + who + std::string(event.file) + " failed: " +
                          std::string(event.error));
            break;
        }
    };
}

// Starts the server the network method needs; false when it cannot start (the reason is told).
bool StartImageServer(TftpServer& server, Terminal& terminal, ProgressBar& bar, std::uint16_t port)
{
    return StartTftpServer(server, terminal, ImageTransferObserver(terminal, bar), port);
}

void Advise(Terminal& terminal, ExitStatus status, const std::string& message = {})
{
    if (const char* advice = AdviceFor(status, message))
        terminal.Note(std::string("ostrel-cli: ") + advice);
}

// --address names no address of this PC: say which it has.
void RefuseAddress(Terminal& terminal, const std::string& address)
{
    std::string ours;
    for (const std::string& entry : HostIpv4Addresses())
        ours.append(ours.empty() ? "" : ", ").append(entry);
    terminal.Note("ostrel-cli: --address " + address + " is not an address of this PC; its addresses: " +
                  (ours.empty() ? "none (only loopback)" : ours));
}

// How a running download ended, once the flash command stopped waiting for it.
struct Ending {
    bool stopped = false; // Ctrl-C ran the page's Stop
};

// Whether the router may be writing its flash, or about to: then one Ctrl-C only warns.
bool FlashAtRisk(const TerminalPage& page, ProgressBar& bar)
{
    if (const std::optional<Phase> phase = page.ReportedPhase())
        return TouchesFlash(*phase);
    // A sequence that tells no phase disables Start for the image's load and the flash write.
    return !page.StartEnabled() && !bar.Transferring();
}

// Waits for the worker's end or Ctrl-C. One Ctrl-C stops while nothing is written to flash yet; while the flash is written
// or checked the first one warns, and a second one stops anyway.
Ending AwaitDownload(PageSession& session, TerminalPage& page, ProgressBar& bar, Terminal& terminal,
                     const StopSignals& signals)
{
    bool warned = false;
    for (;;) {
        if (!session.WorkerRunning())
            return {};
        const int interrupts = signals.Count();
        if (interrupts > 0 && (interrupts > 1 || !FlashAtRisk(page, bar))) {
            page.StopReports(); // the failure the stop causes is the stop's, told once below
            session.Stop();
            return {true};
        }
        if (interrupts > 0 && !warned) {
            terminal.Note("ostrel-cli: the router is writing or checking its flash; stopping now "
                          "can leave it unable to start. Press Ctrl-C again to stop anyway.");
            warned = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class FlashRun {
public:
    explicit FlashRun(const FlashOptions& options)
        : options(options), page(terminal, options.address), bar(terminal, UsesSerialMethod(options) ? "YMODEM" : "TFTP")
    {
    }
    ~FlashRun()
    {
        if (session)
            session->Shutdown();
        session.reset();
        server.Stop();
        ForgetTftpHooks();
    }

    int Run();

private:
    int Begin();
    std::unique_ptr<PageSession> MakeSession();
    std::unique_ptr<PageSession> MakeSequence();
    void TellStart();

    const FlashOptions& options;
    Terminal terminal;
    StopSignals signals;
    TerminalPage page;
    ProgressBar bar;
    TftpServer server;
    std::unique_ptr<PageSession> session;
};

int FlashRun::Run()
{
    if (const int status = Begin(); status != kExitSuccess)
        return status;
    TellStart();
    const Ending ending = AwaitDownload(*session, page, bar, terminal, signals);
    if (session->DownloadRunning())
        session->Stop(); // a failure leaves the download set until Stop
    session->Shutdown();
    bar.End();
    const Outcome outcome = session->LastOutcome().value_or(Outcome{});
    const ExitStatus status = StatusForOutcome(outcome, ending.stopped);
    if (status == kExitStopped)
        terminal.Note("ostrel-cli: stopped; the console is closed");
    else
        Advise(terminal, status);
    return status;
}

// Everything up to a running download worker, as the page's Start does it.
int FlashRun::Begin()
{
    std::error_code error;
    const std::filesystem::path image = std::filesystem::absolute(options.image, error);
    const std::string imagePath = error ? options.image : image.string();
    const LogFacts facts{UsesSerialMethod(options) ? kSerialPageName : kNetworkPageName, options.port, imagePath};
    if (!options.logPath.empty() && !terminal.CopyOutputTo(options.logPath, LogHeader(facts))) {
        terminal.Note("ostrel-cli: cannot open the log file " + options.logPath);
        return kExitUsage;
    }
    if (std::filesystem::is_directory(imagePath, error)) {
        terminal.Note("ostrel-cli: the image " + options.image + " is a folder; give the image file itself");
        return kExitImageUnreadable;
    }
    if (!UsesSerialMethod(options) && options.address && !IsHostAddress(*options.address)) {
        RefuseAddress(terminal, *options.address);
        return kExitNoPcAddress;
    }
    if (!UsesSerialMethod(options) && !StartImageServer(server, terminal, bar, options.tftpPort)) {
        Advise(terminal, kExitTftpCannotStart);
        return kExitTftpCannotStart;
    }
    session = MakeSession();
    session->SetPortName(options.port);
    session->SetImagePath(imagePath);
    session->SetLayoutChoice(options.layout);
    session->SetRestoreArea(options.area);
    try {
        session->Console().OpenConsole(options.port);
    } catch (const SerialError& e) {
        terminal.Note("ostrel-cli: cannot open the serial port " + options.port + ": " + e.what());
        Advise(terminal, kExitPortFailed);
        return kExitPortFailed;
    }
    std::optional<StartRefusal> refusal;
    try {
        refusal = session->Start(options.bootloader);
    } catch (const ImageFileError& e) {
        terminal.Note(std::string("ostrel-cli: ") + e.what());
        return kExitImageUnreadable;
    }
    if (refusal) {
        page.ShowMessage(refusal->text);
        const ExitStatus status = StatusForRefusal(refusal->text);
        // The size and the accepted sizes; a text of its own says enough already.
        if (const std::string detail = RefusalDetail(refusal->text, imagePath, "--bootloader",
                                                       session->ChosenLayout()); !detail.empty())
            terminal.Note("ostrel-cli: " + detail);
        else if (status == kExitNoPcAddress)
            Advise(terminal, status, refusal->text);
        return status;
    }
    return kExitSuccess;
}

std::unique_ptr<PageSession> FlashRun::MakeSession()
{
    std::unique_ptr<PageSession> made = MakeSequence();
    made->checks.verify = options.verify;
    if (const auto& hints = options.hintsMs)
        made->hintDelays = {std::chrono::milliseconds((*hints)[0]), std::chrono::milliseconds((*hints)[1])};
    return made;
}

std::unique_ptr<PageSession> FlashRun::MakeSequence()
{
    const std::optional<std::vector<std::uint32_t>>& timeouts = options.timeoutsMs;
    if (UsesSerialMethod(options)) {
        auto serial = std::make_unique<SerialUpgrade>(page, &bar);
        if (timeouts)
            serial->flashTimeoutMs = (*timeouts)[2];
        return serial;
    }
    auto network = std::make_unique<NetworkUpgrade>(page);
    if (timeouts)
        network->timeouts = NetworkTimeouts{(*timeouts)[0], (*timeouts)[1], (*timeouts)[2]};
    return network;
}

void FlashRun::TellStart()
{
    if (auto* network = dynamic_cast<NetworkUpgrade*>(session.get()))
        terminal.Note("ostrel-cli: PC address " + network->ServerIp() + ", router address " + network->RouterIp() +
                      ", TFTP server on UDP port " + std::to_string(server.Port()));
    terminal.Note("ostrel-cli: waiting for the boot monitor on " + options.port +
                  ": power the router on now (Ctrl-C stops)");
}

} // namespace

int RunFlash(const FlashOptions& options)
{
    FlashRun run(options);
    return run.Run();
}

} // namespace ostrel

#include "cli/bench_run.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/router_flash.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "cli/tftp_hooks.h"

#include "host/host_addresses.h"
#include "upgrade/log_header.h"

#include <chrono>
#include <thread>

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;

// The flash write's elapsed time while the boot monitor says nothing: redrawn in place on a
// terminal, else a line now and then.
class FlashClock {
public:
    explicit FlashClock(Terminal& terminal) : terminal(terminal) {}

    void Show(bool flashing, Clock::duration inPhase)
    {
        if (!flashing) {
            if (shown)
                terminal.EndBar();
            shown = false;
            return;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(inPhase).count();
        if (seconds == lastSecond || (!terminal.BarOnTerminal() && (seconds == 0 || seconds % 30 != 0)))
            return;
        lastSecond = seconds;
        const std::string text = "flash write: " + DurationText(static_cast<double>(seconds)) +
                                 " so far (do not power the router off)";
        if (terminal.BarOnTerminal())
            terminal.DrawBar(text);
        else
            terminal.Progress("ostrel-cli: " + text);
        shown = true;
    }

private:
    Terminal& terminal;
    long long lastSecond = -1;
    bool shown = false;
};

// The order of the members matters: router is built with a reference to terminal, so terminal has
// to be declared before it.
class FlashRun {
public:
    explicit FlashRun(const FlashOptions& options) : options(options), router(options, JobOf(options), terminal) {}
    // Runs before the members are destroyed, so the server stops while router, which its callback
    // uses, still exists. This also covers the early returns from Run.
    ~FlashRun()
    {
        server.Stop();
        ForgetTftpHooks();
    }

    int Run();

private:
    // Takes the first port without a check; RunFlash has made sure that there is one. The two
    // empty strings are the router address and the log path, which are for runs with several
    // routers.
    static RouterJob JobOf(const FlashOptions& options)
    {
        return {options.ports.front(), options.image, options.method, options.bootloader, "", ""};
    }
    int Begin();
    void AwaitDownload();

    // A reference, so the caller's options must outlive the run.
    const FlashOptions& options;
    Terminal terminal;
    StopSignals signals;
    TftpServer server;
    RouterFlash router;
};

int FlashRun::Run()
{
    if (const int status = Begin(); status != kExitSuccess)
        return status;
    router.TellStart(server.Port());
    AwaitDownload();
    return router.Finish();
}

// Everything up to a running download worker, as the page's Start does it.
int FlashRun::Begin()
{
    const LogFacts facts{router.UsesNetwork() ? kNetworkPageName : kSerialPageName, router.Job().port,
                         router.ImagePath()};
    if (!options.logPath.empty() && !terminal.CopyOutputTo(options.logPath, LogHeader(facts))) {
        terminal.Note("ostrel-cli: cannot open the log file " + options.logPath);
        return kExitUsage;
    }
    if (const int status = router.CheckImage(); status != kExitSuccess)
        return status;
    // The parser has checked only the form of --address; here it must also belong to this PC. The
    // serial method gives the router no address and skips this.
    if (router.UsesNetwork() && options.address && !IsHostAddress(*options.address)) {
        RefuseAddress(terminal, *options.address);
        return kExitNoPcAddress;
    }
    // The method is tested first, so a serial flash never starts a TFTP server and needs no right
    // to bind its port.
    if (router.UsesNetwork() &&
        !StartTftpServer(server, terminal, [this](const TftpTransferEvent& event) {
            // Events with write set are uploads to this PC; they are not passed to the router's
            // progress.
            if (!event.write)
                router.OnTransfer(event);
        }, options.tftpPort)) {
        AdviseTftpStart([this](std::string_view line) { terminal.Note(line); }, options.tftpPort);
        return kExitTftpCannotStart;
    }
    return router.Launch();
}

// Waits for the worker's end or Ctrl-C. One Ctrl-C stops while nothing is written to flash
// yet; while the flash is written or checked the first one warns, and a second one stops anyway.
void FlashRun::AwaitDownload()
{
    StopRule rule;
    FlashClock clock(terminal);
    while (router.Running()) {
        switch (rule.Judge(signals.Count(), router.AtRisk())) {
        case StopRule::Act::Stop:
            // Ends the bar before the stop, so that later messages do not land on its line.
            clock.Show(false, {});
            router.Stop();
            return;
        case StopRule::Act::Warn:
            terminal.Note(std::string("ostrel-cli: ") + kFlashAtRiskWarning + " Press Ctrl-C again to stop anyway.");
            break;
        case StopRule::Act::Nothing:
            break;
        }
        // The phase is empty until one is reported, which compares unequal to Flashing and leaves
        // the clock hidden.
        const std::optional<Phase> phase = router.Page().ReportedPhase();
        clock.Show(phase == Phase::Flashing, router.InPhase());
        // The pause keeps the loop from using a whole core, and a Ctrl-C is still noticed within
        // about 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    clock.Show(false, {});
}

} // namespace

int RunFlash(const FlashOptions& options)
{
    // A bench file goes to RunBench even if it lists a single router; one --port without --bench
    // stays here.
    if (options.ports.size() > 1 || !options.benchFile.empty())
        return RunBench(options);
    if (options.ports.empty() || options.image.empty()) {
        std::fprintf(stderr, "ostrel-cli: flash needs --port and --image (or --bench FILE); see ostrel-cli flash --help\n");
        return kExitUsage;
    }
    FlashRun run(options);
    return run.Run();
}

} // namespace ostrel

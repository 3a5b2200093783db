/*
 * Flashes several routers at once, each through its own RouterFlash with its own log file, while
 * one TFTP server serves those on the network method. The run first settles addresses and logs,
 * then checks images, starts the server, launches the routers and polls them until none runs. A
 * router that fails is ended with its status and the others go on, whereas a fault in the
 * addresses or logs ends the run before any launch. Transfer events arrive through a callback and
 * are matched to a router by the client's address or by the file it fetches. The summary returns
 * the status of the earliest failure.
 */
#include "cli/bench_run.h"

#include "cli/exit_status.h"
#include "cli/router_flash.h"
#include "cli/stop_signals.h"
#include "cli/tftp_hooks.h"

#include "host/host_addresses.h"
#include "upgrade/log_header.h"
#include "upgrade/stopped_write.h"
#include "frontend/messages.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;
// The polling loop turns every 10 ms; this keeps it from repainting the lines that often.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

// A line per router on standard error: on a terminal redrawn in place, each cut to the
// terminal's width; otherwise a router's line again whenever its phase or result changes.
// Notes go above the lines.
class Board {
public:
    Board() : onTerminal(isatty(STDERR_FILENO)) {}

    void Note(std::string_view line)
    {
        // Notes come from the polling loop and from transfer events, so the whole sequence of
        // erasing, printing and drawing again is one locked step. When not on a terminal, shown
        // stays empty and just the note is written.
        std::lock_guard guard(mutex);
        TakeDown();
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        PutUp();
    }

    // Both vectors hold one entry per router, in the same order from call to call, since told is
    // compared by index.
    void Show(const std::vector<std::string>& lines, const std::vector<std::string>& states)
    {
        std::lock_guard guard(mutex);
        if (onTerminal) {
            TakeDown();
            shown = lines;
            PutUp();
            return;
        }
        told.resize(states.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (states[i] != told[i]) {
                told[i] = states[i];
                std::fprintf(stderr, "%s\n", lines[i].c_str());
            }
        std::fflush(stderr);
    }

    // The lines stay where they are; what follows goes below them.
    void Leave()
    {
        std::lock_guard guard(mutex);
        // With nothing recorded as shown, a later TakeDown erases nothing and the last lines
        // remain on the screen.
        shown.clear();
    }

private:
    static int Width()
    {
#ifdef TIOCGWINSZ
        struct winsize size {};
        // A terminal may report a width of 0 when it does not know it; 80 is used then.
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;
#endif
        return 80;
    }

    void TakeDown()
    {
        // Moves the cursor up one row per line shown, to the first column, and erases to the end
        // of the screen; three lines give "\033[3A". This works because PutUp keeps each line to
        // one row.
        if (onTerminal && !shown.empty())
            std::fprintf(stderr, "\033[%zuA\r\033[J", shown.size());
    }

    void PutUp()
    {
        // One less than the width, so a line does not fill the last column and wrap, which would
        // upset the count of rows in TakeDown.
        const auto width = static_cast<std::size_t>(Width() - 1);
        for (const std::string& line : shown)
            std::fprintf(stderr, "%s\n", line.substr(0, width).c_str());
        std::fflush(stderr);
    }

    // Guards shown and told as well as the output. TakeDown and PutUp expect the caller to hold
    // it.
    std::mutex mutex;
    const bool onTerminal;
    std::vector<std::string> shown; // on the screen, the cursor below them
    std::vector<std::string> told;  // the state each router's line was last printed in
};

// One router of the bench with its own log file.
struct BenchRouter {
    // Takes over the open file and closes it in the destructor. The flash is given the terminal
    // member, so the terminal is declared before it.
    BenchRouter(const FlashOptions& options, const RouterJob& job, std::FILE* file)
        : log(file), terminal(file), flash(options, job, terminal)
    {
    }
    ~BenchRouter()
    {
        if (log)
            std::fclose(log);
    }

    std::FILE* log;
    Terminal terminal;
    RouterFlash flash;
    StopRule rule;
    bool done = false;
    int status = kExitSuccess;
    std::string result; // the box or the reason it ended with
    Clock::time_point ended{};
};

// The phase in a few words.
const char* PhaseWords(Phase phase)
{
    switch (phase) {
    case Phase::Idle: return "starting";
    case Phase::WaitingForRouter: return "waiting for the boot monitor";
    case Phase::WaitingForPrompt: return "may still be writing: waiting for its prompt";
    case Phase::Fetching: return "TFTP fetch";
    case Phase::Sending: return "YMODEM send";
    case Phase::Reading: return "saving the area first";
    case Phase::CheckingRam: return "RAM check";
    case Phase::Flashing: return "flash write";
    case Phase::CheckingFlash: return "flash check";
    // The work has ended but the router has not been collected yet; once EndRouter has run, its
    // line shows the result instead.
    case Phase::Done:
    case Phase::Failed:
    case Phase::Stopped: return "ending";
    }
    return "";
}

// A router's log file: the port's path after "/dev/" ("ttyUSB0", "pts_3", "COM3") with
// what a file name cannot hold replaced.
std::string LogFileName(const std::string& port)
{
    // "/dev/pts/3" loses its first five characters and becomes "pts_3.log". The cast matters
    // because isalnum is undefined for a negative char.
    std::string name = port.rfind("/dev/", 0) == 0 ? port.substr(5) : port;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            c = '_';
    return name + ".log";
}

// The meaning of a status, for a router that ended without a box.
std::string StatusMeaning(int status)
{
    // The table's message is preferred over its plain meaning; a status the table lacks gives an
    // empty text.
    for (const ExitStatusEntry& entry : ExitStatusTable())
        if (entry.status == status)
            return entry.message ? entry.message : entry.meaning;
    return "";
}

std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// The run and what its routers share: the screen, the signal count and the server. Routers are
// held by pointer, so their addresses stay put for the transfer map while the vector grows.
class BenchRun {
public:
    BenchRun(const FlashOptions& options, std::vector<RouterJob> jobs) : options(options), jobs(std::move(jobs)) {}
    ~BenchRun()
    {
        // Stopped before the members go away, because its callback reaches into the routers and
        // the transfer map.
        server.Stop();
        ForgetTftpHooks();
    }

    int Run();

private:
    bool AssignAddresses();
    bool OpenRouters();
    void StartServer();
    void LaunchRouters();
    void AwaitRouters();
    void EndRouter(BenchRouter& router, int status);
    void Redraw();
    std::string Line(BenchRouter& router);
    std::string State(BenchRouter& router);
    void Dispatch(const TftpTransferEvent& event);
    BenchRouter* Claim(const TftpTransferEvent& event);
    int Summarize();
    void Note(std::string_view line) { board.Note(line); }
    void NoteLine(const std::string& line) { board.Note("ostrel-cli: " + line); }

    const FlashOptions& options;
    std::vector<RouterJob> jobs;
    Board board;
    StopSignals signals;
    std::vector<std::unique_ptr<BenchRouter>> routers;
    std::mutex transfersLock;
    std::map<std::string, BenchRouter*> transfers; // the client ("address:port") of each running fetch
    TftpServer server;
    std::size_t widest = 0; // the longest port name
};

int BenchRun::Run()
{
    if (!AssignAddresses())
        return kExitUsage;
    if (!OpenRouters())
        return kExitUsage;
    // Images are checked before the server starts, and a bad one ends its own router alone.
    for (auto& router : routers)
        if (!router->done)
            if (const int status = router->flash.CheckImage(); status != kExitSuccess)
                EndRouter(*router, status);
    StartServer();
    LaunchRouters();
    AwaitRouters();
    return Summarize();
}

// Each network router its own address: the range given, else counted down from the one the
// PC address gives. One network router keeps the one the PC address gives.
bool BenchRun::AssignAddresses()
{
    // Pointers into jobs, good because the vector does not change size here.
    std::vector<RouterJob*> network;
    for (RouterJob& job : jobs)
        if (job.method != "serial")
            network.push_back(&job);
    if (network.empty())
        return true;
    if (options.address && !IsHostAddress(*options.address)) {
        Terminal terminal;
        RefuseAddress(terminal, *options.address);
        return false;
    }
    std::optional<std::string> pc = options.address;
    // Without an address on the command line, the selected entry of the PC's address list is used.
    // It is copied because the pointer leads into the list, which ends with this statement.
    if (!pc)
        if (const ChoiceList list = RefreshAddressList(); const std::string* first = list.Selected())
            pc = *first;
    // Addresses the PC itself holds must not be handed to a router.
    std::vector<std::string> taken = HostIpv4Addresses();
    if (pc)
        taken.push_back(*pc);
    std::vector<std::string> addresses;
    if (!options.routerAddresses.empty()) {
        const auto range = AddressRange(options.routerAddresses, taken);
        if (!range) {
            NoteLine("--router-addresses " + options.routerAddresses +
                     " is no range FIRST-LAST of IPv4 addresses, FIRST not above LAST");
            return false;
        }
        addresses = *range;
    } else if (network.size() == 1 || !pc) {
        return true; // the address rule, or the refusal for no PC address, as for one router
    } else {
        addresses = RouterAddressesFor(*pc, network.size(), taken);
    }
    if (addresses.size() < network.size()) {
        NoteLine(std::to_string(network.size()) + " routers take the network method but only " +
                 std::to_string(addresses.size()) + (addresses.size() == 1 ? " address is" : " addresses are") +
                 " free" +
                 (options.routerAddresses.empty() ? " on the PC's network" : " in " + options.routerAddresses) +
                 "; give a larger range with --router-addresses FIRST-LAST");
        return false;
    }
    // Addresses go out in the order of the jobs; spare ones stay unused.
    for (std::size_t i = 0; i < network.size(); ++i)
        network[i]->routerAddress = addresses[i];
    return true;
}

bool BenchRun::OpenRouters()
{
    std::error_code error;
    // Its error is not reported here: if the folder is missing after all, opening the first log
    // below fails and names the path.
    std::filesystem::create_directories(options.logDir, error);
    std::set<std::string> names;
    for (RouterJob& job : jobs) {
        std::string name = LogFileName(job.port);
        // Different ports can give one name: "/dev/pts/3" and "/dev/pts_3" both become
        // "pts_3.log", so the second is tried as "pts_3-2.log", then with 3 and so on.
        for (int n = 2; !names.insert(name).second; ++n)
            name = LogFileName(job.port + "-" + std::to_string(n));
        job.logPath = (std::filesystem::path(options.logDir) / name).string();
    }
    for (const RouterJob& job : jobs) {
        // Opened for appending, so the consoles of earlier runs stay and the header marks where
        // this one begins.
        std::FILE* file = std::fopen(job.logPath.c_str(), "ab");
        if (!file) {
            NoteLine("cannot open the log file " + job.logPath + " (--log-dir " + options.logDir + ")");
            return false;
        }
        routers.push_back(std::make_unique<BenchRouter>(options, job, file));
        BenchRouter& router = *routers.back();
        const LogFacts facts{router.flash.UsesNetwork() ? kNetworkPageName : kSerialPageName, job.port,
                             router.flash.ImagePath()};
        std::fprintf(file, "%s\n", LogHeader(facts).c_str());
        std::fflush(file);
        widest = std::max(widest, job.port.size());
    }
    return true;
}

void BenchRun::StartServer()
{
    // With serial routers alone, or when the network ones have already ended, no server is
    // started.
    const bool needed = std::any_of(routers.begin(), routers.end(),
                                    [](const auto& router) { return !router->done && router->flash.UsesNetwork(); });
    if (!needed)
        return;
    const NoteSink note = [this](std::string_view line) { Note(line); };
    if (StartTftpServer(server, note, [this](const TftpTransferEvent& event) { Dispatch(event); }, options.tftpPort))
        return;
    AdviseTftpStart(note, options.tftpPort);
    // Without the server the network routers cannot go on, but the serial ones still can.
    for (auto& router : routers)
        if (!router->done && router->flash.UsesNetwork())
            EndRouter(*router, kExitTftpCannotStart);
}

void BenchRun::LaunchRouters()
{
    for (auto& router : routers) {
        if (router->done)
            continue;
        // A launch that fails ends this router and the loop goes on with the next.
        if (const int status = router->flash.Launch(); status != kExitSuccess)
            EndRouter(*router, status);
        else
            router->flash.TellStart(server.Port());
    }
    // Counted after the launches, so routers that failed to start are left out. With 3 running and
    // 1 that may be writing, the note says to power the routers on but not that 1.
    std::size_t running = 0, writing = 0; // writing: stopped in the write, which may still run
    for (const auto& router : routers) {
        running += router->done ? 0 : 1;
        writing += !router->done && StoppedWriteOn(router->flash.Job().port) ? 1 : 0;
    }
    const std::string what = writing == 0 ? "power the routers on now"
                             : writing == running
                                 ? "they may still be writing: waiting for their prompts"
                                 : "power the routers on now, but not the " + std::to_string(writing) +
                                       " that may still be writing: their prompts are awaited";
    if (running > 0)
        NoteLine("waiting for " + std::to_string(running) + " boot monitor" + (running == 1 ? "" : "s") + ": " + what +
                 " (Ctrl-C stops; each console goes to its log in " + options.logDir + ")");
}

void BenchRun::EndRouter(BenchRouter& router, int status)
{
    router.done = true;
    router.status = status;
    router.ended = Clock::now();
    const std::string box = router.flash.LastBox();
    const std::string& problem = router.flash.ImageProblem();
    // The box says most about how it ended, then the image's problem; the status table's general
    // text is the last resort.
    router.result = !box.empty() ? box : !problem.empty() ? problem : StatusMeaning(status);
}

// Ctrl-C as for one router, for each: those not at risk stop, those at risk are warned first.
void BenchRun::AwaitRouters()
{
    // Set one interval back so that the first pass draws at once.
    auto redrawn = Clock::now() - kRedrawEvery;
    for (;;) {
        bool anyRunning = false;
        std::vector<std::string> warned;
        for (auto& router : routers) {
            if (router->done)
                continue;
            // Finish is called once the flash no longer runs, and done then keeps this router out
            // of later passes.
            if (!router->flash.Running()) {
                EndRouter(*router, router->flash.Finish());
                continue;
            }
            anyRunning = true;
            // The signal count is shared but the rule is each router's own, so one Ctrl-C can stop
            // some routers and merely warn about others. The ports warned about are gathered into
            // a single note.
            switch (router->rule.Judge(signals.Count(), router->flash.AtRisk())) {
            case StopRule::Act::Stop: router->flash.Stop(); break;
            case StopRule::Act::Warn: warned.push_back(router->flash.Job().port); break;
            case StopRule::Act::Nothing: break;
            }
        }
        if (!warned.empty()) {
            std::string ports;
            for (const std::string& port : warned)
                ports.append(ports.empty() ? "" : ", ").append(port);
            NoteLine("on " + ports + " " + kFlashAtRiskWarning + " The other routers stop. Press Ctrl-C again to "
                     "stop these anyway.");
        }
        // The last pass draws whatever the interval, so the final results are on the screen before
        // the summary.
        if (Clock::now() - redrawn >= kRedrawEvery || !anyRunning) {
            Redraw();
            redrawn = Clock::now();
        }
        if (!anyRunning)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The coarse state that Board compares when it is not on a terminal. It leaves out progress on
// purpose, so it changes just with the phase or the end.
std::string BenchRun::State(BenchRouter& router)
{
    if (router.done)
        return "ended " + std::to_string(router.status);
    const std::optional<Phase> phase = router.flash.Page().ReportedPhase();
    return PhaseWords(phase.value_or(Phase::Idle));
}

std::string BenchRun::Line(BenchRouter& router)
{
    const std::string address = router.flash.UsesNetwork() ? router.flash.RouterAddress() : "serial";
    // Fifteen columns hold the longest dotted IPv4 address, so the phases line up below one
    // another.
    std::string line = Padded(router.flash.Job().port, widest) + "  " + Padded(address.empty() ? "-" : address, 15) + "  ";
    if (router.done)
        return line + (router.status == kExitSuccess ? "done: " : "failed (" + std::to_string(router.status) + "): ") +
               router.result;
    const Phase phase = router.flash.Page().ReportedPhase().value_or(Phase::Idle);
    line += Padded(PhaseWords(phase), 12);
    const TransferState transfer = router.flash.Bar().State();
    // A total above 0 is needed for the division below; until the transfer has begun, the phase
    // stands alone.
    if ((phase == Phase::Fetching || phase == Phase::Sending) && transfer.begun && transfer.total > 0) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(transfer.done * 100 / transfer.total));
        line += std::string("  ") + percent;
        // The time left needs a rate above 0 to divide by: 3,000,000 bytes left at 500,000 a
        // second make 6 seconds.
        if (transfer.bytesPerSecond > 0) {
            line += "  " + AmountText(transfer.bytesPerSecond) + "/s";
            if (transfer.done < transfer.total)
                line += "  " +
                        DurationText(static_cast<double>(transfer.total - transfer.done) / transfer.bytesPerSecond) +
                        " left";
        }
    } else if (TouchesFlash(phase)) {
        const double seconds = std::chrono::duration<double>(router.flash.InPhase()).count();
        // Cut to whole seconds, so 12.7 shows as 12 and the text does not flicker with fractions.
        line += "  " + DurationText(static_cast<double>(static_cast<long>(seconds))) + " so far";
    }
    return line;
}

void BenchRun::Redraw()
{
    std::vector<std::string> lines, states;
    for (auto& router : routers) {
        lines.push_back(Line(*router));
        states.push_back(State(*router));
    }
    board.Show(lines, states);
}

// Receives the server's transfer events and passes them to the router they belong to. A fetch is
// matched once, when it starts, and its later events follow the entry in the map; transfers that
// write to the server are ignored.
void BenchRun::Dispatch(const TftpTransferEvent& event)
{
    if (event.write)
        return;
    BenchRouter* router = nullptr;
    {
        // The lock covers just the map. It is released before the router handles the event or a
        // note is printed, so neither holds up other lookups.
        std::lock_guard guard(transfersLock);
        const std::string client(event.client);
        if (const auto found = transfers.find(client); found != transfers.end())
            router = found->second;
        else if (event.kind == TftpTransferEvent::Kind::Started)
            router = transfers[client] = Claim(event);
        // Once erased, the router counts as free for another fetch. The local pointer still
        // delivers this last event.
        if (event.kind == TftpTransferEvent::Kind::Finished || event.kind == TftpTransferEvent::Kind::Failed)
            transfers.erase(client);
    }
    if (router)
        router->flash.OnTransfer(event);
    else if (event.kind == TftpTransferEvent::Kind::Failed)
        NoteLine("TFTP: " + std::string(event.client) + " " + std::string(event.file) + " failed: " +
                 std::string(event.error));
}

// The router a new fetch is of: the one at the client's address, else one that is fetching
// this file and has no fetch running yet (routers on one host share its address).
BenchRouter* BenchRun::Claim(const TftpTransferEvent& event)
{
    // Reads the transfer map, so the caller must hold transfersLock, as Dispatch does. The address
    // is the client's text up to its last colon, without the port.
    const std::string client(event.client);
    const std::string address = client.substr(0, client.rfind(':'));
    const std::string file = std::filesystem::path(std::string(event.file)).filename().string();
    BenchRouter* fetching = nullptr;
    for (auto& router : routers) {
        if (router->done || !router->flash.UsesNetwork())
            continue;
        // A match by address wins at once, even over a candidate found earlier in the loop.
        if (router->flash.RouterAddress() == address)
            return router.get();
        const bool busy = std::any_of(transfers.begin(), transfers.end(),
                                      [&](const auto& entry) { return entry.second == router.get(); });
        const bool sameFile = std::filesystem::path(router->flash.ImagePath()).filename() == file;
        // The first router in job order that fits is kept. The busy test lets two routers fetching
        // the same file from one host get a fetch each.
        if (!fetching && !busy && sameFile && router->flash.Page().ReportedPhase() == Phase::Fetching)
            fetching = router.get();
    }
    return fetching;
}

// The table on standard output; the status of the router that failed first.
int BenchRun::Summarize()
{
    // Lets go of the live lines first, so that notes and the table do not erase them.
    board.Leave();
    std::size_t succeeded = 0;
    const BenchRouter* first = nullptr;
    std::printf("%s  %-15s  %-7s  %-6s  %s\n", Padded("port", widest).c_str(), "address", "method", "status", "result");
    for (const auto& router : routers) {
        const RouterJob& job = router->flash.Job();
        const std::string address = job.method == "serial" ? "-" : router->flash.RouterAddress();
        std::printf("%s  %-15s  %-7s  %-6d  %s\n", Padded(job.port, widest).c_str(), address.empty() ? "-" : address.c_str(),
                    job.method.c_str(), router->status, router->result.c_str());
        if (router->status == kExitSuccess)
            ++succeeded;
        else if (!first || router->ended < first->ended)
            first = router.get();
    }
    std::printf("%zu of %zu routers flashed; consoles in %s\n", succeeded, routers.size(), options.logDir.c_str());
    std::fflush(stdout);
    return first ? first->status : kExitSuccess;
}

} // namespace

int RunBench(const FlashOptions& options)
{
    std::vector<RouterJob> jobs;
    std::string problem;
    if (!BenchJobs(options, jobs, problem)) {
        std::fprintf(stderr, "ostrel-cli: %s\n", problem.c_str());
        return kExitUsage;
    }
    // Refused before any port or log is opened, and also when the jobs come down to one router.
    if (!options.logPath.empty()) {
        std::fprintf(stderr, "ostrel-cli: --log copies one router's console; with several routers each console "
                             "goes to its own file in --log-dir\n");
        return kExitUsage;
    }
    // The options are borrowed and must outlive the run, while the jobs are moved in because the
    // run fills in their addresses and log paths.
    BenchRun run(options, std::move(jobs));
    return run.Run();
}

} // namespace ostrel

// ostrel-cli backup: reads an area of the router's flash at the boot monitor's prompt and saves
// it to a file once the router's CRC-32 of the area confirms it.
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/progress.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "cli/terminal_page.h"

#include "upgrade/backup_file.h"
#include "upgrade/page_session.h"
#include "upgrade/sequence_commands.h"
#include "upgrade/stopped_write.h"
#include "console/console_session.h"
#include "console/console_watch.h"
#include "console/flash_reader.h"
#include "console/monitor_commands.h"
#include "frontend/messages.h"
#include "board/layout.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace ostrel {

namespace {

// The terminal page, with the console's text left out while md dumps the flash: the bar and
// the notes on damaged lines say what happens.
class BackupPage : public TerminalPage {
public:
    explicit BackupPage(Terminal& terminal) : TerminalPage(terminal, std::string()) {}
    void AppendToLog(const std::string& text) override
    {
        // Text that arrives during the read is dropped, not kept for later.
        if (!reading)
            TerminalPage::AppendToLog(text);
    }
    // Set by ReadArea around the read, on the worker thread; atomic so that AppendToLog can test
    // it from another.
    std::atomic<bool> reading{false};
};

// The reader's notes, each a line on standard error.
class NoteSink : public LogSink {
public:
    explicit NoteSink(Terminal& terminal) : terminal(terminal) {}
    void AppendToLog(const std::string& text) override { terminal.Note("ostrel-cli: " + text); }

private:
    Terminal& terminal;
};

// The end shown is the last byte itself: 0x9f020000 with 65536 bytes gives 0x9f02ffff. The length
// must be at least 1 for that.
std::string RangeText(FlashRange range)
{
    char text[64];
    std::snprintf(text, sizeof text, "0x%08x ... 0x%08x (%u bytes)", range.address, range.address + range.length - 1,
                  range.length);
    return text;
}

// What the worker thread found out. Run reads it after the join, so the fields need no lock, and
// Finish turns them into a message and a status.
struct Reading {
    std::optional<FlashRead> read; // none: the router was never caught
    std::string portFailure;       // the port failed under the read
    std::optional<std::string> foreignPrompt; // the monitor answered with a prompt no layout has
    std::vector<std::string> missing;         // the commands a read types that its help lacks
};

// How long help has to answer.
constexpr std::chrono::seconds kHelpBudget{10};

// One backup from start to end. Prepare settles what to read and where to save it, a worker thread
// catches the router and reads, and Finish reports. The terminal is declared before the page and
// the bar because both are built on it, and the options are borrowed, so they must outlive the
// run.
class BackupRun {
public:
    explicit BackupRun(const BackupOptions& options) : options(options), page(terminal), bar(terminal, "md") {}

    int Run();

private:
    std::optional<int> Prepare();
    FlashRead ReadArea(ConsoleSession& console);
    int Finish(const Reading& reading, bool stopped);

    const BackupOptions& options;
    Terminal terminal;
    StopSignals signals;
    BackupPage page;
    ProgressBar bar;
    LayoutCatalog catalog;
    Layout layout;
    BackupArea area;
    std::string path;
};

// The layout, the area and the file, checked before the router is caught; a status when they
// are refused.
std::optional<int> BackupRun::Prepare()
{
    // Kept as a member because Run needs the prompts of the whole catalog, not just those of the
    // chosen layout.
    catalog = LoadLayoutsFor(options.layout);
    const Layout* chosen = catalog.Find(options.layout);
    if (!chosen) {
        terminal.Note("ostrel-cli: there is no router layout named \"" + options.layout +
                      "\"; ostrel-cli layouts lists them (auto is for flash only)");
        return kExitUsage;
    }
    layout = *chosen;
    std::string error;
    const std::optional<BackupArea> resolved = ResolveArea(options.area, layout, error);
    if (!resolved) {
        terminal.Note("ostrel-cli: " + error);
        return kExitUsage;
    }
    area = *resolved;
    path = options.output.empty() ? DefaultBackupPath(layout.name, area) : options.output;
    if (path.empty()) {
        terminal.Note("ostrel-cli: this system names no data folder for backups; give the file with -o");
        return kExitUsage;
    }
    // The error_code overloads do not throw. A path that cannot be looked up counts here as
    // neither folder nor existing file, and goes on to CheckBackupTarget.
    std::error_code missing;
    if (std::filesystem::is_directory(path, missing)) {
        terminal.Note("ostrel-cli: " + path + " is a folder; give the backup's file name with -o");
        return kExitUsage;
    }
    if (!options.force && std::filesystem::exists(path, missing)) {
        terminal.Note("ostrel-cli: " + path + " exists already; give --force to replace it");
        return kExitUsage;
    }
    // Tried before the router is caught, so that a target that cannot be written is found before a
    // long read and not after it. The status is not the usage one, since the arguments themselves
    // were accepted.
    if (const std::optional<std::string> failure = CheckBackupTarget(path, options.force)) {
        terminal.Note("ostrel-cli: the backup could not be saved: " + *failure + "; nothing was read");
        return kExitBackupFailed;
    }
    return std::nullopt;
}

int BackupRun::Run()
{
    // Refused arguments end the run before the port is opened.
    if (const std::optional<int> refused = Prepare())
        return *refused;
    SerialLink link;
    ConsoleWatch watch(page);
    ConsoleSession console(link, watch);
    std::vector<std::string> prompts; // the catch knows every board's, as flash's does
    for (const Layout& known : catalog.layouts)
        prompts.insert(prompts.end(), known.prompts.begin(), known.prompts.end());
    console.SetPrompts(prompts, false);
    try {
        console.OpenConsole(options.port);
    } catch (const SerialError& e) {
        terminal.Note("ostrel-cli: cannot open the serial port " + options.port + ": " + e.what());
        return kExitPortFailed;
    }
    // The flag that ties the two threads together: the loop below clears it on Ctrl-C, and the
    // worker tests it between its steps. It must be set before the worker starts, or the worker
    // would skip them.
    link.downloadRunning = 1;
    terminal.Note(WaitingForRouterNote(options.port) + " (Ctrl-C stops)");
    // Asked once before the wait, because the worker may forget the record while it runs.
    const bool writing = StoppedWriteOn(options.port);
    HintDelays hints;
    if (writing)
        hints.silentPort = std::chrono::hours(24); // a monitor that writes its flash is silent
    Reading reading;
    std::atomic<bool> done{false};
    // The wait and the read block, so they run on their own thread while this one watches for
    // Ctrl-C. A SerialError has to be caught inside, since an exception that leaves a thread's
    // function ends the program.
    std::thread worker([&] {
        try {
            watch.WatchBootWait([&] { console.WaitForBootMonitor(); }, hints, options.port);
            reading.foreignPrompt = console.ForeignPrompt();
            // The wait can also end because of a stop or a closed port, and then no prompt was
            // seen and the record must stay.
            if (writing && link.downloadRunning && link.portOpen) // a prompt came: the write is over
                ForgetStoppedWrite(options.port);
            // From here on a step runs when the steps before it left no reason to refuse: no
            // foreign prompt, then no missing command. The area is not read otherwise.
            if (link.downloadRunning && link.portOpen && !reading.foreignPrompt)
                reading.missing = MissingCommands(SettleCaughtMonitor(console, kHelpBudget), BackupPlan(false));
            if (link.downloadRunning && link.portOpen && !reading.foreignPrompt && reading.missing.empty())
                reading.read = ReadArea(console);
        } catch (const SerialError& e) {
            reading.portFailure = e.what();
        }
        // Set last and on the failure path too; without it the loop below would not end.
        done = true;
    });
    bool stopped = false;
    while (!done) {
        if (signals.Count() > 0 && !stopped) {
            stopped = true; // reading changes nothing on the router: one Ctrl-C ends it
            link.downloadRunning = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The worker uses the console and fills in reading, so it must be over before the console is
    // closed and the result is used.
    worker.join();
    link.downloadRunning = 0;
    console.CloseConsole();
    return Finish(reading, stopped);
}

FlashRead BackupRun::ReadArea(ConsoleSession& console)
{
    terminal.Note("ostrel-cli: reading " + area.name + " " + RangeText(area.range));
    NoteSink notes(terminal);
    FlashReader reader(console);
    reader.SetNotes(&notes);
    reader.SetProgress(&bar);
    bar.Begin(area.range.length);
    // Raised just for the dump itself, so the console's text shows again for whatever follows.
    page.reading = true;
    const FlashRead read = reader.Read(area.range);
    page.reading = false;
    bar.End();
    return read;
}

// The order of the tests matters. A stop comes first because it too leaves no read or a stopped
// one, which would otherwise be reported as a failed port; a foreign prompt and missing commands
// likewise leave no read.
int BackupRun::Finish(const Reading& reading, bool stopped)
{
    if (stopped) {
        terminal.Note("ostrel-cli: stopped; nothing was saved");
        return kExitStopped;
    }
    if (reading.foreignPrompt) {
        terminal.Note("ostrel-cli: " + ForeignPromptText(*reading.foreignPrompt, layout.name) + "; nothing was saved");
        return kExitTargetRefused;
    }
    if (!reading.missing.empty()) {
        terminal.Note("ostrel-cli: " + std::string(messages::kMissingCommands) + ". " +
                      MissingCommandsDetail(reading.missing) + " Nothing was saved.");
        return kExitMissingCommands;
    }
    // Without Ctrl-C, a read that is absent or stopped means the link ended under it, even when no
    // exception gave a reason.
    if (!reading.portFailure.empty() || !reading.read || reading.read->failure == ReadFailure::Stopped) {
        terminal.Note("ostrel-cli: the serial port failed" +
                      (reading.portFailure.empty() ? std::string() : ": " + reading.portFailure) +
                      "; nothing was saved");
        return kExitPortLost;
    }
    const FlashRead& read = *reading.read;
    if (!read) {
        terminal.Note("ostrel-cli: " + ReadFailureText(read));
        return kExitBackupFailed;
    }
    // The bytes go to the file here, after the read has been accepted, so a failed read does not
    // leave a partial backup.
    if (const std::optional<std::string> failure = WriteBackupFile(path, read.bytes, options.force)) {
        terminal.Note("ostrel-cli: the backup was read but not saved: " + *failure);
        return kExitBackupFailed;
    }
    char crc[16];
    // Eight digits with leading zeros, so a CRC of 0x1a2b shows as 00001a2b.
    std::snprintf(crc, sizeof crc, "%08x", read.crc);
    terminal.Note("ostrel-cli: saved " + RangeText(area.range) + ", CRC-32 " + crc + ", to " + path);
    return kExitSuccess;
}

} // namespace

int RunBackup(const BackupOptions& options)
{
    BackupRun run(options);
    return run.Run();
}

} // namespace ostrel

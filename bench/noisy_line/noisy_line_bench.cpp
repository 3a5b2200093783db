// A serial upgrade over a poor line: a line paced like 115200 8N1 between the PC and the
// simulated router, whose --line-noise flips bits on what it receives and sends. ostrel's
// serial upgrade and lrzsz's `sb -k` load the same boot loader through the same kind of line
// into the same simulator, one after the other, for each bit-error rate and seed.
//
//   noisy_line_bench [--seeds N] [--rates 1e-5,3e-5,1e-4] [--size BYTES] [--jobs N] [--logs DIR]
//
// --jobs runs that many loads at once, each on a line of its own (the pacing is per line, so
// loads do not slow each other while cores are free); --logs keeps, for every load that is not
// correct, what the PC saw and what the simulator reported.
//
// ostrel: a load is correct when the flash holds the image afterwards; a false success is a
// "Download Success!" over a flash that does not. sb: a load is correct when the monitor's
// crc32 of RAM is the image's. Times: from "loady" to the end of the load, that is to the
// prompt after loady's report (ostrel: until it turns to the RAM check), medians of the correct
// runs; "restarted loads" counts the loads the router gave up on and ostrel started again, and
// "report in doubt" the upgrades whose load report (an abort after the last block, a damaged
// size line) the RAM's CRC overruled.
#include "sim/launcher.h"
#include "support/pty_bridge.h"
#include "support/raw_terminal.h"
#include "support/temp_dir.h"
#include "upgrade/serial_upgrade.h"
#include "ymodem/line_relay.h"
#include "ymodem/peer_process.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::uint32_t kLineBytesPerSecond = 11520; // 115200 baud, 10 bits a byte

struct Settings {
    int seeds = 10;
    std::vector<double> rates{1e-5, 3e-5, 1e-4};
    std::uint32_t size = 262143;
    int jobs = 1;
    std::string logs;
};

struct Run {
    bool correct = false;
    bool falseSuccess = false;
    int restarts = 0; // loads the router gave up on in the middle, started again
    bool ramJudged = false; // the router's report was in doubt; the RAM's CRC decided
    bool damagedLineRan = false; // the monitor ran a command line that is not one ostrel typed
    double seconds = 0;
};

int CountOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One load: which tool, at which rate and seed.
struct Load {
    bool ostrel = true;
    double rate = 0;
    int seed = 0;
    std::string Name() const
    {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%g-seed%d", ostrel ? "ostrel" : "sb", rate, seed);
        return name;
    }
};


std::vector<std::string> RouterFlags(double rate, int seed, const std::string& flashFile, int powerOnMs)
{
    char noise[64];
    std::snprintf(noise, sizeof noise, "%g:%d", rate, seed);
    return {"--power-on-delay", std::to_string(powerOnMs), "--countdown", "2000", "--banner-ms", "50",
            "--no-boot-os", "--erase-ms-per-sector", "0", "--write-ms-per-kib", "0", "--flash-file", flashFile,
            "--line-noise", noise};
}

// A page that keeps the first box and when the load began and ended.
class BenchPage : public PageUi {
public:
    void AppendToLog(const std::string& text) override
    {
        std::lock_guard guard(lock);
        log += text;
    }
    void ShowMessage(const std::string& text) override
    {
        std::lock_guard guard(lock);
        if (!box)
            box = text;
    }
    void EnableStart(bool) override {}
    void SetStartCaption(const std::string&) override {}
    void EnterPhase(Phase phase) override
    {
        std::lock_guard guard(lock);
        if (phase == Phase::Sending)
            loadStart = Clock::now();
        else if (phase != Phase::WaitingForRouter && loadStart && !loadEnd)
            loadEnd = Clock::now();
    }
    std::optional<std::string> Box()
    {
        std::lock_guard guard(lock);
        return box;
    }
    double LoadSeconds()
    {
        std::lock_guard guard(lock);
        return loadStart && loadEnd ? std::chrono::duration<double>(*loadEnd - *loadStart).count() : 0;
    }
    std::string Log()
    {
        std::lock_guard guard(lock);
        return log;
    }

private:
    std::mutex lock;
    std::string log;
    std::optional<std::string> box;
    std::optional<Clock::time_point> loadStart, loadEnd;
};

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// For a load that is not correct: a line on standard error, and the two sides' records in
// the logs folder if one was given.
void TellFailure(const Settings& settings, const Load& load, const std::string& what, const std::string& pcSide,
                 const SimProcess& router)
{
    std::fprintf(stderr, "  %s: %s\n", load.Name().c_str(), what.c_str());
    if (settings.logs.empty())
        return;
    std::ofstream(settings.logs + "/" + load.Name() + ".log", std::ios::binary)
        << what << "\n\n--- the PC's side\n" << pcSide << "\n\n--- the simulator\n" << router.Diagnostics();
}

// The first line the monitor ran that ostrel does not type, none when every one is meant.
std::optional<std::string> LineNotMeant(const std::string& runLog, std::size_t imageSize)
{
    char crc[48];
    std::snprintf(crc, sizeof crc, "crc32 81000000 %zx", imageSize);
    const std::vector<std::string> meant = {
        "help", "reset", "printenv", "mw.b 81000000 ff 40000", "loady 81000000", crc,
        "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000", "crc32 9f000000 40000"};
    std::istringstream lines(runLog);
    for (std::string line; std::getline(lines, line);)
        if (std::find(meant.begin(), meant.end(), line) == meant.end())
            return line;
    return std::nullopt;
}

Run RunOstrel(const Settings& settings, const TempDir& dir, const std::string& image, const Load& load)
{
    const std::string flash = dir.File("flash-" + load.Name() + ".bin");
    const std::string runLog = dir.File("run-" + load.Name() + ".log");
    std::remove(flash.c_str());
    std::remove(runLog.c_str());
    LineRelay relay(LinePace{kLineBytesPerSecond, 1ms});
    relay.Start();
    std::vector<std::string> flags = RouterFlags(load.rate, load.seed, flash, 300);
    flags.insert(flags.end(), {"--run-log", runLog});
    SimProcess router(flags);
    PtyBridge bridge(relay.TerminalPath(LineRelay::ReceiverSide), router.SlavePath());
    BenchPage page;
    Run run;
    {
        SerialUpgrade session(page);
        session.SetImagePath(dir.File("image.bin"));
        session.Console().OpenConsole(relay.TerminalPath(LineRelay::SenderSide));
        if (const std::optional<StartRefusal> refused = session.Start(true)) {
            std::fprintf(stderr, "  %s: Start refused: %s\n", load.Name().c_str(), refused->text.c_str());
            session.Shutdown();
            relay.Stop();
            return run;
        }
        const auto deadline = Clock::now() + 300s;
        while (!page.Box() && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        session.Shutdown();
    }
    const bool success = page.Box() && page.Box()->rfind("Download Success!", 0) == 0;
    const bool holds = ReadFileText(flash).compare(0, image.size(), image) == 0;
    run.correct = success && holds;
    run.falseSuccess = success && !holds;
    run.seconds = page.LoadSeconds();
    run.restarts = CountOf(page.Log(), "starting it again");
    run.ramJudged = CountOf(page.Log(), "report of the load did not confirm it") > 0;
    if (const std::optional<std::string> notMeant = LineNotMeant(ReadFileText(runLog), image.size())) {
        run.damagedLineRan = true;
        std::fprintf(stderr, "  %s: the monitor ran a line not typed: \"%s\"\n", load.Name().c_str(), notMeant->c_str());
    }
    if (!run.correct || run.damagedLineRan)
        TellFailure(settings, load,
                    std::string(run.falseSuccess ? "FALSE SUCCESS: " : "") + (run.damagedLineRan ? "A LINE NOT TYPED RAN: " : "") +
                        page.Box().value_or("(no box)"),
                    page.Log(), router);
    relay.Stop();
    std::remove(flash.c_str());
    return run;
}

// Reads the line's end until text shows up or the time is over; returns what came.
std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds budget)
{
    std::string got;
    const auto deadline = Clock::now() + budget;
    while (Clock::now() < deadline && got.find(text) == std::string::npos) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) > 0) {
            char bytes[1024];
            const ssize_t n = ::read(fd, bytes, sizeof bytes);
            if (n > 0)
                got.append(bytes, static_cast<std::size_t>(n));
        }
    }
    return got;
}

bool RamHolds(int in, int out, const std::string& image)
{
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(image.data()), static_cast<uInt>(image.size())));
    char want[16];
    std::snprintf(want, sizeof want, "==> %08x", crc);
    char command[48];
    std::snprintf(command, sizeof command, "crc32 81000000 %zx\r", image.size());
    for (int attempt = 0; attempt < 3; ++attempt) { // the reply crosses the noisy line too
        WriteAllTo(out, "\x03");
        ReadUntil(in, "ar7240>", 1s);
        WriteAllTo(out, command);
        if (ReadUntil(in, want, 3s).find(want) != std::string::npos)
            return true;
    }
    return false;
}

Run RunSb(const Settings& settings, const TempDir& dir, const std::string& image, const Load& load)
{
    LineRelay relay(LinePace{kLineBytesPerSecond, 1ms});
    relay.Start();
    const std::string flash = dir.File("flash-" + load.Name() + ".bin");
    SimProcess router(RouterFlags(load.rate, load.seed, flash, 0));
    PtyBridge bridge(relay.TerminalPath(LineRelay::ReceiverSide), router.SlavePath());
    const int in = relay.TerminalFd(LineRelay::SenderSide), out = relay.ProgramOutputFd(LineRelay::SenderSide);
    Run run;
    const auto caught = Clock::now() + 20s;
    std::string seen;
    while (Clock::now() < caught && seen.find("ar7240>") == std::string::npos) {
        WriteAllTo(out, "\x03");
        seen = ReadUntil(in, "ar7240>", 20ms);
    }
    ReadUntil(in, "\x01", 300ms); // the echoes of the catch die down
    const auto started = Clock::now();
    WriteAllTo(out, "loady 81000000\r");
    std::this_thread::sleep_for(100ms);
    {
        const std::string sbLog = dir.File(load.Name() + ".sb.log");
        PeerProcess sb({"sb", "--ymodem", "-k", "image.bin"}, in, out, dir.Path(), sbLog);
        const bool sent = sb.Wait(300s) == 0;
        ReadUntil(in, "ar7240>", 10s); // the load ends with loady's report, as ostrel's does
        run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        run.correct = sent && RamHolds(in, out, image);
        if (!run.correct)
            TellFailure(settings, load, sent ? "RAM differs" : "sb failed", ReadFileText(sbLog), router);
        std::remove(sbLog.c_str());
    }
    relay.Stop();
    std::remove(flash.c_str());
    return run;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ParseArguments(int argc, char** argv, Settings& settings)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--seeds") {
            settings.seeds = std::atoi(value.c_str());
        } else if (arg == "--size") {
            settings.size = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (arg == "--jobs") {
            settings.jobs = std::atoi(value.c_str());
        } else if (arg == "--logs") {
            settings.logs = value;
        } else if (arg == "--rates") {
            settings.rates.clear();
            std::stringstream list(value);
            for (std::string rate; std::getline(list, rate, ',');)
                settings.rates.push_back(std::atof(rate.c_str()));
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && settings.seeds > 0 && settings.jobs > 0 && settings.size > 0x10000 &&
           settings.size < 0x40000;
}
} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::fprintf(stderr, "usage: noisy_line_bench [--seeds N] [--rates R,R,...] [--size BYTES (a boot loader's)]\n");
        return 2;
    }
    TempDir dir;
    std::string image(settings.size, '\0');
    std::mt19937 random(7);
    for (char& byte : image)
        byte = static_cast<char>(random());
    // A boot loader begins with U-Boot's MIPS reset vectors, or it is refused as no boot loader.
    image.replace(0, 16, std::string("\x10\x00\x00\xff\x00\x00\x00\x00\x10\x00\x00\xfd\x00\x00\x00\x00", 16));
    std::ofstream(dir.File("image.bin"), std::ios::binary) << image;

    std::vector<Load> loads;
    for (const double rate : settings.rates)
        for (int seed = 1; seed <= settings.seeds; ++seed)
            for (const bool ostrel : {true, false})
                loads.push_back({ostrel, rate, seed});
    std::vector<Run> runs(loads.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < settings.jobs; ++i)
        workers.emplace_back([&] {
            for (std::size_t at; (at = next++) < loads.size();) {
                runs[at] = loads[at].ostrel ? RunOstrel(settings, dir, image, loads[at])
                                            : RunSb(settings, dir, image, loads[at]);
                std::fprintf(stderr, "%s: %s, %.1f s\n", loads[at].Name().c_str(),
                             runs[at].correct ? "correct" : "not correct", runs[at].seconds);
            }
        });
    for (std::thread& worker : workers)
        worker.join();

    std::printf("%u-byte boot loader, 115200 8N1 paced line, %d seeds per rate, %d loads at once\n\n", settings.size,
                settings.seeds, settings.jobs);
    std::printf("| bit-error rate | ostrel: flash correct / runs | ostrel: false success | ostrel: restarted loads "
                "| ostrel: report in doubt, RAM matched | ostrel: a damaged line ran | ostrel: median load s "
                "| sb: load correct / runs | sb: median load s | ostrel / sb |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const double rate : settings.rates) {
        int ostrelCorrect = 0, falseSuccesses = 0, restarts = 0, ramJudged = 0, damagedRan = 0, sbCorrect = 0;
        std::vector<double> ostrelTimes, sbTimes;
        for (std::size_t i = 0; i < loads.size(); ++i) {
            if (loads[i].rate != rate)
                continue;
            if (loads[i].ostrel) {
                ostrelCorrect += runs[i].correct;
                falseSuccesses += runs[i].falseSuccess;
                restarts += runs[i].restarts;
                ramJudged += runs[i].ramJudged;
                damagedRan += runs[i].damagedLineRan;
            } else {
                sbCorrect += runs[i].correct;
            }
            if (runs[i].correct)
                (loads[i].ostrel ? ostrelTimes : sbTimes).push_back(runs[i].seconds);
        }
        const double ostrelMedian = Median(ostrelTimes), sbMedian = Median(sbTimes);
        std::printf("| %g | %d / %d | %d | %d | %d | %d | %.1f | %d / %d | %.1f | %.2f |\n", rate, ostrelCorrect,
                    settings.seeds, falseSuccesses, restarts, ramJudged, damagedRan, ostrelMedian, sbCorrect,
                    settings.seeds, sbMedian,
                    sbMedian > 0 ? ostrelMedian / sbMedian : 0);
    }
    return 0;
}

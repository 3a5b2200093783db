// Many routers from one ostrel-cli: N simulated routers, each on a line of its own paced like
// a serial console, the network ones fetching from the one TFTP server on loopback. For each
// method and image kind, the time of the whole run at N routers over the time of one router
// alone, and whether every flash holds its image afterwards.
//
//   many_bench [--counts 1,4,8] [--repeats N] [--baud 115200] [--firmware-baud 921600]
//              [--kinds bootloader,firmware] [--methods network,serial] [--keep DIR]
//
// A run's time goes from the moment every router is powered on to ostrel-cli's exit. The
// simulators keep a real router's flash timings (erase 150 ms a sector, write 4 ms a KiB).
// --firmware-baud paces the firmware runs' lines (16 MB over YMODEM at 115200 baud takes
// 24 minutes a run); --keep keeps each run's console logs.
#include "cli_process.h"

#include "sim/launcher.h"
#include "sim/sim_support.h"
#include "support/pty_bridge.h"
#include "support/raw_terminal.h"
#include "support/temp_dir.h"
#include "ymodem/line_relay.h"
#include "support/bootloader_head.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// At 115200 baud and ten bits a byte the line carries 11520 bytes a second, so one serial load of
// this size takes at least 17.4 s.
constexpr std::size_t kBootloaderSize = 200000;
// This is 0xfb0000 bytes. Put at kFirmwareOffset it ends exactly at 0x1000000, the 16 MiB mark, so
// a larger size or offset would run past that.
constexpr std::size_t kFirmwareSize = 16449536;
constexpr std::size_t kFirmwareOffset = 0x50000; // behind the boot loader and its settings

struct Settings {
    // The ratio column divides by the time measured at a count of 1, so 1 has to come before the
    // counts it is compared with.
    std::vector<int> counts{1, 4, 8};
    int repeats = 1;
    std::uint32_t baud = 115200;
    std::uint32_t firmwareBaud = 921600;
    std::vector<std::string> kinds{"bootloader", "firmware"};
    std::vector<std::string> methods{"network", "serial"};
    // While this is empty, the console logs go to the temporary folder and no transcript of
    // ostrel-cli is written.
    std::string keep;
};

// Empty text gives no parts, and a comma at the end adds none: "1,4," gives "1" and "4". Two
// commas in a row do give an empty part between them.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        parts.push_back(part);
    return parts;
}

// Ends the process itself instead of reporting back: status 0 after --help, 2 for an option
// without a value or an unknown one. The value is looked for before the name is judged, so an
// unknown option in last place is reported as needing a value.
Settings ParseSettings(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            std::puts("many_bench [--counts 1,4,8] [--repeats N] [--baud B] [--firmware-baud B] "
                      "[--kinds bootloader,firmware] [--methods network,serial] [--keep DIR]");
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "many_bench: %s needs a value\n", name.c_str());
            std::exit(2);
        }
        const std::string value = argv[++i];
        if (name == "--counts") {
            // A given list replaces the default counts instead of adding to them.
            settings.counts.clear();
            for (const std::string& count : Split(value))
                settings.counts.push_back(std::stoi(count));
        } else if (name == "--repeats") {
            settings.repeats = std::stoi(value);
        } else if (name == "--baud") {
            settings.baud = static_cast<std::uint32_t>(std::stoul(value));
        } else if (name == "--firmware-baud") {
            settings.firmwareBaud = static_cast<std::uint32_t>(std::stoul(value));
        } else if (name == "--kinds") {
            settings.kinds = Split(value);
        } else if (name == "--methods") {
            settings.methods = Split(value);
        } else if (name == "--keep") {
            settings.keep = value;
        } else {
            std::fprintf(stderr, "many_bench: unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return settings;
}

// One simulated router behind its paced line.
struct BenchRouter {
    // The pace is in bytes a second, hence baud / 10: 921600 baud gives 92160. The relay has to be
    // started and the simulator has to exist before the bridge can join their two terminals, so
    // the bridge is made in the body, not in the initializer list.
    BenchRouter(std::uint32_t baud, std::uint16_t tftpPort, const std::string& flash)
        : relay(LinePace{baud / 10, 1ms}),
          sim({"--banner-ms", "200", "--countdown", "2000", "--no-boot-os", "--tftp-host", "127.0.0.1",
               "--tftp-port", std::to_string(tftpPort), "--flash-file", flash})
    {
        relay.Start();
        bridge = std::make_unique<ostrel::PtyBridge>(relay.TerminalPath(LineRelay::ReceiverSide), sim.SlavePath());
    }
    ~BenchRouter()
    {
        // The bridge goes first, while both terminals it joins still exist. Left to the members'
        // own destruction it would outlive the relay's Stop.
        bridge.reset();
        relay.Stop();
    }
    std::string Port() const { return relay.TerminalPath(LineRelay::SenderSide); }

    LineRelay relay;
    SimProcess sim;
    std::unique_ptr<ostrel::PtyBridge> bridge;
};

// The same seed gives the same bytes on every run, so timings of separate runs are taken over
// equal data.
std::string RandomImage(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return ostrel::AsBootloaderWhenSized(bytes);
}

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The defaults describe a run that never got going: no flash correct and a status that is not
// success. RunOnce returns them as they are when ostrel-cli does not get ready.
struct Result {
    double seconds = 0;
    int correct = 0;
    int status = -1;
};

Result RunOnce(const Settings& settings, const TempDir& dir, const std::string& method, const std::string& kind,
               int count, const std::string& runName)
{
    const bool firmware = kind == "firmware";
    const std::string image = dir.File(firmware ? "firmware.bin" : "boot.bin");
    // One port for the whole run: ostrel-cli and all the simulators are given the same number,
    // which is how every router reaches the one server.
    const std::uint16_t tftpPort = FreeUdpPort();
    std::vector<std::unique_ptr<BenchRouter>> routers;
    std::vector<std::string> args = {"flash", "--image", image, "--method", method, "--address", "127.0.0.1",
                                     "--tftp-port", std::to_string(tftpPort), "--log-dir",
                                     settings.keep.empty() ? dir.File("logs") : settings.keep + "/" + runName};
    if (!firmware)
        args.push_back("--bootloader");
    for (int i = 0; i < count; ++i) {
        const std::string flash = dir.File("flash" + std::to_string(i) + ".bin");
        // Flash files have the same names in every run. A leftover one could already hold the
        // image and make a failed upgrade count as correct.
        std::remove(flash.c_str());
        routers.push_back(
            std::make_unique<BenchRouter>(firmware ? settings.firmwareBaud : settings.baud, tftpPort, flash));
        // The port paths exist only once the routers are built, so ostrel-cli has to be started
        // after this loop.
        args.insert(args.end(), {"--port", routers.back()->Port()});
    }
    Result result;
    // Declared after the routers and so destroyed before them: the lines outlast the process that
    // uses them.
    CliProcess cli(args);
    // Power comes only after ostrel-cli has asked for it, so that no router's countdown runs while
    // nobody is there to catch it. The wait is at most 20 s.
    if (!cli.WaitForErr("power the router", 20000)) {
        std::fprintf(stderr, "  %s: ostrel-cli did not wait for the routers:\n%s\n", runName.c_str(), cli.Err().c_str());
        return result;
    }
    for (auto& router : routers)
        router->sim.PowerOn();
    // Starting the simulators and ostrel-cli is thus left out of the time.
    const auto started = Clock::now();
    // The limit is one hour, in milliseconds.
    result.status = cli.Wait(3600 * 1000);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!settings.keep.empty())
        std::ofstream(settings.keep + "/" + runName + ".txt") << cli.Out() << "\n--- standard error\n" << cli.Err();
    // Read back from the file that ostrel-cli was given, so the comparison is with the very bytes
    // it had to write.
    const std::string want = ReadFileText(image);
    // Only the image's own range is compared, from 0x50000 for firmware and from 0 for a boot
    // loader. What the flash holds outside it is not judged.
    const std::size_t at = firmware ? kFirmwareOffset : 0;
    for (int i = 0; i < count; ++i)
        if (ReadFileText(dir.File("flash" + std::to_string(i) + ".bin")).compare(at, want.size(), want) == 0)
            ++result.correct;
    // At most the last 2000 characters of the output are shown: of 5000, those from 3000 on.
    if (result.status != 0 || result.correct != count)
        std::fprintf(stderr, "  %s: status %d, %d of %d flashes correct\n%s\n", runName.c_str(), result.status,
                     result.correct, count, cli.Out().substr(cli.Out().size() > 2000 ? cli.Out().size() - 2000 : 0).c_str());
    return result;
}

// Needs at least one value. An even number gives the mean of the middle two: 10, 20, 30, 40 gives
// 25.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = ParseSettings(argc, argv);
    TempDir dir;
    if (!settings.keep.empty())
        std::filesystem::create_directories(settings.keep);
    {
        // Each stream is a temporary that closes at the end of its statement, so both images are
        // complete on disk before the first run reads them.
        std::ofstream(dir.File("boot.bin"), std::ios::binary) << RandomImage(kBootloaderSize, 1);
        std::ofstream(dir.File("firmware.bin"), std::ios::binary) << RandomImage(kFirmwareSize, 2);
    }
    std::printf("%u cores; lines paced at %u baud (firmware runs at %u); median of %d run%s each\n\n",
                std::thread::hardware_concurrency(), settings.baud, settings.firmwareBaud, settings.repeats,
                settings.repeats == 1 ? "" : "s");
    std::printf("| method  | image      |  N | time (s) | over one router | flashes correct |\n");
    std::printf("|---------|------------|---:|---------:|----------------:|----------------:|\n");
    // Runs can take minutes. Without the flush, a redirected output would show nothing until much
    // later.
    std::fflush(stdout);
    bool allCorrect = true;
    for (const std::string& kind : settings.kinds)
        for (const std::string& method : settings.methods) {
            // Starts anew for each pair of kind and method, so a ratio never mixes two of them; 0
            // means that one router has not been timed yet.
            double one = 0;
            for (const int count : settings.counts) {
                std::vector<double> times;
                int correct = 0, total = 0;
                for (int repeat = 0; repeat < settings.repeats; ++repeat) {
                    // For example "serial-firmware-4-0". It differs for each repeat, so kept logs
                    // do not overwrite each other.
                    const std::string name = method + "-" + kind + "-" + std::to_string(count) + "-" + std::to_string(repeat);
                    const Result result = RunOnce(settings, dir, method, kind, count, name);
                    times.push_back(result.seconds);
                    correct += result.correct;
                    // Counts flashes, not runs: 3 repeats with 8 routers make 24.
                    total += count;
                }
                const double median = Median(times);
                if (count == 1)
                    one = median;
                allCorrect = allCorrect && correct == total;
                // Stays "-" until a count of 1 has been timed. With counts 4,1,8 the row for 4 has
                // no ratio, the one for 1 shows 1.00, and 8 is set against it.
                char ratio[16] = "-";
                if (one > 0)
                    std::snprintf(ratio, sizeof ratio, "%.2f", median / one);
                std::printf("| %-7s | %-10s | %2d | %8.1f | %15s | %9d of %-3d |\n", method.c_str(), kind.c_str(), count,
                            median, ratio, correct, total);
                std::fflush(stdout);
            }
        }
    // One wrong flash in any run is enough for status 1, so a script can tell without reading the
    // table.
    return allCorrect ? 0 : 1;
}

// Reading the router's flash over its console with md: what each md form prints a byte, and
// how close ostrel's flash reader comes to what the line can carry.
//
//   backup_bench [--size BYTES] [--runs N] [--chunk BYTES] [--unpaced-size BYTES] [--noise BER]
//                [--check-size BYTES]
//
// 1. md.b, md.w and md.l over the same 64 KiB of the simulator's flash: characters printed
//    per byte read (the echoed command and the prompt left out).
// 2. The flash reader (md.l, each chunk and the whole range checked with crc32) over a line
//    paced like 115200 8N1 between the PC and the simulator: bytes per second of the whole read
//    against the line's limit for md.l (11520 characters a second over md.l's characters a
//    byte); the median of --runs reads of --size bytes. With --noise, the simulator flips bits
//    on the line at that rate (seed: the run's number) and the reader reads damaged parts again.
// 3. The same reader on the simulator's own terminal, unpaced: what the reader costs beside
//    the line.
// 4. The check of a monitor without crc32: a boot loader of --check-size bytes (128 KiB) read
//    back whole with md and compared with the file, on the paced line, against md.l's limit.
#include "sim/launcher.h"
#include "support/pty_bridge.h"
#include "support/raw_terminal.h"
#include "support/temp_dir.h"
#include "console/flash_reader.h"
#include "console/read_back.h"
#include "ymodem/line_relay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <random>
#include <thread>

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::uint32_t kLineBytesPerSecond = 11520; // 115200 baud, 10 bits a byte
constexpr std::uint32_t kFlashBase = 0x9f000000;

struct Settings {
    std::uint32_t size = 256u << 10;
    int runs = 3;
    std::uint32_t chunk = 0; // 0: the reader's own
    std::uint32_t unpacedSize = 4u << 20;
    double noise = 0; // the paced line's bit-error rate
    std::uint32_t checkSize = 128u << 10;
};


class QuietLog : public LogSink {
public:
    void AppendToLog(const std::string&) override {}
};

// A console caught at the monitor's prompt on device.
struct CaughtConsole {
    CaughtConsole(const std::string& device, LogSink& log) : console(link, log)
    {
        console.OpenConsole(device);
        link.downloadRunning = 1;
        console.WaitForBootMonitor();
        console.Send("\x03");
        console.Pause(300ms);
    }
    ~CaughtConsole()
    {
        link.downloadRunning = 0;
        console.CloseConsole();
    }
    SerialLink link;
    ConsoleSession console;
};

std::vector<std::string> RouterFlags(const std::string& flashFile, double noise = 0, int seed = 0)
{
    std::vector<std::string> flags = {"--power-on-delay", "0", "--countdown", "2000", "--banner-ms", "50",
                                      "--no-boot-os", "--flash-file", flashFile};
    if (noise > 0) {
        char rate[48];
        std::snprintf(rate, sizeof rate, "%g:%d", noise, seed);
        flags.insert(flags.end(), {"--line-noise", rate});
    }
    return flags;
}

void WriteFlash(const std::string& path)
{
    std::vector<char> bytes(16u << 20);
    std::mt19937 random(3);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Characters md prints per byte in each form, measured on the simulator's terminal.
std::vector<double> MeasureForms(const std::string& flashFile)
{
    SimProcess router(RouterFlags(flashFile));
    QuietLog log;
    CaughtConsole caught(router.SlavePath(), log);
    constexpr std::uint32_t kBytes = 64u << 10;
    std::vector<double> perByte;
    for (const MdForm form : {MdForm::Bytes, MdForm::Words, MdForm::Longs}) {
        char command[48];
        std::snprintf(command, sizeof command, "%s %x %x\r", MdCommand(form), kFlashBase, kBytes / ItemBytes(form));
        const Capture reply = caught.console.SendAndCapture(command, {Token{"\nar7240> "}}, 20s);
        const std::size_t body = reply.text.find('\n') + 1;
        const std::size_t end = reply.text.rfind("\nar7240> ") + 1;
        perByte.push_back(reply ? static_cast<double>(end - body) / kBytes : 0.0);
    }
    return perByte;
}

// One read of size bytes; its bytes per second, 0 when it failed.
double ReadOnce(const std::string& device, const Settings& settings, std::uint32_t size)
{
    QuietLog log;
    CaughtConsole caught(device, log);
    FlashReader reader(caught.console);
    if (settings.chunk)
        reader.chunkBytes = settings.chunk;
    const auto started = Clock::now();
    const FlashRead read = reader.Read({kFlashBase, size});
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const ReadRepairs& repairs = reader.Repairs();
    std::fprintf(stderr, "  read again: %d lines, %d parts, %d chunks, %d ranges\n", repairs.linesReread,
                 repairs.partsReread, repairs.chunksReread, repairs.rangesReread);
    if (!read) {
        std::fprintf(stderr, "  read failed: %s\n", ReadFailureText(read).c_str());
        return 0;
    }
    return size / seconds;
}

// One read-back check of the flash's first bytes against image: bytes per second, 0 when it
// did not find them equal.
double CheckOnce(const std::string& device, const std::vector<std::uint8_t>& image)
{
    QuietLog log;
    CaughtConsole caught(device, log);
    FlashReader reader(caught.console);
    const auto started = Clock::now();
    const ReadBack found =
        CompareByMd(reader, kFlashBase, image, ReadBackPlaces(static_cast<std::uint32_t>(image.size())));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (found.verdict != ReadBack::Verdict::Matches) {
        std::fprintf(stderr, "  the check did not match: %s\n", found.detail.c_str());
        return 0;
    }
    return image.size() / seconds;
}

// What measure gives on the far end of a line paced like 115200 8N1 to a simulator.
template <typename Measure>
double OnPacedLine(std::vector<std::string> routerFlags, Measure measure)
{
    LineRelay relay(LinePace{kLineBytesPerSecond, 1ms});
    relay.Start();
    SimProcess router(routerFlags);
    PtyBridge bridge(relay.TerminalPath(LineRelay::ReceiverSide), router.SlavePath());
    const double rate = measure(relay.TerminalPath(LineRelay::SenderSide));
    relay.Stop();
    return rate;
}

double PacedRead(const std::string& flashFile, const Settings& settings, int run)
{
    return OnPacedLine(RouterFlags(flashFile, settings.noise, run),
                       [&](const std::string& device) { return ReadOnce(device, settings, settings.size); });
}

double PacedCheck(const std::string& flashFile, const Settings& settings)
{
    std::ifstream flash(flashFile, std::ios::binary);
    std::vector<std::uint8_t> image(settings.checkSize);
    flash.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::vector<std::string> flags = RouterFlags(flashFile);
    flags.insert(flags.end(), {"--without", "crc32,cmp"});
    return OnPacedLine(flags, [&](const std::string& device) { return CheckOnce(device, image); });
}

double UnpacedRead(const std::string& flashFile, const Settings& settings)
{
    SimProcess router(RouterFlags(flashFile));
    return ReadOnce(router.SlavePath(), settings, settings.unpacedSize);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ParseArguments(int argc, char** argv, Settings& settings)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const auto value = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
        if (arg == "--size")
            settings.size = value;
        else if (arg == "--runs")
            settings.runs = static_cast<int>(value);
        else if (arg == "--chunk")
            settings.chunk = value;
        else if (arg == "--unpaced-size")
            settings.unpacedSize = value;
        else if (arg == "--noise")
            settings.noise = std::atof(argv[i + 1]);
        else if (arg == "--check-size")
            settings.checkSize = value;
        else
            return false;
    }
    return argc % 2 == 1 && settings.runs > 0 && settings.size > 0 && settings.size <= (16u << 20) &&
           settings.checkSize > 0 && settings.checkSize <= kWholeReadBackLimit &&
           settings.unpacedSize > 0 && settings.unpacedSize <= (16u << 20);
}
} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::fprintf(stderr, "usage: backup_bench [--size BYTES] [--runs N] [--chunk BYTES] [--unpaced-size BYTES] "
                             "[--noise BER] [--check-size BYTES]\n");
        return 2;
    }
    TempDir dir;
    const std::string flashFile = dir.File("flash.bin");
    WriteFlash(flashFile);

    const std::vector<double> perByte = MeasureForms(flashFile);
    std::printf("md forms over 64 KiB of random flash, characters printed per byte read:\n\n"
                "| form | characters a byte | line's limit at 115200 8N1, bytes/s |\n|---|---|---|\n");
    const char* names[] = {"md.b", "md.w", "md.l"};
    for (std::size_t i = 0; i < perByte.size(); ++i)
        std::printf("| %s | %.4f | %.0f |\n", names[i], perByte[i], kLineBytesPerSecond / perByte[i]);

    const double limit = kLineBytesPerSecond / perByte[2];
    std::vector<double> paced;
    for (int run = 0; run < settings.runs; ++run) {
        paced.push_back(PacedRead(flashFile, settings, run + 1));
        std::fprintf(stderr, "paced run %d: %.0f bytes/s\n", run + 1, paced.back());
    }
    const double unpaced = UnpacedRead(flashFile, settings);
    const double median = Median(paced);
    std::printf("\nflash reader, md.l, chunks of %u bytes:\n\n"
                "| read | bytes | bytes/s (median of %d) | line's limit for md.l | ratio |\n|---|---|---|---|---|\n",
                settings.chunk ? settings.chunk : FlashReader::kDefaultChunkBytes,
                settings.runs);
    char line[64] = "115200 8N1 paced line";
    if (settings.noise > 0)
        std::snprintf(line, sizeof line, "115200 8N1 paced line, bit-error rate %g", settings.noise);
    std::printf("| %s | %u | %.0f | %.0f | %.3f |\n", line, settings.size, median, limit, median / limit);
    std::printf("| unpaced pseudo-terminal (one run) | %u | %.0f | - | - |\n", settings.unpacedSize, unpaced);
    std::printf("\nAt the median rate %u bytes take %.1f s.\n", settings.size, settings.size / median);

    std::vector<double> checks;
    for (int run = 0; run < settings.runs; ++run) {
        checks.push_back(PacedCheck(flashFile, settings));
        std::fprintf(stderr, "read-back check run %d: %.0f bytes/s\n", run + 1, checks.back());
    }
    const double check = Median(checks);
    std::printf("\nread-back check without crc32 (md.l, compared with the file), 115200 8N1 paced line:\n\n"
                "| image | bytes/s (median of %d) | line's limit for md.l | ratio | seconds |\n|---|---|---|---|---|\n"
                "| boot loader, %u bytes | %.0f | %.0f | %.3f | %.1f |\n",
                settings.runs, settings.checkSize, check, limit, check / limit, settings.checkSize / check);
    return 0;
}

// How long the router's echo of a typed command line takes to come back whole, against the
// bound the console allows it (the line's time at 115200 baud plus a margin): the simulator's
// monitor straight on its pseudo-terminal, and behind a line paced like 115200 8N1 with 1 ms
// of latency each way. Each line is typed, its echo awaited, then dropped with Ctrl-C.
//
//   echo_bench [--runs N]
#include "sim/launcher.h"
#include "support/pty_bridge.h"
#include "support/raw_terminal.h"
#include "console/console_session.h"
#include "ymodem/line_relay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
class QuietLog : public LogSink {
public:
    void AppendToLog(const std::string&) override {}
    void ServePending() override {}
};


const char* const kLines[] = {
    "loady 81000000",
    "crc32 81000000 10001",
    "setenv serverip 192.168.1.2",
    "tftp 81000000 openwrt-ar71xx-generic-squashfs-factory.bin",
    "protect off 9f000000 +1000000;erase 9f050000 +fb0000;cp.b 81000000 9f050000 fb0000",
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Types each line `runs` times on the console at path; prints a row per line.
void Measure(const char* lineName, const std::string& path, int runs)
{
    SerialLink link;
    QuietLog log;
    ConsoleSession console(link, log);
    console.OpenConsole(path);
    link.downloadRunning = 1;
    console.WaitForBootMonitor();
    console.Pause(300ms);
    const std::string prompt = console.Prompt();
    for (const char* line : kLines) {
        std::vector<double> took;
        int failed = 0;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            if (console.TypeLine(line) != LineFate::Typed)
                ++failed;
            else
                took.push_back(Ms(Clock::now() - start));
            console.SendAndCapture("\x03", {{prompt}}, 1s);
        }
        std::sort(took.begin(), took.end());
        const std::size_t n = std::strlen(line);
        const auto at = [&](double q) { return took.empty() ? 0.0 : took[std::min(took.size() - 1, std::size_t(q * took.size()))]; };
        std::printf("| %s | %zu | %.2f | %.2f | %.2f | %.2f | %lld | %d |\n", lineName, n,
                    n * 10 * 1000.0 / ConsoleSession::kBaudRate, at(0.5), at(0.99), took.empty() ? 0.0 : took.back(),
                    static_cast<long long>(ConsoleSession::EchoBound(n).count()), failed);
    }
    link.downloadRunning = 0;
    console.CloseConsole();
}

std::vector<std::string> RouterFlags()
{
    return {"--power-on-delay", "0", "--countdown", "2000", "--banner-ms", "50", "--no-boot-os"};
}
} // namespace

int main(int argc, char** argv)
{
    int runs = 50;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[++i]));
    std::printf("| line | bytes | line time ms | echo median ms | p99 ms | max ms | bound ms | not whole in time |\n"
                "|---|---|---|---|---|---|---|---|\n");
    {
        SimProcess router(RouterFlags());
        Measure("pseudo-terminal", router.SlavePath(), runs);
    }
    {
        LineRelay relay(LinePace{ConsoleSession::kBaudRate / 10, 1ms});
        relay.Start();
        SimProcess router(RouterFlags());
        PtyBridge bridge(relay.TerminalPath(LineRelay::ReceiverSide), router.SlavePath());
        Measure("paced 115200", relay.TerminalPath(LineRelay::SenderSide), runs);
    }
    return 0;
}

// How fast the catch ends once the boot monitor's prompt is on the line, and how many Ctrl-C
// the monitor answers after it: the simulator with its console paced like a UART (each byte
// at the line's rate, a few bytes a write), caught at power-on (banner, countdown) and at an
// idle prompt. Times run from the first arrival of the prompt to the end of the catch (its
// quiet wait included); the Ctrl-C counted are the "<INTERRUPT>" answers after the prompt's
// first arrival, up to 300 ms after the catch ended.
//
//   catch_bench [--rounds N] [--baud N] [--noise BER]
//
// --noise flips bits of what the simulator receives and sends (its --line-noise, seed 1): a
// damaged answer is no prompt, and the catch goes on until an undamaged one comes.
#include "console/console_session.h"
#include "sim/launcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr char kPrompt[] = "ar7240>";
constexpr char kAnswer[] = "<INTERRUPT>";

// Keeps what the router printed with the time each piece came.
class TimedLog : public LogSink {
public:
    void AppendToLog(const std::string& text) override
    {
        std::lock_guard guard(lock);
        pieces.push_back({Clock::now(), text});
    }
    void ServePending() override {}
    struct Piece {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Piece> Take()
    {
        std::lock_guard guard(lock);
        return std::exchange(pieces, {});
    }

private:
    std::mutex lock;
    std::vector<Piece> pieces;
};

struct Round {
    bool caught = false;
    double ms = 0;   // from the prompt's first arrival to the end of the catch
    int answers = 0; // Ctrl-C answered after that arrival
    int interrupts = 0;
};

int CountOf(const std::string& text, const std::string& part, std::size_t from)
{
    int n = 0;
    for (std::size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

Round Judge(const std::vector<TimedLog::Piece>& pieces, Clock::time_point caughtAt)
{
    Round round;
    std::string text;
    std::optional<Clock::time_point> arrived;
    std::size_t promptEnd = 0;
    for (const TimedLog::Piece& piece : pieces) {
        text += piece.text;
        if (!arrived)
            if (const std::size_t at = text.find(kPrompt); at != std::string::npos) {
                arrived = piece.at;
                promptEnd = at + sizeof kPrompt - 1;
            }
    }
    if (!arrived)
        return round;
    round.caught = true;
    round.ms = std::chrono::duration<double, std::milli>(caughtAt - *arrived).count();
    round.answers = CountOf(text, kAnswer, promptEnd);
    return round;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Report(const char* name, const std::vector<Round>& rounds)
{
    std::vector<double> ms, answers;
    int caught = 0, worstAnswers = 0;
    double worstMs = 0;
    for (const Round& round : rounds) {
        if (!round.caught)
            continue;
        ++caught;
        ms.push_back(round.ms);
        answers.push_back(round.answers);
        worstMs = std::max(worstMs, round.ms);
        worstAnswers = std::max(worstAnswers, round.answers);
    }
    std::printf("| %s | %d / %zu | %.0f | %.0f | %.0f | %d |\n", name, caught, rounds.size(), Median(ms), worstMs,
                Median(answers), worstAnswers);
}
} // namespace

int main(int argc, char** argv)
{
    int rounds = 15, baud = 115200;
    std::string noise;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (arg == "--baud")
            baud = std::atoi(argv[i + 1]);
        else if (arg == "--noise")
            noise = argv[i + 1];
        else
            return std::fprintf(stderr, "usage: catch_bench [--rounds N] [--baud N] [--noise BER]\n"), 2;
    }
    std::vector<std::string> flags = {"--console-baud", std::to_string(baud), "--no-boot-os", "--banner-ms", "300",
                                      "--countdown", "1000", "--off-time", "100", "--reboot-ms", "50"};
    if (!noise.empty())
        flags.insert(flags.end(), {"--line-noise", noise + ":1"});
    SimProcess sim(flags);
    SerialLink link;
    TimedLog log;
    ConsoleSession console(link, log);
    console.OpenConsole(sim.SlavePath());
    link.downloadRunning = 1;

    const auto catchOnce = [&] {
        log.Take();
        console.WaitForBootMonitor();
        const Clock::time_point caughtAt = Clock::now();
        std::this_thread::sleep_for(300ms); // the answers still on their way
        return Judge(log.Take(), caughtAt);
    };
    std::vector<Round> atPowerOn, atPrompt;
    for (int i = 0; i < rounds; ++i) {
        sim.PowerOff();
        std::this_thread::sleep_for(150ms);
        auto caught = std::async(std::launch::async, catchOnce);
        std::this_thread::sleep_for(50ms);
        sim.PowerOn();
        atPowerOn.push_back(caught.get());
        atPrompt.push_back(catchOnce());
    }
    std::printf("Console paced at %d baud, bit-error rate %s, %d rounds\n\n", baud, noise.empty() ? "0" : noise.c_str(),
                rounds);
    std::printf("| catch | caught | median ms from the prompt to the end | worst ms | median Ctrl-C answered after "
                "the prompt | most |\n|---|---|---|---|---|---|\n");
    Report("at power-on", atPowerOn);
    Report("at an idle prompt", atPrompt);
    console.CloseConsole();
    return 0;
}

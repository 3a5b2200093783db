// What the router says of itself, read so that no damaged byte passes for a fact: its banner
// (a monitor caught at its prompt, or with a banner the line damaged, is restarted to show it)
// and its printenv, read until two readings agree.
#include "upgrade/page_session.h"

#include "board/router_map.h"
#include "frontend/messages.h"

#include <chrono>

namespace ostrel {

namespace {
// How long a monitor has to answer reset: its complaint, or the first line of its banner.
constexpr std::chrono::milliseconds kResetAnswerBudget{3000};
// The technician's own time to power the router off and on; Stop ends the wait.
constexpr std::chrono::hours kPowerCycleBudget{24};
constexpr char kResetCommand[] = "reset";
// printenv's readings at most, for two that agree.
constexpr int kMapReadings = 4;

// What the banner shows but cannot be read, "" when nothing.
std::string UnreadableBannerFact(const Banner& banner)
{
    const std::pair<const char*, const std::string*> facts[] = {{"flash size", &banner.flashSize.unreadable},
                                                               {"RAM size", &banner.dramSize.unreadable},
                                                               {"monitor's RAM", &banner.monitorLow.unreadable}};
    for (const auto& [name, unreadable] : facts)
        if (!unreadable->empty())
            return std::string("its ") + name + " is unreadable (" + *unreadable + ")";
    return {};
}
} // namespace

std::string PageSession::BannerToRead(const std::string& portName)
{
    const std::string caught = console.BootBanner();
    if (!ShowsBootBanner(caught))
        return RestartForBanner(portName, "the router was caught at its prompt, without its banner");
    // A damaged byte is the likely cause; a banner that prints the fact so is refused after the restart.
    if (const std::string unreadable = UnreadableBannerFact(ParseBanner(caught)); !unreadable.empty())
        return RestartForBanner(portName, "the router's banner came in, but " + unreadable);
    return caught;
}

std::optional<RouterMap> PageSession::ReadMap(Outcome& failure)
{
    std::vector<RouterMap> readings;
    while (readings.size() < kMapReadings) {
        std::optional<RouterMap> map = ReadMapOnce(failure);
        if (!map)
            return std::nullopt;
        for (const RouterMap& earlier : readings)
            if (earlier.SameEnvironment(*map)) {
                std::lock_guard guard(lock);
                lastMap = map;
                return map;
            }
        if (!readings.empty())
            ui.AppendToLog("\r\nostrel: this printenv differs from the one before in what ostrel reads of it "
                           "(a damaged byte on the line): reading it again.\r\n");
        readings.push_back(std::move(*map));
    }
    failure = Outcome{OutcomeKind::TargetRefused,
                      "No two of " + std::to_string(kMapReadings) +
                          " readings of the router's printenv agree, so its flash map is unknown: the serial line "
                          "damages what the router sends (ground wire, cable length, adapter).\n" +
                          messages::kFlashUntouched};
    return std::nullopt;
}

std::optional<RouterMap> PageSession::ReadMapOnce(Outcome& failure)
{
    const LineRun printenv = console.RunLine("printenv", {{console.Prompt()}}, kPrintenvBudget);
    if (printenv.fate != LineFate::Typed) {
        failure = NotTypedOutcome(printenv.fate, "printenv", OutcomeKind::TargetRefused);
        return std::nullopt;
    }
    if (!printenv.output) {
        failure = Outcome{link->downloadRunning ? OutcomeKind::TargetRefused : OutcomeKind::Stopped,
                          "The router did not answer printenv within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPrintenvBudget).count()) +
                              " s, so its flash map is unknown.\n" + messages::kFlashUntouched};
        return std::nullopt;
    }
    return ReadRouterMap(bootBanner, printenv.output.text, console.Prompt());
}

std::string PageSession::RestartForBanner(const std::string& portName, const std::string& why)
{
    ui.AppendToLog("\r\nostrel: " + why + ", so its flash and RAM are unknown: typing reset to read them.\r\n");
    QuietMonitor();
    std::string seen;
    bool restarted = false;
    if (commands.Has(kResetCommand)) {
        const LineRun reset = console.RunLine(kResetCommand, {{"Unknown command"}, {"U-Boot "}, {"DRAM:"}},
                                              kResetAnswerBudget, {}, true);
        if (reset.fate != LineFate::Typed) {
            console.EndCapture();
            ui.AppendToLog("\r\nostrel: reset could not be typed, so the router's banner stays unknown.\r\n");
            return console.BootBanner();
        }
        seen = reset.output.text;
        restarted = reset.output.found != 0;
        if (!restarted)
            console.EndCapture();
    }
    if (!restarted) {
        ui.AppendToLog("\r\nostrel: this boot monitor has no reset command. Power the router off and on again: "
                       "ostrel catches its boot monitor as it starts.\r\n");
        Capture restart;
        watch.WatchBootWait([&] { restart = console.ContinueCapture({{"U-Boot "}, {"DRAM:"}}, kPowerCycleBudget, true); },
                            hintDelays, portName);
        if (!restart) {
            console.EndCapture();
            return console.BootBanner();
        }
        seen = restart.text;
    }
    watch.WatchBootWait([this] { console.WaitForBootMonitor(); }, hintDelays, portName);
    const Capture caught = console.ContinueCapture({}, std::chrono::milliseconds(0));
    return seen + caught.text + console.BootBanner();
}

} // namespace ostrel

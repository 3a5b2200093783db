// The banner every guard reads: a monitor caught at its prompt is restarted to show it.
#include "upgrade/page_session.h"

#include "board/router_map.h"

#include <chrono>

namespace ostrel {

namespace {
// How long a monitor has to answer reset: its complaint, or the first line of its banner.
constexpr std::chrono::milliseconds kResetAnswerBudget{3000};
// The technician's own time to power the router off and on; Stop ends the wait.
constexpr std::chrono::hours kPowerCycleBudget{24};
constexpr char kResetCommand[] = "reset";
} // namespace

std::string PageSession::RestartForBanner(const std::string& portName)
{
    ui.AppendToLog("\r\nostrel: the router was caught at its prompt, without its banner, so its flash and RAM "
                   "are unknown: typing reset to read them.\r\n");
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

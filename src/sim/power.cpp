/*
 * Decides when the simulated router has power and when the run ends, and reports both to the
 * caller by throwing. The calls go round in a circle: WaitForOn, then Check again and again until
 * it throws PowerLost, then GoOff, which may set the time at which the next WaitForOn ends.
 * Requests arrive as counters compared with the last value seen, so several between two looks
 * count as one.
 */
#include "sim/power.h"

#include "sim/diag.h"
#include "sim/options.h"

#include <thread>

namespace routersim {

Power::Power(const Options& options, Controls& controls, const Diag& diag)
    : controls(controls), diag(diag), offTime(options.offTimeMs)
{
    const auto now = Clock::now();
    if (options.runForMs)
        runUntil = now + std::chrono::milliseconds(*options.runForMs);
    if (options.powerOnDelayMs)
        onAt = now + std::chrono::milliseconds(*options.powerOnDelayMs);
    if (options.powerCycleAfterMs)
        cycleAfter = std::chrono::milliseconds(*options.powerCycleAfterMs);
    seenOn = controls.powerOnRequests.load();
    seenOff = controls.powerOffRequests.load();
}

void Power::CheckStop() const
{
    if (controls.stopRequested.load() || (runUntil && Clock::now() >= *runUntil))
        throw StopRun{};
}

void Power::WaitForOn(const std::function<void()>& idle)
{
    for (;;) {
        CheckStop();
        const unsigned on = controls.powerOnRequests.load();
        if (on != seenOn) {
            seenOn = on;
            diag.Log("power-on signal");
            break;
        }
        if (onAt && Clock::now() >= *onAt)
            break;
        idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A time left standing here would already be past after a later power-off signal, and the
    // router would come straight back on.
    onAt.reset();
    seenOff = controls.powerOffRequests.load();
    // The delay is used up at the first power-on, so this fault strikes once in a run.
    if (cycleAfter) {
        cycleAt = Clock::now() + *cycleAfter;
        cycleAfter.reset();
    }
    diag.Log("power on");
}

void Power::Check()
{
    CheckStop();
    if (const unsigned on = controls.powerOnRequests.load(); on != seenOn) {
        seenOn = on;
        throw PowerLost{true, "power-cycle signal"};
    }
    if (const unsigned off = controls.powerOffRequests.load(); off != seenOff) {
        seenOff = off;
        throw PowerLost{false, "power-off signal"};
    }
    if (cycleAt && Clock::now() >= *cycleAt) {
        cycleAt.reset();
        throw PowerLost{true, "power cycle (--power-cycle-after)"};
    }
}

void Power::GoOff(const PowerLost& lost)
{
    diag.Log("power off: %s", lost.why);
    if (lost.comesBack)
        onAt = Clock::now() + offTime;
}

}  // namespace routersim

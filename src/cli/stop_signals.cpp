/*
 * Counts stop signals in one process-wide counter that the handler increments and Count reads, so
 * callers poll for them.
 */
#include "cli/stop_signals.h"

#include <atomic>
#include <csignal>

namespace ostrel {

namespace {
std::atomic<int> received{0};
struct sigaction previousInterrupt, previousTerminate;

void CountSignal(int)
{
    received.fetch_add(1);
}
} // namespace

StopSignals::StopSignals()
{
    // Zeroed before the handlers go in, so a signal arriving during setup is not lost.
    received = 0;
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInterrupt);
    sigaction(SIGTERM, &action, &previousTerminate);
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &previousInterrupt, nullptr);
    sigaction(SIGTERM, &previousTerminate, nullptr);
}

int StopSignals::Count() const
{
    return received.load();
}

} // namespace ostrel

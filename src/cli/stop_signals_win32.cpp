// Ctrl-C and Ctrl-Break, through the console's control handler.
#include "cli/stop_signals.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

namespace ostrel {

namespace {
std::atomic<int> received{0};

BOOL WINAPI CountStopEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE; // closing the console or logging off: the system's own handling
    received.fetch_add(1);
    return TRUE;
}
} // namespace

StopSignals::StopSignals()
{
    received = 0;
    SetConsoleCtrlHandler(CountStopEvent, TRUE);
}

StopSignals::~StopSignals()
{
    SetConsoleCtrlHandler(CountStopEvent, FALSE);
}

int StopSignals::Count() const
{
    return received.load();
}

} // namespace ostrel

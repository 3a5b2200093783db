#pragma once
#include <string>

#include "sim/console.h"
#include "sim/diag.h"
#include "sim/memory.h"
#include "sim/options.h"
#include "sim/power.h"
#include "sim/run_log.h"

namespace routersim {

// The whole router on the master side of a pseudo-terminal: powered off (input thrown away)
// until the power comes on, then the boot banner, the autoboot countdown, and either the boot
// monitor or the booted system's shell, until the power goes or the run ends.
class Router {
public:
    // Throws std::runtime_error when the flash file cannot be used.
    Router(const Options& options, int masterFd, Controls& controls, Diag::Sink diagnostics);

    // Runs until the run ends (Controls::stopRequested, --run-for); returns the exit status.
    int Run();

private:
    void RunPowered();
    void PrintBanner();
    bool Countdown();  // true when a key stopped it
    void BootSystem();
    void RunShell();
    void Reboot();

    Options options;
    Diag diag;
    Power power;
    Memory memory;
    Console console;
    RunLog runLog;
};

}  // namespace routersim

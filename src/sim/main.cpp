// ostrel-router-sim: a router with an "ar7240>" boot monitor on a pseudo-terminal.
#include "sim/options.h"
#include "sim/power.h"
#include "sim/pseudo_terminal.h"
#include "sim/router.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Global because a signal handler gets no argument through which it could reach this state.
routersim::Controls controls;

void OnPowerOn(int)
{
    // Counts requests instead of setting a flag, so that a second one adds to the first.
    controls.powerOnRequests.fetch_add(1);
}

void OnPowerOff(int)
{
    controls.powerOffRequests.fetch_add(1);
}

void OnStop(int)
{
    controls.stopRequested.store(true);
}

void Handle(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Reads and writes interrupted by a signal resume, so a power request does not cut a
    // diagnostic line short.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

void WriteDiagnostic(const std::string& line)
{
    std::size_t done = 0;
    // write may take just part of the line; on an error the rest is dropped.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// A launcher hands over a pipe as standard input; its end means the launcher is gone.
void EndWithStandardInput()
{
    // Detached because the read may block for as long as the launcher lives, and joining would
    // hold up the exit.
    std::thread([] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        controls.stopRequested.store(true);
    }).detach();
}

}  // namespace

int main(int argc, char** argv)
{
    routersim::Options options;
    try {
        options = routersim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const routersim::OptionError& error) {
        std::fprintf(stderr, "ostrel-router-sim: %s\nTry 'ostrel-router-sim --help'.\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(routersim::HelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("ostrel-router-sim " OSTREL_VERSION);
        return 0;
    }
    // Installed before the path is printed: a launcher may send SIGUSR1 as soon as it has read it,
    // and the default action would end the process.
    Handle(SIGUSR1, OnPowerOn);
    Handle(SIGUSR2, OnPowerOff);
    Handle(SIGTERM, OnStop);
    Handle(SIGINT, OnStop);
    Handle(SIGHUP, OnStop);
    // Writing to a pipe whose reader is gone then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        routersim::PseudoTerminal terminal;
        routersim::Router router(options, terminal.Master(), controls, WriteDiagnostic);
        std::printf("%s\n", terminal.SlavePath().c_str());
        // Standard output is fully buffered on a pipe, so without the flush a launcher would wait
        // in vain for the path.
        std::fflush(stdout);
        std::fprintf(stderr, "ostrel-router-sim: the router's console is %s; kill -USR1 %d powers it on\n",
                     terminal.SlavePath().c_str(), static_cast<int>(::getpid()));
        if (options.exitOnEof)
            EndWithStandardInput();
        return router.Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-router-sim: %s\n", error.what());
        return 1;
    }
}

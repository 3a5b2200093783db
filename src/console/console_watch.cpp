#include "console/console_watch.h"

#include <thread>

namespace ostrel {

namespace {
// A running system's prompt ends what it printed ("root@router:~# ").
bool EndsWithShellPrompt(const std::string& text)
{
    const auto last = text.find_last_not_of(" \t");
    return last != std::string::npos && text[last] == '#';
}

std::string SilentPortHint(const std::string& port)
{
    return "Nothing is coming from the router on " + port +
           ": check that it is powered, the wiring (the router's TX to the adapter's RX, and ground), and the "
           "port.";
}

constexpr char kNoRebootHint[] =
    "The router's system does not react to what this PC sends (it ignored \"reboot -f\"): check the "
    "adapter's TX to the router's RX.";
} // namespace

void ConsoleWatch::AppendToLog(const std::string& text)
{
    {
        std::lock_guard guard(lock);
        if (watching && !text.empty()) {
            anyByte = true;
            if (text.find("U-Boot") != std::string::npos)
                shellSince.reset();
            if (EndsWithShellPrompt(text) && !shellSince)
                shellSince = Clock::now();
        }
    }
    changed.notify_all();
    ui.AppendToLog(text);
}

void ConsoleWatch::WatchBootWait(const std::function<void()>& wait, const HintDelays& delays,
                                 const std::string& portName)
{
    {
        std::lock_guard guard(lock);
        watching = true;
        anyByte = false;
        shellSince.reset();
    }
    std::thread hints(&ConsoleWatch::GiveHints, this, delays, portName);
    const auto stop = [&] {
        {
            std::lock_guard guard(lock);
            watching = false;
        }
        changed.notify_all();
        hints.join();
    };
    try {
        wait();
    } catch (...) {
        stop();
        throw;
    }
    stop();
}

void ConsoleWatch::GiveHints(const HintDelays& delays, const std::string& portName)
{
    const auto silentAt = Clock::now() + delays.silentPort;
    bool toldSilent = false, toldNoReboot = false;
    std::unique_lock guard(lock);
    while (watching) {
        std::optional<Clock::time_point> next;
        if (!toldSilent && !anyByte)
            next = silentAt;
        if (!toldNoReboot && shellSince && (!next || *shellSince + delays.noReboot < *next))
            next = *shellSince + delays.noReboot;
        if (!next) {
            changed.wait(guard);
            continue;
        }
        changed.wait_until(guard, *next);
        const auto now = Clock::now();
        std::string hint;
        if (watching && !toldSilent && !anyByte && now >= silentAt) {
            toldSilent = true;
            hint = SilentPortHint(portName);
        } else if (watching && !toldNoReboot && shellSince && now >= *shellSince + delays.noReboot) {
            toldNoReboot = true;
            hint = kNoRebootHint;
        }
        if (!hint.empty()) {
            guard.unlock(); // the page may take a while to show it
            ui.ShowHint(hint);
            guard.lock();
        }
    }
}

} // namespace ostrel

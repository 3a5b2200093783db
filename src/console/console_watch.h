#pragma once
#include "frontend/page_ui.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel {

// How long the wait for the boot monitor goes before it says what may be wrong.
struct HintDelays {
    std::chrono::milliseconds silentPort{10000}; // not one byte from the router
    std::chrono::milliseconds noReboot{15000};   // its shell still there after "reboot -f"
};

// Stands between the console and the page's log: everything the router prints passes
// through it, so that a wait can tell a silent port, or a shell that ignores what we send.
class ConsoleWatch : public LogSink {
public:
    explicit ConsoleWatch(PageUi& ui) : ui(ui) {}

    void AppendToLog(const std::string& text) override;
    void ServePending() override { ui.ServePending(); }
    void ShowHint(const std::string& text) override { ui.ShowHint(text); }

    // Runs wait (the wait for the boot monitor); meanwhile each hint is shown at most once:
    // nothing at all from the port on portName for delays.silentPort, or a shell prompt with
    // no boot banner after it for delays.noReboot.
    void WatchBootWait(const std::function<void()>& wait, const HintDelays& delays, const std::string& portName);

private:
    void GiveHints(const HintDelays& delays, const std::string& portName);

    using Clock = std::chrono::steady_clock;
    PageUi& ui;
    std::mutex lock;
    std::condition_variable changed;
    bool watching = false;
    bool anyByte = false;
    std::optional<Clock::time_point> shellSince; // the latest shell prompt not followed by a banner
};

} // namespace ostrel

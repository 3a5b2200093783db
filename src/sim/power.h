#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace routersim {

struct Options;
class Diag;

// What other threads and signal handlers ask of the router; lock-free, so a signal handler
// may touch it.
struct Controls {
    std::atomic<unsigned> powerOnRequests{0};  // power on, or cycle the power when it is on
    std::atomic<unsigned> powerOffRequests{0};
    std::atomic<bool> stopRequested{false};
};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Thrown out of any wait of a powered router when the power goes. Not a std::exception, so
// that the handlers of command errors let it pass.
struct PowerLost {
    bool comesBack;
    const char* why;
};

// Thrown out of any wait when the simulator is to end.
struct StopRun {};

// The router's power supply and the simulator's run time.
class Power {
public:
    Power(const Options& options, Controls& controls, const Diag& diag);

    // While off: calls idle every few milliseconds until the power comes on.
    void WaitForOn(const std::function<void()>& idle);
    // While on: throws PowerLost on a power event and StopRun when the run ends.
    void Check();
    void GoOff(const PowerLost& lost);

private:
    using Clock = std::chrono::steady_clock;
    void CheckStop() const;

    Controls& controls;
    const Diag& diag;
    std::chrono::milliseconds offTime;
    std::optional<std::chrono::milliseconds> cycleAfter;
    std::optional<Clock::time_point> runUntil;
    std::optional<Clock::time_point> onAt;
    std::optional<Clock::time_point> cycleAt;
    unsigned seenOn = 0;
    unsigned seenOff = 0;
};

}  // namespace routersim

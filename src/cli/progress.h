#pragma once
#include "cli/terminal.h"
#include "frontend/page_ui.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ostrel {

// Where a transfer stands, for a line of figures of its own.
struct TransferState {
    bool begun = false; // a transfer has begun since the bar was made
    bool running = false;
    std::uint64_t done = 0, total = 0;
    double seconds = 0;        // since it began
    double bytesPerSecond = 0; // 0 before the first bytes
};

// An amount of bytes ("1.2 MiB", "300.0 KiB") and a duration ("4.2 s", "35 s", "1:05").
std::string AmountText(double bytes);
std::string DurationText(double seconds);

// Progress of one image transfer on standard error: on a terminal a bar with percentage,
// bytes, speed and time left, drawn in place; otherwise a plain line at every 10%. A finished
// transfer's bar gives its time; one that ended early says so instead of a time left.
class ProgressBar : public ProgressSink {
public:
    ProgressBar(Terminal& terminal, std::string label);

    // A new transfer of total bytes (also a restarted one).
    void Begin(std::uint64_t total);
    void Progress(std::uint64_t done, std::uint64_t total) override;
    // The transfer ended: the bar stays with its last figures, "stopped" when it did not
    // reach its end.
    void End();
    // Between the first figures of a transfer and its end.
    bool Transferring();
    TransferState State();

private:
    std::string Figures(std::uint64_t done, std::uint64_t total, bool exactBytes) const;
    std::string Bar(std::uint64_t done, std::uint64_t total, const std::string& figures) const;
    void Reset(std::uint64_t total);

    using Clock = std::chrono::steady_clock;
    Terminal& terminal;
    const std::string label;
    std::mutex mutex;
    bool running = false, begun = false;
    std::uint64_t total = 0, done = 0;
    Clock::time_point started, lastDrawn, latest;
    int tenthsShown = 0;
};

} // namespace ostrel

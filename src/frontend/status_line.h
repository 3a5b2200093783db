#pragma once
#include "frontend/page_ui.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel {

// An image transfer as far as it went: bytes of total, in seconds since it began.
struct TransferFigures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double seconds = 0;
};

// Where an upgrade stands, in the technician's words.
std::string PhaseWords(Phase phase);

// The one-line status under a page's log (UTF-8): the phase in words, then for a transfer its
// percentage, bytes, speed and time left, and for the flash steps the time they take so far.
std::string StatusText(Phase phase, const std::optional<TransferFigures>& transfer, double phaseSeconds);

// Whether bytes go in this phase, whose figures the status line shows.
bool CarriesBytes(Phase phase);

// Whether the boot monitor gives no progress in this phase: the page shows the time instead.
bool ShowsElapsedTime(Phase phase);

// What a page's status row shows, fed from any thread by the phases a sequence enters and by
// the transfer's figures; the window thread reads it whenever it draws.
class StatusRow {
public:
    // transferPhase: what a transfer is on this page (the router fetching, or sending).
    explicit StatusRow(Phase transferPhase) : transferPhase(transferPhase) {}

    // Start: waiting for the router, no transfer yet. Stop: Idle.
    void Restart(Phase phase);
    void EnterPhase(Phase phase);
    void Progress(std::uint64_t done, std::uint64_t total);

    struct Shown {
        std::string text;
        int percent = 0;      // -1: busy, the boot monitor tells no progress
        bool ticking = false; // the text holds a time that changes each second
    };
    Shown Show() const;
    Phase CurrentPhase() const;
    std::optional<TransferFigures> LastTransfer() const;

private:
    using Clock = std::chrono::steady_clock;
    static double Since(Clock::time_point start);

    const Phase transferPhase;
    mutable std::mutex lock;
    Phase phase = Phase::Idle;
    Clock::time_point phaseStart = Clock::now();
    std::optional<TransferFigures> transfer;
    Clock::time_point transferStart = Clock::now();
};

} // namespace ostrel

#pragma once
#include "upgrade/page_ui.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace ostrel {

// An image transfer as far as it went: bytes of total, in seconds since it began.
struct TransferFigures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double seconds = 0;
};

// Where an upgrade stands, in the technician's words.
QString PhaseWords(Phase phase);

// The one-line status under a page's log: the phase in words, then for a transfer its
// percentage, bytes, speed and time left, and for the flash steps the time they take so far.
QString StatusText(Phase phase, const std::optional<TransferFigures>& transfer, double phaseSeconds);

// Whether the boot monitor gives no progress in this phase: the page shows the time instead.
bool ShowsElapsedTime(Phase phase);

} // namespace ostrel

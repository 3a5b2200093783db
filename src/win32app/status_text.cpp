/*
 * Builds the one-line status from a fixed sentence for the phase, followed by byte figures in the
 * phases that can show them.
 */
#include "win32app/status_text.h"

#include <cstdio>

namespace ostrel::win32 {

namespace {
const char* PhaseText(Phase phase)
{
    switch (phase) {
    case Phase::Idle: return "";
    case Phase::WaitingForRouter: return "Waiting for the boot monitor: power the router on now";
    case Phase::Fetching: return "The router fetches the image";
    case Phase::Sending: return "Sending the image";
    case Phase::CheckingRam: return "Checking the image in the router's memory";
    case Phase::Flashing: return "Writing the flash: keep the router powered";
    case Phase::CheckingFlash: return "Checking the flash";
    case Phase::Done: return "Done";
    }
    // Reached only by a value outside the listed phases, which then reads like Idle.
    return "";
}
} // namespace

std::string StatusText(Phase phase, std::uint64_t done, std::uint64_t total)
{
    std::string text = PhaseText(phase);
    // A total of zero means no figures, which also keeps the division below from dividing by zero.
    if (total == 0 || (phase != Phase::Idle && phase != Phase::Fetching && phase != Phase::Sending))
        return text;
    char figures[96];
    // The percentage rounds down: 1023 of 1024 bytes shows 99%, so 100% appears only once done
    // reaches total.
    std::snprintf(figures, sizeof figures, "%llu of %llu bytes (%llu%%)", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(done * 100 / total));
    // Idle has no sentence, so its figures stand alone without the colon.
    return text.empty() ? figures : text + ": " + figures;
}

} // namespace ostrel::win32

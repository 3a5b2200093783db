#include "frontend/status_line.h"

#include <cmath>
#include <cstdio>

namespace ostrel {

namespace {
std::string Formatted(const char* format, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Amount(double bytes)
{
    if (bytes >= 1024.0 * 1024.0)
        return Formatted("%.1f MiB", bytes / (1024.0 * 1024.0));
    return Formatted("%.1f KiB", bytes / 1024.0);
}

// Tenths below 10 s for a transfer, so that a quick one does not read "0 s left".
std::string Duration(double seconds, bool tenths = false)
{
    if (tenths && seconds < 9.95)
        return Formatted("%.1f s", seconds);
    const auto whole = static_cast<long long>(std::llround(seconds));
    if (whole >= 60) {
        char text[32];
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
        return text;
    }
    return std::to_string(whole) + " s";
}

std::string TransferText(const TransferFigures& figures)
{
    const auto percent = figures.total ? figures.done * 100 / figures.total : 0;
    std::string text = std::to_string(percent) + "%, " + Amount(static_cast<double>(figures.done)) + " of " +
                       Amount(static_cast<double>(figures.total));
    if (figures.seconds <= 0.05 || figures.done == 0)
        return text;
    const double rate = static_cast<double>(figures.done) / figures.seconds;
    text += ", " + Amount(rate) + "/s";
    if (figures.done < figures.total)
        text += ", " + Duration(static_cast<double>(figures.total - figures.done) / rate, true) + " left";
    else
        text += ", in " + Duration(figures.seconds, true);
    return text;
}
} // namespace

std::string PhaseWords(Phase phase)
{
    switch (phase) {
    case Phase::Idle:
        return "Ready";
    case Phase::WaitingForRouter:
        return "Waiting for the router: power it on now";
    case Phase::WaitingForPrompt:
        return "The router may still be writing: waiting for its prompt";
    case Phase::Fetching:
        return "Router fetching the image";
    case Phase::Sending:
        return "Sending the image";
    case Phase::Reading:
        return "Reading the flash";
    case Phase::CheckingRam:
        return "Checking the image in RAM";
    case Phase::Flashing:
        return "Erasing and writing the flash";
    case Phase::CheckingFlash:
        return "Checking the flash";
    case Phase::Done:
        return "Done";
    case Phase::Failed:
        return "Failed";
    case Phase::Stopped:
        return "Stopped";
    }
    return {};
}

bool CarriesBytes(Phase phase)
{
    return phase == Phase::Fetching || phase == Phase::Sending || phase == Phase::Reading;
}

bool ShowsElapsedTime(Phase phase)
{
    return phase == Phase::CheckingRam || phase == Phase::Flashing || phase == Phase::CheckingFlash;
}

std::string StatusText(Phase phase, const std::optional<TransferFigures>& transfer, double phaseSeconds)
{
    std::string text = PhaseWords(phase);
    if (CarriesBytes(phase) && transfer)
        text += " \u2014 " + TransferText(*transfer);
    else if (ShowsElapsedTime(phase))
        text += " \u2014 " + Duration(phaseSeconds) + " so far (the boot monitor tells no progress)";
    return text;
}

double StatusRow::Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void StatusRow::Restart(Phase entered)
{
    std::lock_guard guard(lock);
    transfer.reset();
    phase = entered;
    phaseStart = Clock::now();
}

void StatusRow::EnterPhase(Phase entered)
{
    std::lock_guard guard(lock);
    if (entered != phase) {
        phaseStart = Clock::now();
        if (CarriesBytes(entered))
            transfer.reset(); // the figures of an area read before the image went are not its own
    }
    phase = entered;
}

void StatusRow::Progress(std::uint64_t done, std::uint64_t total)
{
    std::lock_guard guard(lock);
    if (!transfer || transfer->total != total || done < transfer->done)
        transferStart = Clock::now(); // a new transfer, or one started again
    transfer = TransferFigures{done, total, Since(transferStart)};
}

StatusRow::Shown StatusRow::Show() const
{
    std::lock_guard guard(lock);
    Phase shown = phase;
    // A sequence that tells no phase of its own: the transfer's figures tell it.
    if (transfer && shown == Phase::WaitingForRouter)
        shown = transferPhase;
    Shown row{StatusText(shown, transfer, Since(phaseStart)), 0, ShowsElapsedTime(shown)};
    if (row.ticking)
        row.percent = -1;
    else if (shown == Phase::Done)
        row.percent = 100;
    else if (shown == Phase::Failed || shown == Phase::Stopped)
        row.percent = 0; // a run that did not end well has no part done to show
    else if (transfer && transfer->total > 0)
        row.percent = static_cast<int>(transfer->done * 100 / transfer->total);
    return row;
}

Phase StatusRow::CurrentPhase() const
{
    std::lock_guard guard(lock);
    return phase;
}

std::optional<TransferFigures> StatusRow::LastTransfer() const
{
    std::lock_guard guard(lock);
    return transfer;
}

} // namespace ostrel

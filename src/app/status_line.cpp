/*
 * Turns a phase, its elapsed seconds and any transfer figures into one line of status text.
 * StatusText starts with the phase's words and adds the transfer's progress while the image moves,
 * or the elapsed time in phases that report no progress.
 */
#include "app/status_line.h"

#include <cmath>

namespace ostrel {

namespace {
QString Amount(double bytes)
{
    // 1572864 bytes read 1.5 MiB, while one byte under a mebibyte still reads 1024.0 KiB.
    if (bytes >= 1024.0 * 1024.0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
    return QStringLiteral("%1 KiB").arg(bytes / 1024.0, 0, 'f', 1);
}

// Tenths below 10 s for a transfer, so that a quick one does not read "0 s left".
QString Duration(double seconds, bool tenths = false)
{
    // The limit is 9.95 because from there one decimal would round to 10.0; 9.94 reads 9.9 s and
    // 9.95 reads 10 s.
    if (tenths && seconds < 9.95)
        return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
    // Rounded before it is split, so 59.6 becomes 1:00 and not 60 s. Minutes run on past an hour:
    // 3700 s reads 61:40.
    const auto whole = static_cast<long long>(std::lround(seconds));
    if (whole >= 60)
        return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(whole);
}

QString TransferText(const TransferFigures& figures)
{
    // Cut, not rounded, so 100% appears only when all bytes are done; an unknown total of 0 gives
    // 0%.
    const int percent = figures.total ? static_cast<int>(figures.done * 100 / figures.total) : 0;
    QString text = QStringLiteral("%1%, %2 of %3")
                       .arg(percent)
                       .arg(Amount(static_cast<double>(figures.done)), Amount(static_cast<double>(figures.total)));
    // Keeps a zero out of both divisions below.
    if (figures.seconds <= 0.05 || figures.done == 0)
        return text;
    // The average since the start: 300 KiB of 1200 KiB in 10 s is 30.0 KiB/s, and the other 900
    // KiB give 30 s left.
    const double rate = static_cast<double>(figures.done) / figures.seconds;
    text += QStringLiteral(", %1/s").arg(Amount(rate));
    if (figures.done < figures.total)
        text += QStringLiteral(", %1 left").arg(Duration(static_cast<double>(figures.total - figures.done) / rate, true));
    else
        text += QStringLiteral(", in %1").arg(Duration(figures.seconds, true));
    return text;
}
} // namespace

QString PhaseWords(Phase phase)
{
    switch (phase) {
    case Phase::Idle:
        return QStringLiteral("Ready");
    case Phase::WaitingForRouter:
        return QStringLiteral("Waiting for the router: power it on now");
    case Phase::Fetching:
        return QStringLiteral("Router fetching the image");
    case Phase::Sending:
        return QStringLiteral("Sending the image");
    case Phase::CheckingRam:
        return QStringLiteral("Checking the image in RAM");
    case Phase::Flashing:
        return QStringLiteral("Erasing and writing the flash");
    case Phase::CheckingFlash:
        return QStringLiteral("Checking the flash");
    case Phase::Done:
        return QStringLiteral("Done");
    }
    return {};
}

bool ShowsElapsedTime(Phase phase)
{
    return phase == Phase::CheckingRam || phase == Phase::Flashing || phase == Phase::CheckingFlash;
}

QString StatusText(Phase phase, const std::optional<TransferFigures>& transfer, double phaseSeconds)
{
    QString text = PhaseWords(phase);
    // Without figures a transfer phase shows its words alone, as it is not among the timed phases.
    if ((phase == Phase::Fetching || phase == Phase::Sending) && transfer)
        text += QStringLiteral(" — ") + TransferText(*transfer);
    else if (ShowsElapsedTime(phase))
        text += QStringLiteral(" — %1 so far (the boot monitor tells no progress)").arg(Duration(phaseSeconds));
    return text;
}

} // namespace ostrel

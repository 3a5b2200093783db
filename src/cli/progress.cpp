/*
 * Turns the byte counts of a transfer into a bar redrawn in place or, where standard error is no
 * terminal, into plain lines. Progress stores an accepted count, Figures composes the numbers and
 * Bar puts the label and hash marks before them. The public methods take the mutex, while Reset,
 * Bar and Figures rely on the lock their caller holds, since taking it again would deadlock.
 */
#include "cli/progress.h"

#include <cstdio>

namespace ostrel {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
} // namespace

std::string AmountText(double bytes)
{
    char text[32];
    if (bytes >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    return text;
}

std::string DurationText(double seconds)
{
    char text[32];
    const auto whole = static_cast<long>(seconds + 0.5);
    // 9.96 would print as "10.0 s" here, so it goes on to whole seconds and gives "10 s". The
    // minutes test uses the rounded value: 59.6 gives "1:00", not "60 s".
    if (seconds < 9.95)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (whole >= 60)
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld s", whole);
    return text;
}

ProgressBar::ProgressBar(Terminal& terminal, std::string label) : terminal(terminal), label(std::move(label)) {}

void ProgressBar::Begin(std::uint64_t size)
{
    std::lock_guard guard(mutex);
    Reset(size);
}

void ProgressBar::Reset(std::uint64_t size)
{
    running = begun = true;
    total = size;
    done = 0;
    started = latest = Clock::now();
    lastDrawn = {};
    tenthsShown = 0;
}

void ProgressBar::Progress(std::uint64_t bytes, std::uint64_t size)
{
    std::lock_guard guard(mutex);
    if (!running && size == total && done == total && bytes == size)
        return; // the end of the transfer just drawn, told once more
    if (!running || size != total)
        Reset(size);
    // Bar and Figures divide by size, and a count above it would make the number of dots in Bar
    // negative.
    if (size == 0 || bytes > size)
        return;
    done = bytes;
    const auto now = Clock::now();
    latest = now;
    if (terminal.BarOnTerminal()) {
        // done is stored already, so State stays exact when a redraw is skipped. The last figures
        // are drawn however soon they come, or the bar would stop short of 100%.
        if (bytes != size && now - lastDrawn < kRedrawEvery)
            return;
        lastDrawn = now;
        terminal.DrawBar(Bar(bytes, size, Figures(bytes, size, false)));
        if (bytes == size) {
            running = false;
            terminal.EndBar();
        }
        return;
    }
    // Tenths passed between two calls share one line: a jump from 5% to 35% gives 3 and prints
    // once.
    const int tenths = static_cast<int>(bytes * 10 / size);
    if (tenths > tenthsShown) {
        tenthsShown = tenths;
        terminal.Progress(label + " " + Figures(bytes, size, true));
    }
}

void ProgressBar::End()
{
    std::lock_guard guard(mutex);
    if (running && total > 0 && done < total && terminal.BarOnTerminal()) {
        // No time left to show for a transfer that will not go on.
        const std::string figures = Figures(done, total, false);
        // The last double space in the figures stands before the time left, so the cut keeps the
        // speed: "1.0 MiB/s  5 s left" becomes "1.0 MiB/s  stopped".
        terminal.DrawBar(Bar(done, total, figures.substr(0, figures.rfind("  ")) + "  stopped"));
    }
    running = false;
    terminal.EndBar();
}

bool ProgressBar::Transferring()
{
    std::lock_guard guard(mutex);
    return running && done < total;
}

TransferState ProgressBar::State()
{
    std::lock_guard guard(mutex);
    TransferState state{begun, running, done, total, 0, 0};
    if (!begun)
        return state;
    // Once the transfer is over, time stands at the last accepted figures, so the speed does not
    // sink with later calls.
    state.seconds = std::chrono::duration<double>((running && done < total ? Clock::now() : latest) - started).count();
    if (state.seconds > 0.001 && done > 0)
        state.bytesPerSecond = static_cast<double>(done) / state.seconds;
    return state;
}

std::string ProgressBar::Bar(std::uint64_t bytes, std::uint64_t size, const std::string& figures) const
{
    // 1 of 4 gives 30 / 4 = 7 hash marks and 23 dots; rounding down keeps a dot until bytes equals
    // size.
    const int filled = static_cast<int>(bytes * kBarWidth / size);
    return label + " [" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " + figures;
}

std::string ProgressBar::Figures(std::uint64_t bytes, std::uint64_t size, bool exactBytes) const
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double rate = elapsed > 0.001 && bytes > 0 ? static_cast<double>(bytes) / elapsed : 0.0;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(bytes * 100 / size));
    std::string text = percent;
    if (exactBytes)
        text += "  " + std::to_string(bytes) + " of " + std::to_string(size) + " bytes";
    else
        text += "  " + AmountText(static_cast<double>(bytes)) + " of " + AmountText(static_cast<double>(size));
    if (rate <= 0.0)
        return text + "  --/s  -- left";
    text += "  " + AmountText(rate) + "/s  ";
    if (bytes == size)
        return text + "in " + DurationText(elapsed);
    return text + DurationText(static_cast<double>(size - bytes) / rate) + " left";
}

} // namespace ostrel

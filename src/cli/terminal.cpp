#include "cli/terminal.h"

#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif

namespace ostrel {

namespace {
// Both descriptors write to the same terminal, pipe or file.
bool SameOutput(int a, int b)
{
    struct stat first {}, second {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

constexpr char kEraseLine[] = "\r\033[K";

// The terminal's width in columns, 0 when unknown.
int TerminalWidth([[maybe_unused]] std::FILE* stream)
{
#ifdef TIOCGWINSZ
    struct winsize size {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0)
        return size.ws_col;
#endif
    return 0;
}

// Back up one line, to the column where the unfinished line ends.
std::string BackTo(int column)
{
    std::string moves = "\033[A\r";
    if (column > 0)
        moves += "\033[" + std::to_string(column) + "C";
    return moves;
}
} // namespace

Terminal::Terminal()
    : out(stdout), err(stderr), barOnTerminal(isatty(STDERR_FILENO)),
      sharedOutput(SameOutput(STDOUT_FILENO, STDERR_FILENO))
{
}

Terminal::Terminal(std::FILE* file) : out(file), err(file), barOnTerminal(false), sharedOutput(true) {}

Terminal::~Terminal()
{
    EndBar();
    if (barBelow)
        std::fputs("\033[B\n", err); // past the bar, which the next prompt would overwrite
    if (copy)
        std::fclose(copy);
}

bool Terminal::CopyOutputTo(const std::string& path, const std::string& firstLine)
{
    std::lock_guard guard(mutex);
    copy = std::fopen(path.c_str(), "ab");
    if (copy && !firstLine.empty()) {
        std::fputs((firstLine + "\n").c_str(), copy);
        std::fflush(copy);
    }
    return copy != nullptr;
}

void Terminal::Write(std::string_view text)
{
    if (text.empty())
        return;
    std::lock_guard guard(mutex);
    TakeDownBar(false);
    WriteOut(text);
    PutBar();
}

void Terminal::WriteLine(std::string_view line)
{
    std::lock_guard guard(mutex);
    TakeDownBar(false);
    if (!outAtLineStart)
        WriteOut("\n");
    WriteOut(line);
    WriteOut("\n");
    PutBar();
}

void Terminal::Note(std::string_view line)
{
    std::lock_guard guard(mutex);
    TakeDownBar(true);
    if (lineOpen) {
        std::fputc('\n', err); // on the screen only: the console's text stays as it came
        lineOpen = false;
        column = 0;
        if (!heldProgress.empty()) // the line is broken anyway
            std::fputs((heldProgress + "\n").c_str(), err);
        heldProgress.clear();
    }
    std::fwrite(line.data(), 1, line.size(), err);
    std::fputc('\n', err);
    std::fflush(err);
    PutBar();
}

void Terminal::Progress(std::string_view line)
{
    {
        std::lock_guard guard(mutex);
        if (sharedOutput && !outAtLineStart && !barOnTerminal) { // also once a note broke the line
            heldProgress = line;
            return;
        }
        heldProgress.clear();
    }
    Note(line);
}

void Terminal::DrawBar(std::string_view text)
{
    std::lock_guard guard(mutex);
    if (!barOnTerminal)
        return;
    bar = text;
    barEnding = false;
    PutBar();
}

void Terminal::EndBar()
{
    std::lock_guard guard(mutex);
    if (bar.empty())
        return;
    barEnding = true;
    PutBar();
}

void Terminal::WriteOut(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    if (copy) {
        std::fwrite(text.data(), 1, text.size(), copy);
        std::fflush(copy);
    }
    outAtLineStart = text.back() == '\n';
    lineOpen = sharedOutput && !outAtLineStart;
    TrackColumn(text);
    if (outAtLineStart && !heldProgress.empty()) {
        std::fwrite(heldProgress.data(), 1, heldProgress.size(), err);
        std::fputc('\n', err);
        std::fflush(err);
        heldProgress.clear();
    }
}

void Terminal::TrackColumn(std::string_view text)
{
    for (const char c : text) {
        if (c == '\n' || c == '\r')
            column = 0;
        else if (c == '\b')
            column = column > 0 ? column - 1 : 0;
        else if (c == '\t')
            column = (column / 8 + 1) * 8;
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && static_cast<unsigned char>(c) >= 0x20)
            ++column; // one per character, not per byte of it
    }
}

bool Terminal::RoomBelow() const
{
    const int width = TerminalWidth(err);
    return width > 0 && column < width && static_cast<int>(bar.size()) < width;
}

void Terminal::TakeDownBar(bool forStandardError)
{
    if (barBelow) {
        barBelow = false;
        std::fputs(("\033[B" + std::string(kEraseLine) + BackTo(column)).c_str(), err);
        std::fflush(err);
        return;
    }
    if (barShown && (sharedOutput || forStandardError)) {
        barShown = false;
        std::fputs(kEraseLine, err);
        std::fflush(err);
    }
}

// With shared output and an unfinished console line the bar goes on the line below; without
// room there it waits until the console text has ended its line.
void Terminal::PutBar()
{
    if (bar.empty())
        return;
    if (lineOpen) {
        if (!RoomBelow())
            return;
        // Down a line (which scrolls at the screen's end), the bar, and back.
        std::fputs(("\n" + std::string(kEraseLine) + bar + BackTo(column)).c_str(), err);
        barBelow = true;
        std::fflush(err);
        return;
    }
    std::fputs(kEraseLine, err);
    std::fwrite(bar.data(), 1, bar.size(), err);
    barShown = true;
    if (barEnding) {
        std::fputc('\n', err);
        bar.clear();
        barEnding = false;
        barShown = false;
    }
    std::fflush(err);
}

} // namespace ostrel

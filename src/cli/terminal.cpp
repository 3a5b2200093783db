#include "cli/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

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
} // namespace

Terminal::Terminal()
    : barOnTerminal(isatty(STDERR_FILENO)), sharedOutput(SameOutput(STDOUT_FILENO, STDERR_FILENO))
{
}

Terminal::~Terminal()
{
    EndBar();
    if (copy)
        std::fclose(copy);
}

bool Terminal::CopyOutputTo(const std::string& path)
{
    std::lock_guard guard(mutex);
    copy = std::fopen(path.c_str(), "ab");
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
        std::fputc('\n', stderr); // on the screen only: the console's text stays as it came
        lineOpen = false;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    PutBar();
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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (copy) {
        std::fwrite(text.data(), 1, text.size(), copy);
        std::fflush(copy);
    }
    outAtLineStart = text.back() == '\n';
    lineOpen = sharedOutput && !outAtLineStart;
}

void Terminal::TakeDownBar(bool forStandardError)
{
    if (barShown && (sharedOutput || forStandardError)) {
        barShown = false;
        std::fputs(kEraseLine, stderr);
        std::fflush(stderr);
    }
}

// With shared output the bar waits until the console text has ended its line.
void Terminal::PutBar()
{
    if (bar.empty() || lineOpen)
        return;
    std::fputs(kEraseLine, stderr);
    std::fwrite(bar.data(), 1, bar.size(), stderr);
    barShown = true;
    if (barEnding) {
        std::fputc('\n', stderr);
        bar.clear();
        barEnding = false;
        barShown = false;
    }
    std::fflush(stderr);
}

} // namespace ostrel

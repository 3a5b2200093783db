#pragma once
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel {

// The program's two output streams: the router's console and messages on standard output,
// notes and the progress bar on standard error. When both go to the same place, a note never
// lands in the middle of a console line, and on a terminal the bar is taken down before
// console text is written and drawn again after it: below the console's line while that line
// is unfinished (the router's hash marks), the cursor going back to where the text ends.
class Terminal {
public:
    Terminal();
    // Both streams into one file (a router's log when several are flashed at once): no bar.
    explicit Terminal(std::FILE* file);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // A copy of standard output's text goes to this file as well (appended), after the line
    // firstLine. False when it cannot be opened.
    bool CopyOutputTo(const std::string& path, const std::string& firstLine = {});

    // Console text, as it arrives.
    void Write(std::string_view text);
    // A line of its own on standard output: a line end goes first when the text before it
    // did not end one.
    void WriteLine(std::string_view line);
    // A line on standard error.
    void Note(std::string_view line);
    // A progress line on standard error, where no bar is drawn: with shared output it waits
    // while the console's line is unfinished (the router's hash marks, the erase's sector
    // count), so that it never splits that line; a later one replaces it meanwhile.
    void Progress(std::string_view line);

    // Whether standard error is a terminal, where a bar is drawn in place.
    bool BarOnTerminal() const { return barOnTerminal; }
    // Draws the bar in place of the previous one (terminal only).
    void DrawBar(std::string_view bar);
    // Leaves the last bar standing and moves below it; with shared output once the console
    // text has ended its line.
    void EndBar();

private:
    void WriteOut(std::string_view text);
    void TakeDownBar(bool forStandardError);
    void PutBar();
    void TrackColumn(std::string_view text);
    // Whether the bar can stand on the line below the unfinished console line.
    bool RoomBelow() const;

    std::mutex mutex;
    std::FILE* const out;
    std::FILE* const err;
    bool barOnTerminal;
    bool sharedOutput; // standard output and standard error go to the same place
    bool outAtLineStart = true; // standard output's text ends with a line end
    bool lineOpen = false;      // shared output: console text left its line unfinished
    std::string heldProgress;   // the progress line that waits for the console's line to end
    std::string bar;            // the bar being shown, empty when none
    bool barEnding = false;     // the bar is drawn once more, then left standing
    bool barShown = false;      // the bar stands on the screen's current line
    bool barBelow = false;      // the bar stands on the line below, the cursor at `column`
    int column = 0;             // shared output: where the unfinished console line ends
    std::FILE* copy = nullptr;
};

} // namespace ostrel

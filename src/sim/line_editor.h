#pragma once
#include <optional>
#include <string>

namespace routersim {

class Console;

// Reads one command line as U-Boot's readline does: echoes what it takes, ends the line at
// CR or LF, ignores NUL bytes and the LF of a CR LF pair, erases with backspace, DEL and
// Ctrl-U, swallows terminal escape sequences (arrow keys) and rings the bell when the line
// is full.
class LineEditor {
public:
    explicit LineEditor(Console& console);

    // The line without its end; none when Ctrl-C ended it.
    std::optional<std::string> Read();

private:
    void SkipEscapeSequence();

    Console& console;
    bool afterCr = false;
};

}  // namespace routersim

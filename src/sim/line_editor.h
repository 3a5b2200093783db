#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace routersim {

class Console;

// The --damage-typed fault: the lowest bit of byte `at` (from 1) of a typed line flips as
// it arrives, so that the line and its echo hold the damaged byte; in the first `lines` lines
// that reach that byte (0: in every one), counted from the editor's start.
struct TypedDamage {
    std::size_t at = 0;  // 0: no damage
    int lines = 1;
};

// Reads one command line as U-Boot 1.1.x's readline does: echoes each byte it takes as it
// takes it, ends the line at CR or LF, ignores NUL bytes and the LF of a CR LF pair, drops the
// whole line at Ctrl-C (the caller prints "<INTERRUPT>"), erases with backspace, DEL, Ctrl-U and
// Ctrl-W, swallows terminal escape sequences (arrow keys) and rings the bell when the line is
// full.
class LineEditor {
public:
    explicit LineEditor(Console& console, TypedDamage damage = {});

    // The line without its end; none when Ctrl-C ended it.
    std::optional<std::string> Read();

private:
    void SkipEscapeSequence();
    void Erase(std::string& line, std::size_t count);
    // The byte as the line takes it: damaged when --damage-typed says so.
    char Taken(char typed, std::size_t position);

    Console& console;
    TypedDamage damage;
    int damagedLines = 0;
    bool afterCr = false;
};

}  // namespace routersim

#pragma once
#include <string>
#include <string_view>

namespace ostrel {

// What a router prints, as a log pane shows it: UTF-8 text that any edit control can lay out.
// Line feeds become the pane's line end and tabs stay; carriage returns and backspaces (the
// router's own line editing, as in the erase's sector counter) are left out; every other
// control character and every byte that is not part of valid UTF-8 is written as "\x02".
// A character split between two reads is held back until the next one.
class PaneText {
public:
    // Ascii: a pane whose text layout cannot be trusted with every character (Wine's edit
    // control fails on some combining marks) shows the other characters' bytes escaped too.
    enum class Characters { Utf8, Ascii };
    explicit PaneText(std::string lineEnd = "\n", Characters characters = Characters::Utf8)
        : lineEnd(std::move(lineEnd)), characters(characters)
    {
    }

    std::string Shown(std::string_view bytes);

private:
    std::string lineEnd;
    Characters characters;
    std::string held; // the start of a character whose last bytes have not come yet
};

} // namespace ostrel

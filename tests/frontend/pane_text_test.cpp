/*
 * Feeds byte strings to PaneText and compares the text it returns. Well-formed printable
 * characters pass through, a carriage return before a line feed and backspaces are dropped, and
 * other bytes come out as hex escapes. A PaneText object keeps the unfinished start of a character
 * between calls to Shown, so the tests take a fresh object where an input stands alone and one
 * shared object where it arrives in pieces.
 */
#include "frontend/pane_text.h"

#include <gtest/gtest.h>

#include <random>

using namespace ostrel;

TEST(PaneText, ShowsTextAndEscapesWhatIsNot)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string shown;
    };
    // The row of control bytes gives its length because a NUL comes first. C2 85 is well-formed
    // UTF-8 for U+0085, yet it is escaped as a control character. In the row cut short, z cannot
    // continue E2 80, so those two bytes are escaped and z shows as itself.
    const Case cases[] = {
        {"text and tabs", "ar7240> md\t0x9f000000", "ar7240> md\t0x9f000000"},
        {"line ends", "done\r\nar7240> ", "done\nar7240> "},
        {"the erase counter's backspaces", "  1\b\b\b  2", "  1  2"},
        {"control bytes", std::string("\x00\x02\x1b[0m\x7f", 7), "\\x00\\x02\\x1b[0m\\x7f"},
        {"UTF-8 text", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xa6"},
        {"a C1 control", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"Latin-1 bytes", "caf\xe9!", "caf\\xe9!"},
        {"a lone continuation byte", "\x80", "\\x80"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a character cut short", "\xe2\x80z", "\\xe2\\x80z"},
        {"bytes no character starts with", "\xf5\xff\xfe", "\\xf5\\xff\\xfe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.shown, PaneText().Shown(c.bytes)) << c.what;
}

TEST(PaneText, UsesThePanesLineEndAndCharacters)
{
    EXPECT_EQ("a\r\nb\r\n", PaneText("\r\n").Shown("a\r\nb\n"));
    PaneText ascii("\r\n", PaneText::Characters::Ascii);
    EXPECT_EQ("caf\\xc3\\xa9 \\xcb\\x86\\xff\r\n", ascii.Shown("caf\xc3\xa9 \xcb\x86\xff\n"));
    // An ASCII pane also waits for the whole character before it escapes it: two bytes give
    // nothing, the third releases all three.
    EXPECT_EQ("", ascii.Shown("\xe2\x80"));
    EXPECT_EQ("\\xe2\\x80\\x94", ascii.Shown("\x94"));
}

TEST(PaneText, HoldsACharacterSplitBetweenReads)
{
    PaneText pane;
    EXPECT_EQ("caf", pane.Shown("caf\xc3"));
    EXPECT_EQ("\xc3\xa9!", pane.Shown("\xa9!"));
    EXPECT_EQ("", pane.Shown("\xf0\x9f"));
    EXPECT_EQ("", pane.Shown("\x93"));
    EXPECT_EQ("\xf0\x9f\x93\xa6", pane.Shown("\xa6"));
    // What comes next shows that the held bytes began no character.
    EXPECT_EQ("", pane.Shown("\xe2"));
    EXPECT_EQ("\\xe2x", pane.Shown("x"));
}

// Every byte value and random bytes, whole or in reads of any length: the text is valid
// UTF-8 without control characters other than line feeds and tabs, and the same either way.
TEST(PaneText, AnyBytesGiveCleanTextHoweverTheyAreRead)
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    // The fixed seed gives the same bytes and read lengths on every run.
    std::mt19937 random(35);
    for (int i = 0; i < 1 << 20; ++i)
        bytes += static_cast<char>(random());
    const std::string whole = PaneText().Shown(bytes);
    PaneText pane;
    std::string pieces;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = std::min<std::size_t>(1 + random() % 700, bytes.size() - at);
        pieces += pane.Shown(std::string_view(bytes).substr(at, length));
        at += length;
    }
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(whole, PaneText().Shown(whole)) << "the shown text shows as itself";
    for (const char c : whole) {
        // Where char is signed, UTF-8 bytes are negative and would fail the range check without
        // this conversion.
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(byte >= 0x20 || c == '\n' || c == '\t') << static_cast<int>(byte);
        ASSERT_NE(0x7F, byte);
    }
}

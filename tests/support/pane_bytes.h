#pragma once
// Bytes for the log pane tests of both window programs, and what a pane shows for them.
#include <cstdio>
#include <random>
#include <string>

namespace pane_bytes {

inline std::string EveryByteValue()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

inline std::string RandomBytes(std::size_t count)
{
    std::mt19937 random(35);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// What a pane shows for bytes that hold no UTF-8 sequence of two or more bytes: printable
// ASCII and tabs as they are, line feeds as lineEnd, carriage returns and backspaces not at
// all, every other byte as "\x02".
inline std::string ExpectedForSingleBytes(const std::string& bytes, const std::string& lineEnd)
{
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += lineEnd;
        } else if (c == '\t' || (byte >= 0x20 && byte < 0x7F)) {
            shown += c;
        } else if (c != '\r' && c != '\b') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

// Marks around the bytes, so that the pane's and the saved log's part of them can be found.
inline constexpr char kBefore[] = "--- the bytes begin\r\n";
inline constexpr char kAfter[] = "\r\n--- the bytes end\r\n";

} // namespace pane_bytes

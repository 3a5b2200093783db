#include "frontend/pane_text.h"

#include <cstdio>

namespace ostrel {

namespace {

constexpr std::size_t kIncomplete = static_cast<std::size_t>(-1);

// The length of the UTF-8 character that starts at bytes[at]: 0 when no valid one starts
// there, kIncomplete when the bytes end inside one that is valid so far.
std::size_t CharacterLength(std::string_view bytes, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF; // the second byte's range; the later ones are 80..BF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size())
            return kIncomplete;
        const unsigned next = byte(at + i);
        const unsigned min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
        if (next < min || next > max)
            return 0;
    }
    return length;
}

void AppendEscaped(std::string& shown, unsigned char byte)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
}

} // namespace

std::string PaneText::Shown(std::string_view arrived)
{
    std::string bytes = std::move(held);
    held.clear();
    bytes.append(arrived);
    std::string shown;
    shown.reserve(bytes.size() + bytes.size() / 8);
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = CharacterLength(bytes, at);
        if (length == kIncomplete) {
            held = bytes.substr(at);
            break;
        }
        const bool c1Control = byte == 0xC2 && length == 2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0;
        if (length == 0 || c1Control || (length > 1 && characters == Characters::Ascii)) {
            AppendEscaped(shown, byte);
            ++at;
            continue;
        }
        if (byte == '\n')
            shown += lineEnd;
        else if (byte == '\r' || byte == '\b')
            ; // left out: the router's line editing
        else if (byte == '\t' || (byte >= 0x20 && byte != 0x7F) || length > 1)
            shown.append(bytes, at, length);
        else
            AppendEscaped(shown, byte);
        at += length;
    }
    return shown;
}

} // namespace ostrel

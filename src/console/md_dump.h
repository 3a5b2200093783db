#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The boot monitor's memory display: "md.b", "md.w" or "md.l ADDRESS COUNT" prints 16 bytes a
// line, "9f000000: 27051956 4cf1e2a0 ...    '..VL..." : the address, the bytes in groups of
// the form's width (as the big-endian CPU reads them), four blanks and the bytes as text
// ('.' for any byte below 0x20 or above 0x7e). COUNT is in items of the form's width.
enum class MdForm { Bytes = 1, Words = 2, Longs = 4 };

// "md.b", "md.w", "md.l".
const char* MdCommand(MdForm form);
unsigned ItemBytes(MdForm form);
// What the form prints for `bytes` bytes, line ends ("\r\n") included.
std::size_t MdDumpCharacters(MdForm form, std::uint32_t bytes);

// One line of a dump that cannot be trusted, and why: its bytes are not taken.
struct MdLineFault {
    std::uint32_t address = 0; // where the line should have begun
    std::uint32_t length = 0;  // the bytes it should have held
    std::string reason;
};

// What a dump of LENGTH bytes from ADDRESS gave: the bytes (those of faulty lines left 0) and
// the faulty lines. Every expected line is either taken whole or named in faults.
struct MdDump {
    std::vector<std::uint8_t> bytes;
    std::vector<MdLineFault> faults;
    bool Complete() const { return faults.empty(); }
};

// Parses the lines the monitor printed for one md command (from the line after the echoed
// command up to the prompt; blank lines are ignored). A line is taken only when its address is
// the one expected next (or, after lines that came damaged, a later or earlier expected one not
// yet taken), its hex groups are exactly the form's, and its text column agrees with them.
// Anything else, missing lines and lines past the range included, is a fault.
MdDump ParseMdDump(std::string_view text, MdForm form, std::uint32_t address, std::uint32_t length);

} // namespace ostrel

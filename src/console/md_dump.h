#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The boot monitor's memory display: "md.b", "md.w" or "md.l ADDRESS COUNT" prints 16 bytes a
// line: the address, the items of the form's width as the CPU reads them, and the bytes as text
// in memory order ('.' for any byte below 0x20 or above 0x7e). U-Boot 1.1.x puts four blanks
// before the text, "9f000000: 27051956 4cf1e2a0 ...    '..VL...", 2023 two, and pads a short
// last line to the width of a whole one. COUNT is in items of the form's width.
enum class MdForm { Bytes = 1, Words = 2, Longs = 4 };

// How the CPU keeps a word's bytes in memory; md.b shows memory order on every CPU.
enum class ByteOrder { Unknown, BigEndian, LittleEndian };

// "md.b", "md.w", "md.l".
const char* MdCommand(MdForm form);
unsigned ItemBytes(MdForm form);
// What the form prints for `bytes` bytes, line ends ("\r\n") included.
std::size_t MdDumpCharacters(MdForm form, std::uint32_t bytes);

// Why a line of a dump is not taken.
enum class MdFaultKind {
    Missing,       // never printed
    Damaged,       // printed in a form the monitor prints, but its parts disagree
    UnknownFormat, // fits neither form, in a dump where no line does: the monitor's own form
    OrderUnknown,  // the text column cannot tell its words' byte order, and nothing else did
};

// One line of a dump that cannot be trusted, and why: its bytes are not taken.
struct MdLineFault {
    std::uint32_t address = 0; // where the line should have begun
    std::uint32_t length = 0;  // the bytes it should have held
    std::string reason;
    MdFaultKind kind = MdFaultKind::Missing;
};

// What a dump of LENGTH bytes from ADDRESS gave: the bytes (those of faulty lines left 0) and
// the faulty lines. Every expected line is either taken whole or named in faults.
struct MdDump {
    std::vector<std::uint8_t> bytes;
    std::vector<MdLineFault> faults;
    ByteOrder order = ByteOrder::Unknown; // as given, or as the text columns told it
    bool formRead = false;                // some line came in a form the monitor prints
    bool Complete() const { return faults.empty(); }
};

// Parses the lines the monitor printed for one md command (from the line after the echoed
// command up to the prompt; blank lines are ignored). A line is taken only when its address is
// the one expected next (or, after lines that came damaged, a later or earlier expected one not
// yet taken), its hex groups are exactly the form's, and its text column agrees with them in the
// CPU's byte order: `order`, or the one most words' text columns show. Anything else, missing
// lines and lines past the range included, is a fault. formSeen: an earlier dump of the same
// monitor came in a form it prints, so a line in neither came damaged.
MdDump ParseMdDump(std::string_view text, MdForm form, std::uint32_t address, std::uint32_t length,
                   ByteOrder order = ByteOrder::Unknown, bool formSeen = false);

} // namespace ostrel

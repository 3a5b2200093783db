#pragma once
#include "console/flash_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// Images up to this size are read back whole; larger ones in places.
inline constexpr std::uint32_t kWholeReadBackLimit = 0x40000;

// Where an image of this many bytes is read back, as offsets from its start: the whole image
// up to kWholeReadBackLimit (its whole md lines, then the bytes after them); else its first and last 4 KiB and one 256-byte window in each
// 64 KiB sector, a little further into each sector than in the one before.
std::vector<FlashRange> ReadBackPlaces(std::uint32_t length);
// The bytes those places hold.
std::uint64_t PlacesBytes(const std::vector<FlashRange>& places);
// How long md takes to show that many bytes on the console line, in whole seconds (at least 1).
unsigned ReadBackSeconds(std::uint64_t bytes, std::uint32_t lineBytesPerSecond = 11520);

// What reading the router's copy of an image back with md found.
struct ReadBack {
    enum class Verdict { Matches, Differs, Damaged, Stopped };
    Verdict verdict = Verdict::Matches;
    std::size_t places = 0;                    // places compared
    std::uint32_t offset = 0;                  // Differs: the first byte that differs, from the image's start
    std::vector<std::uint8_t> found, expected; // Differs: from there to the end of its md line
    std::string detail;                        // Damaged: the last fault
};

// Reads each place (offsets from base) with md and compares it with expected. A line that
// differs is read again: a difference that another read repeats is the memory's; one that the
// next read does not repeat was the line's damage; a line no two reads agree on is Damaged.
ReadBack CompareByMd(FlashReader& reader, std::uint32_t base, const std::vector<std::uint8_t>& expected,
                     const std::vector<FlashRange>& places);

// "at offset 0x1000 (0x81001000) WHERE holds 5b 5a ..., the file 5a 5a ..."
std::string DifferenceText(const ReadBack& found, std::uint32_t base, const std::string& where);

} // namespace ostrel

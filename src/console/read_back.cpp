#include "console/read_back.h"

#include <algorithm>
#include <cstdio>

namespace ostrel {

namespace {
constexpr std::uint32_t kEndBytes = 0x1000;
constexpr std::uint32_t kSector = 0x10000;
constexpr std::uint32_t kWindow = 0x100;
// How far each sector's window moves on from the sector before's: 17 program pages.
constexpr std::uint32_t kWindowStep = 0x1100;
constexpr std::uint32_t kMdLine = 16;

std::string HexBytes(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        if (!text.empty())
            text += ' ';
        text += hex;
    }
    return text;
}

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::uint32_t from, std::uint32_t length)
{
    return {bytes.begin() + from, bytes.begin() + from + length};
}

ReadBack Verdicted(ReadBack::Verdict verdict)
{
    ReadBack result;
    result.verdict = verdict;
    return result;
}

// Settles one md line that differed from what it should hold: the value two reads agree on,
// or the expected one as soon as a read gives it.
ReadBack SettleLine(FlashReader& reader, std::uint32_t base, FlashRange line, const std::vector<std::uint8_t>& first,
                    const std::vector<std::uint8_t>& expected)
{
    const std::vector<std::uint8_t> wanted = Slice(expected, line.address, line.length);
    std::vector<std::vector<std::uint8_t>> reads{first};
    for (int attempt = 0; attempt < reader.lineTries; ++attempt) {
        const FlashRead again = reader.ReadOnce({base + line.address, line.length});
        if (again.failure == ReadFailure::Stopped)
            return Verdicted(ReadBack::Verdict::Stopped);
        if (!again)
            continue;
        if (again.bytes == wanted)
            return {};
        if (std::find(reads.begin(), reads.end(), again.bytes) != reads.end()) {
            const auto mismatch = std::mismatch(again.bytes.begin(), again.bytes.end(), wanted.begin());
            const auto at = static_cast<std::uint32_t>(mismatch.first - again.bytes.begin());
            ReadBack differs = Verdicted(ReadBack::Verdict::Differs);
            differs.offset = line.address + at;
            differs.found.assign(mismatch.first, again.bytes.end());
            differs.expected.assign(mismatch.second, wanted.end());
            return differs;
        }
        reads.push_back(again.bytes);
    }
    ReadBack damaged = Verdicted(ReadBack::Verdict::Damaged);
    char text[96];
    std::snprintf(text, sizeof text, "no two reads of the md line at %08x agreed", base + line.address);
    damaged.detail = text;
    return damaged;
}
} // namespace

std::vector<FlashRange> ReadBackPlaces(std::uint32_t length)
{
    if (length <= kWholeReadBackLimit) { // md.l for whole lines, md.b for the bytes after them
        const std::uint32_t lines = length / kMdLine * kMdLine;
        std::vector<FlashRange> whole;
        if (lines > 0)
            whole.push_back({0, lines});
        if (lines < length)
            whole.push_back({lines, length - lines});
        return whole;
    }
    std::vector<FlashRange> places{{0, kEndBytes}};
    for (std::uint32_t sector = 0; sector * kSector < length; ++sector) {
        const std::uint32_t start = sector * kSector + (sector * kWindowStep) % (kSector - kWindow);
        if (start >= kEndBytes && start + kWindow <= length - kEndBytes)
            places.push_back({start, kWindow});
    }
    places.push_back({length - kEndBytes, kEndBytes});
    return places;
}

std::uint64_t PlacesBytes(const std::vector<FlashRange>& places)
{
    std::uint64_t bytes = 0;
    for (const FlashRange& place : places)
        bytes += place.length;
    return bytes;
}

unsigned ReadBackSeconds(std::uint64_t bytes, std::uint32_t lineBytesPerSecond)
{
    const std::uint64_t characters = MdDumpCharacters(MdForm::Longs, static_cast<std::uint32_t>(bytes));
    return static_cast<unsigned>(std::max<std::uint64_t>(1, (characters + lineBytesPerSecond - 1) / lineBytesPerSecond));
}

ReadBack CompareByMd(FlashReader& reader, std::uint32_t base, const std::vector<std::uint8_t>& expected,
                     const std::vector<FlashRange>& places)
{
    ReadBack result;
    for (const FlashRange& place : places) {
        const FlashRead read = reader.ReadOnce({base + place.address, place.length});
        if (!read) {
            result.verdict = read.failure == ReadFailure::Stopped ? ReadBack::Verdict::Stopped : ReadBack::Verdict::Damaged;
            result.detail = read.detail;
            return result;
        }
        for (std::uint32_t at = 0; at < place.length; at += kMdLine) {
            const FlashRange line{place.address + at, std::min(kMdLine, place.length - at)};
            const std::vector<std::uint8_t> got = Slice(read.bytes, at, line.length);
            if (std::equal(got.begin(), got.end(), expected.begin() + line.address))
                continue;
            ReadBack settled = SettleLine(reader, base, line, got, expected);
            if (settled.verdict != ReadBack::Verdict::Matches) {
                settled.places = result.places;
                return settled;
            }
        }
        ++result.places;
    }
    return result;
}

std::string DifferenceText(const ReadBack& found, std::uint32_t base, const std::string& where)
{
    char at[64];
    std::snprintf(at, sizeof at, "at offset 0x%x (0x%08x) ", found.offset, base + found.offset);
    return at + where + " holds " + HexBytes(found.found) + ", the file " + HexBytes(found.expected);
}

} // namespace ostrel

/*
 * Keeps the bytes that belong to the router itself through a flash write: finds the areas an erase
 * would cover, turns saved bytes into monitor commands that put them in RAM, and builds the same
 * contents here as one byte vector. The functions share no state; their inputs are left unchanged.
 */
#include "upgrade/unit_data.h"

#include <algorithm>
#include <cstdio>

namespace ostrel {

std::vector<FlashArea> CoveredUnitData(const Layout& layout, const Target& target)
{
    std::vector<FlashArea> covered;
    for (const FlashArea& unit : layout.unitData)
        if (unit.Overlaps(target.start, std::uint64_t{target.start} + target.eraseLength))
            covered.push_back(unit);
    return covered;
}

std::vector<std::string> RamPatchLines(std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    // The count is printed in hexadecimal, like the address. Bytes ff ff ff 12 from 80000000 give
    // "mw.b 80000000 ff 3" and "mw.b 80000003 12".
    std::vector<std::string> lines;
    char line[48];
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t run = 1;
        while (at + run < bytes.size() && bytes[at + run] == bytes[at])
            ++run;
        const auto to = static_cast<unsigned>(address + at);
        if (run == 1)
            std::snprintf(line, sizeof line, "mw.b %08x %02x", to, bytes[at]);
        else
            std::snprintf(line, sizeof line, "mw.b %08x %02x %zx", to, bytes[at], run);
        lines.emplace_back(line);
        at += run;
    }
    return lines;
}

std::vector<std::uint8_t> PatchedImage(const std::vector<std::uint8_t>& image, const Target& target,
                                       const std::vector<KeptUnitData>& kept)
{
    std::vector<std::uint8_t> patched(image);
    // Grows but does not cut: an image longer than the check length keeps its tail.
    if (patched.size() < target.checkLength)
        patched.resize(target.checkLength, 0xff);
    for (const KeptUnitData& unit : kept) {
        const std::size_t offset = unit.area.start - target.start;
        if (offset + unit.bytes.size() > patched.size())
            patched.resize(offset + unit.bytes.size(), 0xff);
        std::copy(unit.bytes.begin(), unit.bytes.end(), patched.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return patched;
}

std::string FirstBytesText(const std::vector<std::uint8_t>& bytes, std::size_t count)
{
    std::string text;
    char two[4];
    // The smaller of the two lengths bounds the loop, so short input is shown whole and without
    // the dots.
    for (std::size_t i = 0; i < std::min(count, bytes.size()); ++i) {
        std::snprintf(two, sizeof two, "%s%02x", i ? " " : "", bytes[i]);
        text += two;
    }
    return text + (bytes.size() > count ? " ..." : "");
}

} // namespace ostrel

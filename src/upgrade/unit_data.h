#pragma once
#include "board/flash_target.h"
#include "board/layout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// The router's own bytes of an area no image carries, read before a write over them.
struct KeptUnitData {
    FlashArea area;
    std::vector<std::uint8_t> bytes;
};

// The layout's unit data that the write's erase covers.
std::vector<FlashArea> CoveredUnitData(const Layout& layout, const Target& target);

// The boot monitor lines that put bytes in RAM from address: one mw.b for each run of one value.
std::vector<std::string> RamPatchLines(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

// What the write copies from RAM, from the target's start for its check length: the image,
// 0xFF after it where the RAM window was filled, and the kept bytes in their places.
std::vector<std::uint8_t> PatchedImage(const std::vector<std::uint8_t>& image, const Target& target,
                                       const std::vector<KeptUnitData>& kept);

// "00 1a 2b ..." of the first bytes, for the log.
std::string FirstBytesText(const std::vector<std::uint8_t>& bytes, std::size_t count = 16);

} // namespace ostrel

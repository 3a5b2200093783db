/*
 * Computes both checksums a byte at a time from 256-entry tables built at compile time.
 */
#include "sim/crc.h"

#include <array>

namespace routersim {
namespace {

constexpr std::array<std::uint32_t, 256> MakeCrc32Table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        // Holds what eight shifts make of n alone: 0x80 reaches 1 after seven, and the eighth
        // yields 0xEDB88320.
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> MakeCrc16Table()
{
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        // The byte starts at the top, as this CRC shifts left: n = 1 reaches 0x8000 after seven
        // shifts and 0x1021 at the eighth.
        std::uint16_t c = static_cast<std::uint16_t>(n << 8);
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        table[n] = c;
    }
    return table;
}

constexpr auto kCrc32Table = MakeCrc32Table();
constexpr auto kCrc16Table = MakeCrc16Table();

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size)
{
    // Undoes the inversion that ended the previous call, so that data given in pieces yields the
    // same result as in one.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint16_t Crc16(const std::uint8_t* data, std::size_t size)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

}  // namespace routersim

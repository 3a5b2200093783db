#pragma once
#include <cstddef>
#include <cstdint>

namespace routersim {

// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320); pass 0 to start, or the
// previous result to continue.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// CRC-16/XMODEM (polynomial 0x1021, initial value 0), the check of a YMODEM block.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t size);

}  // namespace routersim

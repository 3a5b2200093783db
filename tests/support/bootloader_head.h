#pragma once
#include <algorithm>
#include <cstddef>
#include <iterator>

namespace ostrel {

// What makes a file a boot loader to ostrel: U-Boot's MIPS reset vectors at its start.
inline constexpr unsigned char kBootloaderHead[16] = {0x10, 0, 0, 0xff, 0, 0, 0, 0, 0x10, 0, 0, 0xfd, 0, 0, 0, 0};

// Test images of a boot loader's sizes (more than 64 KiB, at most 256 KiB) begin like one;
// others stay as they are.
template <class Bytes>
Bytes& AsBootloaderWhenSized(Bytes& bytes)
{
    if (bytes.size() > 0x10000 && bytes.size() <= 0x40000)
        std::copy(std::begin(kBootloaderHead), std::end(kBootloaderHead), bytes.begin());
    return bytes;
}

} // namespace ostrel

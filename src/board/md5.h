#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel {

using Md5Digest = std::array<std::uint8_t, 16>;

// MD5 as RFC 1321 defines it, fed in pieces.
class Md5 {
public:
    Md5();
    void Update(const std::uint8_t* data, std::size_t length);
    Md5Digest Final();

private:
    void Block(const std::uint8_t* block);
    std::uint32_t state[4];
    std::uint64_t bytes = 0;
    std::uint8_t pending[64];
    std::size_t pendingLength = 0;
};

} // namespace ostrel

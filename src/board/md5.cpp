#include "board/md5.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrel {

namespace {

// The per-step left rotations of RFC 1321, four for each of its rounds.
constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The step constants: the integer part of 2^32 * |sin(i + 1)|.
struct SineTable {
    std::uint32_t value[64];
    SineTable()
    {
        for (int i = 0; i < 64; ++i)
            value[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};

std::uint32_t RotateLeft(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

Md5::Md5() : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::Block(const std::uint8_t* block)
{
    static const SineTable sine;
    std::uint32_t word[16];
    for (int i = 0; i < 16; ++i)
        word[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
                  std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        std::uint32_t mixed;
        int index;
        switch (round) {
        case 0: mixed = (b & c) | (~b & d), index = i; break;
        case 1: mixed = (d & b) | (~d & c), index = (5 * i + 1) % 16; break;
        case 2: mixed = b ^ c ^ d, index = (3 * i + 5) % 16; break;
        default: mixed = c ^ (b | ~d), index = (7 * i) % 16; break;
        }
        const std::uint32_t next = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + mixed + sine.value[i] + word[index], kShifts[round][i % 4]);
        a = next;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

void Md5::Update(const std::uint8_t* data, std::size_t length)
{
    bytes += length;
    while (length > 0) {
        const std::size_t take = std::min<std::size_t>(length, 64 - pendingLength);
        std::memcpy(pending + pendingLength, data, take);
        pendingLength += take, data += take, length -= take;
        if (pendingLength == 64) {
            Block(pending);
            pendingLength = 0;
        }
    }
}

Md5Digest Md5::Final()
{
    const std::uint64_t bits = bytes * 8;
    std::uint8_t tail[72] = {0x80};
    const std::size_t padding = (pendingLength < 56 ? 56 : 120) - pendingLength;
    for (int i = 0; i < 8; ++i)
        tail[padding + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Update(tail, padding + 8);
    Md5Digest digest;
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
    return digest;
}

} // namespace ostrel

#pragma once
// Small files of each format ostrel recognises, built from the formats' public layouts, good
// or with one thing damaged.
#include "board/md5.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ostrel::fixtures {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Random(std::size_t size, unsigned seed = 1)
{
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (std::uint8_t& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

inline void PutBe32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline void PutText(Bytes& bytes, std::size_t at, const std::string& text)
{
    std::memcpy(bytes.data() + at, text.data(), text.size());
}

inline std::uint32_t Crc(const std::uint8_t* p, std::size_t n)
{
    return static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

// A boot loader: U-Boot's MIPS reset vectors, then random bytes with the version string inside.
inline Bytes BootloaderImage(std::size_t size, const std::string& version = "U-Boot 1.1.4 (Oct 10 2010 - 12:00:00)",
                        unsigned seed = 1)
{
    Bytes bytes = Random(size, seed);
    PutBe32(bytes, 0, 0x100000ff), PutBe32(bytes, 4, 0), PutBe32(bytes, 8, 0x100000fd), PutBe32(bytes, 12, 0);
    if (!version.empty() && size > 0x1000 + version.size() + 1) {
        PutText(bytes, 0x1000, version);
        bytes[0x1000 + version.size()] = 0;
    }
    return bytes;
}

// A U-Boot legacy image of dataSize random bytes (magic 0x27051956, or OKLI).
inline Bytes Legacy(std::size_t dataSize, const std::string& name = "MIPS OpenWrt Linux-4.14.221",
                    std::uint32_t magic = 0x27051956)
{
    Bytes bytes = Random(64 + dataSize, 7);
    std::memset(bytes.data(), 0, 64);
    PutBe32(bytes, 0, magic);
    PutBe32(bytes, 8, 1600000000);
    PutBe32(bytes, 12, static_cast<std::uint32_t>(dataSize));
    PutBe32(bytes, 16, 0x80060000), PutBe32(bytes, 20, 0x80060000);
    PutBe32(bytes, 24, Crc(bytes.data() + 64, dataSize));
    bytes[28] = 5, bytes[29] = 5, bytes[30] = 2, bytes[31] = 3; // Linux, MIPS, kernel, lzma
    PutText(bytes, 32, name.substr(0, 31));
    PutBe32(bytes, 4, Crc(bytes.data(), 64));
    return bytes;
}

// The TP-Link header's MD5: over the whole file with the sum's 16 bytes set to the public salt
// (another one when a boot loader is inside).
inline void SignTpLink(Bytes& bytes, bool bootloaderInside)
{
    static const std::uint8_t kSalt[16] = {0xdc, 0xd7, 0x3a, 0xa5, 0xc3, 0x95, 0x98, 0xfb,
                                           0xdd, 0xf9, 0xe7, 0xf4, 0x0e, 0xae, 0x47, 0x38};
    static const std::uint8_t kBootSalt[16] = {0x8c, 0xef, 0x33, 0x5b, 0xd5, 0xc5, 0xce, 0xfa,
                                               0xa7, 0x9c, 0x28, 0xda, 0xb2, 0xe9, 0x0f, 0x42};
    std::memcpy(bytes.data() + 0x4c, bootloaderInside ? kBootSalt : kSalt, 16);
    Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    const Md5Digest sum = md5.Final();
    std::memcpy(bytes.data() + 0x4c, sum.data(), 16);
}

// A TP-Link firmware with its version 1 header; bootLength bytes of boot loader inside when not 0.
inline Bytes TpLink(std::size_t size, std::uint32_t bootLength = 0, std::uint32_t fwLength = 0)
{
    Bytes bytes = Random(size, 11);
    std::memset(bytes.data(), 0, 0x200);
    PutBe32(bytes, 0, 0x01000000);
    PutText(bytes, 4, "TP-LINK Technologies");
    PutText(bytes, 0x1c, "ver. 1.0");
    PutBe32(bytes, 0x40, 0x07400004), PutBe32(bytes, 0x44, 1);
    PutBe32(bytes, 0x74, 0x80002000), PutBe32(bytes, 0x78, 0x801b8000);
    PutBe32(bytes, 0x7c, fwLength ? fwLength : static_cast<std::uint32_t>(size));
    PutBe32(bytes, 0x80, 0x200 + bootLength), PutBe32(bytes, 0x84, 0x100000);
    PutBe32(bytes, 0x88, 0x100000), PutBe32(bytes, 0x8c, 0x2c0000);
    PutBe32(bytes, 0x90, bootLength ? 0x200 : 0), PutBe32(bytes, 0x94, bootLength);
    SignTpLink(bytes, bootLength != 0);
    return bytes;
}

// A TP-Link file of the kind shipped with "boot" in its name: header, a 128 KiB boot loader,
// then the firmware (a TP-Link image of its own) that goes to 0x9f020000.
inline Bytes TpLinkBootFile(std::size_t firmwareSize)
{
    Bytes file = TpLink(0x20200 + firmwareSize, 0x20000, static_cast<std::uint32_t>(firmwareSize));
    const Bytes loader = BootloaderImage(0x20000), firmware = TpLink(firmwareSize);
    std::copy(loader.begin(), loader.end(), file.begin() + 0x200);
    std::copy(firmware.begin(), firmware.end(), file.begin() + 0x20200);
    SignTpLink(file, true);
    return file;
}

inline Bytes Flipped(Bytes bytes, std::size_t at)
{
    bytes[at] ^= 0x40;
    return bytes;
}

// OpenWrt's fwtool metadata block appended to bytes: header, JSON, trailer.
inline Bytes WithMetadata(Bytes bytes, const std::string& json)
{
    const std::size_t start = bytes.size();
    bytes.resize(start + 8, 0);
    bytes.insert(bytes.end(), json.begin(), json.end());
    const std::size_t trailer = bytes.size();
    bytes.resize(trailer + 16, 0);
    PutText(bytes, trailer, "FWx0");
    PutBe32(bytes, trailer + 4, ~Crc(bytes.data(), trailer));
    bytes[trailer + 8] = 1;
    PutBe32(bytes, trailer + 12, static_cast<std::uint32_t>(bytes.size() - start));
    return bytes;
}

inline const char kMetadataJson[] =
    R"({ "metadata_version": "1.1", "compat_version": "1.0", "supported_devices": ["tplink,tl-mr3020-v1", "tl-mr3020-v1"],)"
    R"( "version": { "dist": "OpenWrt", "version": "19.07.10", "revision": "r11427-9ce6aa9d8d", "target": "ar71xx/tiny" } })";

// A squashfs 4.0 superblock, xz, with bytesUsed of size.
inline Bytes Squashfs(std::size_t size, std::uint64_t bytesUsed = 0)
{
    Bytes bytes = Random(size, 13);
    std::memset(bytes.data(), 0, 96);
    PutText(bytes, 0, "hsqs");
    bytes[12] = 0, bytes[13] = 0, bytes[14] = 4; // 256 KiB blocks, little-endian
    bytes[20] = 4;                               // xz
    bytes[28] = 4, bytes[30] = 0;
    const std::uint64_t used = bytesUsed ? bytesUsed : size;
    for (int i = 0; i < 8; ++i)
        bytes[40 + i] = static_cast<std::uint8_t>(used >> (8 * i));
    return bytes;
}

} // namespace ostrel::fixtures

#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// What a file's own bytes say it is. Pure: it reads only the bytes it is given.
enum class ImageFormat {
    Bootloader,    // a MIPS boot loader with U-Boot's reset vectors at its start
    LegacyImage,   // a U-Boot legacy image (magic 0x27051956)
    OpenWrtLoader, // OpenWrt's loader image: the legacy header with the magic "OKLI"
    TpLink,        // a TP-Link firmware with its version 1 header
    Squashfs,      // a squashfs file system alone
    Unknown,
};

struct IdentityField {
    std::string name;
    std::string value;
};

// One check the format carries, with its result.
struct IdentityCheck {
    std::string name; // "header CRC", "data CRC", "MD5", "length", "trailer CRC"
    bool good = false;
    std::string detail; // what was found, against what was expected
};

struct ImageIdentity {
    ImageFormat format = ImageFormat::Unknown;
    std::uint64_t size = 0;
    std::string kind; // "U-Boot 1.1.4 boot loader", "OpenWrt firmware, legacy image 'MIPS OpenWrt Linux-5.10'"
    std::vector<IdentityField> fields;
    std::vector<IdentityCheck> checks;
    bool metadataTrailer = false; // OpenWrt's fwtool metadata at the file's end
    // TP-Link: the boot loader inside (its length is not 0), and where the firmware part after it starts.
    bool bootloaderInside = false;
    std::uint64_t firmwarePartOffset = 0;

    bool IsFirmwareFormat() const
    {
        return format != ImageFormat::Bootloader && format != ImageFormat::Unknown;
    }
    // The first check that failed, or none.
    const IdentityCheck* FailedCheck() const;
    // The one line under the File box: "U-Boot 1.1.4 boot loader, 128 KiB".
    std::string Line() const;
};

ImageIdentity IdentifyImage(const std::uint8_t* bytes, std::size_t size);
inline ImageIdentity IdentifyImage(const std::vector<std::uint8_t>& bytes)
{
    return IdentifyImage(bytes.data(), bytes.size());
}

// "128 KiB", "3.6 MiB", "900 bytes"
std::string ShortSize(std::uint64_t bytes);
// The lines every flash's log and `ostrel-cli inspect` start with: the kind, the fields, the checks.
std::vector<std::string> IdentityLines(const ImageIdentity& identity);

} // namespace ostrel

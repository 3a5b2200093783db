/*
 * Decides from its size what an image is and where it goes in flash, and reads the facts that
 * later checks compare with. JudgeImage turns a size into a kind, and the kind selects the command
 * line and the address, which must name the same place. Failures to read a file are thrown as
 * ImageFileError with the system's reason.
 */
#include "upgrade/image_rules.h"

#include "upgrade/messages.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ostrel {

namespace {

#ifdef _WIN32
constexpr char kFolderSeparators[] = "\\/";
#else
constexpr char kFolderSeparators[] = "/";
#endif
} // namespace

const char* FlashCommandLine(ImageKind kind)
{
    // The monitor reads these numbers as hexadecimal. Firmware ends at 0x9f050000 + 0xFB0000 =
    // 0xA0000000, exactly where the unprotected range ends.
    return kind == Bootloader
               ? "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000"
               : "protect off 9f000000 +1000000;erase 9f050000 +FB0000;cp.b 81000000 9f050000 FB0000";
}

std::uint32_t FlashAddress(ImageKind kind)
{
    return kind == Bootloader ? 0x9f000000 : 0x9f050000;
}

ImageVerdict JudgeImage(std::uint64_t size, bool bootloaderTicked)
{
    if (size == 0)
        return {std::nullopt, messages::kSelectFile};
    std::optional<ImageKind> kind;
    if (size == 0xFB0000)
        kind = Firmware;
    else if (size > 0x10000 && size < 0x40000)
        kind = Bootloader;
    // A known size with the wrong tick is refused too: 0xFB0000 bytes with the box ticked gives
    // kWrongFile.
    if (!kind || (*kind == Bootloader) != bootloaderTicked)
        return {std::nullopt, messages::kWrongFile};
    return {kind, nullptr};
}

std::uint64_t ImageFileSize(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw ImageFileError("Cannot open the image file \"" + path + "\": " + std::strerror(errno));
    const bool measured = std::fseek(file, 0, SEEK_END) == 0;
    const long long size = measured ? static_cast<long long>(ftello(file)) : -1;
    // Saved before fclose, which may change errno.
    const int error = errno;
    std::fclose(file);
    if (size < 0)
        throw ImageFileError("Cannot read the image file \"" + path + "\": " + std::strerror(error));
    return static_cast<std::uint64_t>(size);
}

ImageFacts ReadImageFacts(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw ImageFileError("Cannot open the image file \"" + path + "\": " + std::strerror(errno));
    ImageFacts facts{SplitImagePath(path).name, 0, static_cast<std::uint32_t>(::crc32(0, nullptr, 0))};
    unsigned char buffer[64 * 1024];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        // The running CRC goes back in with each block, so the result equals one pass over the
        // whole file.
        facts.crc32 = static_cast<std::uint32_t>(::crc32(facts.crc32, buffer, static_cast<uInt>(got)));
        facts.size += got;
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    const bool failed = std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed)
        throw ImageFileError("Cannot read the image file \"" + path + "\": " + std::strerror(error));
    return facts;
}

bool IsPlainCommandWord(const std::string& name)
{
    // Unsigned, so that bytes from 0x80 up do not count as control characters. The first test also
    // keeps a zero byte from strchr, which would find its terminator.
    for (const unsigned char c : name)
        if (c <= ' ' || c == 0x7f || std::strchr(";'\"\\$", c))
            return false;
    return !name.empty();
}

ImagePathParts SplitImagePath(const std::string& path)
{
    const auto cut = path.find_last_of(kFolderSeparators);
    // No separator: all of it is the name. "/tmp/fw.bin" gives "/tmp/" and "fw.bin"; a path ending
    // in a separator gives an empty name.
    if (cut == std::string::npos)
        return {"", path};
    return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

} // namespace ostrel

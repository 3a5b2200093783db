#include "board/image_rules.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
// The CRC-32 of at most limit bytes from the file's start; read says how many there were.
std::uint32_t CrcOfFile(const std::string& path, std::uint64_t limit, std::uint64_t& read)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw ImageFileError("Cannot open the image file \"" + path + "\": " + std::strerror(errno));
    auto crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    unsigned char buffer[64 * 1024];
    read = 0;
    std::size_t got;
    while (read < limit && (got = std::fread(buffer, 1, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - read)), file)) > 0) {
        crc = static_cast<std::uint32_t>(::crc32(crc, buffer, static_cast<uInt>(got)));
        read += got;
    }
    const bool failed = std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed)
        throw ImageFileError("Cannot read the image file \"" + path + "\": " + std::strerror(error));
    return crc;
}
} // namespace

std::uint64_t ImageFileSize(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw ImageFileError("Cannot open the image file \"" + path + "\": " + std::strerror(errno));
    const bool measured = std::fseek(file, 0, SEEK_END) == 0;
    const long long size = measured ? static_cast<long long>(ftello(file)) : -1;
    const int error = errno;
    std::fclose(file);
    if (size < 0)
        throw ImageFileError("Cannot read the image file \"" + path + "\": " + std::strerror(error));
    return static_cast<std::uint64_t>(size);
}

ImageFacts ReadImageFacts(const std::string& path)
{
    ImageFacts facts{path, SplitImagePath(path).name, 0, 0};
    facts.crc32 = CrcOfFile(path, UINT64_MAX, facts.size);
    return facts;
}

std::vector<std::uint8_t> ReadImageBytes(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw ImageFileError("Cannot open the image file \"" + path + "\": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    unsigned char buffer[64 * 1024];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    const bool failed = std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed)
        throw ImageFileError("Cannot read the image file \"" + path + "\": " + std::strerror(error));
    return bytes;
}

std::uint32_t PrefixCrc32(const std::string& path, std::uint64_t length)
{
    std::uint64_t read = 0;
    return CrcOfFile(path, length, read);
}

std::uint32_t Crc32WithFill(std::uint32_t crc, std::uint64_t count, unsigned char fill)
{
    unsigned char buffer[4096];
    std::memset(buffer, fill, sizeof buffer);
    while (count > 0) {
        const auto chunk = static_cast<uInt>(std::min<std::uint64_t>(count, sizeof buffer));
        crc = static_cast<std::uint32_t>(::crc32(crc, buffer, chunk));
        count -= chunk;
    }
    return crc;
}

bool IsPlainCommandWord(const std::string& name)
{
    for (const unsigned char c : name)
        if (c <= ' ' || c == 0x7f || std::strchr(";'\"\\$", c))
            return false;
    return !name.empty();
}

ImagePathParts SplitImagePath(const std::string& path)
{
    const auto cut = path.find_last_of(kFolderSeparators);
    if (cut == std::string::npos)
        return {"", path};
    return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

} // namespace ostrel

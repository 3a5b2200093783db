#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {

// What an image is, by its size; chooses the flash command line.
enum ImageKind : std::int32_t { Bootloader = 0, Firmware = 1 };

// Either the kind of an image, or the refusal text the technician sees.
struct ImageVerdict {
    std::optional<ImageKind> kind;
    const char* refusal = nullptr;
};

// The image's length in bytes. Throws ImageFileError when it cannot be opened or read.
std::uint64_t ImageFileSize(const std::string& path);

class ImageFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the router's copies of an image are checked against.
struct ImageFacts {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0; // zlib's CRC-32, as the boot monitor's crc32 computes it
};
// Reads the whole file. Throws ImageFileError when it cannot be opened or read.
ImageFacts ReadImageFacts(const std::string& path);
// The file's bytes. Throws ImageFileError when it cannot be opened or read.
std::vector<std::uint8_t> ReadImageBytes(const std::string& path);
// The CRC-32 of the file's first length bytes (the whole file when it is shorter). Throws
// ImageFileError.
std::uint32_t PrefixCrc32(const std::string& path, std::uint64_t length);
// The CRC-32 crc continued over count bytes of the value fill.
std::uint32_t Crc32WithFill(std::uint32_t crc, std::uint64_t count, unsigned char fill);

// Whether a file name can be typed into a boot monitor command as one word, meaning nothing
// else: no blanks, no control characters, none of ; ' " \ $.
bool IsPlainCommandWord(const std::string& name);

// A path cut at its last folder separator: the folder keeps the separator.
struct ImagePathParts {
    std::string folder;
    std::string name;
};
ImagePathParts SplitImagePath(const std::string& path);

} // namespace ostrel

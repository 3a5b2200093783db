#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrel {

// What an image is, by its size; chooses the flash command line.
enum ImageKind : std::int32_t { Bootloader = 0, Firmware = 1 };

// The boot monitor's command line that copies the image at 0x81000000 into flash.
const char* FlashCommandLine(ImageKind kind);

// Where the image is loaded into the router's RAM, and where its kind is written in flash.
inline constexpr std::uint32_t kLoadAddress = 0x81000000;
std::uint32_t FlashAddress(ImageKind kind);

// Either the kind of an image, or the refusal text the technician sees.
struct ImageVerdict {
    std::optional<ImageKind> kind;
    const char* refusal = nullptr;
};

// Accepted: boot loaders of 65537 to 262143 bytes with the "Bootloader" box ticked, firmware
// images of exactly 0xFB0000 bytes with it not ticked.
ImageVerdict JudgeImage(std::uint64_t size, bool bootloaderTicked);

// The image's length in bytes. Throws ImageFileError when it cannot be opened or read.
std::uint64_t ImageFileSize(const std::string& path);

class ImageFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the router's copies of an image are checked against.
struct ImageFacts {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0; // zlib's CRC-32, as the boot monitor's crc32 computes it
};
// Reads the whole file. Throws ImageFileError when it cannot be opened or read.
ImageFacts ReadImageFacts(const std::string& path);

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

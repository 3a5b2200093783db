/*
 * Feeds the transmitter from an open image file and, ahead of each read, reports how much has been
 * delivered so far.
 */
#include "ymodem/in_file.h"

namespace ostrel {

std::int32_t InFile::Read(std::uint8_t* buffer, std::uint32_t size)
{
    // 64-bit product: exact for every 32-bit size, not only for images below 42 MB.
    const auto percent = totalSize == 0
        ? 0u
        : static_cast<std::uint32_t>(std::uint64_t{delivered} * 100 / totalSize);
    char line[2048];
    std::snprintf(line, sizeof line, "%8d bytes of %d - %3d%% \r\n", static_cast<int>(delivered),
                  static_cast<int>(totalSize), static_cast<int>(percent));
    if (report)
        report(line, delivered, totalSize);

    const std::size_t count = std::fread(buffer, 1, size, file);
    if (count > 0) {
        delivered += static_cast<std::uint32_t>(count);
        return static_cast<std::int32_t>(count);
    }
    // fread returns 0 both at the end and on failure, so the byte count decides: 1000 bytes
    // delivered of 1024 announced gives ErrStream.
    return delivered == totalSize ? 0 : YModemTx::ErrStream;
}

} // namespace ostrel

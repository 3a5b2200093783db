#pragma once
#include "ymodem/ymodem_tx.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace ostrel {

// Told before each chunk is read: the progress line for the log
// ("%8d bytes of %d - %3d%% \r\n", the state before the chunk) and the numbers in it.
using ChunkReport = std::function<void(const std::string& line, std::uint32_t done, std::uint32_t total)>;

// The image file as the transmitter's data source, reporting before each chunk.
class InFile : public YModemTx::InStream {
public:
    // file stays open and owned by the caller; totalSize is the length announced in the header.
    InFile(std::FILE* file, std::uint32_t totalSize, ChunkReport report = {})
        : file(file), totalSize(totalSize), report(std::move(report))
    {
    }

    // The bytes read (1..size), 0 at the end after exactly totalSize bytes, or ErrStream when
    // the file ends early or cannot be read.
    std::int32_t Read(std::uint8_t* buffer, std::uint32_t size) override;

    std::uint32_t Delivered() const { return delivered; }

private:
    std::FILE* file;
    std::uint32_t totalSize;
    std::uint32_t delivered = 0;
    ChunkReport report;
};

} // namespace ostrel

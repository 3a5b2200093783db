#pragma once
#include "lan/page_ui.h"
#include "ymodem/ymodem_tx.h"

#include <cstdint>
#include <cstdio>

// The image file as the transmitter's data source. Before each chunk it writes a progress
// line to the log ("%8d bytes of %d - %3d%% \r\n", the state before the chunk) and hands the
// same numbers to the progress sink, if there is one.
class InFile : public YModemTx::InStream {
public:
    // file stays open and owned by the caller; totalSize is the length announced in the header.
    InFile(std::FILE* file, std::uint32_t totalSize, LogSink& log, ProgressSink* progress = nullptr)
        : file(file), totalSize(totalSize), log(log), progress(progress)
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
    LogSink& log;
    ProgressSink* progress;
};

#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace routersim {

struct Options;
class Console;
class Diag;
class Memory;

// The receiving end of one YMODEM batch, as loady runs it: requests the header with 'C'
// (falling back to checksum mode with NAK after ten requests), takes 128- and 1024-byte
// blocks, ACKs good blocks, NAKs bad and out-of-order ones, takes EOT and the closing empty
// header, and stores the file's data into RAM. The fault options act here: NAK every n-th
// block, CAN CAN after n blocks, hang after n blocks.
class YmodemReceiver {
public:
    struct Result {
        std::uint32_t size = 0;  // bytes stored
        std::string error;       // empty on success
    };

    YmodemReceiver(Console& console, Memory& memory, const Options& options, const Diag& diag);

    Result Receive(std::uint32_t address);

private:
    struct Frame;

    Frame ReadFrame(int firstByteTimeoutMs);
    void Purge();
    void CancelTransfer();
    bool ReceiveHeader(Result& result);
    bool ReceiveData(Result& result);
    void ReceiveClosingHeader();
    bool ParseHeader(const Frame& frame, Result& result);
    bool Store(const Frame& frame, Result& result);
    std::uint8_t RequestByte() const;

    Console& console;
    Memory& memory;
    const Options& options;
    const Diag& diag;

    std::uint32_t address = 0;
    bool crc = true;
    std::optional<std::uint32_t> announcedSize;
    int blocksAccepted = 0;
    int naks = 0;
};

}  // namespace routersim

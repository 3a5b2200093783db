#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace routersim {

struct Options;
class Console;
class Diag;
class Memory;

// The receiving end of one YMODEM batch as U-Boot's loady runs it. Its answers and their
// timing are U-Boot's: a block with a bad CRC is asked for again with 'C' at once; a bad block
// number is asked for once the line has been quiet for the character time-out; a byte too few
// waits out that time-out; a header block that fails takes two of them. After the header's
// ACK no request comes until the time-out. EOT gets ACK ACK 'C', and the closing header an ACK
// whatever it holds; a closing header that fails aborts the load (CAN CAN CAN CAN and four
// backspaces, then its input is thrown away until the line is quiet). Ten requests with 'C'
// go unanswered before it asks with NAK (checksum mode). The fault options act here: refuse
// every n-th block, abort after n blocks, hang after n blocks.
class YmodemReceiver {
public:
    struct Result {
        std::uint32_t size = 0;  // bytes stored
        std::string error;       // U-Boot's text for the failure; empty on success
        bool aborted = false;    // the load was given up after it had started
    };

    YmodemReceiver(Console& console, Memory& memory, const Options& options, const Diag& diag);

    Result Receive(std::uint32_t address);

private:
    enum class Status { Ok, Timeout, Eof, Cancel, Framing, Checksum, Sequence, NoRoom, Refused, GivenUp };
    static const char* Text(Status status);

    Status ReadBlock();
    Status Open();
    Status ReadData(Result& result);
    Status AcceptBlock(Result& result);
    Status ReadClosingHeader();
    void ParseHeader();
    void Flush();
    void Abort();
    void FinishQuietly();
    void Request();

    Console& console;
    Memory& memory;
    const Options& options;
    const Diag& diag;

    std::uint32_t address = 0;
    bool crc = true;
    bool ackPending = false;
    std::uint8_t nextBlock = 1;
    std::uint32_t fileLength = 0;  // 0: not announced
    std::uint32_t readLength = 0;
    int blocksAccepted = 0;
    int receptions = 0;
    int rejected = 0;

    // The block just read.
    std::uint8_t block = 0;
    std::size_t length = 0;
    std::array<std::uint8_t, 1024> data{};
};

}  // namespace routersim

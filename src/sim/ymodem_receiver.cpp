/*
 * Receives one file by YMODEM and stores it in the simulated RAM. Receive resets the state, Open
 * gets the header block, and ReadData then takes block after block until EOT and the closing
 * header. All of them read through ReadBlock, which leaves the latest block in block, length and
 * data, valid only after Status::Ok. An accepted block is not acknowledged at once: ackPending
 * makes the next ReadBlock send the ACK, when the data has been stored and the receiver is ready
 * for more.
 */
#include "sim/ymodem_receiver.h"

#include "sim/console.h"
#include "sim/crc.h"
#include "sim/diag.h"
#include "sim/memory.h"
#include "sim/options.h"

#include <algorithm>
#include <cstring>

namespace routersim {
namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t BS = 0x08;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;  // the padding of a block without an announced length
constexpr int kCancelCount = 3;     // CANs, not necessarily in a row, that end the load
constexpr int kCrcRequests = 10;    // header requests with 'C' before falling back to NAK

}  // namespace

YmodemReceiver::YmodemReceiver(Console& console, Memory& memory, const Options& options, const Diag& diag)
    : console(console), memory(memory), options(options), diag(diag)
{
}

const char* YmodemReceiver::Text(Status status)
{
    // Ok must give the empty text, as an empty error stands for success in the result. Cancel and
    // GivenUp read the same, but Receive answers only GivenUp with CANs.
    switch (status) {
    case Status::Ok:
        return "";
    case Status::Timeout:
        return "Timed out";
    case Status::Eof:
        return "End of file";
    case Status::Cancel:
        return "Cancelled";
    case Status::Framing:
        return "Invalid framing";
    case Status::Checksum:
        return "CRC/checksum error";
    case Status::Sequence:
        return "Block sequence error";
    case Status::NoRoom:
        return "## Error: the download does not fit into RAM";
    case Status::Refused:
        return "Block refused";
    case Status::GivenUp:
        return "Cancelled";
    }
    return "Unknown error";
}

YmodemReceiver::Result YmodemReceiver::Receive(std::uint32_t loadAddress)
{
    // Everything a former load may have changed is set back, the fall-back to checksum mode
    // included. The block buffer needs no reset, since ReadBlock fills it before use.
    address = loadAddress;
    crc = true;
    ackPending = false;
    nextBlock = 1;
    fileLength = readLength = 0;
    blocksAccepted = receptions = rejected = 0;

    Result result;
    Status status = Open();
    if (status == Status::Ok) {
        status = ReadData(result);
        // Set only once a header was read: a failed Open gives an error text with aborted still
        // false, and so sends no CANs.
        result.aborted = status != Status::Ok;
    }
    // A sender that cancelled has already stopped, so it gets no CANs in return.
    if (result.aborted && status != Status::Cancel)
        Abort();
    else
        FinishQuietly();
    result.error = Text(status);
    diag.Log("ymodem: %u bytes stored at 0x%08x in %d blocks, %d rejected%s%s", result.size, address,
             blocksAccepted, rejected, result.error.empty() ? "" : "; ", result.error.c_str());
    return result;
}

void YmodemReceiver::Request()
{
    console.Send(crc ? std::uint8_t('C') : NAK);
}

// Input is thrown away until the line has been quiet for the character time-out.
void YmodemReceiver::Flush()
{
    // Each byte starts the wait anew, so this lasts until the sender leaves a gap of
    // ymodemQuietMs.
    while (console.Get(options.ymodemQuietMs) >= 0) {
    }
}

void YmodemReceiver::Abort()
{
    const std::uint8_t bytes[] = {CAN, CAN, CAN, CAN, BS, BS, BS, BS};
    console.Send(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    diag.Log("ymodem: load aborted, CAN CAN CAN CAN");
    Flush();
}

// What is left on the line is dropped, then a short pause for the sender to finish, in which
// the UART keeps what its FIFO holds, for the shell.
void YmodemReceiver::FinishQuietly()
{
    console.DiscardInput();
    if (options.uartFifo)
        console.Hold(options.ymodemQuietMs / 8, static_cast<std::size_t>(options.uartFifo));
    else
        console.Pause(options.ymodemQuietMs / 8);
}

// One block, EOT or CAN from the line, with the pending ACK sent first.
YmodemReceiver::Status YmodemReceiver::ReadBlock()
{
    if (ackPending) {
        console.Send(ACK);
        // Cleared at once, so that a retry does not acknowledge the same block twice.
        ackPending = false;
    }
    // CANs are counted over one wait for a block start; other bytes between them do not reset the
    // count.
    int cancels = 0;
    int seen = 0;
    int start = -1;
    while (start < 0) {
        const int byte = console.Get(options.ymodemQuietMs);
        if (byte < 0) {
            // Silence before a block costs two quiet times and an eighth: with 1000 ms, 2125 ms in
            // all. Silence within a block, below, costs one.
            Flush();
            console.Pause(options.ymodemQuietMs / 8);
            return Status::Timeout;
        }
        ++seen;
        if (byte == SOH || byte == STX)
            start = byte;
        else if (byte == CAN && ++cancels == kCancelCount)
            return Status::Cancel;
        else if (byte == EOT && seen == 1) {
            console.Send(ACK);
            return Status::Eof;
        }
    }
    length = start == SOH ? 128 : 1024;
    std::uint8_t raw[2 + 1024 + 2];
    // Block number, its complement, the data, then two CRC bytes or one checksum byte: a 128-byte
    // block has 132 bytes after SOH in CRC mode and 131 in checksum mode.
    const std::size_t total = 2 + length + (crc ? 2 : 1);
    for (std::size_t i = 0; i < total; ++i) {
        const int byte = console.Get(options.ymodemQuietMs);
        if (byte < 0)
            return Status::Timeout;
        raw[i] = static_cast<std::uint8_t>(byte);
    }
    // The number and its complement must give 0xFF, as 0x05 and 0xFA do. If not, the start byte
    // may have been a stray one, so the rest of the line is dropped.
    if ((raw[0] ^ raw[1]) != 0xFF) {
        Flush();
        return Status::Framing;
    }
    block = raw[0];
    std::memcpy(data.data(), raw + 2, length);
    const std::uint8_t* check = raw + 2 + length;
    if (crc) {
        // The CRC comes high byte first: 0x1234 arrives as 0x12, 0x34.
        const std::uint16_t sum = Crc16(data.data(), length);
        if (check[0] != (sum >> 8) || check[1] != (sum & 0xFF))
            return Status::Checksum;
    } else {
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < length; ++i)
            sum = static_cast<std::uint8_t>(sum + data[i]);
        if (check[0] != sum)
            return Status::Checksum;
    }
    return Status::Ok;
}

void YmodemReceiver::ParseHeader()
{
    const char* text = reinterpret_cast<const char*>(data.data());
    const std::size_t nameLength = strnlen(text, length);
    std::string sizeText;
    // The decimal length follows the zero that ends the name, up to the first character that is no
    // digit. Without such a zero the loop finds nothing.
    for (std::size_t i = nameLength + 1; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        sizeText += text[i];
    // At most ten digits reach stoull, which would throw on a number too big for it. A length over
    // 32 bits counts as not announced, and so does an announced 0.
    fileLength = !sizeText.empty() && sizeText.size() <= 10 && std::stoull(sizeText) <= 0xFFFFFFFFull
                     ? static_cast<std::uint32_t>(std::stoull(sizeText))
                     : 0;
    diag.Log("ymodem: header for '%s', %s bytes, %s mode", std::string(text, nameLength).c_str(),
             fileLength ? sizeText.c_str() : "unknown", crc ? "CRC" : "checksum");
}

// Waits for the header block: a request now, another after each time-out.
YmodemReceiver::Status YmodemReceiver::Open()
{
    Request();
    Status status = Status::Timeout;
    int crcRequests = kCrcRequests;
    for (int tries = options.ymodemRetries; tries > 0; --tries) {
        status = ReadBlock();
        if (status == Status::Ok) {
            // A first block with another number is no header: it gets no ACK and its data is not
            // stored, and ReadData goes on to wait for block 1.
            if (block == 0) {
                ParseHeader();
                ackPending = true;
            }
            nextBlock = 1;
            return Status::Ok;
        }
        if (status == Status::Cancel)
            break;
        if (status == Status::Timeout) {
            // The first request counts too, so the tenth time-out switches to NAK. A block is read
            // in checksum mode only if ymodemRetries is above ten.
            if (--crcRequests <= 0 && crc) {
                crc = false;
                diag.Log("ymodem: no header after %d requests with 'C', asking with NAK", kCrcRequests);
            }
            console.Pause(options.ymodemQuietMs / 4);
            diag.Log("ymodem: no header block, the request repeated");
            Request();
        } else {
            // No request here: the next ReadBlock runs into its time-out first, and that repeats
            // it.
            diag.Log("ymodem: header block: %s", Text(status));
        }
    }
    return status;
}

YmodemReceiver::Status YmodemReceiver::ReadData(Result& result)
{
    for (;;) {
        Status status = Status::Timeout;
        // Each accepted block starts with a full set of tries.
        for (int tries = options.ymodemRetries; tries > 0; --tries) {
            status = ReadBlock();
            if (status == Status::Ok) {
                if (block == nextBlock) {
                    status = AcceptBlock(result);
                    if (status != Status::Refused)
                        break;
                } else if (block == static_cast<std::uint8_t>(nextBlock - 1)) {
                    // The sender missed the ACK, so the block is acknowledged again but not stored
                    // twice. The status stays Ok, so tries used up by repeats open a new round
                    // instead of failing the load.
                    diag.Log("ymodem: block %u again, ACK", block);
                    console.Send(ACK);
                    continue;
                } else {
                    status = Status::Sequence;
                }
            }
            if (status == Status::Cancel)
                break;
            if (status == Status::Eof) {
                // The second ACK for the EOT; ReadBlock has sent the first. The request then asks
                // for the closing header.
                console.Send(ACK);
                Request();
                status = ReadClosingHeader();
                return status;
            }
            // The header's ACK went out without a request, so this first silence is expected and
            // not counted as rejected.
            if (status == Status::Timeout && blocksAccepted == 0 && tries == options.ymodemRetries) {
                diag.Log("ymodem: the header's ACK is followed by a request only after the time-out");
            } else {
                if (status != Status::Refused)
                    diag.Log("ymodem: %s at block %u, asking again", Text(status), nextBlock);
                ++rejected;
            }
            Request();
        }
        if (status != Status::Ok)
            return status;
    }
}

YmodemReceiver::Status YmodemReceiver::ReadClosingHeader()
{
    // Neither number nor content is checked. A failure makes Receive abort the load, though the
    // data is already stored.
    const Status status = ReadBlock();
    console.Send(ACK);
    if (status != Status::Ok)
        diag.Log("ymodem: closing header: %s", Text(status));
    return status;
}

// An in-order block: the faults act, then its data is stored (the padding cut off).
YmodemReceiver::Status YmodemReceiver::AcceptBlock(Result& result)
{
    if (options.stallAfter && blocksAccepted == options.stallAfter)
        console.Hang(Format("fault --stall-after %d: loady stalls", options.stallAfter));
    if (options.cancelAfter && blocksAccepted == options.cancelAfter) {
        diag.Log("fault --cancel-after %d: the receiver gives up", options.cancelAfter);
        return Status::GivenUp;
    }
    // With 3, the receptions 3, 6, 9 are refused. The block sent again is reception 4 and passes;
    // with 1 every try is refused and the load fails.
    if (options.nakEvery && ++receptions % options.nakEvery == 0) {
        diag.Log("fault --nak-every %d: block %u refused", options.nakEvery, block);
        return Status::Refused;
    }
    ackPending = true;
    // Wraps from 255 to 0, as the block numbers on the line do.
    ++nextBlock;
    ++blocksAccepted;
    std::size_t take = length;
    if (fileLength == 0) {
        // Without a length, padding is recognised by at least three SUBs at the end; one or two
        // are kept as data.
        if (data[take - 1] == SUB && data[take - 2] == SUB && data[take - 3] == SUB)
            while (take > 0 && data[take - 1] == SUB)
                --take;
    } else {
        readLength += static_cast<std::uint32_t>(take);
        // For 1500 bytes in 1024-byte blocks, the second brings readLength to 2048, 548 too many,
        // so 476 are kept. The min keeps a block wholly past the end at 0 instead of wrapping
        // below it.
        if (readLength > fileLength)
            take -= std::min<std::size_t>(take, readLength - fileLength);
    }
    if (take == 0)
        return Status::Ok;
    std::uint8_t* target = memory.Ram(address + result.size, take);
    // The ACK is still pending here and is never sent: Receive aborts with CANs instead.
    if (!target)
        return Status::NoRoom;
    std::memcpy(target, data.data(), take);
    result.size += static_cast<std::uint32_t>(take);
    return Status::Ok;
}

}  // namespace routersim

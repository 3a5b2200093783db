#include "sim/ymodem_receiver.h"

#include "sim/console.h"
#include "sim/crc.h"
#include "sim/diag.h"
#include "sim/memory.h"
#include "sim/options.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace routersim {
namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CAN = 0x18;
constexpr int kCrcRequests = 10;  // header requests with 'C' before falling back to NAK
constexpr int kPurgeQuietMs = 100;

}  // namespace

struct YmodemReceiver::Frame {
    enum class Kind { Block, Eot, Cancel, Timeout, Garbled };
    Kind kind = Kind::Timeout;
    std::uint8_t number = 0;
    std::size_t size = 0;
    std::array<std::uint8_t, 1024> data{};
    const char* problem = "";
};

YmodemReceiver::YmodemReceiver(Console& console, Memory& memory, const Options& options, const Diag& diag)
    : console(console), memory(memory), options(options), diag(diag)
{
}

std::uint8_t YmodemReceiver::RequestByte() const
{
    return crc ? 'C' : NAK;
}

YmodemReceiver::Result YmodemReceiver::Receive(std::uint32_t loadAddress)
{
    address = loadAddress;
    crc = true;
    announcedSize.reset();
    blocksAccepted = 0;
    naks = 0;

    Result result;
    if (ReceiveHeader(result) && ReceiveData(result))
        ReceiveClosingHeader();
    diag.Log("ymodem: %u bytes stored at 0x%08x in %d blocks, %d NAKs%s%s", result.size, address, blocksAccepted,
             naks, result.error.empty() ? "" : "; ", result.error.c_str());
    return result;
}

YmodemReceiver::Frame YmodemReceiver::ReadFrame(int firstByteTimeoutMs)
{
    Frame frame;
    const int first = console.Get(firstByteTimeoutMs);
    if (first < 0)
        return frame;
    frame.kind = Frame::Kind::Garbled;
    if (first == EOT) {
        frame.kind = Frame::Kind::Eot;
        return frame;
    }
    if (first == CAN) {
        if (console.Get(options.ymodemTimeoutMs) == CAN)
            frame.kind = Frame::Kind::Cancel;
        else
            frame.problem = "a single CAN";
        return frame;
    }
    if (first != SOH && first != STX) {
        frame.problem = "noise before a block";
        return frame;
    }
    frame.size = first == SOH ? 128 : 1024;
    const std::size_t checkSize = crc ? 2 : 1;
    std::uint8_t raw[2 + 1024 + 2];
    const std::size_t total = 2 + frame.size + checkSize;
    for (std::size_t i = 0; i < total; ++i) {
        const int byte = console.Get(options.ymodemTimeoutMs);
        if (byte < 0) {
            frame.problem = "a short block";
            return frame;
        }
        raw[i] = static_cast<std::uint8_t>(byte);
    }
    if ((raw[0] ^ raw[1]) != 0xFF) {
        frame.problem = "a bad block number";
        return frame;
    }
    const std::uint8_t* data = raw + 2;
    const std::uint8_t* check = data + frame.size;
    if (crc) {
        const std::uint16_t sum = Crc16(data, frame.size);
        if (check[0] != (sum >> 8) || check[1] != (sum & 0xFF)) {
            frame.problem = "a CRC error";
            return frame;
        }
    } else {
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < frame.size; ++i)
            sum = static_cast<std::uint8_t>(sum + data[i]);
        if (check[0] != sum) {
            frame.problem = "a checksum error";
            return frame;
        }
    }
    std::memcpy(frame.data.data(), data, frame.size);
    frame.number = raw[0];
    frame.kind = Frame::Kind::Block;
    return frame;
}

void YmodemReceiver::Purge()
{
    while (console.Get(std::min(options.ymodemTimeoutMs, kPurgeQuietMs)) >= 0) {
    }
}

// CAN CAN, and the same answer to whatever frame the sender still tries, until it is quiet.
void YmodemReceiver::CancelTransfer()
{
    console.Send(std::string_view("\x18\x18", 2));
    for (;;) {
        const int byte = console.Get(options.ymodemTimeoutMs);
        if (byte < 0)
            return;
        if (byte == SOH || byte == STX || byte == EOT) {
            Purge();
            console.Send(std::string_view("\x18\x18", 2));
        }
    }
}

bool YmodemReceiver::ParseHeader(const Frame& frame, Result& result)
{
    const char* text = reinterpret_cast<const char*>(frame.data.data());
    const std::size_t nameLength = strnlen(text, frame.size);
    const std::string name(text, nameLength);
    std::string sizeText;
    for (std::size_t i = nameLength + 1; i < frame.size && text[i] >= '0' && text[i] <= '9'; ++i)
        sizeText += text[i];
    if (!sizeText.empty() && sizeText.size() <= 10 && std::stoull(sizeText) <= 0xFFFFFFFFull)
        announcedSize = static_cast<std::uint32_t>(std::stoull(sizeText));
    diag.Log("ymodem: header for '%s', %s bytes, %s mode", name.c_str(),
             announcedSize ? sizeText.c_str() : "unknown", crc ? "CRC" : "checksum");
    if (announcedSize && !Memory::InRam(address, *announcedSize)) {
        result.error = Format("## Error: %u bytes do not fit into RAM at 0x%08x", *announcedSize, address);
        CancelTransfer();
        return false;
    }
    return true;
}

bool YmodemReceiver::ReceiveHeader(Result& result)
{
    for (int requests = 0; requests < options.ymodemRetries; ++requests) {
        if (requests == kCrcRequests && crc) {
            crc = false;
            diag.Log("ymodem: no header after %d requests with 'C', asking with NAK", kCrcRequests);
        }
        console.Send(RequestByte());
        const Frame frame = ReadFrame(options.ymodemTimeoutMs);
        switch (frame.kind) {
        case Frame::Kind::Timeout:
            continue;
        case Frame::Kind::Cancel:
            result.error = "Cancelled";
            return false;
        case Frame::Kind::Block:
            if (frame.number == 0) {
                if (frame.data[0] == 0) {  // an empty batch
                    console.Send(ACK);
                    return false;
                }
                if (!ParseHeader(frame, result))
                    return false;
                console.Send(ACK);
                return true;
            }
            [[fallthrough]];
        default:
            diag.Log("ymodem: waiting for the header, got %s", frame.problem[0] ? frame.problem : "another frame");
            Purge();
        }
    }
    result.error = "Timed out";
    return false;
}

bool YmodemReceiver::Store(const Frame& frame, Result& result)
{
    std::uint32_t take = static_cast<std::uint32_t>(frame.size);
    if (announcedSize)
        take = result.size >= *announcedSize ? 0 : std::min(take, *announcedSize - result.size);
    if (take == 0)
        return true;
    std::uint8_t* target = memory.Ram(address + result.size, take);
    if (!target) {
        result.error = Format("## Error: the download does not fit into RAM at 0x%08x", address);
        return false;
    }
    std::memcpy(target, frame.data.data(), take);
    result.size += take;
    return true;
}

bool YmodemReceiver::ReceiveData(Result& result)
{
    console.Send(RequestByte());
    std::uint8_t expected = 1;
    int failures = 0;
    int receptions = 0;
    for (;;) {
        if (failures > options.ymodemRetries) {
            result.error = "Timed out";
            CancelTransfer();
            return false;
        }
        const Frame frame = ReadFrame(options.ymodemTimeoutMs);
        switch (frame.kind) {
        case Frame::Kind::Timeout:
            ++failures;
            console.Send(NAK);
            continue;
        case Frame::Kind::Garbled:
            ++failures;
            ++naks;
            diag.Log("ymodem: %s after block %d, NAK", frame.problem, blocksAccepted);
            Purge();
            console.Send(NAK);
            continue;
        case Frame::Kind::Cancel:
            result.error = "Cancelled";
            return false;
        case Frame::Kind::Eot:
            console.Send(ACK);
            return true;
        case Frame::Kind::Block:
            break;
        }
        if (blocksAccepted == 0 && frame.number == 0) {  // our ACK of the header was lost
            console.Send(ACK);
            console.Send(RequestByte());
            continue;
        }
        if (frame.number == static_cast<std::uint8_t>(expected - 1)) {
            diag.Log("ymodem: block %u again, ACK", frame.number);
            console.Send(ACK);
            continue;
        }
        if (frame.number != expected) {
            ++failures;
            ++naks;
            diag.Log("ymodem: block %u out of order (expected %u), NAK", frame.number, expected);
            console.Send(NAK);
            continue;
        }
        if (options.stallAfter && blocksAccepted == options.stallAfter)
            console.Hang(Format("fault --stall-after %d: loady stalls", options.stallAfter));
        if (options.cancelAfter && blocksAccepted == options.cancelAfter) {
            diag.Log("fault --cancel-after %d: CAN CAN", options.cancelAfter);
            result.error = "Cancelled";
            CancelTransfer();
            return false;
        }
        if (options.nakEvery && ++receptions % options.nakEvery == 0) {
            ++naks;
            diag.Log("fault --nak-every %d: NAK for block %u", options.nakEvery, frame.number);
            console.Send(NAK);
            continue;
        }
        if (!Store(frame, result)) {
            CancelTransfer();
            return false;
        }
        console.Send(ACK);
        ++expected;
        ++blocksAccepted;
        failures = 0;
    }
}

void YmodemReceiver::ReceiveClosingHeader()
{
    for (int requests = 0; requests < options.ymodemRetries; ++requests) {
        console.Send(RequestByte());
        const Frame frame = ReadFrame(options.ymodemTimeoutMs);
        switch (frame.kind) {
        case Frame::Kind::Timeout:
            continue;
        case Frame::Kind::Cancel:
            return;
        case Frame::Kind::Eot:  // our ACK of the EOT was lost
            console.Send(ACK);
            continue;
        case Frame::Kind::Block:
            if (frame.number == 0) {
                if (frame.data[0] == 0) {
                    console.Send(ACK);
                } else {
                    diag.Log("ymodem: a second file in the batch, refused");
                    CancelTransfer();
                }
                return;
            }
            [[fallthrough]];
        case Frame::Kind::Garbled:
            Purge();
        }
    }
    diag.Log("ymodem: no closing header");
}

}  // namespace routersim

#pragma once
#include "serial/byte_channel.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel {

// Sends one file to a YMODEM receiver: start handshake, header block, 1024/128-byte data
// blocks, EOT, closing empty header. Every failure is a negative result code; a rejected
// system call on the port passes out as SerialError.
class YModemTx {
public:
    // The data source of a transfer.
    class InStream {
    public:
        // Up to size bytes into buffer: the count (> 0), 0 once all data has been delivered,
        // or a negative value on failure.
        virtual std::int32_t Read(std::uint8_t* buffer, std::uint32_t size) = 0;
        virtual ~InStream() = default;
    };

    static constexpr int ErrTimeout = -200;   // port closed, or no expected reply in time
    static constexpr int ErrRetries = -201;   // a frame went out 20 times without acceptance
    static constexpr int ErrStream = -300;    // the input stream failed
    static constexpr int ErrSequence = -301;  // a request other than the first one
    static constexpr int ErrCancelled = -302; // two CAN in a row
    static constexpr int ErrHeader = -303;    // name and size do not fit the header block
    static constexpr int ErrReceiverLeft = -304; // the receiver's own program answered instead

    static constexpr std::uint8_t SOH = 0x01;
    static constexpr std::uint8_t STX = 0x02;
    static constexpr std::uint8_t EOT = 0x04;
    static constexpr std::uint8_t ACK = 0x06;
    static constexpr std::uint8_t NAK = 0x15;
    static constexpr std::uint8_t CAN = 0x18;
    static constexpr std::uint8_t PAD = 0x1A;

    static constexpr std::uint32_t kHeaderSize = 128;
    static constexpr std::uint32_t kChunkSize = 1024;

    // Reply waits in milliseconds.
    static constexpr std::uint32_t kStartBudgetMs = 30000;
    static constexpr std::uint32_t kStartPollMs = 10;
    // The wait for the reply to a frame, from when the frame has left the PC. A boot monitor
    // that got a damaged frame asks again only after its own time-out: 2 s, or 4.75 s for the
    // header block.
    static constexpr std::uint32_t kReplyWaitMs = 6000;
    // Receivers that verify an EOT answer it only after about a second of quiet.
    static constexpr std::uint32_t kEotAckWaitMs = 10000;
    static constexpr std::uint32_t kRequestWaitMs = 11000;
    // A receiver that asks for block 1 does so right after its ACK of the header (lrzsz's rb:
    // within 0.4 ms); a USB adapter holds a byte up to 16 ms. U-Boot's loady does not ask: block
    // 1 follows this wait, and a receiver that did not take it asks again.
    static constexpr std::uint32_t kHeaderRequestWaitMs = 50;
    // A 'C' with more bytes right behind it is no request but text: "Cancelled", which loady
    // prints after it met three CAN while looking for a frame's start. After a frame that could
    // give it those (two CAN, one more may be noise), a 'C' counts once nothing follows within
    // this wait; a USB adapter can split text that long.
    static constexpr std::uint32_t kLoneRequestWaitMs = 20;
    static constexpr std::uint32_t kQuietWaitMs = 500;
    static constexpr std::uint32_t kWriteRetryPauseMs = 10;
    static constexpr std::uint32_t kMidFrameReplyWaitMs = 10;
    static constexpr int kAttempts = 20;

    // Whether text that came instead of a reply shows the receiver has ended and its program
    // speaks again (a prompt, an abort message).
    using LeftRule = std::function<bool(const std::string& text)>;

    // The port must be in immediate-read mode; it is not owned. startBudgetMs is how long
    // WaitForStart waits for the receiver's first request. Once receiverLeft holds for the
    // bytes that were no reply, nothing more is sent and the result is ErrReceiverLeft.
    explicit YModemTx(ByteChannel& port, std::uint32_t startBudgetMs = kStartBudgetMs, LeftRule receiverLeft = {})
        : port(port), startBudgetMs(startBudgetMs), receiverLeft(std::move(receiverLeft))
    {
    }
    YModemTx(const YModemTx&) = delete;
    YModemTx& operator=(const YModemTx&) = delete;

    // Sends size bytes from stream under name; 0 or a negative result code.
    int SendFile(const char* name, std::uint32_t size, InStream& stream);
    // Whether the receiver acknowledged the EOT of the latest SendFile: it has every block.
    bool DataAcknowledged() const { return dataAcknowledged; }
    // The latest bytes (up to 512) of the latest SendFile that were no reply: after
    // ErrReceiverLeft, the start of what the receiver's program printed.
    const std::string& StrayText() const { return strayText; }
    // The longest name the header block holds beside this size.
    static std::uint32_t LongestName(std::uint32_t size);

    // Waits about 30 s for 'C', 'G' or NAK and sets the mode from it; 0 or ErrTimeout. Input
    // already waiting counts: what came before the receiver started is the caller's to discard.
    int WaitForStart();
    // Sends one frame of data (EOT when length is 0) until accepted; returns the bytes of data
    // it carried (0 after EOT) or a negative result code.
    int SendBlock(const std::uint8_t* data, std::uint32_t length);
    // Blocks 1, 2, ... from the stream, then EOT; 0 or a negative result code.
    int SendData(InStream& stream);
    // The 128-byte header block for name and size; 0 or ErrHeader.
    static int BuildHeader(std::uint32_t size, std::uint8_t* buffer, const char* name);
    // One byte (0..255) within timeoutMs, or ErrTimeout.
    int ReadByte(std::uint32_t timeoutMs);
    // CRC-16/XMODEM.
    static std::uint16_t Crc16(const std::uint8_t* data, std::uint32_t length);

private:
    enum class WriteResult { Sent, Resend, Closed, ReceiverLeft };

    std::uint32_t BuildFrame(const std::uint8_t* data, std::uint32_t n, std::uint32_t blockSize,
                             std::uint8_t* frame) const;
    WriteResult WriteFrame(const std::uint8_t* frame, std::uint32_t length);
    // The receiver's request after the header block or after EOT: 0, ErrSequence for another
    // request than the first one, ErrReceiverLeft, ErrTimeout after waitMs.
    int WaitForRequest(std::uint32_t waitMs);
    // After a 'C': true when no byte follows within kLoneRequestWaitMs, else both bytes are
    // stray text like any other.
    bool StandsAlone(std::uint8_t request);
    // Whether a receiver that missed the frame's start byte meets two CAN before the start
    // byte of a frame in what follows.
    static bool HoldsCancel(const std::uint8_t* frame, std::uint32_t length);
    // Keeps a byte that was no reply.
    void Stray(std::uint8_t byte);
    // Whether the bytes that were no reply show the receiver has left.
    bool Left() const;
    // Discards input until the receiver has been quiet for kQuietWaitMs; false when that input
    // shows the receiver has left.
    bool DiscardUntilQuiet();

    ByteChannel& port;
    const std::uint32_t startBudgetMs;
    const LeftRule receiverLeft;
    std::string strayText; // the latest bytes that were no reply, for receiverLeft
    bool dataAcknowledged = false;
    std::uint32_t blockNumber = 0;
    bool useCrc = false;
    bool ackEachBlock = true;
    bool allow1K = false;
    std::uint8_t startChar = 0;
    std::int32_t cancelCount = 0;
};

} // namespace ostrel

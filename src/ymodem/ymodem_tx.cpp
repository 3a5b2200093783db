/*
 * Sends one file over a byte channel as a YMODEM transmitter. SendFile runs the steps in order:
 * the receiver's first request, the header as block 0, the data blocks and EOT, then an all-zero
 * header. The first request sets the check method and whether blocks are acknowledged, and
 * SendBlock and BuildFrame work from those settings. Bytes that are no valid reply collect in
 * strayText, where the caller's receiverLeft rule can recognise that the receiver has ended. The
 * count of CAN bytes carries over from one frame to the next.
 */
#include "ymodem/ymodem_tx.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

namespace ostrel {

namespace {
constexpr std::uint32_t kSmallBlock = 128;
// Name, its NUL and the size digits must leave the last two header bytes zero.
constexpr std::uint32_t kHeaderTextLimit = 126;
} // namespace

int YModemTx::SendFile(const char* name, std::uint32_t size, InStream& stream)
{
    allow1K = true;
    dataAcknowledged = false;
    // Text left from an earlier transfer could make receiverLeft hold at once and end this one.
    strayText.clear();
    std::uint8_t header[kHeaderSize];
    if (const int result = BuildHeader(size, header, name); result < 0)
        return result;
    if (const int result = WaitForStart(); result < 0)
        return result;

    blockNumber = 0;
    if (const int result = SendBlock(header, kHeaderSize); result < 0)
        return result;
    // Block 1 goes out after the short wait whether or not the receiver asked for it.
    if (const int result = WaitForRequest(kHeaderRequestWaitMs); result < 0 && result != ErrTimeout)
        return result;

    if (const int result = SendData(stream); result < 0)
        return result;
    // Set before the closing exchange, so that after a failure from here on the caller can still
    // tell that the receiver took all the data.
    dataAcknowledged = true;

    // After EOT the receiver asks for the next file.
    if (const int result = WaitForRequest(kRequestWaitMs); result < 0)
        return result;

    // SendData left the counter behind the last block; the closing header is block 0 again.
    blockNumber = 0;
    std::memset(header, 0, sizeof header);
    const int result = SendBlock(header, kHeaderSize);
    return result < 0 ? result : 0;
}

// 'C' selects CRC with an ACK per block, 'G' CRC without those ACKs, NAK the one-byte checksum.
// The budget is tested after the poll, so even a budget of 0 polls once, and 30000 ms allows 3001
// polls.
int YModemTx::WaitForStart()
{
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    cancelCount = 0;
    std::uint32_t budget = startBudgetMs;
    for (;;) {
        port.ReadByteTimed(kStartPollMs, &byte, got);
        if (got != 0 && (byte == 'C' || byte == 'G' || byte == NAK)) {
            useCrc = byte != NAK;
            ackEachBlock = byte != 'G';
            startChar = byte;
            return 0;
        }
        if (budget < kStartPollMs)
            return ErrTimeout;
        budget -= kStartPollMs;
    }
}

int YModemTx::WaitForRequest(std::uint32_t waitMs)
{
    // Other bytes (an ACK repeated, a request damaged on the line) are passed over; a receiver
    // that lost its request asks again after its own time-out.
    const auto deadline = port.Now() + std::chrono::milliseconds(waitMs);
    // Marks where this call's stray bytes begin, so that a CAN kept from an earlier step does not
    // make a 'C' doubtful here.
    const std::size_t strayBefore = strayText.size();
    for (;;) {
        // Past the deadline the difference is negative; without the clamp to 0 the unsigned cast
        // would turn it into a very long wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - port.Now()).count();
        const int byte = ReadByte(static_cast<std::uint32_t>(std::max<long long>(left, 0)));
        if (byte < 0)
            return byte;
        // After a CAN the receiver may be aborting: a 'C' then may start its text.
        const bool afterCancel = strayText.find(static_cast<char>(CAN), std::min(strayBefore, strayText.size())) !=
                                 std::string::npos;
        if (byte == startChar) {
            if (!afterCancel || StandsAlone(startChar))
                return 0;
        } else if (byte == 'C' || byte == 'G' || byte == NAK) {
            return ErrSequence;
        } else if (byte != ACK) {
            Stray(static_cast<std::uint8_t>(byte));
        }
        if (Left())
            return ErrReceiverLeft;
        // Ends the wait even when unrelated bytes keep arriving, since ReadByte reports a time-out
        // only on silence.
        if (left <= 0)
            return ErrTimeout;
    }
}

// Splits each chunk by what SendBlock reports as sent. A last chunk of 300 bytes goes out as three
// 128-byte blocks carrying 128, 128 and 44 bytes.
int YModemTx::SendData(InStream& stream)
{
    blockNumber = 1;
    std::uint8_t buffer[kChunkSize];
    for (;;) {
        const std::int32_t n = stream.Read(buffer, kChunkSize);
        // A count beyond the buffer breaks the stream's contract just as a failure does.
        if (n < 0 || n > static_cast<std::int32_t>(kChunkSize))
            return ErrStream;
        const std::uint8_t* p = buffer;
        std::uint32_t remaining = static_cast<std::uint32_t>(n);
        // The body runs at least once, so a read of 0 bytes reaches SendBlock with length 0, which
        // sends the EOT.
        do {
            const int sent = SendBlock(p, remaining);
            if (sent < 0)
                return sent;
            p += sent;
            remaining -= static_cast<std::uint32_t>(sent);
        } while (remaining != 0);
        if (n == 0)
            return 0;
    }
}

// The outer loop builds the frame and the inner one sends it until it is accepted. The tries are
// counted across both, so a frame rebuilt with CRC does not get 20 new ones.
int YModemTx::SendBlock(const std::uint8_t* data, std::uint32_t length)
{
    int attempts = kAttempts;
    bool waitForAck = ackEachBlock;
    std::uint8_t frame[3 + kChunkSize + 2];
    for (;;) {
        const std::uint32_t blockSize = allow1K && length >= kChunkSize ? kChunkSize : kSmallBlock;
        const std::uint32_t n = std::min(length, blockSize);
        std::uint32_t frameLength = 1;
        if (n == 0) {
            frame[0] = EOT;
            // An EOT needs its ACK even in 'G' mode, because dataAcknowledged rests on it.
            waitForAck = true;
        } else {
            frameLength = BuildFrame(data, n, blockSize, frame);
        }

        bool reframe = false;
        while (!reframe) {
            if (attempts == 0)
                return ErrRetries;
            --attempts;
            const WriteResult written = WriteFrame(frame, frameLength);
            if (written == WriteResult::Closed)
                return ErrTimeout;
            if (written == WriteResult::ReceiverLeft)
                return ErrReceiverLeft;
            if (written == WriteResult::Resend)
                continue;

            std::uint8_t reply = 0;
            std::uint32_t got = 0;
            if (!waitForAck) {
                // A wait of 0 only picks up what has already arrived, so blocks stream without a
                // pause while a CAN is still noticed.
                port.ReadByteTimed(0, &reply, got);
                if (got != 0 && reply == CAN) {
                    if (cancelCount++ >= 1)
                        return ErrCancelled;
                } else if (got != 0) {
                    cancelCount = 0;
                }
                ++blockNumber;
                return static_cast<int>(n);
            }

            port.Drain(); // the wait counts from when the receiver can have the whole frame
            port.ReadByteTimed(n == 0 ? kEotAckWaitMs : kReplyWaitMs, &reply, got);
            // Silence ends the transfer instead of costing a try: a receiver that wants the frame
            // again is expected to ask within the wait.
            if (got == 0)
                return ErrTimeout;
            if (reply == CAN) {
                // A single CAN may be noise, so the frame is sent again; if the reply to that try
                // is CAN too, the transfer is cancelled. Any other reply resets the count.
                if (cancelCount++ >= 1)
                    return ErrCancelled;
                if (!DiscardUntilQuiet())
                    return ErrReceiverLeft;
                continue;
            }
            cancelCount = 0;
            if (reply == ACK) {
                ++blockNumber;
                return static_cast<int>(n);
            }
            // A request is the receiver ready for the frame again: it goes out at once. Anything
            // else may be the start of more; the line must fall quiet first.
            if (reply == NAK || (reply == 'C' && (!HoldsCancel(frame, frameLength) || StandsAlone(reply)))) {
                // Must be worked out before the next line sets useCrc. A 'C' during a checksum
                // transfer asks for CRC, so the same data needs a new frame; otherwise the old one
                // is resent as it is.
                reframe = reply == 'C' && !useCrc;
                useCrc = useCrc || reply == 'C';
                continue;
            }
            // A 'C' that gets here failed StandsAlone, which has already kept it; adding it again
            // would double it in the text.
            if (reply != 'C')
                Stray(reply);
            if (Left() || !DiscardUntilQuiet())
                return ErrReceiverLeft;
        }
    }
}

// The block number wraps at 256: block 300 is sent as 44 with complement 211. The check covers the
// data and its padding but not the three leading bytes. The frame buffer must hold up to 1029
// bytes: 3 + 1024 + 2.
std::uint32_t YModemTx::BuildFrame(const std::uint8_t* data, std::uint32_t n, std::uint32_t blockSize,
                                   std::uint8_t* frame) const
{
    const auto number = static_cast<std::uint8_t>(blockNumber & 0xFF);
    frame[0] = blockSize == kChunkSize ? STX : SOH;
    frame[1] = number;
    frame[2] = static_cast<std::uint8_t>(255 - number);
    std::uint8_t* body = frame + 3;
    std::memcpy(body, data, n);
    std::memset(body + n, PAD, blockSize - n);
    std::uint32_t length = 3 + blockSize;
    if (useCrc) {
        const std::uint16_t crc = Crc16(body, blockSize);
        frame[length++] = static_cast<std::uint8_t>(crc >> 8);
        frame[length++] = static_cast<std::uint8_t>(crc & 0xFF);
    } else {
        std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i < blockSize; ++i)
            sum = static_cast<std::uint8_t>(sum + body[i]);
        frame[length++] = sum;
    }
    return length;
}

// Writes until the device has taken the whole frame, watching for replies between partial writes.
// Resend means that the frame was given up midway and must start again from its first byte. A
// device that accepts nothing is retried for as long as the port stays open.
YModemTx::WriteResult YModemTx::WriteFrame(const std::uint8_t* frame, std::uint32_t length)
{
    std::uint32_t written = 0;
    for (;;) {
        if (!port.IsOpen())
            return WriteResult::Closed;
        const std::uint32_t sent = port.Write(frame + written, length - written);
        if (sent == 0) {
            port.Pause(kWriteRetryPauseMs);
            continue;
        }
        // Capped so that a count larger than was asked for cannot push written past length and
        // make the remainder wrap around.
        written += std::min(sent, length - written);
        if (written == length)
            return WriteResult::Sent;

        // A reply may already be waiting while the device still holds the frame's rest.
        std::uint8_t reply = 0;
        std::uint32_t got = 0;
        port.ReadByteTimed(kMidFrameReplyWaitMs, &reply, got);
        if (got == 0)
            continue;
        if (reply == ACK) {
            cancelCount = 0;
        } else if (reply == CAN) {
            if (cancelCount++ == 0)
                return DiscardUntilQuiet() ? WriteResult::Resend : WriteResult::ReceiverLeft;
        } else {
            cancelCount = 0;
            Stray(reply);
            return !Left() && DiscardUntilQuiet() ? WriteResult::Resend : WriteResult::ReceiverLeft;
        }
    }
}

// Uses up the byte that follows, so on false both bytes are already in strayText and the caller
// must not add them.
bool YModemTx::StandsAlone(std::uint8_t request)
{
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    port.ReadByteTimed(kLoneRequestWaitMs, &byte, got);
    if (got == 0)
        return true;
    Stray(request);
    Stray(byte);
    return false;
}

// The two CAN need not be adjacent. The scan includes the number bytes: block 24 has 0x18 as its
// number, so one more CAN in the data is enough, while block 1 stops the scan at once because its
// number equals SOH.
bool YModemTx::HoldsCancel(const std::uint8_t* frame, std::uint32_t length)
{
    int cancels = 0;
    for (std::uint32_t i = 1; i < length && frame[i] != SOH && frame[i] != STX; ++i)
        if (frame[i] == CAN && ++cancels == 2)
            return true;
    return false;
}

// On passing 512 bytes the text is cut to its newest 256, so the front is not shifted for every
// further byte.
void YModemTx::Stray(std::uint8_t byte)
{
    constexpr std::size_t kKept = 512;
    strayText.push_back(static_cast<char>(byte));
    if (strayText.size() > kKept)
        strayText.erase(0, strayText.size() - kKept / 2);
}

// Without a receiverLeft rule this is false, and stray text alone does not end a transfer.
bool YModemTx::Left() const
{
    return receiverLeft && receiverLeft(strayText);
}

// Each byte restarts the 500 ms wait, so there is no overall limit while input keeps coming.
bool YModemTx::DiscardUntilQuiet()
{
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    // Not a byte more goes out once the receiver has left; the rest of its text is the
    // caller's to read.
    while (!Left()) {
        port.ReadByteTimed(kQuietWaitMs, &byte, got);
        if (got == 0)
            return true;
        Stray(byte);
    }
    return false;
}

// The size 65537 has 5 digits and leaves 126 - 1 - 5 = 120 bytes for the name.
std::uint32_t YModemTx::LongestName(std::uint32_t size)
{
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
    return kHeaderTextLimit - 1 - static_cast<std::uint32_t>(end - digits);
}

// Writes the name, a NUL and the size in decimal. Both the NUL and the zeros behind the digits
// come from the memset, as to_chars writes no terminator. Letters A to Z become lower case and
// backslashes become slashes; other bytes pass unchanged.
int YModemTx::BuildHeader(std::uint32_t size, std::uint8_t* buffer, const char* name)
{
    std::memset(buffer, 0, kHeaderSize);
    if (name == nullptr)
        name = "";
    const std::size_t nameLength = std::strlen(name);
    if (nameLength > LongestName(size))
        return ErrHeader;
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
    const std::size_t digitCount = static_cast<std::size_t>(end - digits);

    for (std::size_t i = 0; i < nameLength; ++i) {
        const auto byte = static_cast<std::uint8_t>(name[i]);
        if (byte >= 'A' && byte <= 'Z')
            buffer[i] = static_cast<std::uint8_t>(byte - 'A' + 'a');
        else if (byte == '\\')
            buffer[i] = '/';
        else
            buffer[i] = byte;
    }
    std::memcpy(buffer + nameLength + 1, digits, digitCount);
    return 0;
}

int YModemTx::ReadByte(std::uint32_t timeoutMs)
{
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    port.ReadByteTimed(timeoutMs, &byte, got);
    return got != 0 ? byte : ErrTimeout;
}

// Works bit by bit from the highest, starting at 0. A single byte 0x01 is shifted up to 0x8000 in
// seven steps, and the eighth drops that bit and leaves 0x1021.
std::uint16_t YModemTx::Crc16(const std::uint8_t* data, std::uint32_t length)
{
    std::uint16_t crc = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace ostrel

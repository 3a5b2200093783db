/*
 * Plays the far end of a serial line in virtual time and decodes what a transmitter wrote to it.
 * Write joins the accepted bytes into frames and hands a complete frame to onFrame before it
 * returns; a GoodReceiver there classifies the frame and queues its reply with Send, and Read
 * gives the reply out once the clock has reached its due time. Waits, pauses and drains move the
 * clock, while reads and writes take no time. Reassemble works afterwards on the recorded frames,
 * without the receiver's state.
 */
#include "ymodem/scripted_receiver.h"

#include "ymodem/ymodem_tx.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

void ScriptedLine::Send(const std::string& bytes, std::uint32_t delayMs)
{
    // Bytes with the same due time stay in sending order, because a multimap inserts equal keys
    // behind those already there.
    for (char byte : bytes)
        pending.emplace(now + delayMs, byte);
}

bool ScriptedLine::IsOpen() const
{
    return !closeAt || now < *closeAt;
}

std::uint32_t ScriptedLine::Read(void* buffer, std::uint32_t maxLength)
{
    ++reads;
    auto* out = static_cast<char*>(buffer);
    std::uint32_t count = 0;
    while (count < maxLength && !pending.empty() && pending.begin()->first <= now) {
        out[count++] = pending.begin()->second;
        pending.erase(pending.begin());
    }
    return count;
}

std::uint32_t ScriptedLine::Write(const void* data, std::uint32_t length)
{
    std::uint32_t accepted = length;
    if (!writeLimits.empty()) {
        accepted = std::min(accepted, writeLimits.front());
        writeLimits.pop_front();
    }
    writes.push_back({now, length, accepted});
    // A request for exactly the rest continues the frame; any other starts a new one.
    if (restExpected == 0 || length != restExpected)
        partialFrame.clear();
    partialFrame.append(static_cast<const char*>(data), accepted);
    // With a limit of 500, a 1029-byte request leaves 529 expected. A next request for 529
    // completes the frame, while 1029 again drops the 500 bytes and starts over.
    restExpected = length - accepted;
    if (restExpected != 0) {
        if (accepted != 0 && onPartialWrite)
            onPartialWrite(*this);
        return accepted;
    }
    frames.push_back({now, partialFrame});
    partialFrame.clear();
    if (onFrame)
        onFrame(*this, frames.back());
    return accepted;
}

void ScriptedLine::Advance(std::uint32_t until)
{
    // The clock stops at closeAt but never runs backwards, even if closeAt already lies in the
    // past.
    if (closeAt)
        until = std::min(until, std::max(now, *closeAt));
    now = std::max(now, until);
}

void ScriptedLine::WaitReadable(std::uint32_t ms)
{
    std::uint32_t until = now + ms;
    if (!pending.empty())
        until = std::min(until, std::max(now, pending.begin()->first));
    Advance(until);
}

void ScriptedLine::Pause(std::uint32_t ms)
{
    Advance(now + ms);
}

void ScriptedLine::Drain()
{
    Advance(now + drainMs);
    drains.push_back(now);
}

FrameKind KindOf(const std::string& frame, bool headerSeen, bool eotSeen)
{
    if (frame.size() == 1 && frame[0] == YModemTx::EOT)
        return FrameKind::Eot;
    // 132 bytes is the smallest block frame: three lead bytes, 128 of data and a one-byte
    // checksum.
    if (frame.size() < 3 + 128 + 1)
        return FrameKind::Junk;
    // Number 0 alone does not mark a header or closing block, since data numbers wrap from 255 to
    // 0; a wrapped 1024-byte block starts with STX and stays Data.
    const bool blockZero = frame[1] == 0 && frame[0] == YModemTx::SOH;
    if (blockZero && !headerSeen)
        return FrameKind::Header;
    if (blockZero && eotSeen)
        return FrameKind::Closing;
    return FrameKind::Data;
}

Reply GoodReceiver::Default(FrameKind kind) const
{
    const std::string ack(1, static_cast<char>(YModemTx::ACK));
    const bool streaming = request == 'G';
    switch (kind) {
    case FrameKind::Header:
        return {streaming ? std::string(1, request) : ack + request};
    case FrameKind::Eot:
        return {ack + request};
    case FrameKind::Data:
    case FrameKind::Closing:
        return {streaming ? "" : ack};
    case FrameKind::Junk:
        break;
    }
    return {std::string(1, static_cast<char>(YModemTx::NAK))};
}

void GoodReceiver::operator()(ScriptedLine& line, const ScriptedLine::Frame& frame)
{
    const FrameKind kind = KindOf(frame.bytes, headerSeen, eotSeen);
    std::optional<Reply> reply = answer ? answer(index, kind) : std::nullopt;
    ++index;
    if (!reply)
        reply = Default(kind);
    // The reply's first byte decides, so a scripted reply without ACK leaves the state alone, and
    // a repeated header is classified as Header again (except with 'G').
    const bool accepted = !reply->bytes.empty() && reply->bytes[0] == YModemTx::ACK;
    if (kind == FrameKind::Header && (accepted || request == 'G'))
        headerSeen = true;
    if (kind == FrameKind::Eot && accepted)
        eotSeen = true;
    line.Send(reply->bytes, reply->delayMs);
}

bool HasCrc(const std::string& frame)
{
    const std::size_t block = frame[0] == YModemTx::STX ? 1024 : 128;
    return frame.size() == 3 + block + 2;
}

namespace {
bool CheckMatches(const std::string& frame)
{
    const std::size_t block = frame[0] == YModemTx::STX ? 1024 : 128;
    const auto* body = reinterpret_cast<const std::uint8_t*>(frame.data() + 3);
    if (frame.size() == 3 + block + 2) {
        const std::uint16_t crc = YModemTx::Crc16(body, static_cast<std::uint32_t>(block));
        return static_cast<std::uint8_t>(frame[3 + block]) == crc >> 8 &&
               static_cast<std::uint8_t>(frame[4 + block]) == (crc & 0xFF);
    }
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < block; ++i)
        sum = static_cast<std::uint8_t>(sum + body[i]);
    return frame.size() == 3 + block + 1 && static_cast<std::uint8_t>(frame[3 + block]) == sum;
}
} // namespace

ReceivedFile Reassemble(const std::vector<ScriptedLine::Frame>& frames)
{
    ReceivedFile file;
    bool headerSeen = false;
    int lastNumber = 0;
    for (const auto& frame : frames) {
        const std::string& bytes = frame.bytes;
        if (bytes.size() == 1 && bytes[0] == YModemTx::EOT)
            break;
        if (bytes.size() < 3 + 128 + 1)
            continue;
        file.checksOk = file.checksOk && CheckMatches(bytes) &&
                        static_cast<std::uint8_t>(bytes[1]) + static_cast<std::uint8_t>(bytes[2]) == 255;
        const int number = static_cast<std::uint8_t>(bytes[1]);
        const std::string body = bytes.substr(3, bytes[0] == YModemTx::STX ? 1024 : 128);
        // A repeated header has number 0, which equals the initial lastNumber, so it is skipped
        // below like a repeated data block.
        if (!headerSeen) {
            headerSeen = true;
            file.name = body.c_str();
            file.size = static_cast<std::uint32_t>(std::stoul(body.c_str() + file.name.size() + 1));
            continue;
        }
        if (number == lastNumber)
            continue;
        lastNumber = number;
        file.data += body;
    }
    // Cuts the padding of the last block. Data shorter than announced stays short, so a comparison
    // with the sent file fails.
    if (file.data.size() > file.size)
        file.data.resize(file.size);
    return file;
}

} // namespace ostrel

#pragma once
#include "serial/byte_channel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// A serial line whose far end is played from a script on a virtual clock: waits advance the
// clock at once (to the next byte due, or by the whole wait), so a 30 s rule costs nothing.
class ScriptedLine : public ByteChannel {
public:
    struct Frame {
        std::uint32_t at; // virtual time the last byte was taken
        std::string bytes;
    };
    struct WriteCall {
        std::uint32_t at;
        std::uint32_t requested;
        std::uint32_t accepted;
    };

    // Called for every frame the transmitter finished writing.
    std::function<void(ScriptedLine&, const Frame&)> onFrame;
    // Called when a write took only part of a frame (the rest is still to come).
    std::function<void(ScriptedLine&)> onPartialWrite;
    // The most each next Write call takes; when none are left, a call takes everything.
    std::deque<std::uint32_t> writeLimits;
    // The line closes at this virtual time.
    std::optional<std::uint32_t> closeAt;

    // How long Drain takes: the time the last frame needs to leave the PC.
    std::uint32_t drainMs = 0;

    // Makes bytes readable delayMs from now.
    void Send(const std::string& bytes, std::uint32_t delayMs = 1);
    // The virtual time in milliseconds.
    std::uint32_t Millis() const { return now; }

    std::vector<Frame> frames;
    std::vector<WriteCall> writes;
    int reads = 0;
    std::vector<std::uint32_t> drains; // virtual times at which a Drain ended

    bool IsOpen() const override;
    std::uint32_t Read(void* buffer, std::uint32_t maxLength) override;
    std::uint32_t Write(const void* data, std::uint32_t length) override;
    void WaitReadable(std::uint32_t ms) override;
    void Pause(std::uint32_t ms) override;
    void Drain() override;
    Clock::time_point Now() const override { return Clock::time_point(std::chrono::milliseconds(now)); }

private:
    void Advance(std::uint32_t until);

    std::uint32_t now = 0;
    std::multimap<std::uint32_t, char> pending; // due time -> byte, in sending order
    std::string partialFrame;
    std::uint32_t restExpected = 0;
};

// A reply of the far end: bytes, readable delayMs after the frame.
struct Reply {
    std::string bytes;
    std::uint32_t delayMs = 1;
};

// What a YMODEM receiver sees in a frame.
enum class FrameKind { Header, Data, Eot, Closing, Junk };

// A receiver that accepts everything: ACK to each frame ('G': only to EOT), its request
// byte again after the header and after EOT. answer may replace its reply to frame k.
class GoodReceiver {
public:
    using Answer = std::function<std::optional<Reply>(int index, FrameKind kind)>;
    explicit GoodReceiver(char request, Answer answer = nullptr) : request(request), answer(std::move(answer)) {}

    void operator()(ScriptedLine& line, const ScriptedLine::Frame& frame);

private:
    Reply Default(FrameKind kind) const;

    char request;
    Answer answer;
    bool headerSeen = false;
    bool eotSeen = false;
    int index = 0;
};

FrameKind KindOf(const std::string& frame, bool headerSeen, bool eotSeen);

// The file the frames carry: the header's name and size, the data blocks in order (repeats of
// the previous block number skipped), cut to the announced size. Empty name when unreadable.
struct ReceivedFile {
    std::string name;
    std::uint32_t size = 0;
    std::string data;
    bool checksOk = true; // every frame's CRC or checksum matched
};
ReceivedFile Reassemble(const std::vector<ScriptedLine::Frame>& frames);

// Whether a block frame carries a CRC (else an arithmetic checksum).
bool HasCrc(const std::string& frame);

} // namespace ostrel

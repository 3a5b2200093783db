#pragma once
#include <chrono>
#include <cstdint>

namespace ostrel {

// The few operations a protocol needs from a serial line. SerialPort implements it for a
// real device; tests implement it for scripted peers (with a virtual clock, if they like).
class ByteChannel {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ByteChannel() = default;

    virtual bool IsOpen() const = 0;
    // Whatever has arrived, up to maxLength bytes; never waits. Throws SerialError.
    virtual std::uint32_t Read(void* buffer, std::uint32_t maxLength) = 0;
    // Hands the bytes to the device and returns how many it took. Throws SerialError.
    virtual std::uint32_t Write(const void* data, std::uint32_t length) = 0;
    // Returns when input is waiting, when the channel closes, or after ms milliseconds.
    virtual void WaitReadable(std::uint32_t ms) = 0;
    // Returns once the bytes written so far have left this end of the line.
    virtual void Drain() {}
    // A plain pause of ms milliseconds.
    virtual void Pause(std::uint32_t ms);
    // The clock that every wait on this channel counts by.
    virtual Clock::time_point Now() const { return Clock::now(); }

    // Up to timeoutMs for one byte: one read at once, then waits of at most 10 ms until the
    // deadline, each ending early when input arrives. bytesRead is 1 when a byte was stored,
    // else 0. A closed channel returns at once without reading.
    void ReadByteTimed(std::uint32_t timeoutMs, void* buffer, std::uint32_t& bytesRead);
};

} // namespace ostrel

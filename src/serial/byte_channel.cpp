/*
 * Supplies ByteChannel's default pause and a timed one-byte read built on its virtual Read,
 * WaitReadable and Now.
 */
#include "serial/byte_channel.h"

#include <algorithm>
#include <thread>

namespace ostrel {

namespace {
constexpr std::chrono::milliseconds kReadSlice{10};
} // namespace

void ByteChannel::Pause(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ByteChannel::ReadByteTimed(std::uint32_t timeoutMs, void* buffer, std::uint32_t& bytesRead)
{
    bytesRead = 0;
    if (!IsOpen())
        return;
    const Clock::time_point deadline = Now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bytesRead = Read(buffer, 1);
        if (bytesRead != 0 || !IsOpen())
            return;
        // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired; with 25 ms
        // left the wait is one 10 ms slice.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now());
        if (left <= std::chrono::milliseconds::zero())
            return;
        WaitReadable(static_cast<std::uint32_t>(std::min(left, kReadSlice).count()));
        if (!IsOpen())
            return;
    }
}

} // namespace ostrel

#include "serial/byte_channel.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ostrel {

void ByteChannel::Pause(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ByteChannel::ReadByteTimed(std::uint32_t timeoutMs, void* buffer, std::uint32_t& bytesRead)
{
    bytesRead = 0;
    if (!IsOpen())
        return;
    std::uint32_t remaining = timeoutMs;
    for (;;) {
        bytesRead = Read(buffer, 1);
        if (bytesRead != 0 || remaining == 0 || !IsOpen())
            return;
        const std::uint32_t slice = std::min<std::uint32_t>(10, remaining);
        remaining -= slice;
        WaitReadable(slice);
        if (!IsOpen())
            return;
    }
}

} // namespace ostrel

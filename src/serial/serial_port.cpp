// The platform-independent part of the serial port: exceptions, pauses, the tick counter.
#include "serial/serial_port.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace ostrel {

namespace {
std::atomic<std::uint32_t> tickOffset{0};

std::string MessageFor(std::uint32_t code)
{
    char text[512];
    if (!SystemErrorText(code, text, sizeof text))
        return "error " + std::to_string(code);
    return text;
}
} // namespace

SerialError::SerialError(std::uint32_t code)
    : std::runtime_error(code == 0 ? std::string() : MessageFor(code)), errorCode(code)
{
}

void ThrowSerialError(std::uint32_t errorCode)
{
    throw SerialError(errorCode != 0 ? errorCode : LastSystemError());
}

SerialPort::~SerialPort()
{
    Close();
}

void PumpMessages(int steps)
{
    for (int i = 0; i < steps; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::uint32_t TickCount()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count()) + tickOffset.load();
}

void SetTickOffsetForTest(std::uint32_t offset)
{
    tickOffset = offset;
}

} // namespace ostrel

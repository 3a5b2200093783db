// The platform-independent part of the serial port: exceptions, pauses, the tick counter.
#include "serial/serial_port.h"

#include <chrono>
#include <cstring>
#include <thread>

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

CSerialException::CSerialException(std::uint32_t code)
    : std::runtime_error(code == 0 ? std::string() : MessageFor(code)), errorCode(code)
{
}

bool CSerialException::GetErrorMessage(char* text, unsigned maxLength, unsigned* helpContext) const
{
    if (helpContext)
        *helpContext = 0;
    return SystemErrorText(errorCode, text, maxLength);
}

void ThrowSerialError(std::uint32_t errorCode)
{
    throw CSerialException(errorCode != 0 ? errorCode : LastSystemError());
}

CSerialPort::~CSerialPort()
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

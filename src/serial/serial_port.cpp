// The platform-independent part of the serial port: its error type.
#include "serial/serial_port.h"

namespace ostrel {

namespace {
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

SerialError::SerialError(std::uint32_t code, const std::string& text) : std::runtime_error(text), errorCode(code) {}

void ThrowSerialError(std::uint32_t errorCode)
{
    throw SerialError(errorCode != 0 ? errorCode : LastSystemError());
}

} // namespace ostrel

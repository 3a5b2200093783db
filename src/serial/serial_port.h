#pragma once
#include "serial/byte_channel.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ostrel {

// A failed operation on the serial port: the system's error code (errno on POSIX,
// GetLastError on Windows) and, as what(), the system's text for it.
class SerialError : public std::runtime_error {
public:
    explicit SerialError(std::uint32_t errorCode);

    std::uint32_t Code() const { return errorCode; }

private:
    std::uint32_t errorCode;
};

// Throws SerialError; a code of 0 takes the system's last error instead.
[[noreturn]] void ThrowSerialError(std::uint32_t errorCode);

// The last error code of the calling thread (errno / GetLastError).
std::uint32_t LastSystemError();
// The system's text for an error code, cut to fit maxLength bytes with its zero; false and an
// empty text when the system has none.
bool SystemErrorText(std::uint32_t code, char* text, unsigned maxLength);

// One serial port at 115200 8N1, no flow control, opened for exclusive use.
// Every failed system call except closing throws SerialError.
// Which of the driver's buffers a purge discards.
enum class Buffer { Input, Output, Both };

class SerialPort : public ByteChannel {
public:

    SerialPort() = default;
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void Open(int portNumber);              // the platform's port of that number
    // A device path, or an entry of the port list as it stands ("ttyUSB0", "COM3").
    void OpenDevice(const char* deviceName);
    void Close();
    bool IsOpen() const override;
    void SetImmediateReads();
    std::uint32_t Read(void* buffer, std::uint32_t maxLength) override;
    // Writes every byte unless the port is closed meanwhile; returns the count written.
    std::uint32_t Write(const void* data, std::uint32_t length) override;
    void WaitReadable(std::uint32_t ms) override;
    void Purge(Buffer which);

    // The platform's name for port number n ("\\.\COM3" on Windows).
    static std::string DeviceNameForPort(int portNumber);

private:
    static constexpr std::intptr_t kInvalidHandle = -1;

    // The device handle, or kInvalidHandle while closed. ioLock keeps a Close on one
    // thread from releasing the handle while another thread is inside a system call on it.
    std::atomic<std::intptr_t> handle{kInvalidHandle};
    mutable std::mutex ioLock;
};

// A pause of steps times 5 ms; worker threads have no message queue to drain.
void PumpMessages(int steps);

// A 32-bit millisecond tick counter that wraps like the system's; compare by unsigned
// difference. The offset lets tests put a wrap in the middle of a wait.
std::uint32_t TickCount();
void SetTickOffsetForTest(std::uint32_t offset);

// The per-page record of a port and the flags its threads poll.
struct SerialLink {
    std::atomic<int> portOpen{0};
    SerialPort port;
    std::atomic<int> downloadRunning{0};
};

// The serial page's record: transferActive hands the port's input to the transmitter.
struct YmodemLink : SerialLink {
    std::atomic<int> transferActive{0};
};

} // namespace ostrel

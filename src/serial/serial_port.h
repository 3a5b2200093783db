#pragma once
#include "serial/byte_channel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {

// A failed operation on the serial port: the system's error code (errno on POSIX,
// GetLastError on Windows) and, as what(), the system's text for it.
class SerialError : public std::runtime_error {
public:
    explicit SerialError(std::uint32_t errorCode);
    // The code with a text of our own in place of the system's.
    SerialError(std::uint32_t errorCode, const std::string& text);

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

// Which of the driver's buffers a purge discards.
enum class Buffer { Input, Output, Both };

// One serial port at 115200 8N1, no flow control, opened for exclusive use. Closing restores
// the terminal settings the device had before it was opened.
// Every failed system call except closing throws SerialError.
class SerialPort : public ByteChannel {
public:
    // How long a write may make no progress before it fails (a peer that never drains).
    static constexpr std::chrono::milliseconds kWriteStallLimit{5000};

    SerialPort() = default;
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void Open(int portNumber);              // the platform's port of that number
    // A device path, or an entry of the port list as it stands ("ttyUSB0", "COM3"). A path to
    // something other than a serial port (a file, a folder, /dev/null) is refused before it is
    // opened for use, with the text "NAME is not a serial port (...)".
    void OpenDevice(const char* deviceName);
    void Close();
    bool IsOpen() const override;
    void SetImmediateReads();
    std::uint32_t Read(void* buffer, std::uint32_t maxLength) override;
    // Writes every byte unless the port is closed meanwhile; returns the count written.
    // A line that takes nothing for the stall limit fails with SerialError (ETIMEDOUT).
    std::uint32_t Write(const void* data, std::uint32_t length) override;
    // Blocks until input is waiting, the port closes, WakeWaiter is called, or ms pass.
    void WaitReadable(std::uint32_t ms) override;
    // Makes a WaitReadable in progress on another thread (or the next one) return at once.
    void WakeWaiter();
    // Returns once every byte written so far has left the PC.
    void Drain() override;
    void Purge(Buffer which);
    void SetWriteStallLimit(std::chrono::milliseconds limit) { writeStallLimit = limit; }

    // The platform's name for port number n ("\\.\COM3" on Windows).
    static std::string DeviceNameForPort(int portNumber);

private:
    static constexpr std::intptr_t kInvalidHandle = -1;

    void RestoreSettings(std::intptr_t device);

    // The device handle, or kInvalidHandle while closed. ioLock keeps a Close on one
    // thread from releasing the handle while another thread is inside a system call on it.
    std::atomic<std::intptr_t> handle{kInvalidHandle};
    mutable std::mutex ioLock;
    std::chrono::milliseconds writeStallLimit = kWriteStallLimit;
    // POSIX: an eventfd that WakeWaiter signals once and a closed port signals for good.
    int wakeFd = -1;
    // Windows: a wake asked for and not yet taken.
    std::atomic<bool> wakeAsked{false};
    // The device's terminal settings from before it was opened, restored by Close.
    std::vector<unsigned char> savedSettings;
};

// One text for each device, whichever name reaches it (a symlink, "ttyUSB0" for /dev/ttyUSB0,
// "com3" for COM3): where two names are compared.
std::string SerialPortKey(const std::string& deviceName);

// The programs other than this one that hold the device open, as "name (pid N)"; empty where
// the system cannot tell.
std::vector<std::string> ProgramsHoldingDevice(const std::string& deviceName);

// Wakes whoever waits on a link: a flag changed, or the console read something. Waiters hold
// mutex while they test what they wait for.
struct LinkSignal {
    std::mutex mutex;
    std::condition_variable changed;

    void Notify()
    {
        { std::lock_guard guard(mutex); } // a waiter between its test and its sleep sees the change
        changed.notify_all();
    }
};

// A flag of a link that other threads wait on: an atomic int whose every store rings the
// link's signal. Never store one while holding the signal's mutex.
class LinkFlag {
public:
    explicit LinkFlag(LinkSignal& signal) : signal(signal) {}
    LinkFlag(const LinkFlag&) = delete;
    LinkFlag& operator=(const LinkFlag&) = delete;

    LinkFlag& operator=(int value)
    {
        store(value);
        return *this;
    }
    operator int() const { return value.load(); }
    int load() const { return value.load(); }
    void store(int newValue)
    {
        value.store(newValue);
        signal.Notify();
    }

private:
    std::atomic<int> value{0};
    LinkSignal& signal;
};

// The per-page record of a port and the flags its threads wait on.
struct SerialLink {
    virtual ~SerialLink() = default;
    LinkSignal signal;
    LinkFlag portOpen{signal};
    SerialPort port;
    LinkFlag downloadRunning{signal};
};

// The serial page's record: transferActive hands the port's input to the transmitter.
struct YmodemLink : SerialLink {
    std::atomic<int> transferActive{0};
};

} // namespace ostrel

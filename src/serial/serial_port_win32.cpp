// Win32 backend of the serial port: a COM device with synchronous I/O and immediate reads.
#include "serial/serial_port.h"
#include "serial/port_discovery.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace ostrel {

namespace {
HANDLE AsHandle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// A bare entry of the port list ("COM5", "COM12") is the port of its number, opened as
// "\\.\COM<n>" (plain "COM10" would be a file name); a name with a path is used as it is.
std::string DeviceNameForEntry(const char* name)
{
    if (std::strpbrk(name, "\\/:"))
        return name;
    return SerialPort::DeviceNameForPort(ParsePortNumber(name));
}

// What Close puts back.
struct DeviceSettings {
    DCB dcb;
    COMMTIMEOUTS timeouts;
};

// Bytes that have arrived and not yet been read.
bool InputWaiting(HANDLE device)
{
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(device, &errors, &status) && status.cbInQue > 0;
}
} // namespace

std::uint32_t LastSystemError()
{
    return GetLastError();
}

bool SystemErrorText(std::uint32_t code, char* text, unsigned maxLength)
{
    char* system = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, LANG_SYSTEM_DEFAULT, reinterpret_cast<char*>(&system), 0, nullptr);
    if (length == 0) {
        if (maxLength > 0)
            text[0] = 0;
        return false;
    }
    if (maxLength > 0) {
        const std::size_t kept = std::min<std::size_t>(length, maxLength - 1);
        std::memcpy(text, system, kept);
        text[kept] = 0;
    }
    LocalFree(system);
    return true;
}

std::string SerialPortKey(const std::string& deviceName)
{
    std::string key = DeviceNameForEntry(deviceName.c_str());
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

std::string SerialPort::DeviceNameForPort(int portNumber)
{
    return "\\\\.\\COM" + std::to_string(portNumber);
}

SerialPort::~SerialPort()
{
    Close();
}

void SerialPort::Open(int portNumber)
{
    OpenDevice(DeviceNameForPort(portNumber).c_str());
}

void SerialPort::OpenDevice(const char* deviceName)
{
    Close();
    const HANDLE device = CreateFileA(DeviceNameForEntry(deviceName).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        ThrowSerialError(GetLastError());
    handle = reinterpret_cast<std::intptr_t>(device);
    wakeAsked = false;

    // Every field not set here keeps what the device reported.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(device, &dcb))
        ThrowSerialError(GetLastError());
    DeviceSettings before{dcb, {}};
    if (!GetCommTimeouts(device, &before.timeouts))
        ThrowSerialError(GetLastError());
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    if (!SetCommState(device, &dcb))
        ThrowSerialError(GetLastError());
    const auto* raw = reinterpret_cast<const unsigned char*>(&before);
    savedSettings.assign(raw, raw + sizeof before);
}

void SerialPort::RestoreSettings(std::intptr_t device)
{
    if (savedSettings.size() != sizeof(DeviceSettings))
        return;
    DeviceSettings before{};
    std::memcpy(&before, savedSettings.data(), sizeof before);
    SetCommState(AsHandle(device), &before.dcb);
    SetCommTimeouts(AsHandle(device), &before.timeouts);
    savedSettings.clear();
}

void SerialPort::Close()
{
    std::lock_guard guard(ioLock);
    const std::intptr_t device = handle.exchange(kInvalidHandle);
    if (device == kInvalidHandle)
        return;
    RestoreSettings(device);
    CloseHandle(AsHandle(device));
}

bool SerialPort::IsOpen() const
{
    return handle.load() != kInvalidHandle;
}

void SerialPort::SetImmediateReads()
{
    std::lock_guard guard(ioLock);
    const HANDLE device = AsHandle(handle.load());
    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(device, &timeouts))
        ThrowSerialError(GetLastError());
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(device, &timeouts))
        ThrowSerialError(GetLastError());
}

std::uint32_t SerialPort::Read(void* buffer, std::uint32_t maxLength)
{
    std::lock_guard guard(ioLock);
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle.load()), buffer, maxLength, &got, nullptr))
        ThrowSerialError(GetLastError());
    return got;
}

std::uint32_t SerialPort::Write(const void* data, std::uint32_t length)
{
    std::lock_guard guard(ioLock);
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle.load()), data, length, &written, nullptr))
        ThrowSerialError(GetLastError());
    return written;
}

void SerialPort::WaitReadable(std::uint32_t ms)
{
    // A synchronous handle serialises its requests, so a blocking wait for a comm event would
    // hold up every write: sleep in slices of at most 10 ms instead, looking for input, a
    // wake and a close between them.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (wakeAsked.exchange(false))
            return;
        {
            std::lock_guard guard(ioLock);
            if (!IsOpen() || InputWaiting(AsHandle(handle.load())))
                return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return;
        Sleep(static_cast<DWORD>(std::min<long long>(left, 10)));
    }
}

void SerialPort::WakeWaiter()
{
    wakeAsked = true;
}

void SerialPort::Drain()
{
    std::lock_guard guard(ioLock);
    if (!IsOpen())
        return; // the next read or write says so
    if (!FlushFileBuffers(AsHandle(handle.load())))
        ThrowSerialError(GetLastError());
}

void SerialPort::Purge(Buffer which)
{
    std::lock_guard guard(ioLock);
    const DWORD flags = which == Buffer::Both ? PURGE_RXCLEAR | PURGE_TXCLEAR
                        : which == Buffer::Input ? PURGE_RXCLEAR
                                                 : PURGE_TXCLEAR;
    if (!PurgeComm(AsHandle(handle.load()), flags))
        ThrowSerialError(GetLastError());
}

std::vector<std::string> ProgramsHoldingDevice(const std::string&)
{
    return {}; // a COM port held elsewhere fails to open with the system's own text
}

} // namespace ostrel

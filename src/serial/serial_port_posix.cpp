// POSIX backend of the serial port: termios on a tty device.
#include "serial/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ostrel {

std::uint32_t LastSystemError()
{
    return static_cast<std::uint32_t>(errno);
}

bool SystemErrorText(std::uint32_t code, char* text, unsigned maxLength)
{
    const char* system = strerrordesc_np(static_cast<int>(code));
    if (!system) {
        if (maxLength > 0)
            text[0] = 0;
        return false;
    }
    if (maxLength > 0)
        std::snprintf(text, maxLength, "%s", system);
    return true;
}

std::string SerialPort::DeviceNameForPort(int portNumber)
{
    return "/dev/ttyS" + std::to_string(portNumber);
}

void SerialPort::Open(int portNumber)
{
    OpenDevice(DeviceNameForPort(portNumber).c_str());
}

void SerialPort::OpenDevice(const char* deviceName)
{
    Close();
    // A relative name, as the port list shows hardware ports ("ttyUSB0"), is a device in /dev.
    const std::string path = deviceName[0] == '/' ? deviceName : std::string("/dev/") + deviceName;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        ThrowSerialError(LastSystemError());
    handle = fd;

    // Exclusive use: flock keeps out every other open, root's included, which TIOCEXCL alone does not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::uint32_t code = errno == EWOULDBLOCK ? EBUSY : LastSystemError();
        Close();
        ThrowSerialError(code);
    }
    ::ioctl(fd, TIOCEXCL);

    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        ThrowSerialError(LastSystemError());
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        ThrowSerialError(LastSystemError());
}

void SerialPort::Close()
{
    std::lock_guard guard(ioLock);
    const std::intptr_t fd = handle.exchange(kInvalidHandle);
    if (fd != kInvalidHandle)
        ::close(static_cast<int>(fd));
}

bool SerialPort::IsOpen() const
{
    return handle.load() != kInvalidHandle;
}

void SerialPort::SetImmediateReads()
{
    // The descriptor is non-blocking and VMIN = VTIME = 0: every read returns at once.
    std::lock_guard guard(ioLock);
    const int fd = static_cast<int>(handle.load());
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        ThrowSerialError(LastSystemError());
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        ThrowSerialError(LastSystemError());
}

std::uint32_t SerialPort::Read(void* buffer, std::uint32_t maxLength)
{
    std::lock_guard guard(ioLock);
    const int fd = static_cast<int>(handle.load());
    const ssize_t n = ::read(fd, buffer, maxLength);
    if (n > 0)
        return static_cast<std::uint32_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        ThrowSerialError(LastSystemError());
    // An empty read is either a quiet line or a line that hung up (the adapter or the far
    // end went away); only the second is a failure.
    pollfd pfd{fd, POLLIN, 0};
    if (maxLength > 0 && ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP))
        ThrowSerialError(EIO);
    return 0;
}

std::uint32_t SerialPort::Write(const void* data, std::uint32_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t written = 0;
    while (written < length) {
        int fd;
        {
            std::lock_guard guard(ioLock);
            fd = static_cast<int>(handle.load());
            const ssize_t n = ::write(fd, bytes + written, length - written);
            if (n > 0) {
                written += static_cast<std::uint32_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                ThrowSerialError(LastSystemError());
        }
        if (!IsOpen())
            break;
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 10);
    }
    return written;
}

void SerialPort::WaitReadable(std::uint32_t ms)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !IsOpen())
            return;
        pollfd pfd{static_cast<int>(handle.load()), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready > 0 && (pfd.revents & POLLIN) && !(pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return;
        if (ready > 0) {
            // A hung-up or failed line stays "ready" without data: wait the slice out.
            std::this_thread::sleep_for(end - Clock::now());
            return;
        }
    }
}

void SerialPort::Purge(Buffer which)
{
    std::lock_guard guard(ioLock);
    const int fd = static_cast<int>(handle.load());
    const int queue = which == Buffer::Both ? TCIOFLUSH : which == Buffer::Input ? TCIFLUSH : TCOFLUSH;
    if (::tcflush(fd, queue) != 0)
        ThrowSerialError(LastSystemError());
}

} // namespace ostrel

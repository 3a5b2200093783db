// POSIX backend of the serial port: termios on a tty device.
#include "serial/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ostrel {

namespace {
using Clock = std::chrono::steady_clock;

// Writes wait for room in slices of this, looking for a close between them.
constexpr int kWriteSliceMs = 10;

std::string PathFor(const char* deviceName)
{
    // A relative name is a device in /dev, as the port list shows hardware ports ("ttyUSB0",
    // "pts/3"), unless only the current folder has it ("./link", "regular.txt").
    const std::string name = deviceName;
    if (name.empty() || name[0] == '/')
        return name;
    std::error_code error;
    const std::string inDev = "/dev/" + name;
    return std::filesystem::exists(inDev, error) || !std::filesystem::exists(name, error) ? inDev : name;
}

// What a path is, when it is not a character device: "a regular file", "a folder", ...
const char* NotACharacterDevice(const struct stat& info)
{
    if (S_ISREG(info.st_mode))
        return "a regular file";
    if (S_ISDIR(info.st_mode))
        return "a folder";
    if (S_ISFIFO(info.st_mode))
        return "a pipe";
    if (S_ISSOCK(info.st_mode))
        return "a socket";
    if (S_ISBLK(info.st_mode))
        return "a disk";
    return S_ISCHR(info.st_mode) ? nullptr : "not a device";
}

[[noreturn]] void ThrowNotASerialPort(const char* deviceName, const std::string& what)
{
    throw SerialError(ENOTTY, std::string(deviceName) + " is not a serial port (" + what + ")");
}

// Adds one to the eventfd's counter, which keeps it readable until Consume runs. errno is put back
// so that the caller still sees the error it had before.
void Signal(int eventFd)
{
    const std::uint64_t one = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
    errno = saved;
}

// One read resets the counter to zero, however many signals had added up. The eventfd is
// non-blocking, so with nothing signalled the read fails at once instead of waiting.
void Consume(int eventFd)
{
    std::uint64_t count = 0;
    const int saved = errno;
    [[maybe_unused]] const ssize_t got = ::read(eventFd, &count, sizeof count);
    errno = saved;
}

// Rounds up, so 0.3 ms left becomes a poll of 1 ms rather than a run of polls with 0. Longer waits
// are cut to 60000 ms; WaitReadable loops on its own deadline and polls again for the rest.
int Milliseconds(Clock::duration duration)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return ms <= 0 ? 0 : ms > 60000 ? 60000 : static_cast<int>(ms);
}

termios RouterLineSettings(termios settings)
{
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero a read on an empty queue returns 0 at once, the case that Read has to tell
    // from a hang-up.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    return settings;
}
} // namespace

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

SerialPort::~SerialPort()
{
    Close();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void SerialPort::Open(int portNumber)
{
    OpenDevice(DeviceNameForPort(portNumber).c_str());
}

void SerialPort::OpenDevice(const char* deviceName)
{
    Close();
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            ThrowSerialError(LastSystemError());
    }
    Consume(wakeFd); // the signal of the last close
    const std::string path = PathFor(deviceName);
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0)
        if (const char* what = NotACharacterDevice(info))
            ThrowNotASerialPort(deviceName, what);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        ThrowSerialError(LastSystemError());
    handle = fd;
    if (!::isatty(fd)) // a device without a line, such as /dev/null; open until released, as after any failure
        ThrowNotASerialPort(deviceName, "a device that is no terminal");

    // Exclusive use: flock keeps out every other open, root's included, which TIOCEXCL alone does not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::uint32_t code = errno == EWOULDBLOCK ? EBUSY : LastSystemError();
        Close();
        ThrowSerialError(code);
    }
    ::ioctl(fd, TIOCEXCL);

    termios before{};
    if (::tcgetattr(fd, &before) != 0)
        ThrowSerialError(LastSystemError());
    const termios settings = RouterLineSettings(before);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        ThrowSerialError(LastSystemError());
    const auto* raw = reinterpret_cast<const unsigned char*>(&before);
    savedSettings.assign(raw, raw + sizeof before);
}

// The size doubles as the flag that there is something to restore, and clearing it makes each open
// restore at most once. Has to run while the descriptor is still open.
void SerialPort::RestoreSettings(std::intptr_t device)
{
    if (savedSettings.size() != sizeof(termios))
        return;
    termios before{};
    std::memcpy(&before, savedSettings.data(), sizeof before);
    ::tcsetattr(static_cast<int>(device), TCSANOW, &before);
    savedSettings.clear();
}

void SerialPort::Close()
{
    std::lock_guard guard(ioLock);
    // The exchange lets just one caller see the old descriptor, so a second Close does nothing.
    // handle is already invalid when the signal goes out, so a woken waiter finds the port closed.
    const std::intptr_t fd = handle.exchange(kInvalidHandle);
    if (fd == kInvalidHandle)
        return;
    RestoreSettings(fd);
    ::close(static_cast<int>(fd));
    Signal(wakeFd); // every wait on the port ends, now and until it opens again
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
    // The limit is on a lack of progress, not on the whole write, since each accepted piece moves
    // it forward. At 115200 8N1, about 11520 bytes a second, 100000 bytes take some 8.7 s and
    // still pass under a limit of 5000 ms.
    Clock::time_point stallEnd = Clock::now() + writeStallLimit;
    while (written < length) {
        int fd;
        {
            std::lock_guard guard(ioLock);
            fd = static_cast<int>(handle.load());
            const ssize_t n = ::write(fd, bytes + written, length - written);
            if (n > 0) {
                written += static_cast<std::uint32_t>(n);
                stallEnd = Clock::now() + writeStallLimit;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                ThrowSerialError(LastSystemError());
        }
        if (!IsOpen())
            break;
        const Clock::duration left = stallEnd - Clock::now();
        if (left <= Clock::duration::zero())
            ThrowSerialError(ETIMEDOUT); // the far end takes nothing
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, std::min(kWriteSliceMs, Milliseconds(left)));
    }
    return written;
}

void SerialPort::WaitReadable(std::uint32_t ms)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (IsOpen()) {
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return;
        // If Close gets in after the test above, handle gives -1, which poll ignores, and the
        // signalled wakeFd ends the wait.
        pollfd watched[2] = {{static_cast<int>(handle.load()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(watched, 2, Milliseconds(left));
        // An interrupted poll leaves revents at zero, so it passes both tests below and the loop
        // goes on with the time left.
        if (ready < 0 && errno != EINTR)
            return;
        if (watched[1].revents & POLLIN) {
            // A wake is taken by the waiter it woke; the signal of a close stays for every wait.
            std::lock_guard guard(ioLock);
            // Close signals while it holds ioLock, so no close can come between this test and
            // Consume and lose its signal.
            if (IsOpen())
                Consume(wakeFd);
            return;
        }
        // Input, or a line that hung up or failed: the next read tells which.
        if (ready > 0)
            return;
    }
}

// With nobody waiting, the signal stays in the eventfd and ends the next wait, unless OpenDevice
// discards it first. Before the first open there is no eventfd and nothing happens.
void SerialPort::WakeWaiter()
{
    if (wakeFd >= 0)
        Signal(wakeFd);
}

void SerialPort::Drain()
{
    // Runs without ioLock, because tcdrain can block for as long as the output queue takes to
    // empty and would hold up Close and Read.
    const int fd = static_cast<int>(handle.load());
    while (::tcdrain(fd) != 0) {
        if (errno == EINTR)
            continue;
        if (!IsOpen())
            return; // closed meanwhile: the next read or write says so
        ThrowSerialError(LastSystemError());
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

std::string SerialPortKey(const std::string& deviceName)
{
    const std::string path = PathFor(deviceName.c_str());
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical.string();
}

std::vector<std::string> ProgramsHoldingDevice(const std::string& deviceName)
{
    namespace fs = std::filesystem;
    std::vector<std::string> holders;
    struct stat device{};
    // Devices are compared by number further down, not by path, so a holder that opened the port
    // through a symbolic link is found as well.
    if (::stat(PathFor(deviceName.c_str()).c_str(), &device) != 0 || !S_ISCHR(device.st_mode))
        return holders;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        std::error_code fdError;
        // A process whose fd directory may not be read gives an empty range here and is left out
        // of the result.
        for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            struct stat target{};
            if (::stat(fd.path().c_str(), &target) != 0 || target.st_rdev != device.st_rdev ||
                !S_ISCHR(target.st_mode))
                continue;
            std::string name;
            std::getline(std::ifstream(process.path() / "comm"), name);
            holders.push_back((name.empty() ? "a program" : name) + " (pid " + pid + ")");
            // One entry per process, even if it holds the device through several descriptors.
            break;
        }
    }
    return holders;
}

} // namespace ostrel

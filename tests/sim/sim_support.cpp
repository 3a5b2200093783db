/*
 * Runs the router simulator for the tests and drives it over its serial line as a user at the
 * U-Boot prompt would. Bytes from the line collect in one buffer, `received`, from which ReadUntil
 * cuts answers, so text left there by one step is seen by the next. While sb runs it reads the
 * same line, so a test should not read until it has ended. Helper programs are started through
 * Spawn, and their owners kill and reap them. Most files and expected checksums also come from
 * here.
 */
#include "sim_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

// POSIX leaves this declaration to the program. Passing it on gives the children the environment
// of the test.
extern char** environ;

namespace {

// Takes the reason from errno at the time of the call, so other system calls in between may
// replace it.
std::runtime_error SystemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Looks argv[0] up in PATH and returns the child's pid, which the caller must reap. `argv` must
// not be empty.
pid_t Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions)
{
    // posix_spawnp wants pointers to writable characters, so the arguments are copied. The copy
    // must not grow once the pointers are taken.
    std::vector<std::string> copy = argv;
    std::vector<char*> pointers;
    for (std::string& arg : copy)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the result and not in errno, which is why SystemError is not used
    // here.
    const int result = ::posix_spawnp(&pid, pointers[0], actions, nullptr, pointers.data(), environ);
    if (result != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(result));
    return pid;
}

// Sets the caller's pid to -1, so a second call does nothing and cannot hit a process that got the
// same number later.
void KillAndReap(pid_t& pid)
{
    // For kill, 0 means the caller's own process group and -1 every process it may signal, so
    // these values must not get through.
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Binds to the loopback address and returns a socket that the caller must close, or -1. Port 0
// lets the kernel choose, and `boundPort`, which may be null, receives the result. TftpServer also
// uses the failure as a sign that a port is taken.
int BoundUdpSocket(std::uint16_t port, std::uint16_t* boundPort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (boundPort)
        *boundPort = ntohs(address.sin_port);
    return fd;
}

}  // namespace

SerialLine::SerialLine(const std::string& path)
{
    // O_NOCTTY keeps the line from becoming the controlling terminal of the tests. O_CLOEXEC keeps
    // it out of children, except where Peer duplicates it on purpose.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw SystemError("cannot open " + path);
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    // Raw mode passes each byte unchanged, without echo, line-end translation or signals from
    // 0x03, as YMODEM blocks need. CLOCAL ignores the modem control lines and CREAD turns the
    // receiver on.
    settings.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    ::tcsetattr(fd, TCSANOW, &settings);
}

SerialLine::~SerialLine()
{
    ::close(fd);
}

// A write may take only part of the bytes, so the rest is sent in further rounds. When nothing was
// taken, it waits up to 10 ms for room before it tries again.
void SerialLine::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

// Waits at most `ms` for input and appends one read of up to 4096 bytes to `received`. False means
// that nothing was added.
bool SerialLine::ReadSome(int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Keeps reading for the full time, even when bytes arrive early, and also returns what was already
// waiting in `received`.
std::string SerialLine::ReadFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The cast rounds down, so 0.4 ms left would give a poll of 0 and a busy loop; adding 1 makes
    // it wait.
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
        ReadSome(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
    return Pending();
}

// Returns everything through `wanted` and keeps the rest: with "ab> cd" and "> " it returns "ab> "
// and leaves "cd". On a time-out it returns an empty string and leaves the received text in place.
std::string SerialLine::ReadUntil(const std::string& wanted, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (const auto at = received.find(wanted); at != std::string::npos) {
            std::string text = received.substr(0, at + wanted.size());
            received.erase(0, at + wanted.size());
            return text;
        }
        if (std::chrono::steady_clock::now() >= end)
            return {};
        ReadSome(10);
    }
}

std::string SerialLine::Pending()
{
    std::string text;
    text.swap(received);
    return text;
}

// Sends Ctrl-C about every 10 ms, because the moment at which the boot countdown can be
// interrupted is not known here.
bool SerialLine::CatchPrompt(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        Send("\x03");
        ReadSome(10);
        if (received.find(prompt) != std::string::npos) {
            // Without this, a late prompt left in `received` would end the next Command before its
            // own output arrived.
            ReadFor(100);  // the answers to the last interrupts
            return true;
        }
    }
    return false;
}

// Returns the text up to the first prompt, or an empty string on a time-out. A prompt still
// waiting from earlier input would be taken for this command's end.
std::string SerialLine::Command(const std::string& line, int timeoutMs)
{
    Send(line + "\r");
    return ReadUntil(prompt, timeoutMs);
}

std::vector<std::string> FastFlags(std::vector<std::string> extra)
{
    std::vector<std::string> flags = {"--banner-ms", "10", "--banner-chunks", "3", "--countdown", "2000",
                                      "--reboot-ms", "10", "--boot-os=50", "--off-time", "50",
                                      "--erase-ms-per-sector", "0", "--write-ms-per-kib", "0",
                                      "--flash-read-ms-per-mib", "0", "--ymodem-quiet-ms", "300",
                                      "--tftp-timeout", "300"};
    // Extra flags follow the defaults, so a test can give one again, as the loady tests do with
    // --ymodem-quiet-ms.
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
}

// The line is opened before the power comes on, so that output from the start can be received. The
// prompt has to be set before CatchPrompt looks for it.
RouterAtPrompt::RouterAtPrompt(const std::vector<std::string>& extra, const std::string& prompt)
    : sim(FastFlags(extra)), line(sim.SlavePath())
{
    line.SetPrompt(prompt);
    sim.PowerOn();
    if (!line.CatchPrompt(5000))
        throw std::runtime_error("the simulator showed no prompt: " + sim.Diagnostics());
}

std::vector<std::string> TftpFlags(std::uint16_t port, std::vector<std::string> more)
{
    std::vector<std::string> flags = {"--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(port),
                                      "--env", "serverip=192.168.1.2", "--env", "ipaddr=192.168.1.1"};
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on each run and
// platform. Each byte is the low eight bits of one output.
std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Replaces an existing file. The mode is set explicitly so that the umask does not matter:
// in.tftpd serves only files that everyone may read.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
    ::chmod(path.c_str(), 0644);
}

// Opens at the end to learn the size from the position. A file that cannot be opened gives an
// empty vector and no exception, so callers should check the size.
std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(file ? static_cast<std::size_t>(file.tellg()) : 0);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::uint32_t ZlibCrc(const std::uint8_t* data, std::size_t size)
{
    return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size)));
}

// Compares by checksum, so it needs a monitor that has crc32. Only the text from the arrow on is
// matched, and the length is sent in hex.
bool RamHolds(SerialLine& line, std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    char command[64];
    std::snprintf(command, sizeof command, "crc32 %08x %zx", address, bytes.size());
    const std::string shown = line.Command(command);
    return shown.find("==> " + Hex8(ZlibCrc(bytes.data(), bytes.size())) + "\r\n") != std::string::npos;
}

std::string Hex8(std::uint32_t value)
{
    // Eight digits and the terminator: 0x1f becomes "0000001f".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Gives the child the serial line as both stdin and stdout, which is how sb talks to the receiver,
// and sends stderr to `errorFile`. The caller keeps ownership of `lineFd`.
Peer::Peer(const std::vector<std::string>& argv, int lineFd, const std::string& errorFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lineFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, lineFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    try {
        pid = Spawn(argv, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
}

Peer::~Peer()
{
    Kill();
}

// Returns the exit status, or 128 plus the signal number as a shell does, so 137 for SIGKILL. On a
// time-out it returns -1 and the child goes on running; -1 also comes back when the child was
// already reaped.
int Peer::Wait(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid > 0) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void Peer::Kill()
{
    KillAndReap(pid);
}

std::unique_ptr<Peer> StartSb(const SerialLine& line, const std::string& file, const std::string& errorFile,
                              bool fullPath)
{
    std::vector<std::string> argv = {"sb", "--ymodem", "-k"};
    if (fullPath)
        argv.push_back("-f");
    argv.push_back(file);
    return std::make_unique<Peer>(argv, line.Fd(), errorFile);
}

// sb starts only after the monitor's ready line has been taken off the line, because sb would
// otherwise read that text as part of the protocol.
std::unique_ptr<Peer> StartLoady(RouterAtPrompt& router, const TempDir& dir, const std::vector<std::uint8_t>& bytes,
                                 bool fullPath)
{
    const std::string file = dir.File("image.bin");
    WriteFile(file, bytes);
    router.line.Send("loady 81000000\r");
    if (router.line.ReadUntil("## Ready for binary (ymodem) download to 0x81000000 at 115200 bps...\r\n", 3000).empty())
        throw std::runtime_error("loady did not start: " + router.sim.Diagnostics());
    return StartSb(router.line, file, dir.File("sb.log"), fullPath);
}

int LoadWithSb(RouterAtPrompt& router, const TempDir& dir, const std::vector<std::uint8_t>& bytes, bool fullPath,
               int timeoutMs)
{
    // The Peer is a temporary that lives to the end of this statement, so an sb that timed out is
    // killed before the line is read again.
    const int status = StartLoady(router, dir, bytes, fullPath)->Wait(timeoutMs);
    // sb may have read the monitor's closing text itself; whatever it left is thrown away.
    if (router.sim.WaitForDiagnostic("ymodem: ", 5000))
        router.line.ReadFor(100);
    return status;
}

TftpServer::TftpServer(const std::string& folder)
{
    port = FreeUdpPort();
    // -L keeps in.tftpd in the foreground, so this pid stays that of the server. -s makes `folder`
    // its root, so a bare file name finds the image.
    pid = SpawnQuietly({"in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(port), "-s", folder});
    // Ready once the port is taken.
    for (int i = 0; i < 400; ++i) {
        // A bind that fails means the server now holds the port. Up to 400 probes 5 ms apart give
        // it about two seconds.
        const int probe = BoundUdpSocket(port, nullptr);
        if (probe < 0)
            return;
        ::close(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The destructor does not run when a constructor throws, so the child has to be ended here.
    KillAndReap(pid);
    throw std::runtime_error("in.tftpd did not start on port " + std::to_string(port));
}

TftpServer::~TftpServer()
{
    KillAndReap(pid);
}

// Leaves stderr connected to that of the tests, so error messages stay visible. The caller owns
// the pid.
pid_t SpawnQuietly(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    try {
        const pid_t pid = Spawn(argv, &actions);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
}

// The port is released again before the return, so it is free only as of this call and should be
// used soon.
std::uint16_t FreeUdpPort()
{
    std::uint16_t port = 0;
    const int fd = BoundUdpSocket(0, &port);
    if (fd < 0)
        throw SystemError("no free UDP port");
    ::close(fd);
    return port;
}

// The bound socket keeps the port open while nothing here answers, so a client sees silence and
// not a refused port.
SilentUdpPeer::SilentUdpPeer()
{
    fd = BoundUdpSocket(0, &port);
    if (fd < 0)
        throw SystemError("cannot bind a UDP socket");
}

SilentUdpPeer::~SilentUdpPeer()
{
    ::close(fd);
}

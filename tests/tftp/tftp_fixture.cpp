/*
 * Supplies what the TFTP tests share: a temporary folder, loopback UDP clients, builders and
 * readers of packets, a runner for commands, a log recorder and the fixture around the server. The
 * fixture prepares the home folder, writes the settings, starts the server on a port the system
 * picks and can give it a clock that moves only when a test advances it. Test and server run in
 * different threads, so the clock is atomic, the log is locked, and Sync tells a test that its
 * packets were handled. Clock, log, observer and program path are program-wide and are reset when
 * their user ends.
 */
#include "tftp_fixture.h"

#include "tftp/settings.h"
#include "tftp/transfer.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ostrel {
namespace {

std::atomic<std::int64_t> fakeNow{0}; // milliseconds

TftpTime FakeClock()
{
    return TftpTime(std::chrono::milliseconds(fakeNow.load()));
}

void AppendText(Bytes& packet, const std::string& text)
{
    packet.insert(packet.end(), text.begin(), text.end());
    packet.push_back(0);
}

// High byte first, as TFTP sends numbers: Header(3, 258) gives 0, 3, 1, 2.
Bytes Header(std::uint16_t opcode, std::uint16_t word)
{
    return Bytes{static_cast<unsigned char>(opcode >> 8), static_cast<unsigned char>(opcode),
                 static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
}

} // namespace

TempFolder::TempFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-tftp-XXXXXX";
    // mkdtemp replaces the X signs in place, so path is taken from pattern afterwards. It makes
    // the folder with mode 0700; the wider mode lets a test that has given up root still read its
    // settings.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    ::chmod(pattern.c_str(), 0755);
    path = pattern;
}

TempFolder::~TempFolder()
{
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

bool FileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// The same count and seed give the same bytes, and a shorter run is the start of a longer one. The
// state wraps at 32 bits; its top byte is used because the low bits of such a generator repeat
// soon.
std::string PatternBytes(std::size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

UdpClient::UdpClient(const std::string& address)
{
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(address.c_str());
    // Port 0 in local lets the system pick a free one, so several clients can be open at once;
    // getsockname then tells which.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("cannot bind a loopback UDP socket");
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
}

UdpClient::~UdpClient()
{
    ::close(fd);
}

void UdpClient::SendTo(std::uint16_t serverPort, const Bytes& packet, const std::string& serverAddress) const
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = inet_addr(serverAddress.c_str());
    server.sin_port = htons(serverPort);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
}

void UdpClient::SendTo(std::uint16_t serverPort, const std::string& packet) const
{
    SendTo(serverPort, Bytes(packet.begin(), packet.end()));
}

// Gives nullopt on a timeout or a failed call; a datagram without contents comes back as an empty
// packet instead.
std::optional<Bytes> UdpClient::Receive(std::chrono::milliseconds wait, std::string* from) const
{
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0)
        return std::nullopt;
    // Larger than a UDP datagram can be, so none is cut short.
    Bytes packet(70000);
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t length = ::recvfrom(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                                      &senderLength);
    if (length < 0)
        return std::nullopt;
    if (from)
        *from = inet_ntoa(sender.sin_addr);
    packet.resize(static_cast<size_t>(length));
    return packet;
}

// A waiting packet is taken from the socket by this check, so after false it is lost.
bool UdpClient::NothingWaiting() const
{
    return !Receive(std::chrono::milliseconds(0));
}

Bytes Request(std::uint16_t opcode, const std::string& name, const std::string& mode,
              const std::vector<std::pair<std::string, std::string>>& options)
{
    Bytes packet{0, static_cast<unsigned char>(opcode)};
    AppendText(packet, name);
    AppendText(packet, mode);
    for (const auto& [option, value] : options) {
        AppendText(packet, option);
        AppendText(packet, value);
    }
    return packet;
}

Bytes Rrq(const std::string& name, const std::vector<std::pair<std::string, std::string>>& options)
{
    return Request(TftpRrq, name, "octet", options);
}

Bytes Wrq(const std::string& name, const std::vector<std::pair<std::string, std::string>>& options)
{
    return Request(TftpWrq, name, "octet", options);
}

Bytes Ack(std::uint16_t block)
{
    return Header(TftpAck, block);
}

Bytes Data(std::uint16_t block, const std::string& payload)
{
    Bytes packet = Header(TftpData, block);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

Bytes ErrorPacketOf(std::uint16_t code, const std::string& text)
{
    Bytes packet = Header(TftpError, code);
    AppendText(packet, text);
    return packet;
}

Bytes OackOf(const std::vector<std::pair<std::string, std::string>>& options)
{
    Bytes packet{0, TftpOack};
    for (const auto& [option, value] : options) {
        AppendText(packet, option);
        AppendText(packet, value);
    }
    return packet;
}

std::uint16_t OpcodeOf(const Bytes& packet)
{
    // A packet too short gives 0, which is no TFTP opcode, so a comparison fails instead of
    // reading past the end.
    return packet.size() < 2 ? 0 : static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
}

std::uint16_t BlockOf(const Bytes& packet)
{
    return packet.size() < 4 ? 0 : static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
}

std::string PayloadOf(const Bytes& packet)
{
    return packet.size() < 4 ? std::string() : std::string(packet.begin() + 4, packet.end());
}

std::string ErrorTextOf(const Bytes& packet)
{
    std::string text = PayloadOf(packet);
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds limit)
{
    // Made before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int output[2];
    // Close-on-exec keeps the pipe's own ends out of the command, while the copies made by dup2
    // stay open as its output. Once the parent has closed its write end, the read returns 0 as
    // soon as the command and its children have closed theirs.
    if (::pipe2(output, O_CLOEXEC) != 0)
        return {-1, "pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        // With no terminal as input, a command that asks for something gets end of file and does
        // not hang.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    for (;;) {
        pollfd watched{output[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t count = ::read(output[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        text.append(buffer, static_cast<size_t>(count));
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // -1 stands for a command killed at the limit or by a signal, with the output so far; 127
    // comes from a failed exec.
    if (killed || !WIFEXITED(status))
        return {-1, text};
    return {WEXITSTATUS(status), text};
}

LogRecorder::LogRecorder()
{
    SetTftpLog([this](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    });
}

LogRecorder::~LogRecorder()
{
    // The callback holds this, so it must be gone before the members are.
    SetTftpLog({});
}

std::vector<std::string> LogRecorder::Lines()
{
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

void TftpServerTest::SetUp()
{
    std::filesystem::create_directory(folder / "home");
    ::chmod((folder / "home").c_str(), 0755);
    SetTftpExecutablePath(folder / "ostrel");
    ASSERT_TRUE(SetTftpHomeFolder(folder / "home/"));
}

void TftpServerTest::TearDown()
{
    if (server.Running()) {
        EXPECT_EQ(server.Stop(), 1);
    }
    // After the stop, so that no server thread is still using the clock or the observer.
    SetTftpClock(nullptr);
    SetTftpObserver({});
    SetTftpExecutablePath({});
}

void TftpServerTest::StartServer(const std::string& settingsLines, bool realClock)
{
    WriteFile(folder / "ostrel.ini", "[TFTP-OPTIONS]\n" + settingsLines);
    fakeNow = 1000000000;
    SetTftpClock(realClock ? nullptr : &FakeClock);
    const TftpStartResult started = server.Start(0);
    ASSERT_TRUE(started) << started.failure;
    port = started.port;
}

void TftpServerTest::Advance(std::int64_t seconds)
{
    AdvanceMs(seconds * 1000);
}

void TftpServerTest::AdvanceMs(std::int64_t milliseconds)
{
    // Everything sent so far is handled at the old time before the clock moves.
    Sync();
    fakeNow += milliseconds;
    // Shows that the loop has run at the new time, so that retries now due are sent before the
    // caller looks.
    Sync();
}

void TftpServerTest::Sync()
{
    UdpClient probe;
    // The first answer may come while the loop is still busy with that pass; the second shows that
    // the pass has ended.
    for (int pass = 0; pass < 2; ++pass) {
        probe.SendTo(port, Rrq("no such file"));
        ASSERT_TRUE(probe.Receive()) << "the server did not answer";
    }
}

Bytes TftpServerTest::Expect(const UdpClient& client)
{
    auto packet = client.Receive();
    if (!packet) {
        ADD_FAILURE() << "no packet came";
        return {};
    }
    return *packet;
}

void TftpServerTest::ExpectError(const UdpClient& client, std::uint16_t code, const std::string& text)
{
    const Bytes packet = Expect(client);
    EXPECT_EQ(OpcodeOf(packet), TftpError);
    EXPECT_EQ(BlockOf(packet), code);
    EXPECT_EQ(ErrorTextOf(packet), text);
    // Four header bytes and the closing zero: "Access violation" has 16 characters, so 21 bytes.
    // This catches a missing zero, which ErrorTextOf lets pass.
    EXPECT_EQ(packet.size(), text.size() + 5);
}

} // namespace ostrel

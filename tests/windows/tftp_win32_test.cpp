// The TFTP server on Windows Sockets: settings beside the .exe, "\" paths, the wake-up, the
// bind failure. The Linux side's curl fetching from it is in run.sh.
#include "tftp/server.h"
#include "tftp/settings.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {
// Runs a real TftpServer inside the test process and talks to it over UDP sockets, one datagram at
// a time. The tests set the home folder, start the server on a port, send read requests through
// UdpClient and compare the replies with the files they wrote. The home folder and the loaded
// settings are shared by the whole process, so each test that serves files sets its own folder
// before Start and stops the server before removing it.
std::string ExecutableFile()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

// A Winsock client on loopback, the server's peer.
class UdpClient {
public:
    UdpClient()
    {
        // WSAStartup calls are counted per process, so each client can make its own and balance it
        // with WSACleanup in the destructor.
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        // The "::" is needed because the member named socket hides the function.
        socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        // Windows takes this time-out as a DWORD in milliseconds. It keeps a test from hanging
        // when no answer comes.
        DWORD timeoutMs = 3000;
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    }
    ~UdpClient()
    {
        // The socket must be closed first, while Winsock is still started.
        closesocket(socket);
        WSACleanup();
    }

    void SendTo(std::uint16_t port, const std::string& datagram, std::uint32_t address = INADDR_LOOPBACK)
    {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(address);
        sendto(socket, datagram.data(), static_cast<int>(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&server), sizeof server);
        serverPort = port;
    }
    // The next datagram from the server, or "" after the time-out; the reply goes to its sender.
    std::string Receive()
    {
        // Larger than any UDP payload, so a datagram is never cut short.
        char buffer[65536];
        sockaddr_in from{};
        int length = sizeof from;
        const int got = recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0)
            return {};
        // A TFTP server may answer from a new port for each transfer, so acknowledgements must go
        // to the port the data came from, not to the one that took the request.
        serverPort = ntohs(from.sin_port);
        lastSender = ntohl(from.sin_addr.s_addr);
        return std::string(buffer, static_cast<std::size_t>(got));
    }
    void Reply(const std::string& datagram) { SendTo(serverPort, datagram); }

    // Reads the file by RRQ in octet mode with 512-byte blocks; "" with an ERROR packet.
    std::string Fetch(std::uint16_t port, const std::string& name)
    {
        // The explicit length 2 keeps the leading zero byte, at which a plain C string would end.
        // The request is the opcode 1, then the name and the mode, each closed by a zero.
        SendTo(port, std::string("\0\1", 2) + name + '\0' + "octet" + '\0');
        std::string content;
        for (;;) {
            const std::string packet = Receive();
            // A DATA packet has opcode 3 in bytes 0 and 1, the block number in bytes 2 and 3, and
            // the content from byte 4. In an ERROR packet the message starts at byte 4 instead.
            if (packet.size() < 4 || packet[1] != 3) {
                lastError = packet.size() > 4 ? std::string(packet.c_str() + 4) : "no answer";
                return "";
            }
            content += packet.substr(4);
            // The acknowledgement, opcode 4, repeats the block number bytes just received.
            Reply(std::string("\0\4", 2) + packet.substr(2, 2));
            // A block shorter than 512 bytes ends the file. For 3000 bytes that is the sixth, with
            // 3000 - 5 * 512 = 440; a file of exactly 1024 bytes would end with an empty third
            // block.
            if (packet.size() < 4 + 512)
                return content;
        }
    }

    std::string lastError;
    std::uint32_t lastSender = 0; // host byte order

private:
    SOCKET socket;
    std::uint16_t serverPort = 0;
};
} // namespace

// First in the file: the home folder still has its start value here.
TEST(Win32TftpSettings, AreReadBesideTheExecutableAndServeTheUsersFolder)
{
    const std::string exe = ExecutableFile();
    // The next line swaps the last three characters for "ini", which gives the right name only
    // after this check.
    ASSERT_EQ(".exe", exe.substr(exe.size() - 4));
    const std::string ini = exe.substr(0, exe.size() - 3) + "ini";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded.
    std::ofstream(ini) << "[TFTP-OPTIONS]\nblksize=1468\ninterval=6\n";
    const fs::path data = fs::temp_directory_path() / "ostrel-local-app-data";
    // The Win32 environment and the C runtime's copy are both set, so the new value is seen
    // whichever of them is read.
    SetEnvironmentVariableA("LOCALAPPDATA", data.string().c_str());
    _putenv_s("LOCALAPPDATA", data.string().c_str());
    LoadTftpSettings();
    fs::remove(ini);

    EXPECT_EQ(ini, TftpSettingsPath);
    EXPECT_EQ(1468, TftpMaxBlockSize);
    EXPECT_EQ(6, TftpInterval);
    EXPECT_EQ(data.string() + "\\ostrel\\tftp\\", GetTftpHomeFolder());
    EXPECT_TRUE(fs::is_directory(data / "ostrel" / "tftp"));
    fs::remove_all(data);
}

TEST(Win32TftpServer, ServesWithBackslashPathsAndStopsAtOnce)
{
    const fs::path home = fs::temp_directory_path() / "ostrel-tftp-home";
    fs::create_directories(home / "sub");
    std::string image;
    // The cast keeps the low 8 bits, and steps of 7 run through all 256 byte values, zero and line
    // ends included. Any text conversion on the way would show.
    for (int i = 0; i < 3000; ++i)
        image += static_cast<char>(i * 7);
    std::ofstream(home / "sub" / "image.bin", std::ios::binary) << image;
    // This file really exists one level above the home folder, so the refusals below cannot come
    // from a missing file.
    std::ofstream(home.parent_path() / "ostrel-secret.txt") << "secret";
    ASSERT_TRUE(SetTftpHomeFolder(home.string() + "/")); // the settings file's form: "/" becomes "\"

    TftpServer server;
    const std::uint16_t port = server.Start(0).port;
    ASSERT_NE(0, port);
    UdpClient client;
    // Sent from the same socket as the fetches that follow: an answer to it would be the first
    // packet Fetch receives and would fail the comparison.
    client.SendTo(port, std::string(5000, 'x')); // larger than any TFTP packet: dropped
    EXPECT_EQ(image, client.Fetch(port, "sub/image.bin"));
    EXPECT_EQ(image, client.Fetch(port, "sub\\image.bin"));

    for (const char* escape : {"..\\ostrel-secret.txt", "../ostrel-secret.txt"}) {
        // A new client for each path starts with an empty lastError and no packets left over from
        // the last one.
        UdpClient outsider;
        EXPECT_EQ("", outsider.Fetch(port, escape)) << escape;
        EXPECT_EQ("Access violation", outsider.lastError) << escape;
    }

    const auto start = Clock::now();
    EXPECT_EQ(1, server.Stop());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)); // the loop waits 5 s otherwise
    fs::remove_all(home);
    fs::remove(home.parent_path() / "ostrel-secret.txt");
}

TEST(Win32TftpServer, APortInUseIsReportedAsSuch)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET holder = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof local));
    int length = sizeof local;
    getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length);
    const std::uint16_t taken = ntohs(local.sin_port);

    TftpServer server;
    const TftpStartResult started = server.Start(taken);
    EXPECT_FALSE(started);
    EXPECT_EQ("Error: Port " + std::to_string(taken) + " already in use.", started.failure);
    closesocket(holder);
    WSACleanup();
}

TEST(Win32TftpServer, RepliesLeaveFromTheAddressTheRequestWasSentTo)
{
    const fs::path home = fs::temp_directory_path() / "ostrel-tftp-source";
    fs::create_directories(home);
    std::ofstream(home / "file.bin", std::ios::binary) << "abc";
    ASSERT_TRUE(SetTftpHomeFolder(home.string() + "\\"));
    TftpServer server;
    const std::uint16_t port = server.Start(0).port;
    ASSERT_NE(0, port);
    // Wine's WSASendMsg sends without its control data: the host picks the source there.
    const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    for (const std::uint32_t address : {0x7F000001u, 0x7F000002u}) {
        UdpClient client;
        client.SendTo(port, std::string("\0\1", 2) + "file.bin" + '\0' + "octet" + '\0', address);
        // Opcode 3, block 1 and the three content bytes make 7 in all; the length is given because
        // of the zeros inside.
        EXPECT_EQ(std::string("\0\3\0\1abc", 7), client.Receive());
        if (!wine) {
            EXPECT_EQ(address, client.lastSender);
        }
    }
    server.Stop();
    fs::remove_all(home);
    // The skip returns from the test, so it has to come after the clean-up.
    if (wine)
        GTEST_SKIP() << "the source address is not checked under Wine";
}

// Start, stop and the start-up failures of the server thread.
#include "tftp_fixture.h"

#include "tftp/settings.h"
#include "tftp/transfer.h"

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrel {
namespace {

std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Holds a UDP port on 127.0.0.1; errno of the bind when it failed.
struct HeldPort {
    explicit HeldPort(std::uint16_t wanted = 0)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(wanted);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            bindError = errno;
            return;
        }
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
    }
    ~HeldPort() { ::close(fd); }

    int fd = -1;
    int bindError = 0;
    std::uint16_t port = 0;
};

class ServerTest : public TftpServerTest {};

TEST_F(ServerTest, StartsAndStopsManyTimesAndReleasesEverything)
{
    WriteFile(HomeFile("file"), PatternBytes(3000));
    WriteFile(folder / "ostrel.ini", "[TFTP-OPTIONS]\n"); // default interval: a 5 s loop wait
    const std::size_t descriptors = OpenDescriptors();
    for (int run = 0; run < 20; ++run) {
        const std::uint16_t bound = server.Start(0).port;
        ASSERT_NE(bound, 0);
        EXPECT_EQ(server.Port(), bound);
        EXPECT_EQ(server.Start(0).port, bound) << "a running server keeps its port";
        {
            UdpClient reader;
            reader.SendTo(bound, Rrq("file"));
            EXPECT_EQ(OpcodeOf(Expect(reader)), TftpData);
            UdpClient writer; // a transfer left open by the stop
            writer.SendTo(bound, Wrq("upload" + std::to_string(run)));
            EXPECT_EQ(Expect(writer), Ack(0));
            writer.SendTo(bound, Data(1, PatternBytes(512)));
            EXPECT_EQ(Expect(writer), Ack(1));
        }
        // The stop wakes the loop; the files of both transfers are closed, the unfinished
        // upload is removed.
        EXPECT_EQ(server.Stop(), 1);
        EXPECT_FALSE(server.Running());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "home"), {}), 1);
    }
    EXPECT_EQ(server.Stop(), 0) << "nothing runs";
}

TEST_F(ServerTest, OneServerAtATime)
{
    StartServer();
    TftpServer second;
    const TftpStartResult started = second.Start(0);
    EXPECT_FALSE(started);
    EXPECT_EQ(started.failure, "Error: another TFTP server already runs in this program.");
    EXPECT_FALSE(second.Running());
}

TEST_F(ServerTest, StopWithoutTheWakeUpComesWithinOneLoopWait)
{
    StartServer("interval=1\n", true);
    {
        std::lock_guard<std::mutex> guard(TftpStopLock);
        TftpStopFlag = true; // as the page does it: no wake-up
    }
    UdpClient probe;
    for (int attempt = 0; attempt < 30; ++attempt) {
        probe.SendTo(port, Rrq("no such file"));
        if (!probe.Receive(std::chrono::milliseconds(200)))
            break; // the loop has ended
    }
    EXPECT_FALSE(probe.Receive(std::chrono::milliseconds(0)));
    EXPECT_EQ(server.Stop(), 1);
}

TEST_F(ServerTest, BindFailuresNameTheirCauseToTheCaller)
{
    HeldPort held;
    ASSERT_NE(held.port, 0);
    const std::string inUse = "Error: Port " + std::to_string(held.port) + " already in use.";
    struct Case {
        std::string settings;
        std::string failure;
    };
    const Case cases[] = {
        {"listen-on=127.0.0.1\n", inUse},
        {"", inUse}, // any address: the port is still taken
        {"listen-on=192.0.2.1\n",
         "Error: 192.0.2.1 (listen-on) is not an address of this host: Cannot assign requested address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteFile(folder / "ostrel.ini", "[TFTP-OPTIONS]\n" + c.settings);
        const TftpStartResult started = server.Start(held.port);
        EXPECT_FALSE(started);
        EXPECT_EQ(started.port, 0);
        EXPECT_FALSE(server.Running());
        EXPECT_EQ(started.failure, c.failure);
    }
}

TEST_F(ServerTest, Port69InUseKeepsItsMessage)
{
    HeldPort held(69);
    if (held.bindError == EACCES)
        GTEST_SKIP() << "no privilege to hold port 69 for the test";
    WriteFile(folder / "ostrel.ini", "[TFTP-OPTIONS]\nlisten-on=127.0.0.1\n");
    EXPECT_EQ(server.Start(69).failure, "Error: Port 69 already in use.");
}

// In a child that gives up root first (forked: no server thread runs yet).
TEST_F(ServerTest, PortBelow1024WithoutPrivilegeNamesTheRemedy)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    WriteFile(folder / "ostrel.ini", "[TFTP-OPTIONS]\nlisten-on=127.0.0.1\n");
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && ::setuid(65534) != 0)
                std::_Exit(3);
            const TftpStartResult started = server.Start(69);
            std::fputs(started.failure.c_str(), stderr);
            std::_Exit(started ? 2 : 1); // 2: bound after all, the process may hold the capability
        },
        testing::ExitedWithCode(1),
        "Error: Port 69 needs privileges.*CAP_NET_BIND_SERVICE.*setcap cap_net_bind_service=\\+ep "
        "/.*tftp_tests \\(Permission denied\\)");
}

TEST_F(ServerTest, SettingsAreReadAtEveryStart)
{
    WriteFile(HomeFile("file"), PatternBytes(3000));
    StartServer("blksize=1024\n");
    UdpClient client;
    client.SendTo(port, Rrq("file", {{"blksize", "2048"}}));
    EXPECT_EQ(Expect(client), OackOf({{"blksize", "512"}}));
    server.Stop();
    StartServer("");
    client.SendTo(port, Rrq("file", {{"blksize", "2048"}}));
    EXPECT_EQ(Expect(client), OackOf({{"blksize", "2048"}}));
}

// Bound to any address the server asks each datagram for its destination; bound to one it
// takes plain datagrams. A transfer goes alike, and a datagram too large is dropped in both.
TEST_F(ServerTest, BoundToOneAddressOrToAnyATransferGoesAlike)
{
    const std::string contents = PatternBytes(1500);
    WriteFile(HomeFile("file"), contents);
    for (const std::string settings : {"", "listen-on=127.0.0.1\n"}) {
        SCOPED_TRACE(settings);
        StartServer(settings);
        UdpClient client;
        client.SendTo(port, Rrq("file", {{"blksize", "1024"}}));
        std::string from;
        const auto answer = client.Receive(std::chrono::seconds(5), &from);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, OackOf({{"blksize", "1024"}}));
        EXPECT_EQ(from, "127.0.0.1");
        client.SendTo(port, Rrq("file" + std::string(4200, '/'))); // cut short, it would restart
        client.SendTo(port, Ack(0));
        EXPECT_EQ(Expect(client), Data(1, contents.substr(0, 1024)));
        client.SendTo(port, Ack(1));
        EXPECT_EQ(Expect(client), Data(2, contents.substr(1024)));
        client.SendTo(port, Ack(2));
        Sync();
        EXPECT_TRUE(client.NothingWaiting());
        EXPECT_EQ(server.Stop(), 1);
    }
}

// A receive waits no longer than the earliest deadline, also after a spell of datagrams
// that kept it from waiting long.
TEST_F(ServerTest, ADeadlineIsKeptAfterABusySpell)
{
    using namespace std::chrono_literals;
    WriteFile(HomeFile("file"), PatternBytes(2000));
    StartServer("interval=2\n", true); // DATA again 1 s after it went unacknowledged
    UdpClient silent;
    silent.SendTo(port, Rrq("file"));
    const Bytes first = Expect(silent);
    const auto sent = std::chrono::steady_clock::now();
    UdpClient busy;
    while (std::chrono::steady_clock::now() - sent < 800ms) {
        busy.SendTo(port, Ack(7)); // of no transfer: dropped, one pass of the loop each
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(silent.Receive(3s), first);
    const auto resent = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(resent, 900ms);
    EXPECT_LT(resent, 1300ms);
}

} // namespace
} // namespace ostrel

// The loop's steps driven one datagram at a time, for transfers too long to play by packet.
#include "tftp_fixture.h"

#include "tftp/loop.h"
#include "tftp/settings.h"

#include <arpa/inet.h>
#include <filesystem>
#include <unistd.h>

namespace {

class DirectLoop {
public:
    DirectLoop()
    {
        long error = 0;
        loop.socket = OpenUdpSocket(&error);
        std::uint16_t bound = 0;
        EXPECT_EQ(BindUdpSocket(loop.socket, htonl(INADDR_LOOPBACK), 0, &bound), TftpBindResult::Bound);
    }
    ~DirectLoop()
    {
        ReleaseTransfers(loop);
        CloseSocket(loop.socket);
    }

    void Feed(const UdpClient& from, const Bytes& packet)
    {
        BeginDatagram(loop);
        TftpTransfer& scratch = *loop.scratch;
        std::copy(packet.begin(), packet.end(), scratch.LastPacket);
        scratch.ReceivedLength = static_cast<std::int32_t>(packet.size());
        scratch.ClientAddress = {htonl(INADDR_LOOPBACK), htons(from.Port())};
        HandleDatagram(loop);
    }

    TftpServerLoop loop;
};

void Drain(const UdpClient& client)
{
    while (client.Receive(std::chrono::milliseconds(0))) {
    }
}

TEST(LoopTest, BlockCounterStopsBeforeBlock65535)
{
    TempFolder folder;
    ASSERT_TRUE(SetTftpHomeFolder(folder.Path() + "/"));
    TftpOverwrite = false;
    const std::size_t fullBlocks = 65534;
    {
        // A read: the ACK that would raise the counter to 65535 draws the ERROR.
        const std::string path = folder / "huge";
        WriteFile(path, "");
        std::filesystem::resize_file(path, fullBlocks * 512); // sparse
        DirectLoop direct;
        UdpClient client;
        direct.Feed(client, Rrq("huge"));
        for (std::uint16_t block = 1; block < fullBlocks; ++block) {
            direct.Feed(client, Ack(block));
            if (block % 256 == 0)
                Drain(client);
        }
        Drain(client);
        direct.Feed(client, Ack(fullBlocks));
        EXPECT_EQ(client.Receive(), ErrorPacketOf(3, "File Too Large"));
        EXPECT_TRUE(client.NothingWaiting());
    }
    {
        // A write: DATA 65535 is refused and not written.
        DirectLoop direct;
        UdpClient client;
        direct.Feed(client, Wrq("upload"));
        const std::string block(512, 'u');
        for (std::uint16_t number = 1; number <= fullBlocks; ++number) {
            direct.Feed(client, Data(number, block));
            if (number % 256 == 0)
                Drain(client);
        }
        Drain(client);
        direct.Feed(client, Data(65535, "last"));
        EXPECT_EQ(client.Receive(), ErrorPacketOf(3, "File Too Large"));
        ReleaseTransfers(direct.loop);
        EXPECT_EQ(std::filesystem::file_size(folder / "upload"), fullBlocks * 512);
    }
}

TEST(LoopTest, EqualDeadlinesKeepTheirOrder)
{
    TempFolder folder;
    ASSERT_TRUE(SetTftpHomeFolder(folder.Path() + "/"));
    WriteFile(folder / "file", "abc");
    DirectLoop direct;
    UdpClient first;
    UdpClient second;
    direct.Feed(first, Rrq("file"));
    direct.Feed(second, Rrq("file"));
    ASSERT_EQ(direct.loop.deadlines.size(), 2u);
    ASSERT_EQ(direct.loop.clients.size(), 2u);
    const auto& [key, transfer] = *direct.loop.deadlines.begin();
    EXPECT_EQ(std::string(transfer->ClientKey), "127.0.0.1:" + std::to_string(first.Port()));
    EXPECT_EQ(key, static_cast<std::int32_t>(transfer->Deadline));
}

} // namespace

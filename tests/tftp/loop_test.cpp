// The loop's steps driven one datagram at a time, for transfers too long to play by packet.
#include "tftp_fixture.h"

#include "tftp/loop.h"
#include "tftp/settings.h"

#include <arpa/inet.h>
#include <filesystem>
#include <unistd.h>

namespace ostrel {
namespace {

// Drives the server's loop by hand: Feed puts a client's datagram into the loop's scratch transfer
// and has it handled at once, without a receive call. Answers still leave through a real loopback
// socket, so a UdpClient can read them. One test takes a download and an upload past the 16-bit
// block number, the other looks at the deadline queue after two requests. The home folder is a
// global setting, so it is set before a request is fed.
class DirectLoop {
public:
    DirectLoop()
    {
        SystemError error;
        loop.socket = OpenUdpSocket(&error);
        EXPECT_EQ(BindUdpSocket(loop.socket, htonl(INADDR_LOOPBACK), 0).failure, TftpBindFailure::None);
    }
    ~DirectLoop()
    {
        ReleaseTransfers(loop);
        CloseSocket(loop.socket);
    }

    void Feed(const UdpClient& from, const Bytes& packet)
    {
        // BeginDatagram comes first; the packet, its length and its sender then go into the
        // scratch transfer that HandleDatagram works on. The packet must fit in lastPacket.
        BeginDatagram(loop);
        TftpTransfer& scratch = *loop.scratch;
        std::copy(packet.begin(), packet.end(), scratch.lastPacket);
        scratch.receivedLength = static_cast<std::int32_t>(packet.size());
        scratch.clientAddress = {htonl(INADDR_LOOPBACK), htons(from.Port())};
        HandleDatagram(loop);
    }

    TftpServerLoop loop;
};

// Files of 65535 blocks and more: the block number wraps from 65535 to 0.
TEST(LoopTest, BlockNumbersWrapPast65535)
{
    TempFolder folder;
    ASSERT_TRUE(SetTftpHomeFolder(folder.Path() + "/"));
    TftpOverwrite = false;
    // Three full blocks past 65536 make the transfer go on after the wrap: block 65536 travels as
    // 0 and the short last one, 65540, as 4.
    const std::uint64_t fullBlocks = 65536 + 3;
    const std::uint64_t size = fullBlocks * 512 + 100;
    {
        const std::string path = folder / "huge";
        WriteFile(path, "");
        std::filesystem::resize_file(path, size); // sparse
        DirectLoop direct;
        UdpClient client;
        direct.Feed(client, Rrq("huge"));
        std::uint64_t received = 0;
        for (std::uint64_t sent = 1; sent <= fullBlocks + 1; ++sent) {
            const auto packet = client.Receive();
            ASSERT_TRUE(packet);
            ASSERT_EQ(BlockOf(*packet), static_cast<std::uint16_t>(sent));
            received += packet->size() - 4;
            direct.Feed(client, Ack(static_cast<std::uint16_t>(sent)));
        }
        EXPECT_EQ(received, size);
        EXPECT_TRUE(client.NothingWaiting());
        // The ACK of the short block marks the transfer finished, but its record is still in
        // clients.
        EXPECT_TRUE(direct.loop.clients.begin()->second->finished);
    }
    {
        DirectLoop direct;
        UdpClient client;
        direct.Feed(client, Wrq("upload"));
        EXPECT_EQ(client.Receive(), Ack(0));
        const std::string block(512, 'u');
        for (std::uint64_t number = 1; number <= fullBlocks + 1; ++number) {
            direct.Feed(client, Data(static_cast<std::uint16_t>(number), number <= fullBlocks ? block : "last"));
            const auto answer = client.Receive();
            ASSERT_TRUE(answer);
            ASSERT_EQ(*answer, Ack(static_cast<std::uint16_t>(number)));
        }
        EXPECT_EQ(std::filesystem::file_size(folder / "upload"), fullBlocks * 512 + 4);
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
    // Whether or not the clock moved between the two requests, the first client's entry must lead;
    // the size of 2 above shows that an equal key does not replace it.
    const auto& [key, transfer] = *direct.loop.deadlines.begin();
    EXPECT_EQ(std::string(transfer->clientKey), "127.0.0.1:" + std::to_string(first.Port()));
    EXPECT_EQ(key, transfer->deadline);
}

} // namespace
} // namespace ostrel

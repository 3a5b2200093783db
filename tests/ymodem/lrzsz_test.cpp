// The transmitter on a kernel pseudo-terminal, lrzsz's receiver on the far end.
#include "serial/serial_port.h"
#include "ymodem/in_file.h"
#include "ymodem/line_relay.h"
#include "ymodem/peer_process.h"
#include "ymodem/ymodem_tx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <random>

using namespace ostrel;

using namespace std::chrono_literals;

namespace {
// Every byte value, control bytes of the protocol and the terminal included.
std::string RandomBytes(std::uint32_t size)
{
    // Seeding with the size gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(size);
    std::string data(size, '\0');
    for (char& byte : data)
        byte = static_cast<char>(random() & 0xFF);
    return data;
}
} // namespace

class ReceivedByRb : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ReceivedByRb, ArrivesByteIdentical)
{
    const std::uint32_t size = GetParam();
    TempDir source, target;
    const std::string data = RandomBytes(size);
    WriteWholeFile(source.File("image.bin"), data);

    LineRelay relay;
    // Chosen before Start, because the relay's thread reads this setting without a lock.
    relay.FeedByPipe(LineRelay::ReceiverSide);
    relay.Start();
    SerialPort port;
    port.OpenDevice(relay.TerminalPath(LineRelay::SenderSide).c_str());
    port.SetImmediateReads();
    std::FILE* file = std::fopen(source.File("image.bin").c_str(), "rb");
    ASSERT_NE(nullptr, file);
    InFile stream(file, size);
    YModemTx tx(port);
    // Sending runs on its own thread because SendFile needs the receiver's replies, and the
    // receiver is started only below.
    auto sent = std::async(std::launch::async, [&] { return tx.SendFile("image.bin", size, stream); });

    PeerProcess rb({"rb", "--ymodem"}, relay.ProgramInputFd(LineRelay::ReceiverSide),
                   relay.ProgramOutputFd(LineRelay::ReceiverSide), target.Path(), source.File("rb.log"));
    // Waiting for the sender first also makes the fclose below sound, since the stream reads from
    // that file until then.
    EXPECT_EQ(0, sent.get());
    EXPECT_EQ(0, rb.Wait(10s)) << ReadWholeFile(source.File("rb.log"));
    std::fclose(file);
    const std::string received = ReadWholeFile(target.File("image.bin"));
    EXPECT_EQ(data.size(), received.size());
    // A plain comparison keeps a failure from printing up to 16 MB of binary data.
    EXPECT_TRUE(received == data) << "content differs";
}

// The sizes cover an empty file, both sides of the 1024-byte chunk limit, one byte over 64 KiB and
// one under 256 KiB.
INSTANTIATE_TEST_SUITE_P(Sizes, ReceivedByRb, ::testing::Values(0u, 1u, 1023u, 1024u, 1025u, 65537u, 262143u, 0xFB0000u),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

// The monitor's tftp command against tftp-hpa's in.tftpd, a server no one here wrote.
#include "sim_support.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace {

// The read requests that reached a silent peer so far.
std::vector<std::string> Requests(const SilentUdpPeer& peer)
{
    std::vector<std::string> requests;
    char packet[600];
    // MSG_DONTWAIT ends the loop as soon as the socket's queue is empty, so this never waits. It
    // also takes the datagrams out of the queue: a second call returns just what came since.
    for (ssize_t n; (n = ::recv(peer.Fd(), packet, sizeof packet, MSG_DONTWAIT)) > 0;)
        requests.emplace_back(packet, static_cast<std::size_t>(n));
    return requests;
}

// Waits for one datagram with poll, then reads it; nullopt means that nothing came in time or that
// a call failed. The sender's address goes to `from` only on success. A test that plays the server
// needs it, since the client's port is known only from its first request.
std::optional<std::string> ReceiveFrom(const SilentUdpPeer& peer, int timeoutMs, sockaddr_in* from = nullptr)
{
    pollfd ready{peer.Fd(), POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1)
        return std::nullopt;
    char packet[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = ::recvfrom(peer.Fd(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0)
        return std::nullopt;
    if (from)
        *from = sender;
    return std::string(packet, static_cast<std::size_t>(n));
}

// Sends through the peer's own socket, so the client sees the answer come from the port its
// request went to.
void SendTo(const SilentUdpPeer& peer, const sockaddr_in& to, const std::string& packet)
{
    ::sendto(peer.Fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// count must not be negative: the cast would turn it into a huge size.
std::string Marks(int count)
{
    return std::string(static_cast<std::size_t>(count), '#');
}

}  // namespace

TEST(SimTftp, FetchesInBlocksOf512AsUBoot114)
{
    TempDir dir;
    const auto bytes = RandomBytes(1000000, 3);
    WriteFile(dir.File("fw.bin"), bytes);
    TftpServer server(dir.Path());
    RouterAtPrompt router(TftpFlags(server.Port()));

    const std::string out = router.line.Command("tftp 81000000 fw.bin", 20000);

    // 1954 blocks of 512: a mark every 10 blocks, a new line at every 650th.
    const std::string line = "\r\n\t ";
    EXPECT_NE(out.find("Using eth0 device\r\n"
                       "TFTP from server 192.168.1.2; our IP address is 192.168.1.1\r\n"
                       "Filename 'fw.bin'.\r\n"
                       "Load address: 0x81000000\r\n"
                       "Loading: *\b" +
                       Marks(65) + line + Marks(65) + line + Marks(65) + line + Marks(1) +
                       "\r\ndone\r\nBytes transferred = 1000000 (f4240 hex)\r\nar7240> "),
              std::string::npos)
        << out;
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, bytes));
    // The size is kept in hex without a prefix: f4240 is 1000000.
    EXPECT_NE(router.line.Command("printenv filesize").find("filesize=f4240"), std::string::npos);
}

TEST(SimTftp, RequestsOnlyTheTimeoutOptionOrWithAFlagTheBlockSize)
{
    // The literals are split where the next character would be read as part of an escape: \x01
    // would swallow the f of fw.bin, and \0 the digits after it. The last value needs no written
    // zero byte, because sizeof counts the one that ends the literal.
    const char plain[] = "\0\x01" "fw.bin\0octet\0timeout\0" "5";
    const char sized[] = "\0\x01" "fw.bin\0octet\0blksize\0" "1468\0tsize\0" "0";
    const char newer[] = "\0\x01" "fw.bin\0octet\0timeout\0" "5\0tsize\0" "0\0blksize\0" "1468";
    struct Case {
        std::vector<std::string> flags;
        // The length has to be given: the requests begin with a zero byte, and a string made from
        // the bare pointer would be empty.
        std::string request;
    } const cases[] = {{{}, std::string(plain, sizeof plain)},
                       {{"--tftp-blksize", "1468"}, std::string(sized, sizeof sized)},
                       {{"--tftp-client", "2023"}, std::string(newer, sizeof newer)}};
    for (const Case& c : cases) {
        SilentUdpPeer silent;
        auto flags = c.flags;
        // Nothing answers, so the client has to give up by itself: netretry=no brings the prompt
        // back after the last retry, and Command can return. Without it the fetch would start
        // again and more than four requests would be counted.
        flags.insert(flags.end(), {"--tftp-timeout", "30", "--tftp-retries", "3", "--env", "netretry=no"});
        RouterAtPrompt router(TftpFlags(silent.Port(), flags));
        router.line.Command("tftp 81000000 fw.bin");
        // The request and its three retransmissions.
        EXPECT_EQ(Requests(silent), std::vector<std::string>(4, c.request));
    }
}

TEST(SimTftp, TakesTheServersBlockSizeWhenItAsksForOne)
{
    TempDir dir;
    const auto bytes = RandomBytes(1000000, 4);
    WriteFile(dir.File("fw.bin"), bytes);
    TftpServer server(dir.Path());
    RouterAtPrompt router(TftpFlags(server.Port(), {"--tftp-blksize", "1468"}));

    const std::string out = router.line.Command("tftp 81000000 fw.bin", 20000);

    // 682 blocks of 1468.
    EXPECT_NE(out.find("*\b" + Marks(65) + "\r\n\t " + Marks(4) + "\r\ndone\r\nBytes transferred = 1000000 (f4240 hex)"),
              std::string::npos)
        << out;
    // Shows that the size was agreed with the server through its option acknowledgement. The text
    // comes through the simulator's stderr, hence the wait.
    EXPECT_TRUE(router.sim.WaitForDiagnostic("OACK, block size 1468", 3000));
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, bytes));
}

// After a server's error or the tenth time-out U-Boot starts the whole fetch again, for ever,
// until Ctrl-C, unless netretry says otherwise.
TEST(SimTftp, FailedFetchStartsAgainUntilCtrlCUnlessNetretryForbids)
{
    // The words about starting again are printed even when netretry forbids it, so the cases with
    // "no" and "once" expect the same failure text and differ only in what follows it.
    const std::string retryExceeded = "Loading: *\bT T T \r\nRetry count exceeded; starting again\r\n";
    const std::string serverError = "Loading: *\b\r\nTFTP error: 'File not found' (1)\r\nStarting again\r\n\r\n";
    struct Case {
        const char* name;
        bool silentServer;
        const char* netretry;  // nullptr: not set
        std::string failure;
    } const cases[] = {
        {"silent server", true, nullptr, retryExceeded},
        {"silent server, netretry no", true, "no", retryExceeded},
        {"server error", false, nullptr, serverError},
        {"server error, netretry once", false, "once", serverError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folder stays empty, so a request for missing.bin gets error 1. Both peers exist in
        // each case; the flags below choose the one whose port the router is given.
        TftpServer server(dir.Path());
        SilentUdpPeer silent;
        std::vector<std::string> flags = {"--tftp-timeout", "30", "--tftp-retries", "3", "--tftp-restart-ms", "200"};
        if (c.netretry)
            flags.insert(flags.end(), {"--env", std::string("netretry=") + c.netretry});
        RouterAtPrompt router(TftpFlags(c.silentServer ? silent.Port() : server.Port(), flags));

        router.line.Send("tftp 81000000 missing.bin\r");
        const std::string first = router.line.ReadUntil(c.failure, 5000);
        ASSERT_NE(first, "") << router.line.Pending();
        if (c.netretry) {
            // An exact match, not a search: the prompt must follow the failure text with nothing
            // between, so no second round has begun.
            EXPECT_EQ(router.line.ReadUntil("ar7240> ", 2000), "ar7240> ");
            continue;
        }
        // The 100 ms of silence must stay shorter than the 200 ms of --tftp-restart-ms, or the
        // next round's first lines would be read here.
        EXPECT_EQ(router.line.ReadFor(100), "") << "a pause before it starts again";
        const std::string again = router.line.ReadUntil(c.failure, 5000);
        // Position 0 means that the new round prints everything from the device line on, and
        // nothing before it.
        EXPECT_EQ(again.find("Using eth0 device\r\nTFTP from server 192.168.1.2"), 0u) << again;
        router.line.Send("\x03");
        EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("\r\nAbort\r\nar7240> "), std::string::npos);
        if (c.silentServer) {
            // Two rounds of one request and three retransmissions make 8. A third round may have
            // begun before the 0x03 took effect, so more are allowed.
            EXPECT_GE(Requests(silent).size(), 8u);
        }
    }
}

// A server played by hand: DATA 1 three times. U-Boot 1.1.x acknowledges it once and sends
// the ACK again only at its time-out; U-Boot 2023 acknowledges the first repeat at once too.
TEST(SimTftp, RepeatedDataIsAcknowledgedAgainOnlyByTheNewerClient)
{
    struct Case {
        std::vector<std::string> flags;
        std::size_t acksForTheRepeats;
    } const cases[] = {{{}, 0}, {{"--tftp-client", "2023"}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acksForTheRepeats);
        SilentUdpPeer server;
        auto flags = c.flags;
        // The 600 ms have to outlast the 200 ms of silence that end the counting loop below, so
        // that the ACK sent at the time-out isn't counted as an answer to a repeat.
        flags.insert(flags.end(), {"--tftp-timeout", "600", "--env", "netretry=no"});
        RouterAtPrompt router(TftpFlags(server.Port(), flags));
        router.line.Send("tftp 81000000 fw.bin\r");
        sockaddr_in client{};
        ASSERT_TRUE(ReceiveFrom(server, 2000, &client));
        // Opcode 3 (DATA) and block 1, both high byte first. The payload is a full 512 bytes,
        // because a shorter one would end the transfer.
        const std::string block1 = std::string("\0\x03\0\x01", 4) + std::string(512, 'a');
        const std::string ack1("\0\x04\0\x01", 4);
        SendTo(server, client, block1);
        EXPECT_EQ(ReceiveFrom(server, 500), ack1);
        SendTo(server, client, block1);
        SendTo(server, client, block1);
        std::size_t acks = 0;
        // Ends at the first 200 ms without a packet. Two repeats were sent, and the newer client
        // answers just one of them.
        while (const std::optional<std::string> answer = ReceiveFrom(server, 200)) {
            EXPECT_EQ(*answer, ack1);
            ++acks;
        }
        EXPECT_EQ(acks, c.acksForTheRepeats);
        EXPECT_EQ(ReceiveFrom(server, 1000), ack1) << "the time-out's ACK";
        // The literal is split because \x02 would swallow the e of "end". Three bytes are fewer
        // than 512, so this block is the last: 512 + 3 = 515.
        SendTo(server, client, std::string("\0\x03\0\x02" "end", 7));
        EXPECT_EQ(ReceiveFrom(server, 500), std::string("\0\x04\0\x02", 4));
        // The mark belongs to block 1 and the T to the time-out; block 2 brings no mark, as the
        // next is due at block 11.
        EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("#T \r\ndone\r\nBytes transferred = 515"),
                  std::string::npos);
    }
}

// A server played by hand, as U-Boot 1.1.x's handler meets it: any block other than the last
// one stored is stored where its number puts it and acknowledged, so a skipped block stays a
// hole (the RAM keeps what it held); repeats of the last block do not set the 5 s timer
// (2 s here) again, so its expiry sends the ACK again while they keep coming.
TEST(SimTftp, AnyOtherBlockIsStoredAtItsPlaceAndASkippedOneStaysAHole)
{
    SilentUdpPeer server;
    RouterAtPrompt router(TftpFlags(server.Port(), {"--tftp-timeout", "2000", "--env", "netretry=no"}));
    // Fills 0x800 = 2048 bytes, more than the 1538 of the transfer, with a known value, so that
    // the hole can be checked afterwards.
    router.line.Command("mw.b 81000000 55 800");
    router.line.Send("tftp 81000000 fw.bin\r");
    sockaddr_in client{};
    ASSERT_TRUE(ReceiveFrom(server, 2000, &client));
    const auto data = [](std::uint16_t block, const std::string& payload) {
        return std::string{'\0', '\x03', static_cast<char>(block >> 8), static_cast<char>(block)} + payload;
    };
    const auto ack = [](std::uint16_t block) {
        return std::string{'\0', '\x04', static_cast<char>(block >> 8), static_cast<char>(block)};
    };
    SendTo(server, client, data(1, std::string(512, 'a')));
    EXPECT_EQ(ReceiveFrom(server, 500), ack(1));
    // The repeats go out at about 0, 300, ... 1200 ms and the loop ends near 1500 ms, before the
    // 2000 ms timer. The wait after the loop lasts until about 2500 ms. Had the last repeat set
    // the timer again, the ACK would come near 3200 ms and be missed.
    for (int repeat = 0; repeat < 5; ++repeat) {
        SendTo(server, client, data(1, std::string(512, 'a')));
        EXPECT_EQ(ReceiveFrom(server, 300), std::nullopt) << "repeat " << repeat;
    }
    EXPECT_EQ(ReceiveFrom(server, 1000), ack(1)) << "the time-out's ACK, 2 s after block 1";
    // Block 2 is never sent. Block 3 goes to offset (3 - 1) * 512 = 1024, and bytes 512 to 1023
    // keep their 0x55.
    SendTo(server, client, data(3, std::string(512, 'c')));
    EXPECT_EQ(ReceiveFrom(server, 500), ack(3));
    SendTo(server, client, data(4, "dd"));
    EXPECT_EQ(ReceiveFrom(server, 500), ack(4));
    // The size counts the hole too: block 4 starts at 3 * 512 = 1536 and adds 2 bytes, which makes
    // 1538.
    EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("T \r\ndone\r\nBytes transferred = 1538 (602 hex)"),
              std::string::npos);
    std::vector<std::uint8_t> expected(1538, 'a');
    std::fill(expected.begin() + 512, expected.begin() + 1024, 0x55);
    std::fill(expected.begin() + 1024, expected.begin() + 1536, 'c');
    std::fill(expected.begin() + 1536, expected.end(), 'd');
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, expected));
}

// --net-loss drops datagrams both ways: at a rate of 1 nothing leaves; at 0.2, against a
// server that sends each block until it is acknowledged, the fetch completes and the report
// counts both kinds of loss.
TEST(SimTftp, NetLossDropsWhatTheClientSendsAndReceives)
{
    {
        SilentUdpPeer silent;
        RouterAtPrompt router(TftpFlags(silent.Port(), {"--net-loss", "1:5", "--tftp-timeout", "30", "--tftp-retries",
                                                        "3", "--env", "netretry=no"}));
        EXPECT_NE(router.line.Command("tftp 81000000 fw.bin").find("T T T \r\nRetry count exceeded"), std::string::npos);
        // Command has returned, so the fetch is over and no late request can follow this check.
        EXPECT_TRUE(Requests(silent).empty());
    }
    SilentUdpPeer server;
    // Lost packets cost time-outs, so the retry limit is set high enough that they don't end the
    // fetch.
    RouterAtPrompt router(
        TftpFlags(server.Port(), {"--net-loss", "0.2:7", "--tftp-timeout", "100", "--tftp-retries", "1000"}));
    router.line.Send("tftp 81000000 fw.bin\r");
    sockaddr_in client{};
    // The first request may itself be dropped; the client repeats it every 100 ms, and the long
    // wait leaves room for that.
    ASSERT_TRUE(ReceiveFrom(server, 5000, &client));
    constexpr std::uint16_t blocks = 40;
    for (std::uint16_t block = 1; block <= blocks; ++block) {
        const std::string number{static_cast<char>(block >> 8), static_cast<char>(block)};
        const std::string ack = std::string("\0\x04", 2) + number;
        const std::string data = std::string("\0\x03", 2) + number + std::string(block < blocks ? 512 : 1, 'b');
        // When an ACK is lost the client already has the block and, as the 1.1.x client, answers
        // repeats only at its 100 ms time-out, so several attempts of 30 ms are normal. A late
        // request or an older ACK doesn't equal `ack` and just leads to another attempt. The limit
        // of 200 stops a fetch that hangs.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 200) << "block " << block;
            SendTo(server, client, data);
            if (ReceiveFrom(server, 30) == ack)
                break;
        }
    }
    // 39 blocks of 512 bytes and a last one of 1 byte: 19968 + 1 = 19969.
    EXPECT_NE(router.line.ReadUntil("ar7240> ", 5000).find("Bytes transferred = 19969"), std::string::npos);
    unsigned timeouts = 0, lostSent = 0, lostData = 0;
    // The report comes through the simulator's stderr, which may trail its console.
    router.sim.WaitForDiagnostic(" time-outs; the network lost", 5000);
    const std::string diagnostics = router.sim.Diagnostics();
    const std::size_t report = diagnostics.find(" time-outs; the network lost");
    ASSERT_NE(report, std::string::npos) << diagnostics;
    // Searches backwards from the report's fixed words to the start of its own message, so that an
    // earlier "tftp: " in the diagnostics isn't parsed instead.
    const std::size_t at = diagnostics.rfind("tftp: ", report);
    ASSERT_EQ(std::sscanf(diagnostics.c_str() + at, "tftp: %u time-outs; the network lost %u of the packets sent and %u",
                          &timeouts, &lostSent, &lostData),
              3)
        << diagnostics.substr(at);
    EXPECT_GT(lostSent, 0u);
    EXPECT_GT(lostData, 0u);
}

// --tftp-source: the requests leave from that address, as from a router of its own.
TEST(SimTftp, SendsFromTheSourceAddressGiven)
{
    SilentUdpPeer silent;
    RouterAtPrompt router(TftpFlags(silent.Port(), {"--tftp-source", "127.0.0.9", "--tftp-timeout", "30",
                                                    "--tftp-retries", "1", "--env", "netretry=no"}));
    // Returns once the client has given up; its datagrams wait in the socket's queue, and the
    // sender can still be read afterwards.
    router.line.Command("tftp 81000000 fw.bin");
    sockaddr_in from{};
    ASSERT_TRUE(ReceiveFrom(silent, 1000, &from));
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7f000009u);
}

TEST(SimTftp, CtrlCAbortsATransfer)
{
    SilentUdpPeer silent;
    // The time-out is far longer than the waits below, so the abort can only come from the key.
    RouterAtPrompt router(TftpFlags(silent.Port(), {"--tftp-timeout", "10000"}));

    router.line.Send("tftp 81000000 fw.bin\r");
    // The key must come after the fetch has begun; sent earlier, it could reach the command line
    // instead.
    ASSERT_NE(router.line.ReadUntil("Loading: *\b", 3000), "");
    router.line.Send("\x03");

    EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("\r\nAbort\r\n"), std::string::npos);
}

TEST(SimTftp, NeedsServerAndRouterAddresses)
{
    // Started without TftpFlags, so neither address is set. The first error names serverip, which
    // shows that it is checked before ipaddr; setting it brings out the second error.
    RouterAtPrompt router;
    EXPECT_NE(router.line.Command("tftp 81000000 fw.bin").find("*** ERROR: `serverip' not set\r\n"),
              std::string::npos);
    router.line.Command("setenv serverip 192.168.1.2");
    EXPECT_NE(router.line.Command("tftp 81000000 fw.bin").find("*** ERROR: `ipaddr' not set\r\n"), std::string::npos);
}

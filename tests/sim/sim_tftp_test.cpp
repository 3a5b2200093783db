// The monitor's tftp command against tftp-hpa's in.tftpd, a server no one here wrote.
#include "sim_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

// The read requests that reached a silent peer so far.
std::vector<std::string> Requests(const SilentUdpPeer& peer)
{
    std::vector<std::string> requests;
    char packet[600];
    for (ssize_t n; (n = ::recv(peer.Fd(), packet, sizeof packet, MSG_DONTWAIT)) > 0;)
        requests.emplace_back(packet, static_cast<std::size_t>(n));
    return requests;
}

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
    EXPECT_NE(router.line.Command("printenv filesize").find("filesize=f4240"), std::string::npos);
}

TEST(SimTftp, RequestsOnlyTheTimeoutOptionOrWithAFlagTheBlockSize)
{
    const char plain[] = "\0\x01" "fw.bin\0octet\0timeout\0" "5";
    const char sized[] = "\0\x01" "fw.bin\0octet\0blksize\0" "1468\0tsize\0" "0";
    struct Case {
        std::vector<std::string> flags;
        std::string request;
    } const cases[] = {{{}, std::string(plain, sizeof plain)},
                       {{"--tftp-blksize", "1468"}, std::string(sized, sizeof sized)}};
    for (const Case& c : cases) {
        SilentUdpPeer silent;
        auto flags = c.flags;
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
    EXPECT_TRUE(router.sim.WaitForDiagnostic("OACK, block size 1468", 3000));
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, bytes));
}

// After a server's error or the tenth time-out U-Boot starts the whole fetch again, for ever,
// until Ctrl-C, unless netretry says otherwise.
TEST(SimTftp, FailedFetchStartsAgainUntilCtrlCUnlessNetretryForbids)
{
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
            EXPECT_EQ(router.line.ReadUntil("ar7240> ", 2000), "ar7240> ");
            continue;
        }
        EXPECT_EQ(router.line.ReadFor(100), "") << "a pause before it starts again";
        const std::string again = router.line.ReadUntil(c.failure, 5000);
        EXPECT_EQ(again.find("Using eth0 device\r\nTFTP from server 192.168.1.2"), 0u) << again;
        router.line.Send("\x03");
        EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("\r\nAbort\r\nar7240> "), std::string::npos);
        if (c.silentServer) {
            EXPECT_GE(Requests(silent).size(), 8u);
        }
    }
}

TEST(SimTftp, CtrlCAbortsATransfer)
{
    SilentUdpPeer silent;
    RouterAtPrompt router(TftpFlags(silent.Port(), {"--tftp-timeout", "10000"}));

    router.line.Send("tftp 81000000 fw.bin\r");
    ASSERT_NE(router.line.ReadUntil("Loading: *\b", 3000), "");
    router.line.Send("\x03");

    EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("\r\nAbort\r\n"), std::string::npos);
}

TEST(SimTftp, NeedsServerAndRouterAddresses)
{
    RouterAtPrompt router;
    EXPECT_NE(router.line.Command("tftp 81000000 fw.bin").find("*** ERROR: `serverip' not set\r\n"),
              std::string::npos);
    router.line.Command("setenv serverip 192.168.1.2");
    EXPECT_NE(router.line.Command("tftp 81000000 fw.bin").find("*** ERROR: `ipaddr' not set\r\n"), std::string::npos);
}

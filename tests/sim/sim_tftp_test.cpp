// The monitor's tftp command against tftp-hpa's in.tftpd, a server no one here wrote.
#include "sim_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

TEST(SimTftp, FetchesAFileFromInTftpdIntoRam)
{
    TempDir dir;
    const auto bytes = RandomBytes(1000000, 3);
    WriteFile(dir.File("fw.bin"), bytes);
    TftpServer server(dir.Path());
    RouterAtPrompt router(TftpFlags(server.Port()));

    const std::string out = router.line.Command("tftp 81000000 fw.bin", 20000);

    EXPECT_NE(out.find("Using eth0 device\r\n"
                       "TFTP from server 192.168.1.2; our IP address is 192.168.1.1\r\n"
                       "Filename 'fw.bin'.\r\n"
                       "Load address: 0x81000000\r\n"
                       "Loading: #"),
              std::string::npos)
        << out;
    // 1000000 bytes are 682 blocks of 1468: a mark every 10 blocks, a new line every 650.
    EXPECT_NE(out.find(std::string(65, '#') + "\r\n\t ####"), std::string::npos) << out;
    EXPECT_NE(out.find("#\r\ndone\r\nBytes transferred = 1000000 (f4240 hex)\r\nar7240> "), std::string::npos) << out;
    EXPECT_TRUE(router.sim.WaitForDiagnostic("OACK, block size 1468", 3000));
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, bytes));
    EXPECT_NE(router.line.Command("printenv filesize").find("filesize=f4240"), std::string::npos);
}

TEST(SimTftp, ReportsTheServersError)
{
    TempDir dir;
    TftpServer server(dir.Path());
    RouterAtPrompt router(TftpFlags(server.Port()));

    const std::string out = router.line.Command("tftp 81000000 missing.bin");

    EXPECT_NE(out.find("Loading: \r\nTFTP error: 'File not found' (1)\r\nar7240> "), std::string::npos) << out;
}

TEST(SimTftp, RetransmitsThenGivesUpOnASilentServer)
{
    SilentUdpPeer silent;
    RouterAtPrompt router(TftpFlags(silent.Port(), {"--tftp-timeout", "30", "--tftp-retries", "3"}));

    const std::string out = router.line.Command("tftp 81000000 fw.bin");

    EXPECT_NE(out.find("Loading: T T T \r\nRetry count exceeded; starting again\r\nar7240> "), std::string::npos)
        << out;
    // The request and its three retransmissions, octet mode with the monitor's options.
    const char raw[] = "\0\x01" "fw.bin\0octet\0blksize\0" "1468\0tsize\0" "0";
    const std::string request(raw, sizeof raw);
    char packet[600];
    int requests = 0;
    for (ssize_t n; (n = ::recv(silent.Fd(), packet, sizeof packet, MSG_DONTWAIT)) > 0; ++requests)
        EXPECT_EQ(std::string(packet, static_cast<std::size_t>(n)), request);
    EXPECT_EQ(requests, 4);
}

TEST(SimTftp, CtrlCAbortsATransfer)
{
    SilentUdpPeer silent;
    RouterAtPrompt router(TftpFlags(silent.Port(), {"--tftp-timeout", "10000"}));

    router.line.Send("tftp 81000000 fw.bin\r");
    ASSERT_NE(router.line.ReadUntil("Loading: ", 3000), "");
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

#include "upgrade/network_upgrade.h"
#include "support/upgrade_fixture.h"
#include "tftp/server.h"
#include "host/host_addresses.h"
#include "frontend/messages.h"
#include "udp_relay.h"

#include <atomic>

using namespace ostrel;

using namespace std::chrono_literals;

namespace {
class NetworkUpgradeRun : public UpgradeFixture {
protected:
    void SetUp() override
    {
        UpgradeFixture::SetUp();
        tftpPort = server.Start(0).port;
        ASSERT_NE(0, tftpPort);
        ui.SetAddress("127.0.0.1");
    }
    void TearDown() override
    {
        session.Shutdown();
        server.Stop();
        UpgradeFixture::TearDown();
    }
    std::vector<std::string> Network(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(tftpPort),
                                      "--tftp-timeout", "200", "--tftp-retries", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Presses Start with the image and waits for the first box.
    std::string Upgrade(const std::string& image, bool bootloader)
    {
        session.SetImagePath(image);
        session.Console().OpenConsole(router->SlavePath());
        const auto refusal = session.Start(bootloader);
        EXPECT_FALSE(refusal) << refusal->text;
        return ui.WaitForMessage(60000);
    }

    ostrel::TftpServer server;
    std::uint16_t tftpPort = 0;
    NetworkUpgrade session{ui};
};
} // namespace

TEST_F(NetworkUpgradeRun, BootLoaderLandsAtTheStartOfFlash)
{
    const std::string image = MakeImage("u-boot.bin", 65537);
    StartRouter(Network());
    EXPECT_EQ("Download Success!", FirstLine(Upgrade(image, true))) << ui.Log();
    EXPECT_TRUE(FlashHolds(image, 0));
    // The rest of the boot loader area is erased flash, not what the RAM held before.
    EXPECT_EQ(std::string(0x40000 - 65537, '\xff'), FlashBytes(65537, 0x40000 - 65537));
    EXPECT_NE(std::string::npos, ui.Log().find("Bytes transferred = 65537"));
    EXPECT_TRUE(router->WaitForDiagnostic("9f000000", 1000)) << router->Diagnostics();
}

// The named layout and auto take the same decision and tell it in the same words.
TEST_F(NetworkUpgradeRun, FirmwareLandsBehindTheBootLoaderArea)
{
    const std::string image = MakeImage("firmware.bin", 0xFB0000);
    std::string firstBox;
    for (const char* layout : {kBuiltInLayoutName, kAutoLayoutName}) {
        SCOPED_TRACE(layout);
        StartRouter(Network());
        session.SetLayoutChoice(layout);
        const std::string calibration = FlashBytes(0xFF0000, 0x10000);
        const std::string box = Upgrade(image, false);
        EXPECT_EQ("Download Success!", FirstLine(box)) << ui.Log();
        // The router's map puts "art" in the last 64 KiB: the write stops before it.
        EXPECT_TRUE(FlashHolds(image, 0x50000, 0xFA0000));
        EXPECT_EQ(calibration, FlashBytes(0xFF0000, 0x10000));
        EXPECT_NE(std::string::npos, ui.Log().find("erase 9f050000 +FA0000;cp.b 81000000 9f050000 FA0000"));
        EXPECT_NE(std::string::npos, ui.Log().find("the write stops before it")) << ui.Log();
        EXPECT_EQ("Download Success!\nfirmware.bin, 16449536 bytes: its first 16384000 bytes written at 0x9f050000; "
                  "the flash was read back and holds them.\nThe image's last 65536 bytes were left out: they would "
                  "land on the router's \"art\" partition at 0x9fff0000, which holds data no image carries.\n"
                  "Power-cycle the router now.",
                  box);
        session.Stop();
        ui.ClearMessages();
    }
}

TEST_F(NetworkUpgradeRun, RouterInItsOperatingSystemIsRebootedIntoTheMonitor)
{
    const std::string image = MakeImage("u-boot.bin", 70000);
    StartRouter(Network({"--countdown", "50", "--boot-os=100"}), 0);
    ASSERT_TRUE(router->WaitForDiagnostic("shell", 5000)) << router->Diagnostics();
    EXPECT_EQ("Download Success!", FirstLine(Upgrade(image, true))) << ui.Log();
    EXPECT_TRUE(FlashHolds(image, 0));
}

// On a lossy LAN the server resends a lost DATA well inside the router's time-out (2 s
// here), and answers a lost ACK with the block after it: of the 1.1.x client's lost packets
// (it ignores a repeated DATA) only a lost request or first ACK costs it a time-out; the newer
// client's repeated ACK is answered at once.
TEST_F(NetworkUpgradeRun, AFetchOnALossyLanCompletes)
{
    struct Case {
        const char* client;
        unsigned mostTimeouts; // and fewer than the packets lost
    } const cases[] = {{"1.1", 2}, {"2023", 2}};
    const std::string image = MakeImage("u-boot.bin", 128 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        StartRouter(Network({"--tftp-client", c.client, "--net-loss", "0.03:11", "--tftp-timeout", "2000",
                             "--tftp-retries", "100"}));
        EXPECT_EQ("Download Success!", FirstLine(Upgrade(image, true))) << ui.Log();
        EXPECT_TRUE(FlashHolds(image, 0));
        router->WaitForDiagnostic(" time-outs; the network lost", 5000);
        const std::string diagnostics = router->Diagnostics();
        const std::size_t report = diagnostics.find(" time-outs; the network lost");
        ASSERT_NE(std::string::npos, report) << diagnostics;
        unsigned timeouts = 0, lostSent = 0;
        ASSERT_EQ(2, std::sscanf(diagnostics.c_str() + diagnostics.rfind("tftp: ", report),
                                 "tftp: %u time-outs; the network lost %u", &timeouts, &lostSent));
        EXPECT_LE(timeouts, c.mostTimeouts) << diagnostics.substr(report);
        EXPECT_LT(timeouts, lostSent) << diagnostics.substr(report);
        session.Stop();
        ui.ClearMessages();
    }
}

// The router's ACK of one block is lost on its way: the server sends the block after it along
// with its resends, which the router stores and acknowledges at once: no time-out ("T ").
TEST_F(NetworkUpgradeRun, ALostAckCostsTheRouterNoTimeOut)
{
    const std::string image = MakeImage("u-boot.bin", 65537);
    std::atomic<int> lost{0};
    UdpRelay relay(tftpPort, [&lost](const RelayedDatagram& datagram) {
        return datagram.towardsServer && datagram.Opcode() == 4 && datagram.Block() == 20 && lost++ == 0;
    });
    StartRouter(Network({"--tftp-port", std::to_string(relay.Port()), "--tftp-timeout", "5000", "--tftp-retries",
                         "10"}));
    EXPECT_EQ("Download Success!", FirstLine(Upgrade(image, true))) << ui.Log();
    EXPECT_TRUE(FlashHolds(image, 0));
    const std::string log = ui.Log();
    const std::size_t loading = log.find("Loading: ");
    ASSERT_NE(std::string::npos, loading) << log;
    const std::string marks = log.substr(loading, log.find("done", loading) - loading);
    EXPECT_EQ(std::string::npos, marks.find('T')) << marks;
    EXPECT_EQ(1, lost.load());
}

// DATA 30 never reaches the router: after its resends the server sends block 31, which the
// router stores, leaving a hole that the RAM check finds; the image is fetched again, up to
// twice, before the upgrade is refused with the flash untouched.
TEST_F(NetworkUpgradeRun, AHoleInTheFetchedImageIsFetchedAgain)
{
    struct Case {
        const char* name;
        bool everyFetch; // else the first only
        const char* firstLine;
        const char* lastRefetch;
    } const cases[] = {{"first fetch", false, "Download Success!", "(1 of 2)"},
                       {"every fetch", true, messages::kRamMismatch, "(2 of 2)"}};
    const std::string image = MakeImage("u-boot.bin", 65537);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> firstClient{0};
        UdpRelay relay(tftpPort, [&](const RelayedDatagram& datagram) {
            if (datagram.towardsServer || datagram.Opcode() != 3 || datagram.Block() != 30)
                return false;
            int expected = 0;
            firstClient.compare_exchange_strong(expected, datagram.clientPort);
            return c.everyFetch || datagram.clientPort == firstClient;
        });
        StartRouter(Network({"--tftp-port", std::to_string(relay.Port()), "--tftp-timeout", "5000",
                             "--tftp-retries", "10"}));
        const std::string erased = FlashBytes(0, 65537);
        EXPECT_EQ(c.firstLine, FirstLine(Upgrade(image, true))) << ui.Log();
        const std::string log = ui.Log();
        EXPECT_NE(std::string::npos, log.find("The router's RAM does not hold the image: CRC-32 of the router's RAM"))
            << log;
        EXPECT_NE(std::string::npos, log.find(std::string("fetching the image again ") + c.lastRefetch)) << log;
        if (c.everyFetch) {
            EXPECT_EQ(std::string::npos, log.find("(3 of 2)"));
            EXPECT_EQ(erased, FlashBytes(0, 65537));
        } else {
            EXPECT_EQ(std::string::npos, log.find("(2 of 2)"));
            EXPECT_TRUE(FlashHolds(image, 0));
        }
        session.Stop();
        ui.ClearMessages();
    }
}

TEST_F(NetworkUpgradeRun, StalledFetchAndHungFlashEndWithTheirMessages)
{
    session.timeouts.fetchMs = 3000;
    session.timeouts.flashMs = 1500;
    const std::string image = MakeImage("u-boot.bin", 65537);

    StartRouter(Network({"--stall-after", "3"}));
    EXPECT_EQ("get img fail", FirstLine(Upgrade(image, true))) << ui.Log();
    session.Stop();
    ui.ClearMessages();

    StartRouter(Network({"--flash-hang"}));
    EXPECT_EQ("write to flash fail....", FirstLine(Upgrade(image, true))) << ui.Log();
}

// A router that restarts during the fetch or the flash write (its power cycled where it hangs):
// its banner ends the wait at once, and the box names the step and what the flash may hold.
TEST_F(NetworkUpgradeRun, ARestartDuringTheFetchOrTheWriteIsToldWithWhatTheFlashMayHold)
{
    struct Case {
        const char* fault;
        const char* hung;
        const char* box;
        const char* detail;
    };
    const Case cases[] = {
        {"--stall-after", "hung: fault --stall-after 3", "get img fail",
         "The router restarted during the TFTP fetch, so its RAM lost the image.\nThe flash was not touched"},
        {"--flash-hang", "hung: fault --flash-hang", "write to flash fail....",
         "While the router erased or wrote its boot loader area (0x9f000000 to 0x9f03ffff), it restarted: that "
         "area may be half-erased or half-written"},
    };
    const std::string image = MakeImage("u-boot.bin", 65537);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<std::string> fault{c.fault};
        if (std::string(c.fault) == "--stall-after")
            fault.push_back("3");
        StartRouter(Network(fault));
        session.SetImagePath(image);
        session.Console().OpenConsole(router->SlavePath());
        ASSERT_FALSE(session.Start(true));
        ASSERT_TRUE(router->WaitForDiagnostic(c.hung, 10000)) << ui.Log();
        const auto cycled = std::chrono::steady_clock::now();
        router->PowerOn();
        const std::string box = ui.WaitForMessage(20000);
        EXPECT_LT(std::chrono::steady_clock::now() - cycled, 5s) << "the banner ends the wait";
        EXPECT_EQ(c.box, FirstLine(box)) << ui.Log();
        EXPECT_NE(std::string::npos, box.find(c.detail)) << box;
        session.Stop();
        ui.ClearMessages();
    }
}

// A line damaged on its way to the router never runs: the monitor runs exactly the lines meant,
// each once, and a line damaged every time it is typed stops the upgrade before the erase.
TEST_F(NetworkUpgradeRun, ADamagedCommandLineIsNeverRun)
{
    const std::string image = MakeImage("u-boot.bin", 65537);
    const std::string flashLine = "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000";
    const std::vector<std::string> meant = {"help",
                                            "setenv serverip 127.0.0.1",
                                            "setenv ipaddr " + RouterAddressFor("127.0.0.1"),
                                            "printenv",
                                            "printenv",
                                            "mw.b 81000000 ff 40000",
                                            "tftp 81000000 u-boot.bin",
                                            "crc32 81000000 10001",
                                            flashLine,
                                            "crc32 9f000000 40000"};
    struct Case {
        const char* damage; // --damage-typed
        const char* firstLine;
        std::size_t linesRun;
    };
    const Case cases[] = {
        {"20", "Download Success!", 10},   // the server address, once
        {"40", "Download Success!", 10},   // the erase address of the flash line, once
        {"40:2", "Download Success!", 10}, // and twice
        {"40:0", "The serial line damages what is typed to the router", 8}, // every time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        std::filesystem::remove(RunLogPath());
        std::filesystem::remove(flashFile);
        StartRouter(Network({"--damage-typed", c.damage, "--run-log", RunLogPath()}));
        const std::string box = Upgrade(image, true);
        EXPECT_EQ(c.firstLine, FirstLine(box)) << ui.Log();
        EXPECT_EQ(std::vector<std::string>(meant.begin(), meant.begin() + c.linesRun), LinesRun());
        EXPECT_NE(std::string::npos, ui.Log().find("a sign of a wrong baud rate or a poor serial line"));
        if (c.linesRun == meant.size()) {
            EXPECT_TRUE(FlashHolds(image, 0));
        } else {
            EXPECT_TRUE(FlashErased());
            EXPECT_NE(std::string::npos, box.find("\"" + flashLine + "\""));
            EXPECT_NE(std::string::npos, box.find("ground wire")) << box;
        }
        session.Stop();
        ui.ClearMessages();
        router.reset();
    }
}

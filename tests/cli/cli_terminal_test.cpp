// ostrel-cli on a terminal, as a user sees it: the progress bar among the router's console
// text, and how the bar ends.
#include "cli_process.h"

#include "sim/sim_support.h"
#include "support/bootloader_head.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

// The bar as it was drawn last: from the last "LABEL [" to the end of its line.
std::string LastBar(const std::string& screen, const std::string& label)
{
    const std::size_t start = screen.rfind(label + " [");
    if (start == std::string::npos)
        return "";
    return screen.substr(start, screen.find_first_of("\r\n\x1b", start) - start);
}

class CliOnTerminal : public ::testing::Test {
protected:
    std::string Image(std::size_t size)
    {
        std::vector<std::uint8_t> bytes = RandomBytes(size, 11);
        WriteFile(dir.File("image.bin"), ostrel::AsBootloaderWhenSized(bytes));
        return dir.File("image.bin");
    }
    TempDir dir;
};

// A firmware image's fetch: the router's hash marks leave their line open for the whole
// transfer, and the bar is drawn on the line below them meanwhile.
TEST_F(CliOnTerminal, TheBarStandsBelowTheRoutersHashMarksAndEndsWithItsTime)
{
    const std::uint16_t tftpPort = FreeUdpPort();
    SimProcess router(FastFlags({"--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(tftpPort),
                                 "--flash-file", dir.File("flash.bin")}));
    CliProcess cli({"flash", "--port", router.SlavePath(), "--image", Image(0xFB0000), "--address", "127.0.0.1",
                    "--tftp-port", std::to_string(tftpPort)},
                   CliProcess::Output::Terminal);
    ASSERT_TRUE(cli.WaitForOut("power the router on now", 10000)) << cli.Out();
    router.PowerOn();
    ASSERT_EQ(cli.Wait(60000), 0) << cli.Out();

    const std::string screen = cli.Out();
    // Drawn below the open line, then back up to where the hash marks go on.
    EXPECT_NE(screen.find("#\r\n\r\x1b[KTFTP ["), std::string::npos) << screen.substr(0, 4000);
    EXPECT_NE(screen.find("\x1b[A\r\x1b["), std::string::npos);
    const std::string bar = LastBar(screen, "TFTP");
    EXPECT_NE(bar.find("100%"), std::string::npos) << bar;
    EXPECT_NE(bar.find(" in "), std::string::npos) << bar;
    EXPECT_EQ(bar.find(" left"), std::string::npos) << bar;
}

// A stopped transfer's bar keeps its figures and says so, with no time left.
TEST_F(CliOnTerminal, AStoppedTransfersBarSaysStopped)
{
    SimProcess router(FastFlags({"--stall-after", "40", "--flash-file", dir.File("flash.bin")}));
    CliProcess cli({"flash", "--port", router.SlavePath(), "--image", Image(200000), "--bootloader", "--method",
                    "serial"},
                   CliProcess::Output::Terminal);
    ASSERT_TRUE(cli.WaitForOut("power the router on now", 10000)) << cli.Out();
    router.PowerOn();
    ASSERT_TRUE(cli.WaitForOut("  40960 bytes of 200000", 20000)) << cli.Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the bar is drawn again
    cli.Signal(SIGINT);
    ASSERT_EQ(cli.Wait(12000), 130) << cli.Out(); // the hung router does not answer the cancel

    const std::string bar = LastBar(cli.Out(), "YMODEM");
    EXPECT_NE(bar.find("stopped"), std::string::npos) << bar;
    EXPECT_EQ(bar.find(" left"), std::string::npos) << bar;
    // The load's end is the stop's: said so, not as the transmitter's code.
    EXPECT_EQ(cli.Out().find("error:-"), std::string::npos) << cli.Out();
    EXPECT_NE(cli.Out().find("\x1b[Kostrel: Stop\r"), std::string::npos) << cli.Out(); // the box, after the bar
    EXPECT_NE(cli.Out().find("(the console is closed)"), std::string::npos) << cli.Out();
}

// The boot monitor says nothing while it writes its flash: the time so far is shown meanwhile.
TEST_F(CliOnTerminal, TheFlashWriteShowsItsTimeSoFar)
{
    SimProcess router(FastFlags({"--write-ms-per-kib", "12", "--flash-file", dir.File("flash.bin")}));
    CliProcess cli({"flash", "--port", router.SlavePath(), "--image", Image(200000), "--bootloader", "--method",
                    "serial"},
                   CliProcess::Output::Terminal);
    ASSERT_TRUE(cli.WaitForOut("power the router on now", 10000)) << cli.Out();
    router.PowerOn();
    ASSERT_EQ(cli.Wait(60000), 0) << cli.Out();
    const std::string screen = cli.Out();
    const std::size_t copy = screen.find("Copy to Flash...");
    ASSERT_NE(copy, std::string::npos) << screen;
    EXPECT_NE(screen.find("flash write: 1.0 s so far (do not power the router off)", copy), std::string::npos)
        << screen.substr(copy);
    EXPECT_NE(screen.find("flash write: 2.0 s so far", copy), std::string::npos) << screen.substr(copy);
}

} // namespace

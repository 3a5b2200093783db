#include "cli_process.h"

#include "sim/sim_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

// 16 MiB is 0x1000000 bytes, so with the flash at 0x9f000000 the last byte is at 0x9fffffff.
constexpr std::size_t kFlashSize = 16u << 20;

class CliBackup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
        flash = RandomBytes(kFlashSize, 9);
        WriteFile(dir.File("flash.bin"), flash);
    }
    // A router powered on at once, its flash the random bytes; extra: the simulator's flags.
    std::unique_ptr<SimProcess> StartRouter(std::vector<std::string> extra = {})
    {
        std::vector<std::string> flags = {"--power-on-delay", "200", "--banner-ms", "10", "--countdown", "2000",
                                          "--no-boot-os", "--flash-file", dir.File("flash.bin")};
        flags.insert(flags.end(), extra.begin(), extra.end());
        return std::make_unique<SimProcess>(flags);
    }
    std::vector<std::uint8_t> FlashAt(std::size_t offset, std::size_t length) const
    {
        // The offset counts from the start of the flash, so address 0x9f040000 is offset 0x40000.
        // Nothing checks the range: offset plus length must stay within kFlashSize.
        return {flash.begin() + static_cast<std::ptrdiff_t>(offset),
                flash.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    }
    // The files in the test's folder other than the flash.
    std::vector<std::string> FilesLeft() const
    {
        std::vector<std::string> names;
        // The iterator does not descend into subfolders and gives no fixed order, so a comparison
        // with an exact list suits one name at most.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().filename() != "flash.bin")
                names.push_back(entry.path().filename().string());
        return names;
    }

    TempDir dir;
    std::vector<std::uint8_t> flash;
};

} // namespace

TEST_F(CliBackup, SavesTheAreaOnceTheRouterConfirmsIt)
{
    auto router = StartRouter();
    const std::string file = dir.File("u-boot.bin");
    const CliResult run = RunCli({"backup", "--port", router->SlavePath(), "--area", "boot-loader", "-o", file});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(ReadFile(file) == FlashAt(0, 0x40000));
    EXPECT_NE(std::string::npos, run.err.find("ostrel-cli: reading boot-loader 0x9f000000 ... 0x9f03ffff")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("ostrel-cli: saved 0x9f000000 ... 0x9f03ffff (262144 bytes), CRC-32 " +
                                              Hex8(ZlibCrc(flash.data(), 0x40000)) + ", to " + file))
        << run.err;
    EXPECT_NE(std::string::npos, run.err.find("md 100%")) << "a progress line at the end";
    // The dump itself stays off the console: the catch is shown, md's lines are not.
    EXPECT_NE(std::string::npos, run.out.find("ar7240> "));
    // A line of md shows 16 bytes, so the second line of a leaked dump would start with this
    // address.
    EXPECT_EQ(std::string::npos, run.out.find("9f000010: ")) << run.out.substr(0, 2000);
    EXPECT_EQ(std::vector<std::string>{"u-boot.bin"}, FilesLeft());
}

TEST_F(CliBackup, AnExistingFileIsReplacedOnlyWithForce)
{
    auto router = StartRouter();
    const std::string file = dir.File("calibration.bin");
    WriteFile(file, {1, 2, 3});
    const std::vector<std::string> args = {"backup", "--port", router->SlavePath(), "--area", "0x9fff0000:0x10000",
                                           "-o", file};
    const CliResult refused = RunCli(args);
    EXPECT_EQ(2, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find(file + " exists already; give --force to replace it")) << refused.err;
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), ReadFile(file));

    std::vector<std::string> forced = args;
    forced.push_back("--force");
    const CliResult replaced = RunCli(forced);
    ASSERT_EQ(0, replaced.status) << replaced.err;
    // 0x9fff0000 less 0x9f000000 is 0xff0000, and 0x10000 bytes from there end exactly at the end
    // of the flash.
    EXPECT_TRUE(ReadFile(file) == FlashAt(0xff0000, 0x10000));
}

TEST_F(CliBackup, FailedBackupWritesNothing)
{
    auto router = StartRouter({"--without", "md"});
    const std::string file = dir.File("env.bin");
    const CliResult run = RunCli({"backup", "--port", router->SlavePath(), "--area", "0x9f040000:64k", "-o", file});
    EXPECT_EQ(21, run.status); // as a window's backup: its help lists no md, so none is typed
    EXPECT_NE(std::string::npos, run.err.find("This boot monitor lacks commands ostrel types")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("Its help lists no md")) << run.err;
    EXPECT_EQ(std::string::npos, run.err.find("ar7240> md")) << run.err;
    EXPECT_TRUE(FilesLeft().empty());
}

// Without crc32 each chunk is kept once two reads of it agree, and the log says so.
TEST_F(CliBackup, WithoutCrc32EachChunkIsReadTwice)
{
    auto router = StartRouter({"--no-crc32"});
    const std::string file = dir.File("env.bin");
    const CliResult run = RunCli({"backup", "--port", router->SlavePath(), "--area", "0x9f040000:8k", "-o", file});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("each chunk is read twice and kept only when both reads agree")) << run.err;
    EXPECT_TRUE(ReadFile(file) == FlashAt(0x40000, 0x2000));
}

// A file that cannot be written is told before the router is even caught, with the reason.
TEST_F(CliBackup, AnUnwritableTargetIsRefusedBeforeAnythingIsRead)
{
    const std::filesystem::path held = dir.File("held.bin.partial");
    std::filesystem::create_directories(held);
    const CliResult run = RunCli({"backup", "--port", "/dev/null/none", "--area", "boot-loader", "-o", dir.File("held.bin")});
    EXPECT_EQ(19, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("the backup could not be saved: cannot write " + held.string() +
                                              ": Is a directory; nothing was read"))
        << run.err;
    EXPECT_EQ(std::string::npos, run.err.find("serial port")) << run.err;
}

TEST_F(CliBackup, WithoutAFileNameTheBackupGoesToTheDataFolder)
{
    auto router = StartRouter();
    ::setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
    // The command gets the folder through its environment, so the variable must be set before this
    // call; it is removed right after, so that later tests do not inherit it.
    const CliResult run = RunCli({"backup", "--port", router->SlavePath(), "--area", "0x9f040000:4k"});
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(0, run.status) << run.err;
    const std::time_t now = std::time(nullptr);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
    const std::string file = dir.File("data/ostrel/backups/ar7240-16m-range-9f040000-" + std::string(date) + ".bin");
    EXPECT_TRUE(ReadFile(file) == FlashAt(0x40000, 0x1000)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("to " + file)) << run.err;
}

TEST_F(CliBackup, BadAreasAreRefusedBeforeThePortIsOpened)
{
    // In turn: no 0x, no length, an empty length, zero, an unknown unit, an end past 32 bits
    // (0xffff0000 + 0x20000 = 0x100010000), a second colon, and a start beyond the flash.
    for (const char* area : {"9f000000:256k", "0x9f000000", "0x9f000000:", "0x9f000000:0", "0x9f000000:12q",
                             "0xffff0000:128k", "0x9f000000:1:2", "0xa0000000:4k"}) {
        SCOPED_TRACE(area);
        // /dev/null is no folder, so this port can never open. An error about the serial port
        // would show that the area was checked too late.
        const CliResult run = RunCli({"backup", "--port", "/dev/null/none", "--area", area, "-o", dir.File("x.bin")});
        EXPECT_EQ(2, run.status);
        EXPECT_NE(std::string::npos, run.err.find("--area " + std::string(area) + ": ")) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("serial port")) << run.err;
    }
    const CliResult unknown = RunCli({"backup", "--port", "/dev/null/none", "--area", "flash", "--layout", "nosuch"});
    EXPECT_EQ(2, unknown.status);
    EXPECT_NE(std::string::npos, unknown.err.find("there is no router layout named \"nosuch\"")) << unknown.err;
}

TEST_F(CliBackup, CtrlCWhileWaitingForTheRouterSavesNothing)
{
    std::vector<std::string> flags = {"--flash-file", dir.File("flash.bin")}; // stays powered off
    SimProcess router(flags);
    const std::string file = dir.File("u-boot.bin");
    CliProcess cli({"backup", "--port", router.SlavePath(), "--area", "0x9f000000:256k", "-o", file});
    // The signal may go out only after this prompt, or it could hit the program before it waits
    // for the router.
    ASSERT_TRUE(cli.WaitForErr("power the router on now (Ctrl-C stops)", 10000)) << cli.Err();
    cli.Signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(130, cli.Wait(10000));
    EXPECT_NE(std::string::npos, cli.Err().find("ostrel-cli: stopped; nothing was saved")) << cli.Err();
    EXPECT_TRUE(FilesLeft().empty());
}

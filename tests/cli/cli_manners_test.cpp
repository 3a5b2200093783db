// ostrel-cli's manners: when one Ctrl-C stops and when it only warns, errors that say why,
// and the log's header line.
#include "cli_process.h"

#include "sim/sim_support.h"
#include "support/pty_pair.h"
#include "support/bootloader_head.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>

namespace {

// 200000 lies inside the 65537 to 262144 bytes that the TooSmall text below gives for a boot
// loader, so the size check lets such an image through to the router.
constexpr std::size_t kBootLoaderSize = 200000;

// Counts without overlap: each search goes on behind the whole match, so "aa" occurs twice in
// "aaaa". The part must hold at least one character, since an empty one would be found at the same
// place for ever.
std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class CliManners : public ::testing::Test {
protected:
    std::string Image(const std::string& name, std::size_t size)
    {
        std::vector<std::uint8_t> bytes = RandomBytes(size, 7);
        WriteFile(dir.File(name), ostrel::AsBootloaderWhenSized(bytes));
        return dir.File(name);
    }
    // A serial flash of a boot loader, the router powered off until the command waits.
    std::vector<std::string> SerialFlash(const std::string& port, const std::string& image,
                                         std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"flash", "--port", port, "--image", image, "--method", "serial",
                                          "--bootloader"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::vector<std::string> Router(std::vector<std::string> extra)
    {
        extra.insert(extra.end(), {"--flash-file", dir.File("flash.bin")});
        return FastFlags(extra);
    }

    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.File("data")}; // where a stop in the write is remembered
};

// Nothing is written to flash while the image goes into RAM: one Ctrl-C ends it. A router
// that hangs does not answer the cancel, and the stop says what that leaves.
TEST_F(CliManners, OneCtrlCStopsAYmodemLoadAtOnce)
{
    SimProcess router(Router({"--stall-after", "20"}));
    CliProcess cli(SerialFlash(router.SlavePath(), Image("boot.bin", kBootLoaderSize)));
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    router.PowerOn();
    ASSERT_TRUE(cli.WaitForOut("  20480 bytes of 200000", 20000)) << cli.Out() << cli.Err();

    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(12000), 130) << cli.Err();
    EXPECT_EQ(Occurrences(cli.Out(), "Error during file transfer"), 0u) << cli.Out();
    EXPECT_EQ(cli.Err().find("Press Ctrl-C again"), std::string::npos) << cli.Err();
    EXPECT_EQ(cli.Err().find("YMODEM error"), std::string::npos) << cli.Err();
    EXPECT_NE(cli.Err().find("Stopped: the load was cancelled, but the router did not show its prompt afterwards; "
                             "nothing was written to its flash, so power it off and on before the next start "
                             "(the console is closed)"),
              std::string::npos)
        << cli.Err();
}

// The flash write keeps its guard: the first Ctrl-C warns, the second stops.
TEST_F(CliManners, CtrlCDuringTheSerialFlashWriteNeedsASecondOne)
{
    SimProcess router(Router({"--flash-hang"}));
    CliProcess cli(SerialFlash(router.SlavePath(), Image("boot.bin", kBootLoaderSize)));
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    router.PowerOn();
    // Taken from the router's side: once it has the copy command, the load is over and the write
    // has begun. A signal sent sooner would fall into the load, where the first one already stops.
    ASSERT_TRUE(router.WaitForDiagnostic("command: cp.b", 20000)) << router.Diagnostics();

    cli.Signal(SIGINT);
    ASSERT_TRUE(cli.WaitForErr("Press Ctrl-C again to stop anyway.", 5000)) << cli.Err();
    // -1 means still running: the first signal has only warned. The stored status stays -1 too, so
    // the second signal is really sent.
    EXPECT_EQ(cli.Wait(300), -1);
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5000), 130) << cli.Err();
}

TEST_F(CliManners, ATransferErrorIsExplainedInWords)
{
    SimProcess router(Router({"--cancel-after", "3"}));
    CliProcess cli(SerialFlash(router.SlavePath(), Image("boot.bin", kBootLoaderSize)));
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    router.PowerOn();
    EXPECT_EQ(cli.Wait(30000), 14) << cli.Out() << cli.Err();
    // The leading newline demands that the message starts a line of its own; after the three-digit
    // code must come a lower-case word, so a bare number does not pass.
    EXPECT_TRUE(std::regex_search(cli.Err(), std::regex("\nostrel-cli: YMODEM error -[0-9]{3}: [a-z]")))
        << cli.Err();
    // What the catch shows is the router's answers to the interrupt bytes, one line each.
    RecordProperty("interrupt_lines", static_cast<int>(Occurrences(cli.Out(), "<INTERRUPT>")));
}

// Checks before the router is involved: the reason is given, with the numbers.
struct RefusalCase {
    // Becomes the last part of the test's name, so it may hold only letters and digits, with no
    // blanks or dashes.
    const char* name;
    std::string file;     // under the test's folder; "" is the folder itself
    std::int64_t size;    // -1: no file is made
    bool bootloader;
    // In the cases below 3 goes with a refused size or name, 4 with a path that is a folder.
    int status;
    std::string told;         // on standard output or standard error
    std::string notTold = {}; // on neither
};

// GoogleTest finds this by the argument's namespace, so it must stay beside RefusalCase; a failure
// then shows the case's name instead of its raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliRefusal : public CliManners, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CliRefusal, SaysWhy)
{
    const RefusalCase& c = GetParam();
    PtyPair line;
    const std::string path = c.file.empty() ? dir.Path() : dir.File(c.file);
    if (c.size >= 0)
    {
        std::vector<std::uint8_t> bytes = RandomBytes(static_cast<std::size_t>(c.size), 3);
        WriteFile(path, ostrel::AsBootloaderWhenSized(bytes));
    }
    std::vector<std::string> args = {"flash", "--port", line.SlavePath(), "--image", path,
                                     "--address", "127.0.0.1", "--tftp-port", std::to_string(FreeUdpPort())};
    if (c.bootloader)
        args.push_back("--bootloader");
    const CliResult result = RunCli(args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    const std::string both = result.out + result.err;
    EXPECT_NE(both.find(c.told), std::string::npos) << both;
    if (!c.notTold.empty()) {
        EXPECT_EQ(both.find(c.notTold), std::string::npos) << both;
    }
}

// 65536 is one byte below the smallest accepted size. NameWithBlanks has a good size, so its text
// must speak of the name and not list the sizes, hence the unwanted "65537".
INSTANTIATE_TEST_SUITE_P(
    Texts, CliRefusal,
    ::testing::Values(
        RefusalCase{"TooSmall", "small.bin", 65536, true, 3,
                    "ostrel-cli: The file is 65536 bytes; accepted are 65537 to 262144 bytes for a boot "
                    "loader with --bootloader; exactly 16449536 bytes for firmware, without it.\n"},
        RefusalCase{"BootLoaderWithoutTheFlag", "boot.bin", 200000, false, 3,
                    "That is a boot loader's size: it needs --bootloader."},
        RefusalCase{"Empty", "empty.bin", 0, true, 3, "empty.bin is empty (0 bytes)."},
        RefusalCase{"Folder", "", -1, true, 4, "is a folder; give the image file itself"},
        RefusalCase{"NameWithBlanks", "my boot.bin", 200000, true, 3, "may not hold blanks", "65537"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliManners, TheLogStartsWithItsHeaderLine)
{
    PtyPair line;
    const std::string log = dir.File("flash.log");
    // 65536 bytes is one too few, so the run ends with status 3 soon after the log is opened and
    // needs no router.
    const CliResult result = RunCli(SerialFlash(line.SlavePath(), Image("u-boot.bin", 65536), {"--log", log}));
    ASSERT_EQ(result.status, 3) << result.err;
    const std::vector<std::uint8_t> bytes = ReadFile(log);
    const std::string text(bytes.begin(), bytes.end());
    const std::string first = text.substr(0, text.find('\n'));
    const std::regex header("ostrel [0-9]+\\.[0-9]+\\.[0-9]+ log of [0-9]{4}-[0-9]{2}-[0-9]{2} "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}; page: Using Serial Port; port: " +
                            line.SlavePath() + "; image: u-boot\\.bin \\(65536 bytes\\)");
    EXPECT_TRUE(std::regex_match(first, header)) << first;
    // The 1 steps over the newline that ends the header. From there on the log must equal standard
    // output byte for byte.
    EXPECT_EQ(text.substr(first.size() + 1), result.out);
}

} // namespace

/*
 * Runs ostrel-cli as a child process against a simulated router or a bare pseudo-terminal, then
 * judges the run by its exit status, its two output streams, the router's diagnostics and the
 * bytes in the simulated flash. CliFlash::Flash() holds the usual order: start the router switched
 * off, start the command on its port, wait until the command asks for power, switch the router on,
 * wait for the exit. Tests that act in the middle of a run (a signal, a closed line) follow the
 * same steps by hand. The table-driven classes derive from CliFlash and feed it one case at a
 * time.
 */
#include "cli_process.h"

#include "sim/sim_support.h"
#include "support/device_holder.h"
#include "support/bootloader_head.h"
#include "support/pty_pair.h"
#include "upgrade/stopped_write.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

// The size reappears as plain text in the tests below ("of 200000 bytes", "boot.bin, 200000
// bytes"), so a change here has to be made there too.
constexpr std::size_t kBootloaderSize = 200000;

// A router that stays off until the test powers it on, otherwise quick.
std::vector<std::string> RouterFlags(std::uint16_t tftpPort, const std::string& flashFile,
                                     const std::vector<std::string>& extra)
{
    // The extra flags go last so that a test can repeat one of these with another value. The test
    // of a stopped write, for instance, gives --erase-ms-per-sector 1000 after the 0 here, and the
    // one for failing fetches gives a second --tftp-port.
    std::vector<std::string> flags = {
        "--banner-ms", "10", "--banner-chunks", "3", "--countdown", "2000", "--reboot-ms", "10",
        "--boot-os=50", "--erase-ms-per-sector", "0", "--write-ms-per-kib", "0",
        "--tftp-timeout", "300", "--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(tftpPort),
        "--flash-file", flashFile};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
}

// Chooses between the two forms of the same options in FlashArgs. --tftp-port is written out in
// both.
enum class Spelling { Long, Short };

// Builds the argument list of a flash with this machine's loopback address. As with the router's
// flags, extra comes last, so a case can follow the valid --method or --address with a wrong one
// and see that one refused.
std::vector<std::string> FlashArgs(const std::string& method, const std::string& port, const std::string& image,
                                   std::uint16_t tftpPort, const std::vector<std::string>& extra,
                                   Spelling spelling = Spelling::Long)
{
    const bool s = spelling == Spelling::Short;
    std::vector<std::string> args = {"flash", s ? "-p" : "--port", port, s ? "-i" : "--image", image,
                                     s ? "-m" : "--method", method, s ? "-a" : "--address", "127.0.0.1",
                                     "--tftp-port", std::to_string(tftpPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// What one finished run leaves behind: the command's exit status and its two streams, and in
// router the simulator's diagnostics, which show the commands that reached it.
struct FlashRun {
    int status;
    std::string out, err, router;
};

// The order of the members matters: they are initialised as declared, and both data and image need
// dir to exist already. They are destroyed in reverse, so the environment variable is put back
// before the folder it points into goes.
class CliFlash : public ::testing::Test {
protected:
    // The size doubles as the seed, so an image of a given size has the same random part in every
    // run. The content may be adapted before it is written, which is why tests compare the flash
    // with the file read back and not with fresh random bytes.
    std::string Image(const std::string& name, std::size_t size)
    {
        std::vector<std::uint8_t> bytes = RandomBytes(size, static_cast<std::uint32_t>(size));
        WriteFile(dir.File(name), ostrel::AsBootloaderWhenSized(bytes));
        return dir.File(name);
    }

    // ostrel-cli flashes a boot loader into a simulator that is powered on once the command
    // waits for it.
    FlashRun Flash(const std::string& method, const std::vector<std::string>& routerExtra,
                   const std::vector<std::string>& cliExtra, Spelling spelling = Spelling::Long,
                   const std::string& awaitDiagnostic = "")
    {
        // One port number goes to both sides: the router's TFTP client asks on it and the
        // command's server listens on it. If they differed, the fetch would never reach the
        // command.
        const std::uint16_t tftpPort = FreeUdpPort();
        // The simulator has to exist before the command, since its SlavePath() is the port the
        // command opens. It stays off until PowerOn().
        SimProcess router(RouterFlags(tftpPort, FlashFile(), routerExtra));
        std::vector<std::string> extra = {spelling == Spelling::Short ? "-b" : "--bootloader"};
        extra.insert(extra.end(), cliExtra.begin(), cliExtra.end());
        CliProcess cli(FlashArgs(method, router.SlavePath(), image, tftpPort, extra, spelling));
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and
        // this function returns a FlashRun. After a miss the run goes on, and the caller still
        // gets the output to print.
        EXPECT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
        router.PowerOn();
        const int status = cli.Wait(60000);
        // The simulator's stderr may trail what the command saw on the console.
        if (!awaitDiagnostic.empty())
            router.WaitForDiagnostic(awaitDiagnostic, 5000);
        return {status, cli.Out(), cli.Err(), router.Diagnostics()};
    }

    // One path per test, so simulators started one after another in a test are given the same file
    // unless the test names another.
    std::string FlashFile() const { return dir.File("flash.bin"); }

    TempDir dir;
    // Set in the test's own process, so the commands it starts inherit it and a direct call such
    // as StoppedWriteOn() looks in the same place. It also keeps records of one test from reaching
    // another.
    ScopedEnv data{"XDG_DATA_HOME", dir.File("data")}; // where a stop in the write is remembered
    // Made by a call to Image() while the fixture is being constructed, so everything that Image()
    // uses must be declared above.
    const std::string image = Image("boot.bin", kBootloaderSize);
};

// The parameter is the word given to --method, so the same test body covers both ways of loading.
class CliFlashMethod : public CliFlash, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliFlashMethod, WritesTheBootLoaderShowingConsoleProgressAndSuccess)
{
    const std::string log = dir.File("flash.log");
    const FlashRun run = Flash(GetParam(), {}, {"--log", log});

    ASSERT_EQ(run.status, 0) << run.out << run.err << run.router;
    // The router's console text appears on standard output. Finding the prompt there shows that
    // the user sees the dialogue as well as the result.
    EXPECT_NE(run.out.find("ar7240> "), std::string::npos);
    EXPECT_NE(run.out.find("\nostrel: Download Success!\n"), std::string::npos) << run.out;
    const std::vector<std::uint8_t> flash = ReadFile(FlashFile());
    // An ASSERT, because the comparison below steps kBootloaderSize bytes into the vector and
    // would run past the end of a shorter file.
    ASSERT_GE(flash.size(), kBootloaderSize);
    // The image is expected at the very start of the flash file. What lies behind its last byte is
    // not compared.
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kBootloaderSize, ReadFile(image).begin()));
    // Standard error is no terminal: a plain line at every tenth.
    const std::regex progressLine("(TFTP|YMODEM) +([0-9]+)%  [0-9]+ of 200000 bytes");
    // Each line's percentage is divided by ten as an integer: "TFTP  30%  60000 of 200000 bytes"
    // gives 3, and so would 35%.
    std::vector<int> tenths;
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), progressLine); it != std::sregex_iterator(); ++it)
        tenths.push_back(std::stoi((*it)[2]) / 10);
    // The whole list is compared, so a missing tenth, a repeated one, one out of order or a line
    // below 10% fails the test.
    EXPECT_EQ(tenths, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << run.err;
    std::vector<std::uint8_t> copy = ReadFile(log);
    const std::string text(copy.begin(), copy.end());
    // The log opens with a header line of its own, and all after it must equal standard output
    // byte for byte. Without any newline find() gives npos, npos + 1 wraps to 0, and the whole
    // text is compared.
    const std::size_t header = text.find('\n') + 1;
    EXPECT_EQ(text.substr(header), run.out);
}

INSTANTIATE_TEST_SUITE_P(Methods, CliFlashMethod, ::testing::Values("network", "serial"));

// -p, -i, -m, -a and -b: a flash by the method that is not the default one.
TEST_F(CliFlash, ShortOptionsFlashAsTheLongOnes)
{
    const FlashRun run = Flash("serial", {}, {}, Spelling::Short);
    ASSERT_EQ(run.status, 0) << run.out << run.err << run.router;
    EXPECT_NE(run.out.find("\nostrel: Download Success!\n"), std::string::npos) << run.out;
    // YMODEM progress is the proof that -m was heeded: had the option been dropped, the default
    // method would have shown TFTP lines instead.
    EXPECT_NE(run.err.find("YMODEM"), std::string::npos) << run.err;
}

// A clean router, and one whose monitor has no crc32: success, told as checked or not.
struct SuccessCase {
    // Becomes the end of the test's name through the lambda of the instantiation, so it must be
    // unique in its table and hold only characters gtest accepts in a name, with no spaces or
    // hyphens.
    const char* name;
    const char* method;
    std::vector<std::string> routerFlags;
    const char* note; // in the console text or the box
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type. A
// failing case is then shown by its name and not as a dump of bytes.
void PrintTo(const SuccessCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliFlashSuccess : public CliFlash, public ::testing::WithParamInterface<SuccessCase> {};

// The exit status is 0 in each case, whatever the monitor lacks. What differs is the sentence that
// tells the user how the flash was checked, and that is what the note pins down.
TEST_P(CliFlashSuccess, SaysWhetherTheFlashWasReadBack)
{
    const SuccessCase& c = GetParam();
    const FlashRun run = Flash(c.method, c.routerFlags, {});
    ASSERT_EQ(run.status, 0) << run.out << run.err << run.router;
    // Both lines are searched as one string, so the line about the file must follow the success
    // line directly, with nothing from the router in between.
    EXPECT_NE(run.out.find("\nostrel: Download Success!\nostrel: boot.bin, 200000 bytes, written at 0x9f000000; "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("ostrel: Power-cycle the router now."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.note), std::string::npos) << run.out;
    const std::vector<std::uint8_t> flash = ReadFile(FlashFile());
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kBootloaderSize, ReadFile(image).begin()));
}

// The cases walk down the ways of checking. With crc32 the checksum is compared; without it the
// monitor's cmp.b compares flash and RAM; with neither, the flash is read back whole. Each step
// has its own wording, so a silent fall to a weaker check would show here.
INSTANTIATE_TEST_SUITE_P(
    Monitors, CliFlashSuccess,
    ::testing::Values(
        SuccessCase{"NetworkChecked", "network", {}, "The flash was read back: it holds the image (CRC-32 0x"},
        SuccessCase{"SerialChecked", "serial", {}, "The flash was read back: it holds the image (CRC-32 0x"},
        SuccessCase{"NetworkNewerCrc32", "network", {"--crc32-lower-case"}, "the flash was read back and holds"},
        SuccessCase{"NetworkWithoutCrc32", "network", {"--no-crc32"}, "the flash was compared with the router's RAM (cmp.b)"},
        SuccessCase{"SerialWithoutCrc32OrCmp", "serial", {"--without", "crc32,cmp"},
                    "the flash was read back whole and holds the image"}),
    [](const auto& info) { return std::string(info.param.name); });

// One fault and its expected end. routerFault goes to the simulator and cliExtra to the command,
// mostly to shorten the timeout that the fault runs into. The entries are filled by position, so a
// new field belongs at the end.
struct FailureCase {
    const char* name;
    const char* method;
    std::vector<std::string> routerFault;
    std::vector<std::string> cliExtra;
    int status;
    const char* message;
    const char* detail = ""; // a line of the box after its first
    // Set for faults that are noticed before the write. The test then asks for more than a failed
    // flash: no protect command at the router, and a flash file without a single changed byte.
    bool flashUntouched = false; // the flash command line never went out
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliFlashFailure : public CliFlash, public ::testing::WithParamInterface<FailureCase> {};

// Checks the three things a user or a script relies on after a failure: the exit status, the
// message on a line of its own, and the absence of any success text.
TEST_P(CliFlashFailure, EndsWithTheMessageAndItsStatus)
{
    const FailureCase& c = GetParam();
    const FlashRun run = Flash(c.method, c.routerFault, c.cliExtra);
    EXPECT_EQ(run.status, c.status) << run.out << run.err << run.router;
    // The newline on either side makes the message a complete line, so a longer message that
    // merely begins the same way does not pass.
    EXPECT_NE(run.out.find(std::string("\nostrel: ") + c.message + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.detail), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Download Success!"), std::string::npos);
    const std::vector<std::uint8_t> flash = ReadFile(FlashFile());
    // Holds for each fault, also those that strike during the write: the first 200000 bytes must
    // not equal the image, or the reported failure would be untrue.
    EXPECT_FALSE(std::equal(flash.begin(), flash.begin() + kBootloaderSize, ReadFile(image).begin()));
    if (c.flashUntouched) {
        EXPECT_EQ(run.router.find("command: protect"), std::string::npos) << run.router;
        // 0xff is the value of erased flash. Comparing the full length also catches a write
        // outside the range of the image.
        EXPECT_EQ(flash, std::vector<std::uint8_t>(flash.size(), 0xff));
    }
}

// Of the three --timeouts-ms values only the one for the faulty stage is cut to 500: the second
// for a stalled load (status 12), the third for a hanging write (status 13). The others stay at
// 5000 so that an earlier stage does not run out first. Status 13 is shared by all faults in the
// write, whichever way they are noticed; damage found earlier, in the typed line or in RAM, has
// its own status (17 and 16).
INSTANTIATE_TEST_SUITE_P(
    Faults, CliFlashFailure,
    ::testing::Values(
        FailureCase{"StallDuringTftp", "network", {"--stall-after", "3"}, {"--timeouts-ms", "5000,500,5000"}, 12,
                    "get img fail"},
        FailureCase{"NetworkFlashHangs", "network", {"--flash-hang"}, {"--timeouts-ms", "5000,5000,500"}, 13,
                    "write to flash fail...."},
        FailureCase{"CancelledYmodem", "serial", {"--cancel-after", "3"}, {}, 14, "Error during file transfer", "",
                    true},
        FailureCase{"SerialFlashHangs", "serial", {"--flash-hang"}, {"--timeouts-ms", "5000,5000,500"}, 13,
                    "write to flash fail...."},
        FailureCase{"FlashLineDamagedEveryTime", "network", {"--damage-typed", "40:0"}, {}, 17,
                    "The serial line damages what is typed to the router", "ostrel: Check the ground wire", true},
        FailureCase{"NetworkRamCorrupt", "network", {"--ram-corrupt", "1000"}, {}, 16,
                    "The image in the router's RAM does not match the file", "ostrel: The flash was not touched", true},
        FailureCase{"SerialRamCorrupt", "serial", {"--ram-corrupt", "199999"}, {}, 16,
                    "The image in the router's RAM does not match the file", "ostrel: CRC-32 of the router's RAM 0x", true},
        FailureCase{"NetworkFlashFail", "network", {"--flash-fail"}, {}, 13, "write to flash fail....",
                    "ostrel: The flash at 0x9f000000 does not hold the image"},
        FailureCase{"SerialFlashFail", "serial", {"--flash-fail"}, {}, 13, "write to flash fail....",
                    "ostrel: Do not power the router off: start again."},
        FailureCase{"NetworkFlashErrorText", "network", {"--flash-error-text"}, {}, 13, "write to flash fail....",
                    "ostrel: The router said:"},
        FailureCase{"SerialFlashErrorText", "serial", {"--flash-error-text=timeout"}, {}, 13,
                    "write to flash fail....", "does not hold the image"},
        FailureCase{"NetworkFlashErrorTextNoCrc32", "network", {"--flash-error-text", "--no-crc32"}, {}, 13,
                    "write to flash fail....", "ostrel: The router said:"},
        FailureCase{"SerialWithoutLoady", "serial", {"--without", "loady"}, {}, 20,
                    "This boot monitor has no loady command, so it cannot take an image over the serial line: use the "
                    "network method (an Ethernet cable and the page \"Using Network cable and Serial Port\")",
                    "use the network method", true},
        FailureCase{"NetworkWithoutErase", "network", {"--without", "erase,cp"}, {}, 21,
                    "This boot monitor lacks commands ostrel types: nothing was written to its flash",
                    "ostrel: Its help lists no erase, cp, and ostrel types them", true},
        FailureCase{"SerialWithoutCrc32OrMd", "serial", {"--without", "crc32,md"}, {}, 21,
                    "This boot monitor lacks commands ostrel types: nothing was written to its flash",
                    "Its help lists no crc32 or md", true},
        FailureCase{"SerialFlashErrorTextNoCrc32", "serial", {"--flash-error-text=not-erased", "--no-crc32"}, {},
                    13, "write to flash fail....", "Flash not Erased"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks made before the router is involved; the far end of the line stays silent.
struct SetupCase {
    const char* name;
    std::size_t imageSize; // SIZE_MAX: no image file
    bool bootloader;
    int status;
    // The mark keeps one field enough for both streams: "!--method: usb" means that "--method:
    // usb" is looked for on standard error.
    const char* output; // on standard output, or (starting with '!') on standard error
    // Placed behind the valid options of FlashArgs, which is how a case replaces the method or the
    // address with a bad value.
    std::vector<std::string> extra;
    const char* port = nullptr; // instead of a pseudo-terminal
};

void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << c.name;
}

// These runs use no simulator. Nothing ever answers on the line, so a check that let a bad setup
// through would leave the command waiting for a router and not ending with the status asked for.
class CliFlashSetup : public CliFlash, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(CliFlashSetup, EndsBeforeTheRouterWithItsStatus)
{
    const SetupCase& c = GetParam();
    PtyPair line;
    // SIZE_MAX picks a name that is never created, while 0 still writes a file, an empty one. The
    // two have to be told apart: status 4 for the missing file, 3 for the empty one.
    const std::string file = c.imageSize == SIZE_MAX ? dir.File("missing.bin") : Image("image.bin", c.imageSize);
    std::vector<std::string> extra = c.extra;
    if (c.bootloader)
        extra.push_back("--bootloader");
    const CliResult result = RunCli(FlashArgs("network", c.port ? c.port : line.SlavePath(), file, FreeUdpPort(), extra));
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    // With the mark, the search starts one character into the string, so the '!' itself is not
    // expected in the output.
    const bool onErr = c.output[0] == '!';
    const std::string& stream = onErr ? result.err : result.out;
    EXPECT_NE(stream.find(c.output + (onErr ? 1 : 0)), std::string::npos) << stream;
}

// The size and the flag are judged together: 65536 bytes are refused with --bootloader, and 200000
// bytes are refused without it, both with status 3. Status 2 stands for a bad option, 4 for an
// image that cannot be opened and 6 for the port.
INSTANTIATE_TEST_SUITE_P(
    Checks, CliFlashSetup,
    ::testing::Values(
        SetupCase{"BootLoaderOf65536Bytes", 65536, true, 3, "ostrel: file you selected is error\n", {}},
        SetupCase{"BootLoaderWithoutTheFlag", kBootloaderSize, false, 3, "ostrel: file you selected is error\n", {}},
        SetupCase{"EmptyImage", 0, true, 3, "ostrel: please select the downloaded file\n", {}},
        SetupCase{"MissingImage", SIZE_MAX, true, 4, "!Cannot open the image file", {}},
        SetupCase{"PortThatCannotOpen", kBootloaderSize, true, 6, "!cannot open the serial port /nonexistent/tty",
                  {}, "/nonexistent/tty"},
        SetupCase{"UnknownMethod", kBootloaderSize, true, 2, "!--method", {"--method", "usb"}},
        SetupCase{"AddressThatIsNoIpv4", kBootloaderSize, true, 2, "!--address", {"--address", "192.168.1"}},
        SetupCase{"ShortUnknownMethod", kBootloaderSize, true, 2, "!--method: usb", {"-m", "usb"}},
        SetupCase{"ShortAddressThatIsNoIpv4", kBootloaderSize, true, 2, "!--address: Invalid", {"-a", "192.168.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliFlash, ATftpPortInUseEndsWithTheTftpStatus)
{
    PtyPair line;
    // Keeps the UDP port bound in the test process for the whole test. That is why the message
    // below must name cli_tests and this process's own id as the holder.
    SilentUdpPeer holder;
    const CliResult result = RunCli(FlashArgs("network", line.SlavePath(), image, holder.Port(), {"--bootloader"}));
    EXPECT_EQ(result.status, 7);
    const std::string port = std::to_string(holder.Port());
    EXPECT_NE(result.err.find("ostrel: Error: Port " + port + " already in use.\n"), std::string::npos) << result.err;
    // Who holds it, and another port, which helps the simulator's port but not a router's 69.
    EXPECT_NE(result.err.find("ostrel-cli: UDP port " + port + " is held by cli_tests (process " +
                              std::to_string(::getpid()) + "): stop it, or choose another --tftp-port"),
              std::string::npos)
        << result.err;

    // A missing image is told as such, before the server would find the port taken.
    const CliResult missing =
        RunCli(FlashArgs("network", line.SlavePath(), dir.File("missing.bin"), holder.Port(), {"--bootloader"}));
    // The same taken port as before, yet status 4 and not 7: the image is looked at before the
    // server tries to bind.
    EXPECT_EQ(missing.status, 4) << missing.err;
    EXPECT_EQ(missing.err.find("already in use"), std::string::npos) << missing.err;
}

// A path to something other than a serial port is refused at once, and only a serial port is
// looked for in other programs.
TEST_F(CliFlash, WhatIsNoSerialPortIsRefusedAtOnce)
{
    // The working directory belongs to the whole process and is inherited by the commands started
    // below, which is what makes the relative names in the table resolve. It is put back at the
    // end, so the checks in between are EXPECTs: an ASSERT would return early and leave later
    // tests in a folder that is about to be removed.
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.Path());
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the first command looks at it.
    std::ofstream("regular.txt") << "text";
    const struct {
        std::string port, said;
    } cases[] = {
        {"regular.txt", "regular.txt is not a serial port (a regular file)"},
        {"./regular.txt", "./regular.txt is not a serial port (a regular file)"},
        {dir.Path(), dir.Path() + " is not a serial port (a folder)"},
        {"/dev/null", "/dev/null is not a serial port (a device that is no terminal)"},
    };
    for (const auto& c : cases) {
        const CliResult result = RunCli({"flash", "-p", c.port, "-i", image, "-b", "-m", "serial"}, 5000);
        EXPECT_EQ(result.status, 6) << c.port << "\n" << result.err;
        // The path appears twice, once from the command's prefix and once from the reason: "cannot
        // open the serial port /dev/null: /dev/null is not a serial port (a device that is no
        // terminal)".
        EXPECT_NE(result.err.find("ostrel-cli: cannot open the serial port " + c.port + ": " + c.said),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("is also open in"), std::string::npos) << result.err;
    }
    std::filesystem::current_path(cwd);
}

// Another program holding the console's port: warned once, on standard error only.
TEST_F(CliFlash, AnotherHolderOfThePortIsWarnedOnceOnStandardError)
{
    PtyPair line;
    // Opened before the command starts and kept until the test ends, so the command finds a second
    // holder whenever it looks.
    DeviceHolder holder(line.SlavePath());
    CliProcess cli(FlashArgs("serial", line.SlavePath(), image, FreeUdpPort(), {"--bootloader"}));
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    cli.Signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, the status a shell reports for a program ended by
    // Ctrl-C.
    EXPECT_EQ(cli.Wait(5000), 130) << cli.Err();
    const std::string warning = "ostrel-cli: Warning: " + line.SlavePath() + " is also open in ";
    const std::size_t first = cli.Err().find(warning);
    EXPECT_NE(first, std::string::npos) << cli.Err();
    // The second search begins one character after the first hit, so it finds only a repeated
    // warning.
    EXPECT_EQ(cli.Err().find(warning, first + 1), std::string::npos) << cli.Err();
    EXPECT_EQ(cli.Out().find("is also open in"), std::string::npos) << cli.Out();
}

class CliInterrupt : public CliFlash, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliInterrupt, CtrlCEndsAFlashWaitingForTheBootMonitorWithTheStopStatus)
{
    PtyPair line;
    CliProcess cli(FlashArgs(GetParam(), line.SlavePath(), image, FreeUdpPort(), {"--bootloader"}));
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    // 0x03 is the byte a terminal sends for Ctrl-C. Three in a row at the far end show that the
    // command is already trying to catch the boot monitor, so the signal below lands in that phase
    // and not during start-up.
    EXPECT_NE(line.ReceiveUntil("\x03\x03\x03", 5000).find("\x03\x03\x03"), std::string::npos);

    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5000), 130) << cli.Err();
    EXPECT_NE(cli.Err().find("stopped; the console is closed"), std::string::npos) << cli.Err();
    EXPECT_EQ(cli.Out().find("Download Success!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Methods, CliInterrupt, ::testing::Values("network", "serial"));

// During the flash write the page offers no Stop: the first Ctrl-C only warns.
TEST_F(CliFlash, CtrlCDuringTheFlashWriteNeedsASecondOne)
{
    const std::uint16_t tftpPort = FreeUdpPort();
    // A write that hangs gives the test time for both signals; a quick one could finish before the
    // second.
    SimProcess router(RouterFlags(tftpPort, FlashFile(), {"--flash-hang"}));
    CliProcess cli(FlashArgs("network", router.SlavePath(), image, tftpPort, {"--bootloader"}));
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    router.PowerOn();
    // The copy command at the router marks the start of the write proper. A signal sent before it
    // could meet the ordinary stop, which needs no second Ctrl-C.
    ASSERT_TRUE(router.WaitForDiagnostic("command: cp.b", 20000)) << router.Diagnostics();

    cli.Signal(SIGINT);
    ASSERT_TRUE(cli.WaitForErr("Press Ctrl-C again to stop anyway.", 5000)) << cli.Err();
    // -1 means that the command has not ended: the first Ctrl-C must leave it running.
    EXPECT_EQ(cli.Wait(200), -1);
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5000), 130) << cli.Err();
    EXPECT_NE(cli.Out().find("\nostrel: Stop\n"), std::string::npos) << cli.Out();
    // What to do after a stop in the write.
    EXPECT_NE(cli.Err().find("stopped during the flash write; the console is closed. Do not power the router off"),
              std::string::npos)
        << cli.Err();
    EXPECT_NE(cli.Err().find("Run the same flash again"), std::string::npos) << cli.Err();
}

// After a stop in the write the next run waits for the router's prompt, asking for no power
// switch, and writes the image once the monitor has finished.
TEST_F(CliFlash, TheRunAfterAStopInTheWriteWaitsForThePrompt)
{
    // Replaces the 0 from RouterFlags, so the erase takes long enough for the first run to be
    // stopped inside it and for the second to start while the router may still be busy.
    SimProcess router(RouterFlags(FreeUdpPort(), FlashFile(), {"--erase-ms-per-sector", "1000"}));
    const std::vector<std::string> args = {"flash", "-p", router.SlavePath(), "-i", image, "-b", "-m", "serial"};
    {
        // The block ends the first command's lifetime before the second one opens the same port.
        // The simulator lives outside it and carries on with its erase, as a real router would.
        CliProcess first(args);
        ASSERT_TRUE(first.WaitForErr("power the router on now", 10000)) << first.Err();
        router.PowerOn();
        ASSERT_TRUE(router.WaitForDiagnostic("command: erase", 20000)) << router.Diagnostics();
        first.Signal(SIGINT);
        ASSERT_TRUE(first.WaitForErr("Press Ctrl-C again to stop anyway.", 5000)) << first.Err();
        first.Signal(SIGINT);
        ASSERT_EQ(first.Wait(5000), 130) << first.Err();
    }
    // Asked directly in the test process, under the port's path. This record is what makes the
    // second run behave differently with the very same arguments.
    EXPECT_TRUE(ostrel::StoppedWriteOn(router.SlavePath()));

    CliProcess second(args);
    EXPECT_TRUE(second.WaitForErr("ostrel-cli: the router may still be writing: waiting for its prompt on " +
                                      router.SlavePath() + " (Ctrl-C stops)",
                                  10000))
        << second.Err();
    EXPECT_EQ(second.Wait(60000), 0) << second.Err();
    // Not even the word may appear: cutting the power during an unfinished write could leave the
    // router without a boot loader.
    EXPECT_EQ(second.Err().find("power"), std::string::npos) << second.Err();
    EXPECT_NE(second.Out().find("the router may still be writing: waiting for its prompt"), std::string::npos);
    // A completed flash has to clear the record. The map run below shows the effect, as it asks
    // for the power switch again.
    EXPECT_FALSE(ostrel::StoppedWriteOn(router.SlavePath()));
    const CliResult map = RunCli({"map", "-p", router.SlavePath(), "--hints-ms", "100,100"}, 15000);
    EXPECT_NE(map.err.find("power the router on now"), std::string::npos) << map.err;
}

// Ctrl-C during a YMODEM load cancels the router's receiver before the port closes.
TEST_F(CliFlash, CtrlCDuringTheLoadCancelsIt)
{
    SimProcess router(RouterFlags(FreeUdpPort(), FlashFile(), {}));
    // 0xFB0000 is 16449536 bytes, far more than the boot loader image, so the load is still under
    // way when the signal arrives.
    CliProcess cli({"flash", "-p", router.SlavePath(), "-i", Image("firmware.bin", 0xFB0000), "-m", "serial"});
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    router.PowerOn();
    // The header is the first thing a YMODEM receiver gets, so from here on there is a transfer to
    // cancel.
    ASSERT_TRUE(router.WaitForDiagnostic("ymodem: header for", 20000)) << router.Diagnostics();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(20000), 130) << cli.Err();
    EXPECT_NE(cli.Err().find("ostrel-cli: Stopped: the load was cancelled; the router is at its prompt"),
              std::string::npos)
        << cli.Err();
    // The router's own word for it: the receiver ended by a cancel and did not just lose its
    // sender. The command must also not report its own cancel as a transfer error, which the last
    // check covers.
    EXPECT_TRUE(router.WaitForDiagnostic("Cancelled", 5000)) << router.Diagnostics();
    EXPECT_EQ(cli.Out().find("Error during file transfer"), std::string::npos) << cli.Out();
}

} // namespace

namespace {

// The line goes away under the waiting sequence, as an unplugged adapter does.
TEST_F(CliFlash, APortThatFailsDuringTheDownloadEndsWithItsStatus)
{
    PtyPair line;
    CliProcess cli(FlashArgs("serial", line.SlavePath(), image, FreeUdpPort(), {"--bootloader"}));
    ASSERT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
    // Closing the master end hangs up the slave that the command holds open. The failure then
    // comes in the middle of a run, so the status is 15 and not the 6 of a port that could not be
    // opened.
    line.CloseMaster();
    EXPECT_EQ(cli.Wait(5000), 15) << cli.Out() << cli.Err();
    EXPECT_NE(cli.Out().find("Serial port failed"), std::string::npos) << cli.Out();
}

} // namespace

namespace {

TEST_F(CliFlash, ASilentPortIsToldOnStandardErrorAndCtrlCStillStops)
{
    PtyPair line;
    // The first value is small so that the hint about a silent line comes well within the wait
    // below. Nothing is ever written to the line, which is the condition for it.
    CliProcess cli(FlashArgs("serial", line.SlavePath(), image, FreeUdpPort(), {"--bootloader", "--hints-ms", "300,15000"}));
    ASSERT_TRUE(cli.WaitForErr("ostrel-cli: Nothing is coming from the router on " + line.SlavePath(), 10000))
        << cli.Err();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5000), 130) << cli.Err();
}

TEST_F(CliFlash, AnAddressThisPcDoesNotHaveIsRefusedWithItsList)
{
    PtyPair line;
    // Written out by hand because FlashArgs gives the loopback address. The address used here is
    // from a block reserved for documentation, so no PC running the test should own it.
    const CliResult result = RunCli({"flash", "--port", line.SlavePath(), "--image", image, "--bootloader",
                                     "--address", "198.51.100.7", "--tftp-port", std::to_string(FreeUdpPort())});
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find("--address 198.51.100.7 is not an address of this PC; its addresses: "),
              std::string::npos)
        << result.err;
}

TEST_F(CliFlash, NoVerifyRunsWithoutChecks)
{
    const FlashRun run = Flash("serial", {}, {"--no-verify"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("ostrel: Download Success!\nostrel: boot.bin, 200000 bytes, written at 0x9f000000; "
                           "the flash was not read back"),
              std::string::npos)
        << run.out;
    // The message alone could be wrong, so the router's diagnostics are searched too: no checksum
    // command may have reached it.
    EXPECT_EQ(run.router.find("crc32:"), std::string::npos) << run.router;
}

} // namespace

namespace {

// The router's TFTP client gives up and starts again for ever: the flash ends in seconds with
// the cause, not after the fetch's 500 s.
TEST_F(CliFlash, AFetchTheRouterGivesUpOnFailsWithinSecondsWithTheCause)
{
    TempDir empty;
    // Serves an empty folder, so a request for the image is answered with a TFTP error at once.
    // The peer below never answers at all, and the two must lead to different explanations.
    TftpServer otherServer(empty.Path());
    SilentUdpPeer nobody;
    // routerSendsTo is the port that the simulated router asks in place of the command's own, and
    // cause is the line that must explain the failure.
    struct Case {
        std::uint16_t routerSendsTo;
        std::vector<std::string> flags;
        const char* cause;
    };
    const Case cases[] = {
        {otherServer.Port(), {}, "ostrel: The TFTP server at 127.0.0.1 answered the router with the error 'File not found' (1)."},
        {nobody.Port(), {"--tftp-timeout", "100", "--tftp-retries", "3"},
         "ostrel: The router could not reach this PC's TFTP server at 127.0.0.1: check the Ethernet cable"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> flags = c.flags;
        // Comes after the port that Flash() passes, so the router asks elsewhere while the
        // command's server listens on its own port and hears nothing from it.
        flags.insert(flags.end(), {"--tftp-port", std::to_string(c.routerSendsTo)});
        const auto started = std::chrono::steady_clock::now();
        // The last argument makes Flash() wait for the router's note of the Ctrl-C, which can
        // arrive after the command has ended. Without that wait the final check of the loop could
        // read the diagnostics too early.
        const FlashRun run = Flash("network", flags, {}, Spelling::Long, "Ctrl-C");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(run.status, 12) << run.out << run.err;
        EXPECT_NE(run.out.find("\nostrel: get img fail\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.cause), std::string::npos) << run.out;
        // Ending the command is not enough: the router has to be taken out of its retry loop as
        // well.
        EXPECT_NE(run.router.find("Ctrl-C"), std::string::npos) << run.router;
    }
}

} // namespace

namespace {

// A board whose monitor prompt no layout has: map learns it, a flash by a named layout refuses.
TEST_F(CliFlash, AForeignPromptIsMappedAndAFlashByANamedLayoutRefusesIt)
{
    {
        // This simulator lives only in the block, so it is gone before Flash() below starts
        // another one with the same prompt and flash file.
        SimProcess router(RouterFlags(FreeUdpPort(), FlashFile(), {"--prompt", "ath> "}));
        CliProcess map({"map", "-p", router.SlavePath()});
        ASSERT_TRUE(map.WaitForErr("power the router on now", 10000)) << map.Err();
        router.PowerOn();
        EXPECT_EQ(0, map.Wait(30000)) << map.Out() << map.Err();
        EXPECT_NE(std::string::npos, map.Out().find("ath> printenv")) << map.Out();
        EXPECT_NE(std::string::npos, map.Err().find("Layouts that fit this router's prompt")) << map.Err();
    }
    const auto start = std::chrono::steady_clock::now();
    const FlashRun run = Flash("serial", {"--prompt", "ath> "}, {"--layout", "ar7240-16m"});
    EXPECT_EQ(18, run.status) << run.out << run.err;
    // The refusal must come from recognising the prompt. Waiting for one the layout knows until a
    // timeout would take longer than this bound allows.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(std::string::npos,
              run.out.find("The router answers with the prompt \"ath>\", which the layout ar7240-16m does not have: "
                           "`ostrel-cli map` shows its map; `--layout auto` or a layout file fits it"))
        << run.out;
    // Neither a reset nor a write may follow the refusal: the router stays as it was found, with
    // all of its flash still at 0xff.
    EXPECT_EQ(std::string::npos, run.out.find("reboot")) << run.out;
    const std::vector<std::uint8_t> flash = ReadFile(FlashFile());
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t byte) { return byte == 0xff; }))
        << "the flash was touched";
}

// map --layout auto: the map, then auto's table once, on lines after the router's last one; a
// router auto can build nothing for shows no layout it was not asked for.
TEST_F(CliFlash, MapWithAutoShowsItsTableOnceAfterTheConsole)
{
    // Each board comes with the one line that must close its map: a table for the board that shows
    // its flash map, a reason for the one that does not.
    const struct {
        const char* board;
        const char* shown;
    } cases[] = {{"ar7240-16m", "The layout auto (the router's map):"},
                 {"ar9132-8m", "\"auto\" cannot build a layout: the router shows no flash map"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        // Each board gets a flash file of its own name, so the second simulator does not start on
        // the first one's file.
        SimProcess router(RouterFlags(FreeUdpPort(), dir.File(std::string(c.board) + ".bin"), {"--board", c.board}));
        // With a terminal, the request for power turns up in Out(), which elsewhere is read from
        // Err(). Both kinds of text in one stream let the test check their order.
        CliProcess map({"map", "-p", router.SlavePath(), "--layout", "auto"}, CliProcess::Output::Terminal);
        ASSERT_TRUE(map.WaitForOut("power the router on now", 10000)) << map.Out();
        router.PowerOn();
        EXPECT_EQ(0, map.Wait(30000)) << map.Out();
        const std::string out = map.Out();
        // The banner line marks where the console ends and the report begins. The searches below
        // start from it, so the same words earlier in the dialogue do not count.
        const std::size_t banner = out.find("The router's banner:");
        ASSERT_NE(std::string::npos, banner) << out;
        EXPECT_EQ(std::string::npos, out.find("Environment size", banner)) << out; // printenv has ended before it
        EXPECT_EQ('\n', out[banner - 1]) << out; // a line of its own, not after the prompt
        const std::size_t shown = out.find(c.shown, banner);
        EXPECT_NE(std::string::npos, shown) << out;
        // Searching again from one character after the hit proves that the line is printed once.
        EXPECT_EQ(std::string::npos, out.find(c.shown, shown + 1)) << out;
        EXPECT_EQ(std::string::npos, out.find("\"auto\" builds from the map", banner)) << out;
        EXPECT_EQ(std::string::npos, out.find("refused", banner)) << out;
        EXPECT_EQ(std::string::npos, out.find("The layout ar7240-16m", banner)) << out;
    }
}

// Standard output and standard error into one pipe: a progress line waits for the router's
// line of hash marks to end, instead of splitting it.
TEST_F(CliFlash, ProgressLinesNeverSplitARouterLineInOnePipe)
{
    const std::uint16_t tftpPort = FreeUdpPort();
    // With blocks of 512 bytes the 250000 bytes take 489 of them, which gives progress lines many
    // chances to fall into the router's output.
    SimProcess router(RouterFlags(tftpPort, FlashFile(), {"--tftp-blksize", "512"}));
    // OnePipe sends both streams through the same pipe, so Out() holds them in the order they were
    // written. With two pipes a split line could not be seen.
    CliProcess cli(FlashArgs("network", router.SlavePath(), Image("big.bin", 250000), tftpPort, {"-b"}),
                   CliProcess::Output::OnePipe);
    ASSERT_TRUE(cli.WaitForOut("power the router on now", 10000)) << cli.Out();
    router.PowerOn();
    EXPECT_EQ(0, cli.Wait(60000)) << cli.Out();
    const std::string out = cli.Out();
    EXPECT_NE(std::string::npos, out.find("\nTFTP ")) << out;
    // The two patterns look for the two halves of a cut line: a progress line directly below text
    // that ends in a hash mark, and a progress line followed by a line that begins with one. The
    // optional \r accepts either form of line end.
    EXPECT_FALSE(std::regex_search(out, std::regex("#\r?\n(ostrel-cli: )?TFTP "))) << out;
    EXPECT_FALSE(std::regex_search(out, std::regex("\nTFTP [^\n]*\n#"))) << out;
}

} // namespace

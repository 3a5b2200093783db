#include "support/pty_pair.h"
#include "support/scripted_monitor.h"
#include "support/upgrade_fixture.h"
#include "tamper_link.h"
#include "upgrade/serial_upgrade.h"
#include "support/bootloader_head.h"

#include <filesystem>
#include <thread>

using namespace ostrel;

using namespace std::chrono_literals;

namespace {
class SerialUpgradeRun : public UpgradeFixture {
protected:
    void TearDown() override
    {
        session.Shutdown();
        UpgradeFixture::TearDown();
    }
    void PressStart(const std::string& image, bool bootloader)
    {
        session.SetImagePath(image);
        session.Console().OpenConsole(router->SlavePath());
        const auto refusal = session.Start(bootloader);
        ASSERT_FALSE(refusal) << refusal->text;
    }

    SerialUpgrade session{ui};
};

// Lines of the log that are neither progress lines nor empty, between two marks.
std::string NonProgressText(const std::string& log, const std::string& from, const std::string& to)
{
    const auto start = log.find(from), end = log.find(to);
    std::string other;
    for (std::size_t at = start; at < end;) {
        const auto next = log.find('\n', at);
        const std::string line = log.substr(at, (next == std::string::npos ? end : next + 1) - at);
        if (line.find(" bytes of ") == std::string::npos)
            other += line;
        at = next == std::string::npos ? end : next + 1;
    }
    return other;
}
} // namespace

TEST_F(SerialUpgradeRun, BootLoaderAndFirmwareLandAtTheirOffsets)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter({});
    PressStart(loader, true);
    EXPECT_EQ("Download Success!", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    EXPECT_TRUE(FlashHolds(loader, 0));
    EXPECT_FALSE(session.DownloadRunning());
    EXPECT_EQ("Start", ui.StartCaption());

    const std::string log = ui.Log();
    EXPECT_NE(std::string::npos, log.find("       0 bytes of 65537 -   0% \r\n"));
    EXPECT_NE(std::string::npos, log.find("   65537 bytes of 65537 - 100% \r\n"));
    // During the transfer the pane shows only progress lines.
    EXPECT_EQ("       0 bytes of 65537 -   0% \r\n",
              log.substr(log.find("       0 bytes of"), 33));
    EXPECT_EQ("", NonProgressText(log, "       0 bytes of", "   65537 bytes of 65537 - 100%"));
    // The header answered loady's first request: the receiver never had to ask again.
    EXPECT_EQ(std::string::npos, router->Diagnostics().find("the request repeated")) << router->Diagnostics();
    EXPECT_NE(std::string::npos, log.find("## Ready for binary (ymodem) download to 0x81000000"));

    router.reset();
    ui.ClearMessages();
    const std::string firmware = MakeImage("firmware.bin", 0xFB0000);
    StartRouter({});
    const std::string calibration = FlashBytes(0xFF0000, 0x10000);
    session.Stop();
    PressStart(firmware, false);
    EXPECT_EQ("Download Success!", FirstLine(ui.WaitForMessage(120000))) << ui.Log().substr(0, 2000);
    EXPECT_TRUE(FlashHolds(firmware, 0x50000, 0xFA0000)); // not over "art", in the last 64 KiB
    EXPECT_EQ(calibration, FlashBytes(0xFF0000, 0x10000));
}

// A stock monitor without loady: the serial method is refused once its help is read, before
// anything else is typed, and the flash stays as it was.
TEST_F(SerialUpgradeRun, AMonitorWithoutLoadyIsRefusedAfterItsHelp)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter({"--without", "loady,crc32,cmp", "--run-log", RunLogPath()});
    const auto started = std::chrono::steady_clock::now();
    PressStart(loader, true);
    EXPECT_EQ("This boot monitor has no loady command, so it cannot take an image over the serial line: use the "
              "network method (an Ethernet cable and the page \"Using Network cable and Serial Port\")",
              ui.WaitForMessage(20000))
        << ui.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(std::vector<std::string>{"help"}, LinesRun());
    EXPECT_TRUE(FlashErased());
    EXPECT_FALSE(session.DownloadRunning());
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_TRUE(ui.StartEnabled());
}

TEST_F(SerialUpgradeRun, ImageRemovedAfterStart)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter({}, 400);
    PressStart(loader, true);
    std::filesystem::remove(loader);
    EXPECT_EQ("Error during file transfer", ui.WaitForMessage(20000));
    EXPECT_NE(std::string::npos, ui.Log().find("\r\n\r\nCan't open the image file\r\n"));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(session.DownloadRunning());
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_TRUE(ui.StartEnabled());
}

namespace {
// A serial upgrade of a 65537-byte image against a boot monitor played on a pty pair, whose
// receiver, if any, asks once at most: its start wait is short.
struct ScriptedSerialRun {
    explicit ScriptedSerialRun(ScriptedMonitor::Answer answer) : monitor(pty, std::move(answer))
    {
        session.receiverStartMs = 300;
        std::string bytes(65537, 'x');
        std::ofstream(image, std::ios::binary) << ostrel::AsBootloaderWhenSized(bytes);
        session.SetImagePath(image.string());
        session.Console().OpenConsole(pty.SlavePath());
    }
    ~ScriptedSerialRun()
    {
        session.Shutdown();
        std::filesystem::remove(image);
    }
    std::string Box()
    {
        EXPECT_FALSE(session.Start(true));
        return ui.WaitForMessage(20000);
    }

    PtyPair pty;
    ScriptedMonitor monitor;
    TestPageUi ui;
    SerialUpgrade session{ui};
    const std::filesystem::path image =
        std::filesystem::temp_directory_path() / ("ostrel-scripted-" + std::to_string(::getpid()));
};
} // namespace

TEST(SerialFlash, MonitorWithoutAReceiverEndsWithTimeout)
{
    // A boot monitor built without loady: the transmitter never hears a request.
    ScriptedSerialRun run([](const std::string& line) {
        return "\r\nUnknown command '" + line.substr(0, line.find(' ')) + "' - try 'help'\r\nar7240> ";
    });
    EXPECT_EQ("Error during file transfer", run.Box()) << run.ui.Log();
    EXPECT_NE(std::string::npos, run.ui.Log().find("error:-200\r\n\r\n\r\nError during file transfer\r\n"));
    EXPECT_NE(std::string::npos, run.monitor.Commands().find("loady 81000000\n"));
}

// What loady prints before its first request is not a request, even where it holds 'C', 'G' or
// NAK; the request right after its ready line is answered with the header at once.
TEST(SerialFlash, TheRequestAfterTheReadyLineStartsTheTransfer)
{
    for (const bool requested : {false, true}) {
        SCOPED_TRACE(requested ? "one request after the ready line" : "no request");
        ScriptedSerialRun run([&](const std::string& line) {
            if (line != "loady 81000000")
                return std::string("\r\nar7240> ");
            return std::string("\r\nC G \x15\r\n## Ready for binary (ymodem) download to 0x81000000 at 115200 bps...\r\n") +
                   (requested ? "C" : "");
        });
        EXPECT_EQ("Error during file transfer", run.Box()) << run.ui.Log();
        const std::string typed = run.monitor.Received();
        const std::string afterLoady = typed.substr(typed.find("loady 81000000\r") + 15);
        const bool headerSent = afterLoady.starts_with(std::string("\x01\x00\xff", 3) + run.image.filename().string());
        EXPECT_EQ(requested, headerSent);
        EXPECT_NE(std::string::npos, run.ui.Log().find("## Ready for binary (ymodem) download"));
    }
}

TEST_F(SerialUpgradeRun, ClosingThePortDuringTheTransferIsATransferError)
{
    const std::string firmware = MakeImage("firmware.bin", 0xFB0000);
    StartRouter({});
    PressStart(firmware, false);
    ASSERT_TRUE(ui.WaitForLog(" bytes of 16449536 -   1% ", 60000)) << ui.Log().substr(0, 3000);
    session.Console().CloseConsole();
    const std::string message = ui.WaitForMessage(20000);
    EXPECT_EQ("Error during file transfer", message) << ui.Log().substr(ui.Log().size() - 500);
    EXPECT_FALSE(session.DownloadRunning());
}

namespace {
// One damaged or lost byte of the load, at each kind of place, on the way to a router whose
// receiver answers as U-Boot's does: at once to a wrong CRC, after its 2 s time-out (4.75 s for
// the header block) to a damaged start byte, block number or a lost byte.
struct LoadDamageCase {
    const char* name;
    Damage damage;
    const char* firstLine; // the box
    std::vector<std::string> routerFlags = {};
    bool verify = true;
};

void PrintTo(const LoadDamageCase& c, std::ostream* os)
{
    *os << c.name;
}

class SerialLoadDamage : public SerialUpgradeRun, public ::testing::WithParamInterface<LoadDamageCase> {};
} // namespace

TEST_P(SerialLoadDamage, IsRecoveredOrReportedButNeverFlashedUnseen)
{
    const LoadDamageCase& c = GetParam();
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter(c.routerFlags);
    TamperLink link(router->SlavePath(), c.damage);
    session.checks.verify = c.verify;
    session.SetImagePath(loader);
    session.Console().OpenConsole(link.Path());
    ASSERT_FALSE(session.Start(true));
    const std::string box = ui.WaitForMessage(60000);
    EXPECT_TRUE(link.Hit());
    EXPECT_EQ(c.firstLine, FirstLine(box)) << box << "\n" << ui.Log().substr(ui.Log().size() > 3000 ? ui.Log().size() - 3000 : 0);
    EXPECT_EQ(FirstLine(box) == "Download Success!", FlashHolds(loader, 0));
    if (FirstLine(box) != "Download Success!") {
        EXPECT_EQ(std::string::npos, router->Diagnostics().find("flash: wrote")) << router->Diagnostics();
    }
    const bool reportInDoubt = c.damage.direction == Damage::SizeLine || c.damage.frame == -1;
    if (reportInDoubt && FirstLine(box) == "Download Success!") {
        EXPECT_NE(std::string::npos, ui.Log().find("although the router's report of the load did not confirm it"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, SerialLoadDamage,
    ::testing::Values(
        LoadDamageCase{"StartByte", {Damage::ToRouter, 2, 0}, "Download Success!"},
        LoadDamageCase{"BlockNumber", {Damage::ToRouter, 2, 1}, "Download Success!"},
        LoadDamageCase{"Complement", {Damage::ToRouter, 2, 2}, "Download Success!"},
        LoadDamageCase{"Data", {Damage::ToRouter, 2, 500}, "Download Success!"},
        LoadDamageCase{"Crc", {Damage::ToRouter, 2, 1028}, "Download Success!"},
        LoadDamageCase{"LostByte", {Damage::ToRouter, 2, 600, true}, "Download Success!"},
        LoadDamageCase{"HeaderBlock", {Damage::ToRouter, 0, 40}, "Download Success!"},
        LoadDamageCase{"ReceiversAck", {Damage::FromRouter, 3}, "Download Success!"},
        // The router aborts after its ACK of the closing block, or its size line comes damaged:
        // the RAM's CRC decides (without crc32, the boot loader read back whole), and without
        // either the load is refused.
        LoadDamageCase{"ClosingBlock", {Damage::ToRouter, -1, 131}, "Download Success!"},
        LoadDamageCase{"ClosingBlockRamDiffers", {Damage::ToRouter, -1, 131}, "Error during file transfer",
                       {"--ram-corrupt", "100"}},
        LoadDamageCase{"ClosingBlockNoCrc32", {Damage::ToRouter, -1, 131}, "Download Success!", {"--no-crc32"}},
        LoadDamageCase{"ClosingBlockNoVerify", {Damage::ToRouter, -1, 131}, "Error during file transfer", {},
                       false},
        LoadDamageCase{"SizeLineDigitLost", {Damage::SizeLine, 0, 34, true}, "Download Success!"},
        LoadDamageCase{"SizeLineDigitChanged", {Damage::SizeLine, 0, 35}, "Download Success!"},
        LoadDamageCase{"SizeLineRamDiffers", {Damage::SizeLine, 0, 34, true}, "Error during file transfer",
                       {"--ram-corrupt", "100"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialUpgradeRun, AReceiverThatFallsSilentEndsTheTransfer)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter({"--stall-after", "5"});
    PressStart(loader, true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ("Error during file transfer", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_NE(std::string::npos, ui.Log().find("error:-200"));
}

// The serial sequence's lines as the network's: a line damaged on two tries runs on the third;
// the flash line damaged every time stops the upgrade before the erase.
TEST_F(SerialUpgradeRun, ADamagedCommandLineIsNeverRun)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    const std::vector<std::string> meant = {"help", "printenv", "printenv", "mw.b 81000000 ff 40000", "loady 81000000",
                                            "crc32 81000000 10001",
                                            "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000",
                                            "crc32 9f000000 40000"};
    struct Case {
        const char* damage; // --damage-typed
        const char* firstLine;
        std::size_t linesRun;
    };
    const Case cases[] = {
        {"7:2", "Download Success!", 8}, // "printeov" twice; the third try is clean
        {"9:1", "Download Success!", 8}, // printenv's Enter turned into a form feed: dropped, typed again
        {"40:0", "The serial line damages what is typed to the router", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        std::filesystem::remove(RunLogPath());
        std::filesystem::remove(flashFile);
        StartRouter({"--damage-typed", c.damage, "--run-log", RunLogPath()});
        PressStart(loader, true);
        const std::string box = ui.WaitForMessage(60000);
        EXPECT_EQ(c.firstLine, FirstLine(box)) << ui.Log();
        EXPECT_EQ(std::vector<std::string>(meant.begin(), meant.begin() + c.linesRun), LinesRun());
        EXPECT_EQ(c.linesRun == meant.size(), FlashHolds(loader, 0));
        EXPECT_EQ(c.linesRun < meant.size(), FlashErased());
        session.Stop();
        ui.ClearMessages();
        router.reset();
    }
}

// The router gives up in the middle of a load: a frame's start byte is lost, and loady, looking
// for the next one, meets three CAN in the frame's data ("Cancelled"). The load starts again
// at once, and not a byte of another frame goes into the shell.
TEST_F(SerialUpgradeRun, ALoadTheRouterGaveUpOnStartsAgain)
{
    std::vector<char> bytes(65537, 'x');
    ostrel::AsBootloaderWhenSized(bytes);
    bytes[2048] = bytes[2049] = bytes[2050] = '\x18'; // block 3's data starts with them
    const std::string loader = (folder / "u-boot.bin").string();
    std::ofstream(loader, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    StartRouter({});
    TamperLink link(router->SlavePath(), {Damage::ToRouter, 3, 0, true});
    session.SetImagePath(loader);
    session.Console().OpenConsole(link.Path());
    ASSERT_FALSE(session.Start(true));
    EXPECT_EQ("Download Success!", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    EXPECT_TRUE(FlashHolds(loader, 0));
    const std::string log = ui.Log();
    EXPECT_NE(std::string::npos, log.find("Cancelled"));
    EXPECT_NE(std::string::npos, log.find("The router gave up the load in the middle (error:-304): starting it "
                                          "again (1 of 3)."));
    EXPECT_EQ(std::string::npos, log.find("Unknown command")) << log;
    EXPECT_EQ(std::string::npos, log.find("(2 of 3)"));
}

TEST_F(SerialUpgradeRun, ARouterThatGivesUpEveryLoadIsRestartedThreeTimes)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter({"--cancel-after", "3"});
    PressStart(loader, true);
    EXPECT_EQ("Error during file transfer", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    const std::string log = ui.Log();
    EXPECT_NE(std::string::npos, log.find("starting it again (3 of 3)"));
    EXPECT_EQ(std::string::npos, log.find("(4 of 3)"));
    std::size_t loads = 0;
    for (std::size_t at = log.find("## Ready for binary"); at != std::string::npos; at = log.find("## Ready for binary", at + 1))
        ++loads;
    EXPECT_EQ(1u + SerialUpgrade::kLoadRestarts, loads);
    EXPECT_EQ(std::string::npos, router->Diagnostics().find("flash: wrote"));
}

// The header carries the file's base name, whatever folder it is in; a name that still does
// not fit is refused before loady is typed.
TEST_F(SerialUpgradeRun, TheHeaderCarriesTheBaseName)
{
    const std::filesystem::path deep = folder / std::string(174, 'f');
    std::filesystem::create_directories(deep);
    const std::string loader = (deep / "u-boot.bin").string();
    std::filesystem::copy_file(MakeImage("source.bin", 65537), loader);
    StartRouter({});
    PressStart(loader, true);
    EXPECT_EQ("Download Success!", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    EXPECT_NE(std::string::npos, router->Diagnostics().find("ymodem: header for 'u-boot.bin', 65537 bytes"));
}

TEST(SerialFlash, ANameTooLongForTheHeaderIsRefusedBeforeLoady)
{
    ScriptedSerialRun run([](const std::string& line) { return line + "\r\nar7240> "; });
    const std::filesystem::path longName = run.image.parent_path() / (std::string(120, 'n') + ".bin");
    std::filesystem::rename(run.image, longName);
    run.session.SetImagePath(longName.string());
    const auto refusal = run.session.Start(true);
    std::filesystem::rename(longName, run.image);
    ASSERT_TRUE(refusal);
    EXPECT_EQ("The image's file name has 124 characters; the YMODEM header block (128 bytes) holds at most 120 "
              "beside this image's size. Rename the file.",
              refusal->text);
    EXPECT_FALSE(run.session.DownloadRunning());
    EXPECT_EQ("", run.monitor.Received());
}

// A load that failed with loady still waiting for blocks: loady is cancelled, and the router is
// back at its prompt before the box.
TEST_F(SerialUpgradeRun, AFailedLoadLeavesTheRouterAtItsPrompt)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter({"--nak-every", "1", "--ymodem-retries", "1000"});
    PressStart(loader, true);
    EXPECT_EQ("Error during file transfer", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    const std::string log = ui.Log();
    const std::size_t error = log.find("error:-201");
    ASSERT_NE(std::string::npos, error) << log;
    const std::string beforeError = log.substr(0, error);
    EXPECT_NE(std::string::npos, beforeError.find("Cancelled", beforeError.rfind(" bytes of "))) << log;
    EXPECT_NE(std::string::npos, beforeError.rfind("ar7240>")) << log;
    EXPECT_NE(std::string::npos, router->Diagnostics().find("Cancelled")) << router->Diagnostics();
}

// Stopped in the middle of a load: the receiver is cancelled before the port closes, and the
// router waits at its prompt, so that the next Start catches it without a power cycle.
TEST_F(SerialUpgradeRun, AStopDuringTheLoadCancelsItBeforeThePortCloses)
{
    const std::string firmware = MakeImage("firmware.bin", 0xFB0000);
    StartRouter({});
    PressStart(firmware, false);
    ASSERT_TRUE(ui.WaitForLog(" bytes of 16449536 -   5% ", 60000)) << ui.Log().substr(0, 3000);
    session.Stop();
    EXPECT_EQ("Stop\nStopped: the load was cancelled; the router is at its prompt", ui.WaitForMessage(30000))
        << ui.Log().substr(ui.Log().size() - 2000);
    EXPECT_TRUE(router->WaitForDiagnostic("Cancelled", 5000)) << router->Diagnostics();
    EXPECT_EQ(std::string::npos, ui.Log().find("Error during file transfer"));

    ui.ClearMessages();
    const std::string loader = MakeImage("u-boot.bin", 65537);
    PressStart(loader, true);
    EXPECT_EQ("Download Success!", FirstLine(ui.WaitForMessage(30000))) << ui.Log().substr(ui.Log().size() - 3000);
    EXPECT_TRUE(FlashHolds(loader, 0));
}

namespace {
// Cycles the router's power once the send has passed a tenth of the image, and waits until the
// power is off: the next frame meets a router that is gone.
class PowerCycleAtATenth : public ProgressSink {
public:
    explicit PowerCycleAtATenth(SimProcess& router) : router(router) {}
    void Progress(std::uint64_t done, std::uint64_t total) override
    {
        if (cycled || done * 10 < total)
            return;
        cycled = true;
        router.PowerOn();
        router.WaitForDiagnostic("power off: power-cycle signal", 3000);
    }

private:
    SimProcess& router;
    bool cycled = false;
};
} // namespace

// The banner in place of a YMODEM reply ends the send at once; the router is caught again
// and the load starts anew. No image byte reaches the restarted monitor: every countdown is
// stopped by the catch's Ctrl-C, and every line it ran is one the upgrade typed.
TEST_F(SerialUpgradeRun, ARouterThatRestartsDuringTheLoadIsCaughtAndLoadedAgain)
{
    const std::string loader = MakeImage("u-boot.bin", 131072);
    StartRouter({"--run-log", RunLogPath(), "--off-time", "200"});
    PowerCycleAtATenth cycle(*router);
    SerialUpgrade restarting(ui, &cycle);
    restarting.SetImagePath(loader);
    restarting.Console().OpenConsole(router->SlavePath());
    ASSERT_FALSE(restarting.Start(true));
    EXPECT_EQ("Download Success!", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    EXPECT_TRUE(FlashHolds(loader, 0));
    const std::string log = ui.Log();
    EXPECT_NE(std::string::npos, log.find("The router restarted during the load (its boot banner came in place of a "
                                          "YMODEM reply): catching it again and starting the load again (1 of 3)."))
        << log;
    const std::string diagnostics = router->Diagnostics();
    std::size_t stops = 0, byCtrlC = 0;
    for (auto at = diagnostics.find("countdown stopped by byte"); at != std::string::npos;
         at = diagnostics.find("countdown stopped by byte", at + 1), ++stops)
        byCtrlC += diagnostics.compare(at, 30, "countdown stopped by byte 0x03") == 0;
    EXPECT_EQ(2u, stops) << diagnostics;
    EXPECT_EQ(stops, byCtrlC) << diagnostics;
    for (const std::string& line : LinesRun()) {
        const std::string word = line.substr(0, line.find(' '));
        EXPECT_TRUE(word == "help" || word == "printenv" || word == "mw.b" || word == "loady" || word == "crc32" ||
                    word == "protect")
            << line;
    }
}

// A console that hands its output over a byte or two at a time, at the line's rate: the catch
// ends at the first prompt, and the upgrade goes through as on a fast line.
TEST_F(SerialUpgradeRun, AConsolePacedLikeAUartIsCaughtAtOnce)
{
    const std::string loader = MakeImage("u-boot.bin", 65537);
    StartRouter({"--console-baud", "230400", "--countdown", "1000"});
    PressStart(loader, true);
    EXPECT_EQ("Download Success!", FirstLine(ui.WaitForMessage(60000))) << ui.Log();
    EXPECT_TRUE(FlashHolds(loader, 0));
    const std::string log = ui.Log();
    const std::size_t prompt = log.find("ar7240> ");
    ASSERT_NE(std::string::npos, prompt) << log;
    const std::size_t help = log.find("help", prompt);
    int answers = 0; // the catch's and the quieting's Ctrl-C before the first typed line
    for (std::size_t at = log.find("<INTERRUPT>", prompt); at < help; at = log.find("<INTERRUPT>", at + 1))
        ++answers;
    EXPECT_LE(answers, 3 + 3) << log.substr(0, help);
}

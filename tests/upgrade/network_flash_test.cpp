#include "upgrade/network_upgrade.h"
#include "support/pty_pair.h"
#include "support/scripted_monitor.h"
#include "support/test_page_ui.h"
#include "support/bootloader_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace ostrel;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
constexpr char kPrompt[] = "\r\nar7240> ";
// The byte count is the image's size in both notations, 65537 = 0x10001, and the text ends in the
// prompt. A script that changes either one changes how the fetch is judged.
constexpr char kFetched[] = "\r\nLoading: #################\r\ndone\r\nBytes transferred = 65537 (10001 hex)\r\nar7240> ";

// Which commands the scripted monitor leaves unanswered.
struct Silence {
    bool serverip = false, ipaddr = false, tftp = false, flash = false;
};

// How the scripted monitor answers the checks.
struct Script {
    Silence silence{};
    std::string fetched = kFetched; // the tftp command's output
    enum { Crc, UnknownCrc, SilentCrc } crc = Crc;
    bool corruptRam = false, corruptFlash = false;
    mutable int garbledReplies = 0; // the first crc32 replies that noise changed a digit of
    mutable int badFlashReplies = 0; // the first crc32 replies of the flash that differ: a failed write
    bool ramLostAfterWrite = false;  // RAM differs once the flash was read back
    mutable bool flashRead = false;
    mutable int damagedMdReplies = 0; // the first md replies of RAM whose line at 0x20 the line changed
    std::string flashText = "\r\nErasing...done\r\nCopy to Flash... done";
};

// The image every test chooses is 65537 bytes of 'Z'; its boot loader area holds 0xFF after it.
std::uint32_t ImageCrc(unsigned length = 65537)
{
    std::string bytes(65537, '\x5a');
    ostrel::AsBootloaderWhenSized(bytes);
    bytes.resize(length, '\xff');
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), length));
}

// Computes the reply from the address and length in the typed line, so a check of the wrong length
// gets a checksum for that length rather than a canned good one.
std::string Crc32Answer(const std::string& line, const Script& script)
{
    unsigned address = 0, length = 0;
    std::sscanf(line.c_str(), "crc32 %x %x", &address, &length);
    if (script.crc == Script::UnknownCrc)
        return "\r\nUnknown command 'crc32' - try 'help'" + std::string(kPrompt);
    if (script.crc == Script::SilentCrc)
        return "";
    // The image is loaded at 0x81000000; an address other than that counts as flash.
    const bool flash = address != 0x81000000;
    // Noted before ramLost is worked out, and kept for later lines: RAM checks before the first
    // flash check still match, those after it do not.
    script.flashRead = script.flashRead || flash;
    const bool ramLost = script.ramLostAfterWrite && script.flashRead;
    // The short circuits decide which counter is used up. badFlashReplies falls only on flash
    // checks, and garbledReplies only when nothing else has already spoilt the reply. With
    // garbledReplies = 1 the first reply is wrong and the next compares 0 > 0, which is false.
    const bool corrupt = (flash ? script.corruptFlash || script.badFlashReplies-- > 0 : script.corruptRam || ramLost) ||
                         script.garbledReplies-- > 0;
    char reply[96];
    // The last address is inclusive: 81000000 with length 10001 prints 81010000. Flipping 0x10
    // changes exactly one hex digit, so a corrupt reply is still well formed and fails on its
    // value alone.
    std::snprintf(reply, sizeof reply, "\r\nCRC32 for %08x ... %08x ==> %08x", address, address + length - 1,
                  ImageCrc(length) ^ (corrupt ? 0x10u : 0u));
    return reply + std::string(kPrompt);
}

// md over the image in RAM and in the boot loader area (a boot loader's head, 'Z' up to 65537 bytes,
// then 0xFF); with
// corruptFlash the flash's byte at 0x10 is another.
std::string MdAnswer(const std::string& line, const Script& script)
{
    const unsigned width = line[3] == 'b' ? 1 : line[3] == 'w' ? 2 : 4;
    unsigned address = 0, count = 0;
    std::sscanf(line.c_str() + 5, "%x %x", &address, &count);
    const bool flash = address >= 0x9f000000;
    const bool damaged = !flash && script.damagedMdReplies-- > 0;
    std::string reply = "\r\n";
    for (unsigned at = 0; at < count * width; at += 16) {
        std::string hex, text;
        for (unsigned item = 0; item < 16 && at + item < count * width; item += width) {
            std::uint32_t value = 0;
            for (unsigned b = 0; b < width; ++b) {
                const unsigned offset = address - (flash ? 0x9f000000 : 0x81000000) + at + item + b;
                unsigned char byte = offset < 16 ? ostrel::kBootloaderHead[offset] : offset < 65537 ? 0x5a : 0xff;
                if ((flash && script.corruptFlash && offset == 0x10) || (damaged && offset == 0x20))
                    byte = 0x5b;
                value = value << 8 | byte;
                text += byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
            }
            char group[12];
            std::snprintf(group, sizeof group, " %0*x", static_cast<int>(width * 2), value);
            hex += group;
        }
        char start[12];
        std::snprintf(start, sizeof start, "%08x:", address + at);
        reply += start + hex + "    " + text + "\r\n";
    }
    return reply + "ar7240> ";
}

std::string Answer(const std::string& line, const Script& script)
{
    const Silence& silence = script.silence;
    const auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    if (starts("setenv serverip"))
        return silence.serverip ? "" : kPrompt;
    if (starts("setenv ipaddr"))
        return silence.ipaddr ? "" : kPrompt;
    if (starts("tftp "))
        return silence.tftp ? "" : script.fetched;
    if (starts("crc32 "))
        return Crc32Answer(line, script);
    if (starts("md."))
        return MdAnswer(line, script);
    if (starts("protect off"))
        return silence.flash ? "\r\nErasing" : script.flashText + kPrompt;
    return kPrompt;
}

// Lets a call write {.tftp = true} directly: Script has no such member, so the braces can only
// mean a Silence. The Script is built anew for each line, which is harmless as no counter is set.
std::string Answer(const std::string& line, const Silence& silence)
{
    return Answer(line, Script{.silence = silence});
}

// A box holds its verdict on the first line and details below. Without a line break, find gives
// npos and substr returns the whole text.
std::string FirstLine(const std::string& box)
{
    return box.substr(0, box.find('\n'));
}

class NetworkFlash : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-'); // "DecideTheOutcome/3": one folder, not two
        folder = fs::temp_directory_path() / ("ostrel-lan-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(folder);
        ChooseImage("boot.bin", 65537);
        ui.SetAddress("192.168.1.2");
        session.timeouts = {300, 400, 400};
        session.Console().OpenConsole(pty.SlavePath());
    }
    void TearDown() override
    {
        session.Shutdown();
        fs::remove_all(folder);
    }
    void ChooseImage(const std::string& name, std::size_t size)
    {
        std::string bytes(size, '\x5a');
        std::ofstream(folder / name, std::ios::binary) << ostrel::AsBootloaderWhenSized(bytes);
        session.SetImagePath((folder / name).string());
    }
    std::string RunWith(ScriptedMonitor::Answer answer, bool answerInterrupts = true)
    {
        ScriptedMonitor monitor(pty, std::move(answer), answerInterrupts);
        EXPECT_FALSE(session.Start(true));
        const std::string message = ui.WaitForMessage(15000);
        commands = monitor.Commands();
        return message;
    }

    // Members are destroyed in reverse order: session goes before the ui it was built with and the
    // pty its console is open on. Keep it below both.
    fs::path folder;
    PtyPair pty;
    TestPageUi ui;
    NetworkUpgrade session{ui};
    std::string commands;
};
} // namespace

TEST_F(NetworkFlash, EachSilenceEndsWithItsMessage)
{
    struct Case {
        Silence silence;
        const char* message;
        const char* lastCommand;
    };
    const Case cases[] = {
        {{.serverip = true}, "set server ip fail", "setenv serverip 192.168.1.2"},
        {{.ipaddr = true}, "set local ip fail", "setenv ipaddr 192.168.1.1"},
        {{.tftp = true}, "get img fail", "tftp 81000000 boot.bin"},
        {{.flash = true}, "write to flash fail....",
         "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000"},
    };
    for (const Case& c : cases) {
        TestPageUi caseUi;
        caseUi.SetAddress("192.168.1.2");
        PtyPair casePty;
        NetworkUpgrade caseSession(caseUi);
        caseSession.timeouts = {300, 400, 400};
        caseSession.SetImagePath((folder / "boot.bin").string());
        caseSession.Console().OpenConsole(casePty.SlavePath());
        ScriptedMonitor monitor(casePty, [&](const std::string& line) { return Answer(line, c.silence); });
        ASSERT_FALSE(caseSession.Start(true));
        const std::string box = caseUi.WaitForMessage(15000);
        EXPECT_EQ(c.message, FirstLine(box));
        if (c.silence.flash) { // what is known of a write the monitor went silent in
            EXPECT_NE(std::string::npos, box.find("boot loader area (0x9f000000 to 0x9f03ffff), the boot monitor stopped "
                                                  "answering: that area may be half-written"))
                << box;
        }
        std::this_thread::sleep_for(50ms);
        const std::string sent = monitor.Commands();
        EXPECT_EQ(sent.size() - std::string(c.lastCommand).size() - 1, sent.rfind(c.lastCommand)) << sent;
        // A write that was not confirmed ends the run, as a success does; the other failures
        // leave it to the button, which closes the console.
        EXPECT_EQ(!c.silence.flash, caseSession.DownloadRunning()) << c.message;
        EXPECT_EQ(c.silence.flash ? "Start" : "Close", caseUi.StartCaption()) << c.message;
        EXPECT_TRUE(caseUi.StartEnabled()) << c.message;
        EXPECT_EQ(c.silence.flash, caseUi.StartWasDisabled()) << c.message;
    }
}

TEST_F(NetworkFlash, SuccessClearsTheRunAndRestoresStart)
{
    EXPECT_EQ("Download Success!", FirstLine(RunWith([](const std::string& line) { return Answer(line, Silence{}); })));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(session.DownloadRunning());
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_TRUE(ui.StartEnabled());
    // The whole transcript of the default board: every line the router was typed, in order.
    EXPECT_EQ("help\n"
              "setenv serverip 192.168.1.2\n"
              "setenv ipaddr 192.168.1.1\n"
              "printenv\n"
              "printenv\n" // and again: two readings agree
              "mw.b 81000000 ff 40000\n"
              "tftp 81000000 boot.bin\n"
              "crc32 81000000 10001\n"
              "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000\n"
              "crc32 9f000000 40000\n", // the whole boot loader area: the image, then erased flash
              commands);
}

TEST_F(NetworkFlash, DoneInTheFileNameDoesNotEndTheFetch)
{
    for (const char* name : {"done.bin", "undone-v2.bin"}) {
        ChooseImage(name, 65537);
        // Atomic because the monitor's callback and the delayed transfer touch them while this
        // thread waits for the box.
        std::atomic<bool> doneLineSent{false}, flashedEarly{false};
        std::future<void> transfer;
        const std::string message = RunWith([&](const std::string& line) -> std::string {
            if (line.rfind("tftp ", 0) == 0) {
                transfer = std::async(std::launch::async, [&] {
                    std::this_thread::sleep_for(300ms);
                    // Set before the text is sent. The other way round, a quick session could type
                    // the flash line before the flag was up and be counted as early.
                    doneLineSent = true;
                    pty.Send(kFetched);
                });
                // The router repeats the file name, "done" included, and then stays in the middle
                // of loading for 300 ms with no prompt.
                return "\r\nFilename '" + std::string(name) + "'.\r\nLoad address: 0x81000000\r\nLoading: #";
            }
            if (line.rfind("protect off", 0) == 0 && !doneLineSent)
                flashedEarly = true;
            return Answer(line, Silence{});
        });
        transfer.wait();
        EXPECT_EQ("Download Success!", FirstLine(message)) << name;
        EXPECT_FALSE(flashedEarly) << name;
        // The session is used again for the second name; an old box left here would be taken for
        // the new run's result.
        ui.ClearMessages();
    }
}

TEST_F(NetworkFlash, StopWhileWaitingForTheRouterIsQuiet)
{
    ScriptedMonitor monitor(pty, [](const std::string& line) { return Answer(line, Silence{}); }, false);
    ASSERT_FALSE(session.Start(true));
    // Three interrupts show that the worker is trying to catch the router, which does not answer
    // them, so Stop arrives in that stage and before any command.
    while (monitor.interrupts < 3)
        std::this_thread::sleep_for(2ms);
    session.Stop();
    EXPECT_EQ("", ui.WaitForMessage(300));
    EXPECT_EQ("", monitor.Commands());
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_FALSE(session.DownloadRunning());
}

TEST_F(NetworkFlash, StopDuringTheFetchSaysStop)
{
    // Far longer than the test, so that only Stop can end the fetch; with the short limit of SetUp
    // it could end as "get img fail" first.
    session.timeouts.fetchMs = 60000;
    ScriptedMonitor monitor(pty, [](const std::string& line) { return Answer(line, {.tftp = true}); });
    ASSERT_FALSE(session.Start(true));
    while (monitor.Commands().find("tftp") == std::string::npos)
        std::this_thread::sleep_for(5ms);
    session.Stop();
    EXPECT_EQ("Stop", ui.WaitForMessage(3000));
    EXPECT_EQ("Start", ui.StartCaption());
}

TEST_F(NetworkFlash, AddressesAreTakenAgainWhenTheRouterAnswers)
{
    struct Case {
        std::optional<std::string> selectedMeanwhile;
        const char* serverCommand;
        const char* routerCommand;
    };
    const Case cases[] = {
        {"10.0.0.1", "setenv serverip 10.0.0.1\n", "setenv ipaddr 10.0.0.2\n"},
        {std::nullopt, "setenv serverip \n", "setenv ipaddr \n"},
    };
    for (const Case& c : cases) {
        ui.ClearMessages();
        ui.SetAddress("192.168.1.2");
        ScriptedMonitor monitor(pty, [](const std::string& line) { return Answer(line, {.tftp = true}); }, false);
        ASSERT_FALSE(session.Start(true));
        ui.SetAddress(c.selectedMeanwhile);
        monitor.poweredOn = true;
        EXPECT_EQ("get img fail", FirstLine(ui.WaitForMessage(10000)));
        const std::string sent = monitor.Commands();
        EXPECT_EQ(0u, sent.find(std::string("help\n") + c.serverCommand + c.routerCommand)) << sent;
        session.Stop();
        session.Console().OpenConsole(pty.SlavePath());
    }
}

TEST_F(NetworkFlash, StartChecksTheAddressAndTheFile)
{
    ui.SetAddress(std::nullopt);
    const auto refusal = session.Start(true);
    ASSERT_TRUE(refusal);
    EXPECT_EQ("your pc'NIC is not avaiable", refusal->text);
    EXPECT_EQ("", refusal->caption);

    ui.SetAddress("192.168.1.2");
    // The argument says whether the image is a boot loader; the same 65537-byte file is accepted
    // with true.
    const auto wrongBox = session.Start(false);
    ASSERT_TRUE(wrongBox);
    EXPECT_EQ("file you selected is error", wrongBox->text);
    EXPECT_EQ("Error", wrongBox->caption);
    EXPECT_FALSE(session.DownloadRunning());

    // The name becomes part of the typed tftp line, and the monitor takes a semicolon as the start
    // of another command, just as the flash line uses it. Start has to refuse such a name before
    // anything is typed.
    ChooseImage("boot;erase 9f000000 +1000000.bin", 65537);
    const auto unsafe = session.Start(true);
    ASSERT_TRUE(unsafe);
    EXPECT_NE(std::string::npos, unsafe->text.find("Rename the file"));
    EXPECT_FALSE(session.DownloadRunning());

    session.SetImagePath((folder / "missing.bin").string());
    // A missing file is reported by an exception, not by a refusal, and leaves the console open.
    EXPECT_THROW(session.Start(true), ImageFileError);
    EXPECT_TRUE(session.Console().IsConsoleOpen());
}

TEST_F(NetworkFlash, APortFailureOnTheWorkerIsLoggedAndTheProcessLives)
{
    // On the heap so that it can be destroyed in mid-test: the monitor uses the pty and must be
    // gone before the master end is closed.
    ScriptedMonitor* monitor = new ScriptedMonitor(pty, [](const std::string& line) { return Answer(line, Silence{}); }, false);
    ASSERT_FALSE(session.Start(true));
    while (monitor->interrupts < 2)
        std::this_thread::sleep_for(2ms);
    delete monitor;
    // With the master closed, input and output on the slave end fail with EIO, the "Input/output
    // error" in the log. An exception leaving the worker thread would end the whole process.
    pty.CloseMaster();
    EXPECT_TRUE(ui.WaitForLog("Serial port failed: Input/output error", 3000));
    EXPECT_TRUE(session.DownloadRunning());
    EXPECT_EQ("Close", ui.StartCaption());
    session.Stop();
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_FALSE(session.Console().IsConsoleOpen());
}

// What the router's answers to the checks make of the upgrade: the box, whether the flash
// line went out, and what the log says.
namespace {
// 65000 is fde8 in hex, 537 bytes short of the file. The rest looks like a normal end, so only the
// count gives the loss away.
const char kShortFetch[] = "\r\nLoading: ####\r\ndone\r\nBytes transferred = 65000 (fde8 hex)\r\nar7240> ";
const char kComplaint[] = "\r\nError: end address (0x9fffffff) not in flash!\r\nBad address format\r\n";

struct CheckCase {
    const char* name;
    Script script;
    bool verify;
    const char* firstLine;
    bool flashLineSent;
    const char* inBox; // or in the log, when the box has nothing more
    // Follows from flashLineSent, which is declared earlier and therefore already set: one write
    // if the line went out, none otherwise. Cases with a second write state 2.
    std::size_t flashLines = flashLineSent ? 1 : 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase; failures then print the case's name instead of its bytes.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds only GetParam; TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class NetworkFlashChecks : public NetworkFlash, public ::testing::WithParamInterface<CheckCase> {};
} // namespace

TEST_P(NetworkFlashChecks, DecideTheOutcome)
{
    const CheckCase& c = GetParam();
    // The second value is the time allowed for a readable checksum, the "within 1 s" of
    // Crc32NeverAnswers.
    session.checks = {c.verify, 1000ms};
    const std::string box = RunWith([&](const std::string& line) { return Answer(line, c.script); });
    EXPECT_EQ(c.firstLine, FirstLine(box)) << box;
    EXPECT_EQ(c.flashLineSent, commands.find("protect off") != std::string::npos);
    if (!c.verify) {
        EXPECT_EQ(std::string::npos, commands.find("crc32"));
    }
    EXPECT_TRUE(box.find(c.inBox) != std::string::npos || ui.Log().find(c.inBox) != std::string::npos) << box;
    // A write the flash check finds wrong is made once more while the RAM still holds the image.
    const auto lines = [&](const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = commands.find(text, at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    EXPECT_EQ(c.flashLines, lines("protect off")) << commands;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NetworkFlashChecks,
    ::testing::Values(
        CheckCase{"Clean", {}, true, "Download Success!", true, "the flash was read back and holds the image"},
        CheckCase{"ShortFetch", {.fetched = kShortFetch}, true, "The image in the router's RAM does not match the file",
                  false, "The router received 65000 bytes; the file has 65537."},
        CheckCase{"RamDiffers", {.corruptRam = true}, true, "The image in the router's RAM does not match the file",
                  false, "The flash was not touched"},
        CheckCase{"FlashDiffers", {.corruptFlash = true}, true, "write to flash fail....", true,
                  "does not hold the image", 2},
        CheckCase{"FlashDiffersRouterComplained", {.corruptFlash = true, .flashText = kComplaint}, true,
                  "write to flash fail....", true, "  Bad address format", 2},
        CheckCase{"FirstWriteMendedBySecond", {.badFlashReplies = 2}, true, "Download Success!", true,
                  "The router's RAM still holds the image: writing the flash once more.", 2},
        CheckCase{"FailedWriteNotMendedFromChangedRam", {.corruptFlash = true, .ramLostAfterWrite = true}, true,
                  "write to flash fail....", true, "no longer holds the image either", 1},
        CheckCase{"ComplaintsButTheFlashHoldsTheImage", {.flashText = kComplaint}, true, "Download Success!", true,
                  "whatever the flash command printed"},
        // Without crc32 the image is read back with md.
        CheckCase{"NoCrc32Clean", {.crc = Script::UnknownCrc}, true, "Download Success!", true,
                  "the flash was read back whole and holds the image"},
        CheckCase{"NoCrc32Complaints", {.crc = Script::UnknownCrc, .flashText = kComplaint}, true,
                  "Download Success!", true, "whatever the flash command printed"},
        CheckCase{"NoCrc32FlashDiffers", {.crc = Script::UnknownCrc, .corruptFlash = true}, true,
                  "write to flash fail....", true,
                  "read back with md, at offset 0x10 (0x9f000010) the flash holds 5b 5a", 2},
        CheckCase{"NoCrc32RamLineDamagedOnce", {.crc = Script::UnknownCrc, .damagedMdReplies = 1}, true,
                  "Download Success!", true, "the flash was read back whole and holds the image"},
        CheckCase{"NoCrc32RamDiffers", {.crc = Script::UnknownCrc, .damagedMdReplies = 1000}, true,
                  "The image in the router's RAM does not match the file", false,
                  "at offset 0x20 (0x81000020) the router's RAM holds 5b 5a"},
        CheckCase{"Crc32NeverAnswers", {.crc = Script::SilentCrc}, true,
                  "The image in the router's RAM does not match the file", false,
                  "gave no readable CRC-32 of its RAM within 1 s"},
        CheckCase{"AReplyChangedByNoise", {.garbledReplies = 1}, true, "Download Success!", true, "holds the image"},
        CheckCase{"ChecksOff", {.fetched = kShortFetch, .corruptRam = true, .flashText = kComplaint}, false,
                  "Download Success!", true, "the flash was not read back"}),
    [](const auto& info) { return std::string(info.param.name); });

// The router's TFTP client retries for ever after an error: the fetch ends as soon as it
// says so, with the cause, and Ctrl-C stops its loop.
TEST_F(NetworkFlash, AFetchTheRouterGaveUpFailsAtOnceWithItsCause)
{
    struct Case {
        const char* fetched;
        const char* cause;
    };
    // The first text has no # among its T marks: no block ever came, so the server counts as
    // unreachable. The third returns to the prompt without a "done".
    const Case cases[] = {
        {"\r\nLoading: T T T T T T T T T T \r\nRetry count exceeded; starting again\r\n",
         "could not reach this PC's TFTP server at 192.168.1.2"},
        {"\r\nTFTP error: 'File not found' (1)\r\nStarting again\r\n\r\n",
         "answered the router with the error 'File not found' (1)"},
        {"\r\n*** ERROR: `serverip' not set\r\nar7240> ", "  *** ERROR: `serverip' not set"},
    };
    // With a limit of 60 s, an end within 10 s can only come from reading the router's text.
    session.timeouts.fetchMs = 60000;
    for (const Case& c : cases) {
        ui.ClearMessages();
        const auto started = std::chrono::steady_clock::now();
        const std::string box = RunWith([&](const std::string& line) { return Answer(line, Script{.fetched = c.fetched}); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.cause;
        EXPECT_EQ("get img fail", FirstLine(box)) << box;
        EXPECT_NE(std::string::npos, box.find(c.cause)) << box;
        EXPECT_EQ(std::string::npos, commands.find("protect off")) << commands;
        session.Stop();
        session.Console().OpenConsole(pty.SlavePath());
    }
}

// "Retry count exceeded" after blocks came is a poor line, not an unreachable server: the
// router starts the fetch again by itself, and the sequence lets it, up to three times.
TEST_F(NetworkFlash, AFetchThatLoadedBlocksMayStartAgainThreeTimes)
{
    // The three # marks before the T marks are blocks that arrived, which sets this apart from an
    // unreachable server.
    constexpr char kLost[] = "\r\nLoading: ###T T T T T T T T T T \r\nRetry count exceeded; starting again\r\n";
    struct Case {
        int lostAttempts;
        const char* box;
        int notes; // "the network loses packets" in the log
    };
    // One lost attempt sends a loss and then the good fetch, and three send three losses and then
    // the good one. Four send four losses: the fourth gets no note but ends the run.
    const Case cases[] = {{1, "Download Success!", 1}, {3, "Download Success!", 3}, {4, "get img fail", 3}};
    // Four attempts 150 ms apart take about 600 ms, longer than any limit from SetUp.
    session.timeouts.fetchMs = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lostAttempts);
        ui.ClearMessages();
        // The log keeps growing over the cases, so only the part after this point is counted.
        const std::size_t logBefore = ui.Log().size();
        std::thread router; // the attempts, one after another, as the router prints them
        const std::string box = RunWith([&](const std::string& line) {
            if (line.rfind("tftp ", 0) != 0)
                return Answer(line, Script{});
            // Relies on one tftp line per run: assigning to a std::thread that is still joinable
            // ends the process. For the same reason it is joined before the case ends.
            router = std::thread([&] {
                for (int attempt = 1; attempt <= std::min(c.lostAttempts + 1, 4); ++attempt) {
                    std::this_thread::sleep_for(150ms);
                    pty.Send(attempt <= c.lostAttempts ? kLost : kFetched);
                }
            });
            // Only the typed line comes back, with no prompt, so the fetch stays open for what the
            // thread sends.
            return line;
        });
        router.join();
        EXPECT_EQ(c.box, FirstLine(box)) << box;
        std::size_t notes = 0;
        const std::string log = ui.Log().substr(logBefore);
        for (std::size_t at = 0; (at = log.find("The network loses packets", at)) != std::string::npos; ++at)
            ++notes;
        EXPECT_EQ(static_cast<std::size_t>(c.notes), notes) << log;
        if (c.lostAttempts > 3) {
            EXPECT_NE(std::string::npos, box.find("could not reach this PC's TFTP server")) << box;
        }
        session.Stop();
        session.Console().OpenConsole(pty.SlavePath());
    }
}

TEST_F(NetworkFlash, StopDuringACheckSaysStop)
{
    // Keeps the unanswered check from running out of time before Stop is pressed.
    session.checks.crcBudget = 60000ms;
    ScriptedMonitor monitor(pty, [](const std::string& line) { return Answer(line, Script{.crc = Script::SilentCrc}); });
    ASSERT_FALSE(session.Start(true));
    // The first crc32 is that of the RAM, before the write, which is why no flash line may follow.
    while (monitor.Commands().find("crc32") == std::string::npos)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ui.StartEnabled());
    session.Stop();
    EXPECT_EQ("Stop", ui.WaitForMessage(3000));
    EXPECT_EQ(std::string::npos, monitor.Commands().find("protect off"));
}

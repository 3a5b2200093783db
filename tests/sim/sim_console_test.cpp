// Power, boot, the monitor's line discipline and the booted system's shell, as a client on the
// serial line sees them.
#include "sim_support.h"

#include "sim/crc.h"
#include "sim/options.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <set>
#include <unistd.h>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

bool Shows(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Looks at the byte before each line feed. A line feed at the very start fails because nothing
// precedes it, and a text without line feeds passes.
bool EveryLineEndsInCrLf(const std::string& text)
{
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r')
            return false;
    return true;
}

}  // namespace

TEST(SimConsole, BootsIntoACountdownThatAnyKeyStops)
{
    SimProcess sim(FastFlags());
    SerialLine line(sim.SlavePath());
    sim.PowerOn();

    // ReadUntil hands back what came up to and including the awaited text, or an empty string when
    // the time runs out, hence the check on the next line before the text is searched.
    const std::string boot = line.ReadUntil("Hit any key to stop autoboot:  2 ", 3000);
    ASSERT_NE(boot, "");
    EXPECT_NE(boot.find("U-Boot 1.1.4"), std::string::npos);
    EXPECT_EQ(boot.find('#'), std::string::npos) << "a '#' makes a client take the router for a running system";
    EXPECT_EQ(boot.find("ar7240>"), std::string::npos);
    EXPECT_TRUE(EveryLineEndsInCrLf(boot));

    line.Send("x");
    // The countdown shows its number in three columns, so three backspaces go back over " 2 "
    // before " 0 " replaces it. The key itself is not echoed.
    EXPECT_EQ(line.ReadUntil("ar7240> ", 3000), "\b\b\b 0 \r\nar7240> ");
    EXPECT_TRUE(sim.WaitForDiagnostic("countdown stopped by byte 0x78", 3000));
}

// While the monitor boots it reads nothing: its UART keeps the first bytes that come once it is
// up (16 by default), the rest are lost; the countdown takes one, the prompt answers the others.
TEST(SimConsole, BytesThatComeWhileItBootsWaitInTheUartsFifo)
{
    struct Case {
        std::vector<std::string> flags;
        std::size_t answered; // "<INTERRUPT>" after the prompt, of 20 Ctrl-C sent during the banner
    };
    // The countdown takes one of the kept bytes, so a FIFO of 16 leaves 15 for the prompt and one
    // of 4 leaves 3. Without a FIFO all 20 are lost and the countdown runs out.
    const Case cases[] = {{{}, 15}, {{"--uart-fifo", "4"}, 3}, {{"--uart-fifo", "0"}, 0}};
    for (const Case& c : cases) {
        std::vector<std::string> flags = c.flags;
        // The banner is stretched to 400 ms so that the 20 bytes arrive while it is still being
        // printed. With --no-boot-os the monitor prompt comes even when no byte is left to stop
        // the countdown.
        flags.insert(flags.end(), {"--banner-ms", "400", "--banner-chunks", "4", "--no-boot-os"});
        SimProcess sim(FastFlags(flags));
        SerialLine line(sim.SlavePath());
        sim.PowerOn();
        // Waiting for the first banner text makes sure the router is on before the bytes go out;
        // bytes sent earlier would count as lost with the power off.
        ASSERT_NE(line.ReadUntil("U-Boot 1.1.4", 3000), "");
        line.Send(std::string(20, '\x03'));
        line.ReadUntil("ar7240> ", 5000);
        // The first prompt ended the read above, so the answers to the remaining Ctrl-C bytes are
        // collected here.
        const std::string after = line.ReadFor(300);
        std::size_t answered = 0;
        for (auto at = after.find("<INTERRUPT>"); at != std::string::npos; at = after.find("<INTERRUPT>", at + 1))
            ++answered;
        EXPECT_EQ(c.answered, answered) << after;
    }
}

TEST(SimConsole, OutputThatNobodyListensToIsLost)
{
    // With no delay the router powers itself on, so the test never calls PowerOn. It waits for the
    // diagnostic before it opens the line, which puts the start of the banner before the first
    // listener.
    SimProcess sim(FastFlags({"--power-on-delay", "0"}));
    ASSERT_TRUE(sim.WaitForDiagnostic("console: no client has the line open; output is lost", 3000));

    SerialLine line(sim.SlavePath());
    EXPECT_EQ(line.ReadFor(100).find("U-Boot 1.1.4"), std::string::npos) << "its first lines went out before the line was open";
    line.Send("x");
    EXPECT_EQ(line.ReadUntil("ar7240> ", 3000), "\b\b\b 0 \r\nar7240> ");
    EXPECT_TRUE(sim.WaitForDiagnostic("console: a client opened the line", 3000));
}

TEST(SimConsole, LineDisciplineOfTheMonitor)
{
    RouterAtPrompt router;
    struct Case {
        std::string typed;
        std::string shown;
    };
    // Each answer must match exactly from the echo to the next prompt. An extra empty line, made
    // by the NUL or by the LF after CR, would print one more prompt and shift the text of the row
    // that follows. DEL rubs out a character with "\b \b", the escape sequence of an arrow key
    // leaves no echo, setenv without a value deletes the variable, and printe is accepted as short
    // for printenv.
    const Case cases[] = {
        {"echo one;echo two\r", "echo one;echo two\r\none\r\ntwo\r\nar7240> "},
        {std::string("echo nul\r\0", 10), "echo nul\r\nnul\r\nar7240> "},
        {"echo crlf\r\n", "echo crlf\r\ncrlf\r\nar7240> "},
        {"ab\x03", "ab<INTERRUPT>\r\nar7240> "},
        {"echx\x7fo fixed\r", "echx\b \bo fixed\r\nfixed\r\nar7240> "},
        {"echo \x1b[Aarrow\r", "echo arrow\r\narrow\r\nar7240> "},
        {"nosuch 1;echo next\r", "nosuch 1;echo next\r\nUnknown command 'nosuch' - try 'help'\r\nnext\r\nar7240> "},
        {"setenv x 1 2;printenv x\r", "setenv x 1 2;printenv x\r\nx=1 2\r\nar7240> "},
        {"setenv x;printenv x\r", "setenv x;printenv x\r\n## Error: \"x\" not defined\r\nar7240> "},
        {"printe bootdelay\r", "printe bootdelay\r\nbootdelay=1\r\nar7240> "},
        {"cp.q 1 2 3\r", "cp.q 1 2 3\r\nar7240> "},  // an unknown size fails without a word
        {"cp 1 2\r", "cp 1 2\r\nUsage:\r\ncp [.b, .w, .l] source target count\r\n    - copy memory\r\nar7240> "},
    };
    for (const Case& c : cases) {
        router.line.Send(c.typed);
        EXPECT_EQ(router.line.ReadUntil("ar7240> ", 2000), c.shown) << c.typed;
    }
    EXPECT_EQ(router.line.ReadFor(100), "") << "a NUL or the LF of CR LF made an empty line";
    // Commands joined by a semicolon are reported one by one, so the second one has its own
    // diagnostic.
    EXPECT_TRUE(router.sim.WaitForDiagnostic("command: echo two", 3000));
}

TEST(SimConsole, WithoutAKeyTheSystemBootsAndRebootFRestartsIntoTheMonitor)
{
    SimProcess sim(FastFlags({"--countdown", "100", "--reboot-ms", "200"}));
    SerialLine line(sim.SlavePath());
    sim.PowerOn();

    const std::string boot = line.ReadUntil("root@router:~# ", 5000);
    ASSERT_NE(boot, "");
    // The prompt ends in "# ", which puts its '#' at the last position but one. Finding the first
    // '#' there shows that the boot text holds none.
    EXPECT_EQ(boot.find('#'), boot.size() - 2) << "the shell prompt holds the only '#'";
    EXPECT_EQ(boot.find("ar7240>"), std::string::npos);
    line.Send("\x03");
    EXPECT_EQ(line.ReadUntil("# ", 2000), "^C\r\nroot@router:~# ");
    line.Send("ls\r");
    EXPECT_EQ(line.ReadUntil("# ", 2000), "ls\r\n-ash: ls: not found\r\nroot@router:~# ");

    // What comes during the reboot is thrown away and does not stop the next countdown.
    line.Send(std::string("reboot -f\r\0", 11) + "\x03\x03");
    EXPECT_NE(line.ReadUntil("Hit any key to stop autoboot:  1 ", 3000).find("reboot: Restarting system\r\n"),
              std::string::npos);
    EXPECT_TRUE(sim.WaitForDiagnostic("3 bytes that came during the reboot were thrown away", 3000));
    // Silence here shows that the countdown is still running. Had a discarded byte stopped it, the
    // monitor prompt would have been printed.
    EXPECT_EQ(line.ReadFor(50), "");
    ASSERT_TRUE(line.CatchPrompt(3000));
    // The monitor's own reset leads to the same countdown as a reboot from the shell, and a key
    // stops it again.
    line.Send("reset\r");
    EXPECT_NE(line.ReadUntil("Hit any key to stop autoboot:", 3000), "");
    EXPECT_TRUE(line.CatchPrompt(3000));
}

TEST(SimConsole, StaysOffUntilPoweredAndLosesWhatCameMeanwhile)
{
    SimProcess sim(FastFlags({"--countdown", "300", "--no-boot-os"}));
    SerialLine line(sim.SlavePath());
    // The power is still off. These three bytes must neither be echoed nor be kept for the
    // countdown that follows.
    line.Send("abc");
    EXPECT_EQ(line.ReadFor(200), "");

    sim.PowerOn();
    EXPECT_TRUE(sim.WaitForDiagnostic("3 bytes that came while the power was off were lost", 2000));
    EXPECT_NE(line.ReadUntil("ar7240> ", 3000), "") << "the bytes sent before power-on must not stop the countdown";
    EXPECT_TRUE(sim.WaitForDiagnostic("countdown ended, staying in the monitor", 3000));

    // PowerOn sent to a running router switches it off first, which is why a power-off diagnostic
    // is expected before the next countdown.
    sim.PowerOn();  // on already: a power cycle
    EXPECT_TRUE(sim.WaitForDiagnostic("power off: power-cycle signal", 2000));
    EXPECT_NE(line.ReadUntil("Hit any key", 3000), "");

    sim.PowerOff();
    EXPECT_TRUE(sim.WaitForDiagnostic("power off: power-off signal", 2000));
    // Takes what was still on its way when the power went off, so that the next read can demand
    // silence.
    line.ReadFor(50);
    EXPECT_EQ(line.ReadFor(300), "");
}

TEST(SimLauncher, StopAndRunForEndTheSimulatorCleanly)
{
    // This simulator ends by itself through --run-for. Stop must still return its exit status of 0
    // afterwards.
    SimProcess timed(FastFlags({"--run-for", "100"}));
    EXPECT_TRUE(timed.WaitForDiagnostic("simulator ends", 3000));
    EXPECT_EQ(timed.Stop(), 0);

    SimProcess sim(FastFlags());
    EXPECT_EQ(sim.Stop(), 0);
    // A second Stop finds nothing left to end and returns the same status.
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimLauncher, RefusesBadFlagsAndABadFlashFile)
{
    // The rows cover an unknown flag, a missing value, a word for a number, a rate above 1, a
    // value on a switch, a variable without a value, a port above 65535, an interval of zero, an
    // unknown command name and an empty list.
    const std::vector<std::vector<std::string>> bad = {
        {"--nope"}, {"--countdown"}, {"--countdown", "soon"}, {"--drop-rate", "1.5"}, {"--mute=yes"},
        {"--env", "novalue"}, {"--tftp-port", "70000"}, {"--nak-every", "0"}, {"--without", "crc32,nosuch"},
        {"--without", ""},
    };
    for (const auto& args : bad)
        EXPECT_THROW(routersim::ParseOptions(args), routersim::OptionError) << args[0];
    EXPECT_EQ(routersim::ParseOptions({"--boot-os=70", "--countdown=5"}).bootOsMs, 70);
    // Flags that remove commands add to one set, so --no-crc32 joins the names from --without
    // instead of replacing them. The set also sorts them.
    EXPECT_EQ(routersim::ParseOptions({"--without=loady,cmp", "--no-crc32"}).without,
              (std::set<std::string>{"cmp", "crc32", "loady"}));

    // The same kind of error has to travel from the simulator process to the caller: the
    // constructor throws, and its message carries the simulator's own words.
    try {
        SimProcess sim({"--drop-rate", "2"});
        ADD_FAILURE() << "started with a bad flag";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("--drop-rate wants a rate from 0 to 1, not '2'"), std::string::npos);
    }
    TempDir dir;
    // The flash file in the flash tests is 16 MiB, so 1000 bytes cannot be the content of a whole
    // flash.
    WriteFile(dir.File("flash.bin"), std::vector<std::uint8_t>(1000, 0));
    EXPECT_THROW(SimProcess({"--flash-file", dir.File("flash.bin")}), std::runtime_error);
}

TEST(SimLauncher, HelpNamesEveryFlag)
{
    FILE* pipe = ::popen(OSTREL_ROUTER_SIM_PATH " --help", "r");
    ASSERT_NE(pipe, nullptr);
    std::string help;
    char buffer[4096];
    // fread gives 0 at the end of the output. Reading to that point before pclose lets the child
    // write all its help and exit with its own status.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        help.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    // Each flag is searched with two spaces in front, so a mention inside a sentence of the help,
    // after a single space, does not count.
    for (const char* flag :
         {"--power-on-delay", "--countdown", "--banner-chunks", "--flash-file", "--tftp-host", "--tftp-port",
          "--tftp-timeout", "--tftp-retries", "--erase-ms-per-sector", "--write-ms-per-kib", "--boot-os", "--run-for",
          "--mute", "--drop-rate", "--corrupt-rate", "--nak-every", "--cancel-after", "--stall-after", "--flash-hang",
          "--power-cycle-after", "--board", "--prompt", "--flash-size", "--flash-base", "--dram-mb", "--run-log",
          "--flash-fail[=once]"})
        EXPECT_NE(help.find(std::string("  ") + flag), std::string::npos) << flag;
}

TEST(SimLauncher, InProcessFormPlaysTheSameRouter)
{
    SimInProcess sim(FastFlags());
    SerialLine line(sim.SlavePath());
    sim.PowerOn();
    ASSERT_TRUE(line.CatchPrompt(3000));
    // Command returns the echo, the output and the next prompt as one string, the same as with the
    // simulator in its own process.
    EXPECT_EQ(line.Command("echo in process"), "echo in process\r\nin process\r\nar7240> ");
    EXPECT_TRUE(sim.WaitForDiagnostic("command: echo in process", 3000));
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimCrc, CheckValuesAndAgreementWithZlib)
{
    const std::string digits = "123456789";
    const auto* text = reinterpret_cast<const std::uint8_t*>(digits.data());
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits, and 0x31C3 is that
    // of the CRC-16 used by XMODEM and YMODEM.
    EXPECT_EQ(routersim::Crc32(0, text, digits.size()), 0xCBF43926u);
    EXPECT_EQ(routersim::Crc16(text, digits.size()), 0x31C3u);
    const auto bytes = RandomBytes(100003, 9);
    // The CRC of the first 5000 bytes goes in as the start value for the rest. The result must
    // equal one run over all 100003 bytes, so callers may feed data in pieces.
    const std::uint32_t head = routersim::Crc32(0, bytes.data(), 5000);
    EXPECT_EQ(routersim::Crc32(head, bytes.data() + 5000, bytes.size() - 5000), ZlibCrc(bytes.data(), bytes.size()));
}

// md as U-Boot 1.1.4 prints it: address, items in hex, the bytes as text; the count is in
// items, 0x40 at first and then the last one given; an empty line goes on where md ended.
TEST(SimMonitor, MemoryDisplayInEachSize)
{
    RouterAtPrompt router;
    auto& line = router.line;
    // Words are stored with the high byte first, so 41424344 reads as ABCD in bytes. Four words
    // fill one display line; the four bytes behind them are 7e, 7f, 0a and 20, of which only the
    // first and the last are printable.
    line.Command("mw.l 81000000 41424344 4;mw.b 81000010 7e 1;mw.b 81000011 7f 1;mw.w 81000012 0a20 1");
    // The order of the rows matters. md.l with a count of 5 leaves that count for md.b at
    // 81000004, which therefore shows 5 bytes and ends at 81000008; the empty line then starts at
    // 81000009 with the same size and count.
    const struct {
        std::string typed;
        std::string shown;
    } cases[] = {
        {"md.b 81000000 10", "81000000: 41 42 43 44 41 42 43 44 41 42 43 44 41 42 43 44    ABCDABCDABCDABCD\r\n"},
        {"md.w 81000000 8", "81000000: 4142 4344 4142 4344 4142 4344 4142 4344    ABCDABCDABCDABCD\r\n"},
        {"md.l 81000000 4", "81000000: 41424344 41424344 41424344 41424344    ABCDABCDABCDABCD\r\n"},
        {"md 81000010 1", "81000010: 7e7f0a20    ~.. \r\n"},
        {"md.l 81000000 5", "81000000: 41424344 41424344 41424344 41424344    ABCDABCDABCDABCD\r\n"
                            "81000010: 7e7f0a20    ~.. \r\n"},
        {"md.b 81000004", "81000004: 41 42 43 44 41    ABCDA\r\n"},           // the last count, 5
        {"", "81000009: 42 43 44 41 42    BCDAB\r\n"},                          // goes on, same size
        {"md.w 81000000 0", "81000000:    \r\n"},
        {"md.q 81000000 1", ""},                                               // an unknown size: nothing
        {"md", "Usage:\r\nmd [.b, .w, .l] address [count]\r\n    - memory display\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line.Command(c.typed), c.typed + "\r\n" + c.shown + "ar7240> ") << c.typed;

    // A second router is needed because the first one already remembers a count. 0x40 words at
    // four a line make 16 lines, the last at 810000f0, and the echoed command adds one more line
    // feed.
    RouterAtPrompt fresh;
    const std::string first = fresh.line.Command("md 81000000");
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 17) << "0x40 words, 16 lines, after the echo";
    EXPECT_TRUE(Shows(first, "\r\n810000f0: 00000000 00000000 00000000 00000000    ................\r\nar7240> "));

    // mw.b fills, crc32 checks flash and RAM alike.
    line.Command("mw.b 81000000 ff 40000");
    EXPECT_TRUE(RamHolds(line, 0x81000000, std::vector<std::uint8_t>(0x40000, 0xFF)));
    EXPECT_TRUE(RamHolds(line, 0x9f000000, std::vector<std::uint8_t>(0x40000, 0xFF)));
}

TEST(SimMonitor, CtrlCStopsALongDisplayAndTheRestOfItsLine)
{
    RouterAtPrompt router;
    // The whole range would take 0x1000000 / 16 = 1048576 lines, so fewer than 100000 shows that
    // the display was cut off and did not simply finish.
    router.line.Send("md.b 80000000 1000000;echo after\r");
    // Waiting for the line at 80000100 makes sure the display is running when Ctrl-C arrives.
    router.line.ReadUntil("80000100:", 5000);
    router.line.Send("\x03");
    const std::string shown = router.line.ReadUntil("ar7240> ", 5000);
    ASSERT_NE(shown, "");
    EXPECT_FALSE(Shows(shown, "after")) << "Ctrl-C drops the rest of the line";
    EXPECT_LT(std::count(shown.begin(), shown.end(), '\n'), 100000);
    EXPECT_TRUE(router.sim.WaitForDiagnostic("monitor: Ctrl-C stopped the command", 2000));
    EXPECT_EQ(router.line.Command(""), "\r\nar7240> ") << "a stopped line does not repeat";
}

// An empty line runs the last line again when its commands repeat and all of them worked;
// Ctrl-C at the prompt keeps the last line. The run log shows every line that ran, as it ran.
TEST(SimMonitor, EmptyLineRepeatsAndTheRunLogShowsEveryLineRun)
{
    TempDir dir;
    const std::string log = dir.File("run.log");
    RouterAtPrompt router({"--run-log", log});
    auto& line = router.line;
    // The first row has two spaces after echo so that the run log can show the line as typed. The
    // rows run in order on one router, and the log compared at the end follows that order.
    const struct {
        std::string typed;
        bool repeats;
    } cases[] = {
        {"echo  one;echo two", true},
        {"setenv x 1", false},
        {"nosuch", false},
        {"echo three;md.q 0 1", false},  // a failed command makes the line one-off
        {"crc32 81000000 10", true},
    };
    for (const auto& c : cases) {
        const std::string once = line.Command(c.typed);
        const std::string again = line.Command("");
        // An empty line has no echo of its own, so a repeat must equal the first answer without
        // the typed text. A line that does not repeat gives just a line end and the prompt.
        EXPECT_EQ(again, c.repeats ? once.substr(c.typed.size()) : "\r\nar7240> ") << c.typed;
    }
    line.Send("echo dropped\x03");
    EXPECT_EQ(line.ReadUntil("ar7240> ", 2000), "echo dropped<INTERRUPT>\r\nar7240> ");
    EXPECT_TRUE(Shows(line.Command(""), "CRC32 for 81000000")) << "Ctrl-C leaves the last line as it was";

    EXPECT_TRUE(router.sim.WaitForDiagnostic("command: crc32 81000000 10 (an empty line repeats it)", 2000));
    const auto bytes = ReadFile(log);
    // crc32 stands three times: typed, repeated by the empty line in the loop and repeated after
    // Ctrl-C. Empty lines that repeated nothing and the dropped echo leave no entry.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "echo  one;echo two\necho  one;echo two\nsetenv x 1\nnosuch\necho three;md.q 0 1\n"
              "crc32 81000000 10\ncrc32 81000000 10\ncrc32 81000000 10\n");
}

// --console-baud: the output leaves at the line's rate, a byte or two a write, so that a
// client meets prompts split over its reads.
TEST(SimConsole, ConsoleBaudPacesTheOutputInSmallWrites)
{
    SimProcess sim(FastFlags({"--console-baud", "38400"}));
    SerialLine line(sim.SlavePath());
    sim.PowerOn();
    std::string text;
    int reads = 0;
    std::chrono::steady_clock::time_point first{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The port is read directly here because the test counts single reads. The short poll lets the
    // loop come back to its deadline when the line is quiet.
    while (!Shows(text, "Hit any key") && std::chrono::steady_clock::now() < end) {
        pollfd p{line.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char bytes[512];
        const ssize_t n = ::read(line.Fd(), bytes, sizeof bytes);
        if (n <= 0)
            continue;
        // The clock starts at the first bytes, so the time for power-on does not count towards the
        // rate.
        if (text.empty())
            first = std::chrono::steady_clock::now();
        text.append(bytes, static_cast<std::size_t>(n));
        ++reads;
    }
    ASSERT_TRUE(Shows(text, "Hit any key")) << text;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    // With a start and a stop bit a byte takes 10 bits, so 38400 baud carry 3840 bytes a second.
    // For 384 bytes that is 0.1 s, and the factor 0.8 accepts 0.08 s.
    EXPECT_GE(seconds, 0.8 * static_cast<double>(text.size()) / 3840) << text.size() << " bytes";
    // This allows 8 bytes a read on average, since several small writes can be waiting when the
    // client reads.
    EXPECT_GE(reads, static_cast<int>(text.size() / 8)) << "small writes, not the banner at once";
}

// The power signals reach a router that waits in loady or in a TFTP fetch: it restarts.
TEST(SimConsole, APowerCycleDuringLoadyOrTftpRestartsTheRouter)
{
    struct Case {
        const char* line;
        const char* started;
    };
    const Case cases[] = {{"loady 81000000\r", "## Ready for binary (ymodem) download"},
                          {"tftp 81000000 fw.bin\r", "Loading: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // No TFTP server is started on this port, so the fetch stays in its waiting state. With
        // --no-boot-os a missed countdown still ends at the monitor prompt.
        RouterAtPrompt router(TftpFlags(FreeUdpPort(), {"--no-boot-os"}));
        router.line.Send(c.line);
        ASSERT_NE(router.line.ReadUntil(c.started, 3000), "");
        router.line.ReadFor(50);
        // The router is on, so this is a power cycle in the middle of the transfer command.
        router.sim.PowerOn();
        EXPECT_TRUE(router.sim.WaitForDiagnostic("power off: power-cycle signal", 2000));
        const std::string boot = router.line.ReadUntil("Hit any key to stop autoboot", 3000);
        EXPECT_NE(boot.find("U-Boot 1.1.4"), std::string::npos) << boot;
        EXPECT_TRUE(router.line.CatchPrompt(5000));
    }
}

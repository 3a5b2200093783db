// Power, boot, the monitor's line discipline and the booted system's shell, as a client on the
// serial line sees them.
#include "sim_support.h"

#include "sim/crc.h"
#include "sim/options.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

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

    const std::string boot = line.ReadUntil("Hit any key to stop autoboot:  2 ", 3000);
    ASSERT_NE(boot, "");
    EXPECT_NE(boot.find("U-Boot 1.1.4"), std::string::npos);
    EXPECT_EQ(boot.find('#'), std::string::npos) << "a '#' makes a client take the router for a running system";
    EXPECT_EQ(boot.find("ar7240>"), std::string::npos);
    EXPECT_TRUE(EveryLineEndsInCrLf(boot));

    line.Send("x");
    EXPECT_EQ(line.ReadUntil("ar7240> ", 3000), "\b\b\b 0 \r\nar7240> ");
    EXPECT_TRUE(sim.WaitForDiagnostic("countdown stopped by byte 0x78", 3000));
}

TEST(SimConsole, OutputThatNobodyListensToIsLost)
{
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
    EXPECT_TRUE(router.sim.WaitForDiagnostic("command: echo two", 3000));
}

TEST(SimConsole, WithoutAKeyTheSystemBootsAndRebootFRestartsIntoTheMonitor)
{
    SimProcess sim(FastFlags({"--countdown", "100", "--reboot-ms", "200"}));
    SerialLine line(sim.SlavePath());
    sim.PowerOn();

    const std::string boot = line.ReadUntil("root@router:~# ", 5000);
    ASSERT_NE(boot, "");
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
    EXPECT_EQ(line.ReadFor(50), "");
    ASSERT_TRUE(line.CatchPrompt(3000));
    line.Send("reset\r");
    EXPECT_NE(line.ReadUntil("Hit any key to stop autoboot:", 3000), "");
    EXPECT_TRUE(line.CatchPrompt(3000));
}

TEST(SimConsole, StaysOffUntilPoweredAndLosesWhatCameMeanwhile)
{
    SimProcess sim(FastFlags({"--countdown", "300", "--no-boot-os"}));
    SerialLine line(sim.SlavePath());
    line.Send("abc");
    EXPECT_EQ(line.ReadFor(200), "");

    sim.PowerOn();
    EXPECT_TRUE(sim.WaitForDiagnostic("3 bytes that came while the power was off were lost", 2000));
    EXPECT_NE(line.ReadUntil("ar7240> ", 3000), "") << "the bytes sent before power-on must not stop the countdown";
    EXPECT_TRUE(sim.WaitForDiagnostic("countdown ended, staying in the monitor", 3000));

    sim.PowerOn();  // on already: a power cycle
    EXPECT_TRUE(sim.WaitForDiagnostic("power off: power-cycle signal", 2000));
    EXPECT_NE(line.ReadUntil("Hit any key", 3000), "");

    sim.PowerOff();
    EXPECT_TRUE(sim.WaitForDiagnostic("power off: power-off signal", 2000));
    line.ReadFor(50);
    EXPECT_EQ(line.ReadFor(300), "");
}

TEST(SimLauncher, StopAndRunForEndTheSimulatorCleanly)
{
    SimProcess timed(FastFlags({"--run-for", "100"}));
    EXPECT_TRUE(timed.WaitForDiagnostic("simulator ends", 3000));
    EXPECT_EQ(timed.Stop(), 0);

    SimProcess sim(FastFlags());
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimLauncher, RefusesBadFlagsAndABadFlashFile)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--nope"}, {"--countdown"}, {"--countdown", "soon"}, {"--drop-rate", "1.5"}, {"--mute=yes"},
        {"--env", "novalue"}, {"--tftp-port", "70000"}, {"--nak-every", "0"},
    };
    for (const auto& args : bad)
        EXPECT_THROW(routersim::ParseOptions(args), routersim::OptionError) << args[0];
    EXPECT_EQ(routersim::ParseOptions({"--boot-os=70", "--countdown=5"}).bootOsMs, 70);

    try {
        SimProcess sim({"--drop-rate", "2"});
        ADD_FAILURE() << "started with a bad flag";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("--drop-rate wants a rate from 0 to 1, not '2'"), std::string::npos);
    }
    TempDir dir;
    WriteFile(dir.File("flash.bin"), std::vector<std::uint8_t>(1000, 0));
    EXPECT_THROW(SimProcess({"--flash-file", dir.File("flash.bin")}), std::runtime_error);
}

TEST(SimLauncher, HelpNamesEveryFlag)
{
    FILE* pipe = ::popen(OSTREL_ROUTER_SIM_PATH " --help", "r");
    ASSERT_NE(pipe, nullptr);
    std::string help;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        help.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    for (const char* flag :
         {"--power-on-delay", "--countdown", "--banner-chunks", "--flash-file", "--tftp-host", "--tftp-port",
          "--tftp-timeout", "--tftp-retries", "--erase-ms-per-sector", "--write-ms-per-kib", "--boot-os", "--run-for",
          "--mute", "--drop-rate", "--corrupt-rate", "--nak-every", "--cancel-after", "--stall-after", "--flash-hang",
          "--power-cycle-after"})
        EXPECT_NE(help.find(std::string("  ") + flag), std::string::npos) << flag;
}

TEST(SimLauncher, InProcessFormPlaysTheSameRouter)
{
    SimInProcess sim(FastFlags());
    SerialLine line(sim.SlavePath());
    sim.PowerOn();
    ASSERT_TRUE(line.CatchPrompt(3000));
    EXPECT_EQ(line.Command("echo in process"), "echo in process\r\nin process\r\nar7240> ");
    EXPECT_TRUE(sim.WaitForDiagnostic("command: echo in process", 3000));
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimCrc, CheckValuesAndAgreementWithZlib)
{
    const std::string digits = "123456789";
    const auto* text = reinterpret_cast<const std::uint8_t*>(digits.data());
    EXPECT_EQ(routersim::Crc32(0, text, digits.size()), 0xCBF43926u);
    EXPECT_EQ(routersim::Crc16(text, digits.size()), 0x31C3u);
    const auto bytes = RandomBytes(100003, 9);
    const std::uint32_t head = routersim::Crc32(0, bytes.data(), 5000);
    EXPECT_EQ(routersim::Crc32(head, bytes.data() + 5000, bytes.size() - 5000), ZlibCrc(bytes.data(), bytes.size()));
}

// Each fault flag makes its fault happen.
#include "sim_support.h"

#include <gtest/gtest.h>

namespace {

// Walks through whole once and moves on in part at each match, so the order counts but gaps do
// not: "ace" is found in "abcde", "aec" is not. It lets an echo with lost bytes pass, but not one
// with changed or swapped ones.
bool IsSubsequence(const std::string& part, const std::string& whole)
{
    std::size_t at = 0;
    for (const char c : whole)
        if (at < part.size() && part[at] == c)
            ++at;
    return at == part.size();
}

}  // namespace

// The fault starts after the prompt, because the rig must reach it first. Then even the echo is
// missing.
TEST(SimFaults, MuteAnswersNothingAfterTheFirstPrompt)
{
    RouterAtPrompt router({"--mute"});
    router.line.Send("setenv serverip 192.168.1.2\r");
    EXPECT_EQ(router.line.ReadFor(300), "");
    EXPECT_TRUE(router.sim.WaitForDiagnostic("hung: fault --mute", 3000));
}

TEST(SimFaults, DropRateLosesReceivedBytes)
{
    RouterAtPrompt router({"--drop-rate", "0.3", "--seed", "11"});
    const std::string typed = "echo abcdefghijklmnopqrstuvwxyz0123456789";
    // No Enter at the end, so no command runs and what comes back is the echo alone.
    router.line.Send(typed);
    const std::string echoed = router.line.ReadFor(300);
    EXPECT_LT(echoed.size(), typed.size());
    EXPECT_TRUE(IsSubsequence(echoed, typed)) << echoed;
    EXPECT_TRUE(router.sim.WaitForDiagnostic("fault: dropped received byte", 3000));
}

TEST(SimFaults, CorruptRateDamagesBlocksThatSbSendsAgain)
{
    // For 512 KB this rate means about 16 damaged bytes (524288 x 0.00003), enough for several
    // blocks to fail and few enough for the transfer to finish.
    RouterAtPrompt router({"--corrupt-rate", "0.00003", "--seed", "5"});
    TempDir dir;
    const auto bytes = RandomBytes(512 * 1024, 6);

    ASSERT_EQ(LoadWithSb(router, dir, bytes), 0) << router.sim.Diagnostics();

    EXPECT_TRUE(router.sim.WaitForDiagnostic("fault: corrupted received byte", 3000));
    EXPECT_TRUE(router.sim.WaitForDiagnostic("CRC/checksum error at block", 3000)) << router.sim.Diagnostics();
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, bytes));
}

TEST(SimFaults, NakEveryNthBlock)
{
    RouterAtPrompt router({"--nak-every", "4"});
    TempDir dir;
    const auto bytes = RandomBytes(256 * 1024, 7);

    ASSERT_EQ(LoadWithSb(router, dir, bytes), 0) << router.sim.Diagnostics();

    // Every fourth block that arrives is refused once: 256 blocks take 341 receptions.
    EXPECT_TRUE(router.sim.WaitForDiagnostic("in 256 blocks, 85 rejected", 3000)) << router.sim.Diagnostics();
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, bytes));
}

TEST(SimFaults, CancelAfterNBlocksAbortsTheLoad)
{
    RouterAtPrompt router({"--cancel-after", "5"});
    TempDir dir;

    // The result must not be 0: sb has to end with an error instead of waiting for a receiver that
    // gave up.
    EXPECT_NE(StartLoady(router, dir, RandomBytes(64 * 1024, 8))->Wait(10000), 0) << "sb must see the cancel";

    EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("Cancelled\r\n## Binary (ymodem) download aborted\r\n"),
              std::string::npos);
    EXPECT_TRUE(router.sim.WaitForDiagnostic("fault --cancel-after 5: the receiver gives up", 3000));
    // Five blocks of 1024 bytes had arrived before the cancel, and they stay stored.
    EXPECT_TRUE(router.sim.WaitForDiagnostic("5120 bytes stored", 3000));
}

TEST(SimFaults, StallAfterNYmodemBlocksHangsUntilThePowerIsCycled)
{
    RouterAtPrompt router({"--stall-after", "3"});
    TempDir dir;
    auto sb = StartLoady(router, dir, RandomBytes(64 * 1024, 9));

    // sb may be killed only after the stall is reported; ending it earlier would break off the
    // transfer itself.
    ASSERT_TRUE(router.sim.WaitForDiagnostic("hung: fault --stall-after 3: loady stalls", 5000));
    sb->Kill();
    router.line.ReadFor(50);
    // Neither Ctrl-C nor Enter helps in this state.
    router.line.Send("\x03\r");
    EXPECT_EQ(router.line.ReadFor(300), "");

    // The power is still on, so this is a power cycle, which brings the banner back.
    router.sim.PowerOn();
    EXPECT_NE(router.line.ReadUntil("Hit any key to stop autoboot:", 3000), "");
}

TEST(SimFaults, StallAfterNTftpBlocksHangs)
{
    TempDir dir;
    WriteFile(dir.File("fw.bin"), RandomBytes(100000, 10));
    TftpServer server(dir.Path());
    RouterAtPrompt router(TftpFlags(server.Port(), {"--stall-after", "12"}));

    // Send and not Command, as no prompt follows a stalled load.
    router.line.Send("tftp 81000000 fw.bin\r");
    EXPECT_TRUE(router.sim.WaitForDiagnostic("hung: fault --stall-after 12: tftp stalls", 3000));
    EXPECT_NE(router.line.ReadFor(300).find("Loading: *\b##"), std::string::npos);
    EXPECT_EQ(router.line.ReadFor(300), "") << "neither done nor a prompt";
}

TEST(SimFaults, FlashHangNeverEndsTheCopy)
{
    RouterAtPrompt router({"--flash-hang"});
    // The usual three steps of an update in one line, from 9f050000 to the end of the 16 MB flash.
    // The first two must succeed for the copy to begin.
    router.line.Send("protect off 9f000000 +1000000;erase 9f050000 +FB0000;cp.b 81000000 9f050000 FB0000\r");
    EXPECT_NE(router.line.ReadUntil("Copy to Flash... write addr: 9f050000\r\n", 3000), "");
    EXPECT_EQ(router.line.ReadFor(300), "");
    EXPECT_TRUE(router.sim.WaitForDiagnostic("hung: fault --flash-hang", 3000));
}

TEST(SimFaults, PowerCycleAfterRestartsTheRouterOnce)
{
    SimProcess sim(FastFlags({"--power-cycle-after", "200", "--no-boot-os", "--countdown", "100"}));
    SerialLine line(sim.SlavePath());
    sim.PowerOn();

    EXPECT_TRUE(sim.WaitForDiagnostic("power off: power cycle (--power-cycle-after)", 3000));
    // The 2 asks for the second banner: one from PowerOn, one after the fault.
    EXPECT_TRUE(sim.WaitForDiagnostic("boot banner", 3000, 2));
    EXPECT_NE(line.ReadUntil("Hit any key", 1000), "");
    EXPECT_NE(line.ReadUntil("Hit any key", 3000), "") << "a second banner after the power came back";
    line.ReadFor(400);
    // Looks without waiting for a third power-on; the 400 read just before is twice the fault's
    // 200, time enough for another strike.
    EXPECT_FALSE(sim.WaitForDiagnostic("power on", 0, 3)) << "the fault strikes once";
}

namespace {

// What a client reads from power-on until the countdown, with these flags.
std::string BootText(const std::vector<std::string>& flags)
{
    SimProcess sim(FastFlags(flags));
    SerialLine line(sim.SlavePath());
    sim.PowerOn();
    return line.ReadFor(400);
}

}  // namespace

TEST(SimFaults, LineNoiseFlipsTheSameBitsForTheSameSeed)
{
    const std::string clean = BootText({});
    const std::string noisy = BootText({"--line-noise", "0.002:9"});
    // Noise changes bits but neither drops nor adds bytes, so the two texts can be compared place
    // by place. Unequal lengths must end the test before the loop.
    ASSERT_EQ(noisy.size(), clean.size());
    int damaged = 0;
    for (std::size_t i = 0; i < clean.size(); ++i)
        damaged += clean[i] != noisy[i] ? 1 : 0;
    // About 0.002 of the bits: some bytes, not many.
    EXPECT_GT(damaged, 0);
    // At 0.002 per bit about 1.6 percent of the bytes are hit; the limit is 5 percent.
    EXPECT_LT(damaged, static_cast<int>(clean.size()) / 20);
    EXPECT_EQ(BootText({"--line-noise", "0.002:9"}), noisy);
    EXPECT_NE(BootText({"--line-noise", "0.002:10"}), noisy);

    // The other direction: noise on what the router receives. 305 bytes are 2440 bits, so at 0.01
    // about 24 flips are expected.
    RouterAtPrompt router({"--line-noise", "0.01:3"});
    router.line.Send("echo " + std::string(300, 'a'));
    EXPECT_TRUE(router.sim.WaitForDiagnostic("received bytes damaged", 3000));
}

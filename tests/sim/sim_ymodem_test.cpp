// loady against lrzsz's sb, a YMODEM sender no one here wrote.
#include "sim_support.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>

TEST(SimYmodem, SbSendsAFileNamedByItsFullPathIntoRam)
{
    RouterAtPrompt router;
    TempDir dir;
    const auto bytes = RandomBytes(256 * 1024, 1);

    ASSERT_EQ(LoadWithSb(router, dir, bytes, true), 0) << router.sim.Diagnostics();

    // The name in the header shows that sb sent the whole path, as fullPath asks; 256 KiB are
    // 262144 bytes.
    EXPECT_TRUE(router.sim.WaitForDiagnostic("header for '" + dir.File("image.bin") + "', 262144 bytes", 2000));
    EXPECT_TRUE(router.sim.WaitForDiagnostic("262144 bytes stored at 0x81000000", 2000));
    // 256 KiB are 0x40000 bytes, the length that crc32 takes and filesize shows in hex; the last
    // byte is at 0x81000000 + 0x40000 - 1 = 0x8103ffff.
    EXPECT_NE(router.line.Command("crc32 81000000 40000")
                  .find("CRC32 for 81000000 ... 8103ffff ==> " + Hex8(ZlibCrc(bytes.data(), bytes.size()))),
              std::string::npos);
    EXPECT_NE(router.line.Command("printenv filesize").find("filesize=40000"), std::string::npos);
}

TEST(SimYmodem, SbSends16MiBAtPtySpeed)
{
    RouterAtPrompt router;
    TempDir dir;
    const auto bytes = RandomBytes(16u << 20, 2);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(LoadWithSb(router, dir, bytes), 0) << router.sim.Diagnostics();
    // The time is just printed; the one limit on it is LoadWithSb's own time-out.
    std::printf("sb sent 16 MiB into loady in %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    // 16777216 / 1024 = 16384, the count when the blocks carry 1 KiB.
    ASSERT_TRUE(router.sim.WaitForDiagnostic("16777216 bytes stored at 0x81000000 in 16384 blocks, 0 rejected", 3000))
        << router.sim.Diagnostics();
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, bytes));
}

TEST(SimYmodem, RefusesAnAddressOutsideRamAndGivesUpWithoutASender)
{
    RouterAtPrompt router({"--ymodem-timeout", "20", "--ymodem-retries", "12"});
    EXPECT_NE(router.line.Command("loady 9f000000").find("is outside RAM"), std::string::npos);

    // Without a sender: ten requests with 'C', then NAK (checksum mode), then it gives up.
    const std::string out = router.line.Command("loady 81000000");
    const auto ready = out.find("bps...\r\n");
    ASSERT_NE(ready, std::string::npos) << out;
    // The marker "bps...\r\n" is 8 characters long, so ready + 8 is the first byte the receiver
    // sends. The 12 bytes match --ymodem-retries 12: ten C and two NAK (0x15).
    EXPECT_EQ(out.substr(ready + 8, 12), "CCCCCCCCCC\x15\x15");
    EXPECT_NE(out.find("Timed out\r\n## Total Size      = 0x00000000 = 0 Bytes\r\n"), std::string::npos) << out;
}

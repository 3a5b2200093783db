#include "board/flash_target.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

const std::string kBanner2023 = "U-Boot 2023.01\r\n\r\nDRAM:  64 MiB\r\nFlash: 16 MiB\r\n";
const std::string kEnv = "bootargs=mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),16000k(firmware),64k(art)\r\n"
                         "bootcmd=bootm 0x9f050000\r\n";

TargetVerdict Judge(const std::string& banner, const std::string& env, ImageKind kind = Firmware,
                    const Layout& layout = BuiltInLayout(), const std::string& prompt = "ar7240>")
{
    const std::uint64_t size = kind == Firmware ? 0xFB0000 : 0x20000;
    return JudgeTarget(layout, ReadRouterMap(banner, env, prompt), kind, size);
}

} // namespace

// A guard that cannot read the fact it checks refuses; it never counts the unknown as fitting.
TEST(Guards, EveryUnknownFactRefuses)
{
    struct Case {
        const char* what;
        std::string banner;
        std::string env;
        std::string prompt;
        const char* check;
    };
    const Case cases[] = {
        {"all known", kBanner2023, kEnv, "ar7240>", ""},
        {"no prompt", kBanner2023, kEnv, "", "prompt"},
        {"caught without its banner", "<INTERRUPT>\r\nar7240> ", kEnv, "ar7240>", "banner"},
        {"flash size unreadable", "U-Boot 2023.01\r\nDRAM:  64 MiB\r\nFlash: 16 XiB\r\n", kEnv, "ar7240>", "flash size"},
        {"flash start unreadable", kBanner2023, "bootcmd=run boot_flash\r\n", "ar7240>", "flash start"},
        {"mtdparts unreadable", kBanner2023, "bootargs=mtdparts=ar7240-nor0:256k(u-boot\r\n", "ar7240>", "partitions"},
        {"RAM unreadable", "U-Boot 2023.01\r\nDRAM:  63.9 MiB\r\nFlash: 16 MiB\r\n", kEnv, "ar7240>", "inside the RAM"},
        {"monitor's RAM unreadable", kBanner2023 + "Reserving 214k for U-Boot at: 83fc80\r\nStack Pointer at: ?\r\n", kEnv,
         "ar7240>", "below the monitor"},
    };
    for (const Case& c : cases) {
        const RouterMap map = ReadRouterMap(c.banner, c.env, c.prompt);
        const TargetVerdict verdict = JudgeTarget(BuiltInLayout(), map, Firmware, 0xFB0000);
        EXPECT_EQ(c.check, verdict.failedCheck) << c.what << "\n" << verdict.refusal;
        EXPECT_EQ(!*c.check, verdict.target.has_value()) << c.what;
        EXPECT_EQ(!*c.check, !MismatchWithRouter(BuiltInLayout(), map)) << c.what;
        // auto builds no layout from an unknown fact, or one that the same guard refuses.
        const AutoVerdict automatic = AutoLayout(map);
        if (*c.check && automatic.layout) {
            EXPECT_FALSE(JudgeTarget(*automatic.layout, map, Firmware, 0x300000).target) << c.what;
        }
    }
}

// What the router never shows comes from the layout, and the write's notes name each such fact.
TEST(Guards, FactsTheRouterDoesNotShowComeFromTheLayoutByName)
{
    const TargetVerdict shown = Judge(kBanner2023 + "Stack Pointer at: 83f67fe8\r\n", kEnv);
    ASSERT_TRUE(shown.target) << shown.refusal;
    for (const std::string& note : shown.target->notes)
        EXPECT_EQ(std::string::npos, note.find("From the layout")) << note;

    const TargetVerdict bare = Judge("U-Boot 2023.01\r\nDRAM:  64 MiB\r\n", "");
    ASSERT_TRUE(bare.target) << bare.refusal;
    std::string notes;
    for (const std::string& note : bare.target->notes)
        notes += note + "\n";
    for (const char* fact : {"From the layout ar7240-16m alone", "flash size 16 MiB", "flash start 0x9f000000",
                             "the partitions", "the RAM the boot monitor keeps"})
        EXPECT_NE(std::string::npos, notes.find(fact)) << fact << "\n" << notes;
    EXPECT_EQ(std::string::npos, notes.find("the RAM's size")) << notes;
}

// mtdparts describe the flash too: partitions that add up to another flash size are refused by
// the flash size check, never cut to fit.
TEST(Guards, PartitionsThatAddUpToAnotherFlashSizeAreRefused)
{
    const std::string eightMib = "bootargs=mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),7808k(firmware),64k(art)\r\n"
                                 "bootcmd=bootm 0x9f050000\r\n";
    for (const std::string& banner : {kBanner2023, std::string("U-Boot 2023.01\r\nDRAM:  64 MiB\r\n")}) {
        const TargetVerdict verdict = Judge(banner, eightMib);
        EXPECT_EQ("flash size", verdict.failedCheck) << verdict.refusal;
        EXPECT_NE(std::string::npos, verdict.refusal.find("add up to 8 MiB of flash; the layout ar7240-16m is for 16 MiB"))
            << verdict.refusal;
    }
    // A "-" takes the rest of the flash the layout names when the banner shows none.
    const TargetVerdict rest = Judge("U-Boot 2023.01\r\nDRAM:  64 MiB\r\n",
                                     "bootargs=mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),-(firmware)\r\n");
    EXPECT_TRUE(rest.target) << rest.refusal;
}

// RAM from 0x80000000 of 2 GiB ends at 0x100000000: no range wraps to zero there.
TEST(Guards, RamToTheTopOfTheAddressSpaceDoesNotWrap)
{
    const std::string banner = "U-Boot 2023.01\r\nDRAM:  2 GiB\r\nFlash: 16 MiB\r\n";
    Layout high = BuiltInLayout();
    high.loadAddress = 0xff050000; // the 0xFB0000 firmware ends at 0x100000000
    const TargetVerdict top = Judge(banner, kEnv, Firmware, high);
    EXPECT_TRUE(top.target) << top.refusal;

    high.loadAddress = 0xff060000;
    const TargetVerdict past = JudgeTarget(high, ReadRouterMap(banner, kEnv, "ar7240>"), Firmware, 0xFB0000);
    EXPECT_EQ("inside the RAM", past.failedCheck) << past.refusal;
    EXPECT_NE(std::string::npos, past.refusal.find("2048 MiB of RAM (0x80000000 to 0xffffffff)")) << past.refusal;

    // The same load on 64 MiB leaves the RAM; at 0x81000000 on 2 GiB it fits.
    EXPECT_EQ("inside the RAM", Judge(kBanner2023, kEnv, Firmware, high).failedCheck);
    EXPECT_TRUE(Judge(banner, kEnv).target);
    // A monitor near the top of 2 GiB keeps the RAM above it; a load below it passes.
    EXPECT_TRUE(Judge(banner + "Stack Pointer at: fff67fe8\r\n", kEnv).target);
    high.loadAddress = 0xff000000;
    EXPECT_EQ("below the monitor", Judge(banner + "Stack Pointer at: fff67fe8\r\n", kEnv, Firmware, high).failedCheck);
}

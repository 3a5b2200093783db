/*
 * Checks the path from a router's boot banner, environment and prompt to a flash command or a
 * refusal. Helpers fake the router's text and ReadRouterMap turns it into a map. JudgeTarget and
 * JudgeRestore weigh that map against a layout, which is built in, read from a layout file or
 * derived from the map by AutoLayout. Most tests walk a table of cases, where an empty check name
 * means accepted. The layouts from the source tree are loaded once and shared by the tests, which
 * only read them.
 */
#include "board/flash_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace ostrel;

namespace {

// Builds the banner from two sizes so that its addresses stay consistent with each other. The
// stack pointer is the lowest address printed, and the guard tests below depend on that gap under
// the top of RAM.
std::string BannerText(int flashMb, int dramMb)
{
    // RAM starts at 0x80000000, so 32 MB gives a top of 0x82000000 and 16 MB gives 0x81000000. The
    // addresses in the banner count down from here.
    const std::uint32_t top = 0x80000000u + dramMb * 0x100000u;
    char text[600];
    // A flash size below 10 gets an extra space, so 8 prints as " 8 MB" and the reader has to cope
    // with the padding. The malloc address lies 0x30000, the 192k of its own line, below the
    // U-Boot address.
    std::snprintf(text, sizeof text,
                  "U-Boot 1.1.4\r\nDRAM:  %d MB\r\nTop of RAM usable for U-Boot at: %x\r\n"
                  "Reserving 214k for U-Boot at: %x\r\nReserving 192k for malloc() at: %x\r\n"
                  "Stack Pointer at: %x\r\nFlash: %s%d MB\r\n",
                  dramMb, top, top - 0x38000, top - 0x68000, top - 0x88068, flashMb < 10 ? " " : "", flashMb);
    return text;
}

// Mind the order: prompt comes before env here, while ReadRouterMap takes env before prompt. Both
// are strings, so the compiler would not notice a swap.
RouterMap Router(int flashMb, int dramMb, const std::string& prompt, const std::string& env)
{
    return ReadRouterMap(BannerText(flashMb, dramMb), env, prompt);
}

// The four partitions add up to 8192k, the full 8 MiB. The firmware area covers rootfs and Kernel
// together: 6720k + 1280k = 8000k, the 0x7D0000 seen in the erase commands below.
const std::string kAr7241Env = "bootargs=console=ttyS0,115200 root=31:02 rootfstype=jffs2 init=/sbin/init "
                               "mtdparts=ar7240-nor0:128k(u-boot),6720k(rootfs),1280k(Kernel),64k(ART)\r\n"
                               "bootcmd=bootm 0x9f020000\r\n";
// Again 8192k in all, but the environment has its own partition, so the kernel starts at 256k +
// 64k = 0x50000, which matches the address in bootcmd.
const std::string kOutdoorEnv = "bootargs=console=ttyS0,115200 mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),"
                                "1024k(kernel),6528k(rootfs),256k(cfg),64k(EEPROM)\r\nbootcmd=bootm 0x9f050000\r\n";
// 4096k in all: config starts at 128k + 1024k + 2816k = 0x3E0000 and art at 0x3F0000.
const std::string kAr9331Env = "bootargs=console=ttyS0,115200 mtdparts=ar7240-nor0:128k(u-boot),1024k(kernel),"
                               "2816k(rootfs),64k(config),64k(art)\r\nbootcmd=bootm 0x9f020000\r\n";
// Has no mtdparts, so it gives a flash start but no partition map. Its boot address lies in the
// 0xbf000000 range, unlike the other boards.
const std::string kAr9132Env = "bootcmd=bootm 0xbf020000\r\n";

const LayoutCatalog& Shipped()
{
    // Loaded on first use and kept until the program ends, so references and pointers into the
    // catalog stay valid across tests.
    static const LayoutCatalog catalog = LoadLayoutsFrom({OSTREL_SOURCE_LAYOUTS});
    return catalog;
}

const Layout& Named(const std::string& name)
{
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. The built-in layout then keeps the reference valid after the
    // failure has been recorded.
    const Layout* layout = Shipped().Find(name);
    EXPECT_NE(nullptr, layout) << name;
    return layout ? *layout : BuiltInLayout();
}

} // namespace

TEST(Mtdparts, GrammarAndEveryMalformedInput)
{
    // The flash size is optional because the parser also has to handle a router that never
    // reported one.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> flash;
        const char* parts; // "name@offset+size" joined by ' ', or null for an error
    };
    // Offsets run on from the previous partition unless "@" sets one, which may leave a gap: boot
    // ends at 0x20000 and kernel starts at 0x100000. A "-" takes the rest, 16777216 - 262144 =
    // 16515072, so it needs a known flash size and must come last. Among the errors, 4m plus 64k
    // runs past a 4 MiB flash, and a partition at 0x10000 overlaps the 128k one before it.
    const Case cases[] = {
        {"ar7240-nor0:128k(u-boot),6720k(rootfs),1280k(Kernel),64k(ART)", 0x800000,
         "u-boot@0+131072 rootfs@131072+6881280 Kernel@7012352+1310720 ART@8323072+65536"},
        {"nor0:256k(u-boot)ro,-(firmware)", 0x1000000, "u-boot@0+262144 firmware@262144+16515072"},
        {"nor0:0x20000(boot),1m@0x100000(kernel),64k@0x3f0000(art)", 0x400000,
         "boot@0+131072 kernel@1048576+1048576 art@4128768+65536"},
        {"nor0:64k,64k(b)", 0x400000, "Partition_000@0+65536 b@65536+65536"},
        {"nor0:-(all)", std::nullopt, nullptr},
        {"nor0:4m(a),64k(b)", 0x400000, nullptr},
        {"nor0:128k(a),-(b),64k(c)", 0x400000, nullptr},
        {"nor0:128k(a),64k@0x10000(b)", 0x400000, nullptr},
        {"128k(u-boot)", 0x400000, nullptr},
        {"nor0:128k(u-boot", 0x400000, nullptr},
        {"nor0:128k(a);nor1:64k(b)", 0x400000, nullptr},
        {"nor0:128q(a)", 0x400000, nullptr},
        {"nor0:(a)", 0x400000, nullptr},
        {"nor0:128k(a),", 0x400000, nullptr},
    };
    for (const Case& c : cases) {
        const ParsedMtdparts parsed = ParseMtdparts(c.text, c.flash);
        // A malformed text must give no partitions at all, not the ones read before the error, and
        // must say why.
        if (!c.parts) {
            EXPECT_FALSE(parsed.parts) << c.text;
            EXPECT_FALSE(parsed.error.empty()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.parts) << c.text << ": " << parsed.error;
        std::string got;
        for (const Partition& p : parsed.parts->partitions)
            got += (got.empty() ? "" : " ") + p.name + "@" + std::to_string(p.offset) + "+" + std::to_string(p.size);
        EXPECT_EQ(c.parts, got) << c.text;
    }
    // The "ro" suffix does not show in the joined string above, so it is checked separately.
    EXPECT_TRUE(ParseMtdparts("nor0:256k(u-boot)ro,-(firmware)", 0x1000000).parts->partitions[0].readOnly);
}

TEST(RouterMap, BannerAndPrintenv)
{
    // With 32 MB the stack pointer is 0x82000000 - 0x88068 = 0x81f77f98, and monitorLow must take
    // this lowest address rather than the U-Boot or malloc one.
    const RouterMap map = Router(8, 32, "AR7241#", kAr7241Env);
    EXPECT_EQ(0x800000u, map.banner.flashSize.value);
    EXPECT_EQ(32u << 20, map.banner.dramSize.value);
    EXPECT_EQ(0x81f77f98u, map.banner.monitorLow.value);
    EXPECT_TRUE(map.banner.stackReported);
    EXPECT_EQ(0x9f000000u, map.FlashBase().value);
    ASSERT_TRUE(map.HasMap());
    EXPECT_EQ("bootargs", map.mapSource);
    EXPECT_EQ(4u, map.mtdparts->partitions.size());
    // The banner prints no flash start; the two maps differ here because of the address in
    // bootcmd, 0xbf020000 against 0x9f020000.
    EXPECT_EQ(0xbf000000u, Router(8, 32, "ar7100>", kAr9132Env).FlashBase().value);
    EXPECT_FALSE(Router(8, 32, "ar7100>", kAr9132Env).HasMap());
    // The doubled prefix is intended: printenv shows name=value, and the value of this variable
    // itself begins with "mtdparts=".
    const RouterMap own = ReadRouterMap(BannerText(16, 64), "mtdparts=mtdparts=nor0:256k(u-boot),-(fw)\r\n", "ar7240>");
    ASSERT_TRUE(own.HasMap());
    EXPECT_EQ("the mtdparts variable", own.mapSource);
    // The closing bracket is missing. The map then counts as absent, yet its table has to report
    // text that cannot be read, so that this differs from a router without mtdparts.
    const RouterMap broken = ReadRouterMap(BannerText(16, 64), "bootargs=mtdparts=nor0:256k(u-boot\r\n", "ar7240>");
    EXPECT_FALSE(broken.HasMap());
    EXPECT_NE(std::string::npos, MapTable(broken).find("cannot be read"));
}

// Every decision the guards make, from the router's map and the image to a write or a refusal.
TEST(FlashTarget, MapsAndImagesToDecisions)
{
    // A row with a null line expects a refusal; check then names the guard that must be the one to
    // refuse, so a refusal for another reason fails the test.
    struct Case {
        const char* what;
        std::string layout;
        RouterMap map;
        ImageKind kind;
        std::uint64_t size;
        const char* check; // "" when accepted
        const char* line;  // accepted: the flash line
    };
    // Three states of the same 16 MiB board: an empty environment, a boot address without
    // partitions, and a full map whose ART partition fills the last 64k, from 0x9fff0000.
    const RouterMap noMap = Router(16, 64, "ar7240>", "");
    const RouterMap part16 = Router(16, 64, "ar7240>", "bootcmd=bootm 0x9f050000\r\n");
    const RouterMap part16Art = Router(16, 64, "ar7240>",
                                       "bootargs=mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),16000k(firmware),"
                                       "64k(ART)\r\nbootcmd=bootm 0x9f050000\r\n");
    // A boot loader write fills its whole area: a 0x20000 image on the built-in board erases and
    // copies 0x40000. Firmware erases its area but copies the image's length, 0x7D0000 against
    // 0x3C0000. With ART at 0x9fff0000, firmware from 0x9f050000 is cut from 0xFB0000 to 0xFA0000.
    // In the last rows the load at 0x81000000 is where 16 MB of RAM ends; with 32 MB it ends at
    // 0x81FB0000, inside the RAM but above the monitor's 0x81f77f98.
    const Case cases[] = {
        {"the built-in board, its banner and no map", kBuiltInLayoutName, noMap, Firmware, 0xFB0000, "",
         "protect off 9f000000 +1000000;erase 9f050000 +FB0000;cp.b 81000000 9f050000 FB0000"},
        {"the built-in board, its banner", kBuiltInLayoutName, part16, Bootloader, 0x20000, "",
         "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000"},
        {"calibration inside the firmware range: shortened", kBuiltInLayoutName, part16Art, Firmware, 0xFB0000, "",
         "protect off 9f000000 +1000000;erase 9f050000 +FA0000;cp.b 81000000 9f050000 FA0000"},
        {"the built-in board on 8 MiB", kBuiltInLayoutName, Router(8, 32, "ar7240>", kOutdoorEnv), Bootloader,
         0x20000, "flash size", nullptr},
        {"another prompt", kBuiltInLayoutName, Router(8, 32, "AR7241#", kAr7241Env), Bootloader, 0x20000, "prompt",
         nullptr},
        {"AR7241 firmware", "ar7241-8m", Router(8, 32, "AR7241#", kAr7241Env), Firmware, 0x3c0000, "",
         "protect off 9f000000 +800000;erase 9f020000 +7D0000;cp.b 81000000 9f020000 3C0000"},
        {"AR7241 boot loader of its whole area", "ar7241-8m", Router(8, 32, "AR7241#", kAr7241Env), Bootloader,
         0x20000, "", "protect off 9f000000 +800000;erase 9f000000 +20000;cp.b 81000000 9f000000 20000"},
        {"AR7241 boot loader too long", "ar7241-8m", Router(8, 32, "AR7241#", kAr7241Env), Bootloader, 0x20001,
         "image size", nullptr},
        {"AR9331 firmware", "ar9331-4m", Router(4, 32, "hornet>", kAr9331Env), Firmware, 0x3c0000, "",
         "protect off 9f000000 +400000;erase 9f020000 +3C0000;cp.b 81000000 9f020000 3C0000"},
        {"AR9132 at 0xbf000000, no map", "ar9132-8m", Router(8, 32, "ar7100>", kAr9132Env), Firmware, 0x7d0000, "",
         "protect off bf000000 +800000;erase bf020000 +7D0000;cp.b 81000000 bf020000 7D0000"},
        {"a 9f layout on a bf router", "ar7240-outdoor-8m",
         Router(8, 32, "ar7240>", "bootcmd=bootm 0xbf050000\r\n"), Firmware, 0x100000, "flash start", nullptr},
        {"a write that starts in a protected partition", "ar9331-4m",
         Router(4, 32, "hornet>",
                "bootargs=mtdparts=ar7240-nor0:128k(u-boot),64k(art),-(firmware)\r\nbootcmd=bootm 0x9f030000\r\n"),
         Firmware, 0x100000, "protected partition", nullptr},
        {"a boot loader over the environment", "ar7240-outdoor-8m",
         Router(8, 32, "ar7240>",
                "bootargs=mtdparts=ar7240-nor0:128k(u-boot),64k(u-boot-env),-(firmware)\r\nbootcmd=bootm 0x9f050000\r\n"),
         Bootloader, 0x20000, "protected partition", nullptr},
        {"partitions that end short", "ar9331-4m",
         Router(4, 32, "hornet>", "bootargs=mtdparts=ar7240-nor0:128k(u-boot),1024k(kernel)\r\nbootcmd=bootm 0x9f020000\r\n"),
         Firmware, 0x3c0000, "inside the partitions", nullptr},
        {"a load past the RAM", kBuiltInLayoutName, Router(16, 16, "ar7240>", ""), Firmware, 0xFB0000,
         "inside the RAM", nullptr},
        {"a load into the monitor", kBuiltInLayoutName, Router(16, 32, "ar7240>", ""), Firmware, 0xFB0000,
         "below the monitor", nullptr},
    };
    for (const Case& c : cases) {
        const Layout& layout = c.layout == kBuiltInLayoutName ? BuiltInLayout() : Named(c.layout);
        const TargetVerdict verdict = JudgeTarget(layout, c.map, c.kind, c.size, Shipped());
        // One comparison serves both outcomes, as failedCheck is empty on acceptance. The refusal
        // text is printed on a mismatch to show which guard spoke.
        EXPECT_EQ(c.check, verdict.failedCheck) << c.what << "\n" << verdict.refusal;
        if (c.line) {
            ASSERT_TRUE(verdict.target) << c.what;
            EXPECT_EQ(c.line, verdict.target->line) << c.what;
        } else {
            EXPECT_FALSE(verdict.target) << c.what;
            EXPECT_NE(std::string::npos, verdict.refusal.find("Nothing was written")) << c.what;
        }
    }
}

TEST(FlashTarget, RefusalShowsBothMapsAndNamesTheLayoutThatFits)
{
    // An 8 MiB router judged against the 16 MiB built-in layout. The refusal must show the
    // router's side, with ART at 0x9f7f0000, which is 8 MiB less 64k, and pick the fitting layout
    // from the catalog given as the last argument.
    const RouterMap map = Router(8, 32, "AR7241#", kAr7241Env);
    const TargetVerdict verdict = JudgeTarget(BuiltInLayout(), map, Bootloader, 0x20000, Shipped());
    ASSERT_FALSE(verdict.target);
    for (const char* part : {"AR7241#", "ART", "0x9f7f0000", "The layout ar7240-16m", "fits this router: ar7241-8m (or auto)"})
        EXPECT_NE(std::string::npos, verdict.refusal.find(part)) << part << "\n" << verdict.refusal;
}

TEST(FlashTarget, ShortenedFirmwareChecksWhatIsWritten)
{
    // Here the partition to keep is called "caldata" rather than "art". It starts at 256k + 64k +
    // 16000k = 0xFF0000, so firmware from 0x50000 has room for 0xFA0000 bytes.
    const RouterMap map = ReadRouterMap(BannerText(16, 64),
                                        "bootargs=mtdparts=nor0:256k(u-boot),64k(env),16000k(fw),64k(caldata)\r\n"
                                        "bootcmd=bootm 0x9f050000\r\n",
                                        "ar7240>");
    const Target target = *JudgeTarget(BuiltInLayout(), map, Firmware, 0xFB0000).target;
    EXPECT_EQ(0xFA0000u, target.eraseLength);
    // The check length has to shrink with the write: a check over the full 0xFB0000 would take in
    // 65536 bytes that belong to the kept partition.
    EXPECT_EQ(0xFA0000u, target.checkLength);
    // Stops the test on a wrong count, because the next line indexes the second note.
    ASSERT_EQ(2u, target.notes.size());
    EXPECT_NE(std::string::npos, target.notes[1].find("last 65536 bytes"));
}

// The default board's firmware image on its own map: the named layout and auto write it the
// same way, shortened before "art", and say so in the same words.
TEST(FlashTarget, NamedLayoutAndAutoTakeTheSameDecision)
{
    const RouterMap map = Router(16, 64, "ar7240>",
                                 "bootargs=mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),16000k(firmware),"
                                 "64k(art)\r\nbootcmd=bootm 0x9f050000\r\n");
    // Built from the map alone, so the equal results below come from two independent sources of
    // areas, the built-in layout and the router's own partitions.
    const Layout automatic = *AutoLayout(map).layout;
    const TargetVerdict named = JudgeTarget(BuiltInLayout(), map, Firmware, 0xFB0000, Shipped());
    const TargetVerdict built = JudgeTarget(automatic, map, Firmware, 0xFB0000, Shipped());
    ASSERT_TRUE(named.target) << named.refusal;
    ASSERT_TRUE(built.target) << built.refusal;
    EXPECT_EQ("protect off 9f000000 +1000000;erase 9f050000 +FA0000;cp.b 81000000 9f050000 FA0000", named.target->line);
    EXPECT_EQ(named.target->line, built.target->line);
    EXPECT_EQ(named.target->notes, built.target->notes);
    EXPECT_EQ(named.target->leftOut, built.target->leftOut);
    EXPECT_NE(std::string::npos, built.target->leftOut.find("last 65536 bytes were left out")) << built.target->leftOut;
    EXPECT_EQ(0xFA0000u, built.target->checkLength);
    EXPECT_TRUE(built.target->protectedCovered.empty()); // "art" is kept, not carried

    // A tail that would land on a partition no rule keeps is no reason to write less: refused.
    const RouterMap data = Router(16, 64, "ar7240>",
                                  "bootargs=mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),8000k(firmware),"
                                  "64k(art),-(data)\r\nbootcmd=bootm 0x9f050000\r\n");
    EXPECT_EQ("image size", JudgeTarget(*AutoLayout(data).layout, data, Firmware, 8000 * 1024 + 0x20000).failedCheck);
    EXPECT_TRUE(JudgeTarget(*AutoLayout(data).layout, data, Firmware, 8000 * 1024).target);
}

TEST(AutoLayout, FromEachBoardsMap)
{
    struct Case {
        RouterMap map;
        const char* equals; // the shipped layout whose areas auto must find, or null: refused
    };
    // The first three rows have a banner, partitions and a boot address that agree. The refused
    // ones each lack something: partitions, the banner, a u-boot partition, or bootcmd.
    const Case cases[] = {
        {Router(8, 32, "AR7241#", kAr7241Env), "ar7241-8m"},
        {Router(8, 32, "ar7240>", kOutdoorEnv), "ar7240-outdoor-8m"},
        {Router(4, 32, "hornet>", kAr9331Env), "ar9331-4m"},
        {Router(8, 32, "ar7100>", kAr9132Env), nullptr},
        {ReadRouterMap("", kAr9331Env, "hornet>"), nullptr},
        {Router(4, 32, "hornet>", "bootargs=mtdparts=nor0:64k(art),-(fw)\r\nbootcmd=bootm 0x9f020000\r\n"), nullptr},
        {Router(4, 32, "hornet>", "bootargs=mtdparts=nor0:128k(u-boot),-(fw)\r\n"), nullptr},
    };
    for (const Case& c : cases) {
        const AutoVerdict verdict = AutoLayout(c.map);
        if (!c.equals) {
            EXPECT_FALSE(verdict.layout);
            EXPECT_NE(std::string::npos, verdict.refusal.find("\"auto\" cannot build a layout")) << verdict.refusal;
            continue;
        }
        ASSERT_TRUE(verdict.layout) << c.equals << ": " << verdict.refusal;
        const Layout& file = Named(c.equals);
        // Only areas and prompts are compared, since these are what auto has to rediscover from
        // the router.
        EXPECT_EQ(file.bootloader.start, verdict.layout->bootloader.start) << c.equals;
        EXPECT_EQ(file.bootloader.size, verdict.layout->bootloader.size) << c.equals;
        EXPECT_EQ(file.firmware.start, verdict.layout->firmware.start) << c.equals;
        EXPECT_EQ(file.firmware.size, verdict.layout->firmware.size) << c.equals;
        EXPECT_EQ(file.prompts, verdict.layout->prompts) << c.equals;
        // The derived layout must also pass the guards on the map it came from. The size 0x300000
        // fits the smallest firmware area in the table, 0x3C0000 on the 4 MiB board.
        EXPECT_TRUE(JudgeTarget(*verdict.layout, c.map, Firmware, 0x300000).target) << c.equals;
    }
}

TEST(LayoutFile, ShippedOnesParseAndAgreeWithTheirBoards)
{
    // Calling front() is fine when the list is empty, because gtest evaluates the streamed message
    // only if the expectation fails.
    EXPECT_TRUE(Shipped().errors.empty()) << Shipped().errors.front().Text();
    for (const char* name : {"ar7241-8m", "ar7240-outdoor-8m", "ar9331-4m", "ar9132-8m"}) {
        const Layout& layout = Named(name);
        EXPECT_EQ(std::nullopt, LayoutFault(layout)) << name;
        EXPECT_FALSE(layout.protectedAreas.empty()) << name;
    }
    // The built-in layout comes first in the catalog, ahead of those read from the folder.
    EXPECT_EQ(kBuiltInLayoutName, Shipped().layouts.front().name);
}

TEST(LayoutFile, EveryErrorRefusesTheWholeFileWithItsLine)
{
    const std::string good = "[layout]\nname = x\nprompt = x>\nload-address = 0x81000000\nflash = 0x9f000000 +4M\n"
                             "bootloader = 0x9f000000 +128k\nfirmware = 0x9f020000 +3840k\n";
    const ParsedLayout parsed = ParseLayoutFile(good + "protected = art 0x9f3f0000 +64k\n", "x.layout");
    ASSERT_TRUE(parsed.layout) << parsed.error->Text();
    // These limits are defaults, as the text sets no sizes. The minimum is one byte more than the
    // 128k boot loader area, so an image that fits there is too short to be firmware; the maximum
    // is the whole 3840k area.
    EXPECT_EQ(0x20001u, parsed.layout->firmwareSizes.min);
    EXPECT_EQ(0x3c0000u, parsed.layout->firmwareSizes.max);
    EXPECT_EQ(CopyLength::Image, parsed.layout->firmwareCopy);
    // Unit data follows the opposite rule to protected areas: it must lie inside the boot loader
    // area. This entry takes its last 1 KiB, 0x9f01fc00 up to 0x9f020000.
    const ParsedLayout unit = ParseLayoutFile(good + "unit-data = mac-model-pin 0x9f01fc00 +1k\n", "x.layout");
    ASSERT_TRUE(unit.layout) << unit.error->Text();
    ASSERT_EQ(1u, unit.layout->unitData.size());
    EXPECT_EQ(0x9f01fc00u, unit.layout->unitData[0].start);
    EXPECT_EQ(0x400u, unit.layout->unitData[0].size);
    struct Case {
        std::string text;
        int line;
        const char* reason;
    };
    const Case cases[] = {
        {good + "colour = red\n", 8, "unknown key"},
        {good + "name = y\n", 8, "given twice"},
        {"name = x\n" + good, 1, "before the [layout] section"},
        {good + "[other]\n", 8, "unknown section"},
        {good + "protected = art 0x9f3f0000\n", 8, "NAME START +SIZE"},
        {good + "protected = art 0x9f3f0000 +128k\n", 0, "outside the flash"},
        {good + "protected = env 0x9f010000 +64k\n", 0, "overlaps the boot loader"},
        {good + "unit-data = mac 0x9f01fc00\n", 8, "NAME START +SIZE"},
        {good + "unit-data = mac 0x9f020000 +1k\n", 0, "must lie inside the boot loader area"},
        {good + "protected = a 0x9f3e0000 +64k\nprotected = b 0x9f3e8000 +64k\n", 0,
         "the protected areas \"a\" and \"b\" overlap"},
        {good + "flash-line = erase {start} +{erase};cp.b {load} {start} {size}\n", 0, "unknown {...} placeholder"},
        {good + "bootloader-sizes = 100-200000\n", 0, "reach past its area"},
        {"[layout]\nname = x\nprompt = x>\nflash = 0x9f000000 +4M\nbootloader = 0x9f000000 +128k\n"
         "firmware = 0x9f020000 +3840k\nload-address = 81000000x\n",
         7, "an address"},
        {"[layout]\nname = x\n", 0, "is missing"},
        {good + "name2\n", 8, "not a \"key = value\" line"},
        {"[layout]\nname = auto\n", 2, "not \"auto\""},
    };
    for (const Case& c : cases) {
        const ParsedLayout refused = ParseLayoutFile(c.text, "x.layout");
        // Must stop the test when there is no error, since the following lines read through it.
        ASSERT_TRUE(refused.error) << c.reason;
        EXPECT_FALSE(refused.layout) << c.reason;
        EXPECT_EQ(c.line, refused.error->line) << c.reason << ": " << refused.error->Text();
        EXPECT_NE(std::string::npos, refused.error->reason.find(c.reason)) << refused.error->Text();
    }
}

TEST(LayoutCatalog, ABrokenFileIsListedAndTheRestServe)
{
    // The random suffix keeps runs at the same time, or leftovers of an earlier one, out of each
    // other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ostrel-layouts-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the catalog reads it.
    std::ofstream(folder / "broken.layout") << "[layout]\nname = broken\n";
    // Copied under another file name to show that a layout is found by the name written inside it.
    std::filesystem::copy_file(std::filesystem::path(OSTREL_SOURCE_LAYOUTS) / "ar9331-4m.layout", folder / "a.layout");
    std::ofstream(folder / "ignored.txt") << "not a layout";
    // Folder order matters: ar9331-4m exists in both, and the temporary folder is listed first.
    const LayoutCatalog catalog = LoadLayoutsFrom({folder.string(), OSTREL_SOURCE_LAYOUTS});
    // Removed before the first assertion, so that a failing one cannot leave the folder behind.
    // The catalog already holds what the checks need.
    std::filesystem::remove_all(folder);
    // Exactly one error: neither the .txt file nor the second ar9331-4m counts as one.
    ASSERT_EQ(1u, catalog.errors.size());
    EXPECT_NE(std::string::npos, catalog.errors[0].Text().find("broken.layout"));
    EXPECT_EQ(folder / "a.layout", catalog.Find("ar9331-4m")->source); // the first found serves
    EXPECT_NE(nullptr, catalog.Find("ar7241-8m"));
    EXPECT_EQ(nullptr, catalog.Find("broken"));
}

TEST(FlashTarget, ABackupGoesBackToItsAreaOnly)
{
    struct Case {
        const char* layout;
        RouterMap map;
        const char* area;
        std::uint64_t size;
        const char* check; // "" when accepted
        const char* line;
    };
    // A backup must have exactly the size of its area, so 0xffff bytes are refused for a 0x10000
    // one. Area names match in either case, "ART" or "art", and the boot loader area can be
    // restored under the name "boot-loader". Erase and copy cover the same length here, unlike a
    // firmware write.
    const Case cases[] = {
        {"ar7241-8m", Router(8, 32, "AR7241#", kAr7241Env), "ART", 0x10000, "",
         "protect off 9f000000 +800000;erase 9f7f0000 +10000;cp.b 81000000 9f7f0000 10000"},
        {"ar7241-8m", Router(8, 32, "AR7241#", kAr7241Env), "art", 0xffff, "image size", nullptr},
        {"ar7240-outdoor-8m", Router(8, 32, "ar7240>", kOutdoorEnv), "u-boot-env", 0x10000, "",
         "protect off 9f000000 +800000;erase 9f040000 +10000;cp.b 81000000 9f040000 10000"},
        {"ar7241-8m", Router(8, 32, "AR7241#", kAr7241Env), "boot-loader", 0x20000, "",
         "protect off 9f000000 +800000;erase 9f000000 +20000;cp.b 81000000 9f000000 20000"},
        // A layout whose protected area the router's map splits differently: the write would
        // cross a partition that is not its target.
        {"ar9331-4m", Router(4, 32, "hornet>",
                             "bootargs=mtdparts=nor0:128k(u-boot),1024k(kernel),2816k(rootfs),96k(config),32k(art)\r\n"
                             "bootcmd=bootm 0x9f020000\r\n"),
         "config", 0x10000, "protected partition", nullptr},
    };
    for (const Case& c : cases) {
        const Layout& layout = Named(c.layout);
        const FlashArea* area = FindArea(layout, c.area);
        // Stops here if the name is unknown, because the area is dereferenced in the next call.
        ASSERT_NE(nullptr, area) << c.area;
        const TargetVerdict verdict = JudgeRestore(layout, c.map, *area, c.size);
        EXPECT_EQ(c.check, verdict.failedCheck) << c.area << "\n" << verdict.refusal;
        if (c.line) {
            ASSERT_TRUE(verdict.target);
            EXPECT_EQ(c.line, verdict.target->line);
        }
    }
}

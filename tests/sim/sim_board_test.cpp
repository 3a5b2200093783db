// The boards of the family: each one's banner, prompt, environment and flash, the flags that
// change them, and memory outside the real flash and RAM as the router's CPU sees it.
#include "sim_support.h"

#include "sim/options.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// What U-Boot prints for 32 MB and for 64 MB of RAM.
const char* const kRam32 =
    "DRAM:  32 MB\r\n"
    "Top of RAM usable for U-Boot at: 82000000\r\n"
    "Reserving 214k for U-Boot at: 81fc8000\r\n"
    "Reserving 192k for malloc() at: 81f98000\r\n"
    "Reserving 44 Bytes for Board Info at: 81f97fd4\r\n"
    "Reserving 36 Bytes for Global Data at: 81f97fb0\r\n"
    "Reserving 128k for boot params() at: 81f77fb0\r\n"
    "Stack Pointer at: 81f77f98\r\n"
    "Now running in RAM - U-Boot at: 81fc8000\r\n";
// Same layout as the 32 MB text with each address 0x02000000 higher, because U-Boot places itself
// down from the top of RAM. The sizes tie the lines together: 0x83fc8000 less 192k (0x30000) is
// 0x83f98000, and 44 bytes (0x2c) below that is 0x83f97fd4. A changed size moves every address
// under it.
const char* const kRam64 =
    "DRAM:  64 MB\r\n"
    "Top of RAM usable for U-Boot at: 84000000\r\n"
    "Reserving 214k for U-Boot at: 83fc8000\r\n"
    "Reserving 192k for malloc() at: 83f98000\r\n"
    "Reserving 44 Bytes for Board Info at: 83f97fd4\r\n"
    "Reserving 36 Bytes for Global Data at: 83f97fb0\r\n"
    "Reserving 128k for boot params() at: 83f77fb0\r\n"
    "Stack Pointer at: 83f77f98\r\n"
    "Now running in RAM - U-Boot at: 83fc8000\r\n";

// What one board must show. base + bootLoaderBytes is the first sector that may be written after
// power-on, so bootLoaderBytes has to be a multiple of the 0x10000 sector and at least one sector:
// the test also goes one sector back from there.
struct BoardCase {
    std::string name;
    std::string prompt;
    const char* ram;
    std::string flashLine;
    std::uint32_t base;
    std::size_t flashBytes;
    std::uint32_t bootLoaderBytes;
    // Compared with a line break on both sides, so it must be the whole value, not its beginning.
    std::string bootcmd;
    std::string mtdparts;  // empty: none in printenv
};

// In the rows with partitions, the sizes add up to the flash and the first one equals
// bootLoaderBytes: for ar9331-4m, 128k + 1024k + 2816k + 64k + 64k = 4096k, and 128k is 0x20000.
// Keep both sums when a row changes.
const BoardCase kBoards[] = {
    {"ar7240-16m", "ar7240> ", kRam64, "Flash: 16 MB\r\n", 0x9f000000, 16u << 20, 0x40000, "bootm 0x9f050000",
     "mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),16000k(firmware),64k(art)"},
    {"ar7241-8m", "AR7241# ", kRam32, "Flash:  8 MB\r\n", 0x9f000000, 8u << 20, 0x20000, "bootm 0x9f020000",
     "mtdparts=ar7240-nor0:128k(u-boot),6720k(rootfs),1280k(Kernel),64k(ART)"},
    {"ar7240-outdoor-8m", "ar7240> ", kRam32, "Flash:  8 MB\r\n", 0x9f000000, 8u << 20, 0x40000, "bootm 0x9f050000",
     "mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),1024k(kernel),6528k(rootfs),256k(cfg),64k(EEPROM)"},
    {"ar9331-4m", "hornet> ", kRam32, "Flash:  4 MB\r\n", 0x9f000000, 4u << 20, 0x20000, "bootm 0x9f020000",
     "mtdparts=ar7240-nor0:128k(u-boot),1024k(kernel),2816k(rootfs),64k(config),64k(art)"},
    {"ar9132-8m", "ar7100> ", kRam32, "Flash:  8 MB\r\n", 0xbf000000, 8u << 20, 0x20000, "bootm 0xbf020000", ""},
};

// A plain substring search without patterns; an empty part is found in any text.
bool Shows(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A simulator of a board with a flash file, caught at its prompt.
struct BoardRig {
    // The simulator starts in the body, not in an initializer, because its flags need flashFile,
    // which the member initializers have set by then. The caller's flags go before --board, so
    // they must hold against the board's own values whatever the order.
    explicit BoardRig(const std::string& board, const std::string& prompt, std::vector<std::string> more = {})
    {
        more.insert(more.end(), {"--board", board, "--flash-file", flashFile});
        router = std::make_unique<RouterAtPrompt>(more, prompt);
    }
    std::string Command(const std::string& line) { return router->line.Command(line, 10000); }
    // Reads the file anew at each call, so it shows the flash as the last finished command left
    // it; a copy taken earlier does not follow.
    std::vector<std::uint8_t> Flash() const { return ReadFile(flashFile); }

    // The order of these members matters: flashFile is built from dir, and the router, declared
    // last, is destroyed first, while the directory of its flash file still exists.
    TempDir dir;
    std::string flashFile = dir.File("flash.bin");
    std::unique_ptr<RouterAtPrompt> router;
};

}  // namespace

// Each board gets a new directory and simulator, so no flash content or protection carries over
// from the one before. The banner is read before any key is sent, then the key stops the countdown
// and the remaining checks run as commands at the prompt.
TEST(SimBoards, EachBoardShowsItsBannerPromptEnvironmentAndFlash)
{
    for (const BoardCase& board : kBoards) {
        SCOPED_TRACE(board.name);
        TempDir dir;
        const std::string flashFile = dir.File("flash.bin");
        SimProcess sim(FastFlags({"--board", board.name, "--flash-file", flashFile}));
        SerialLine line(sim.SlavePath());
        line.SetPrompt(board.prompt);
        // Power comes after the line is open, since output without a listener is lost and the
        // banner would miss its start.
        sim.PowerOn();
        const std::string banner = line.ReadUntil("Hit any key to stop autoboot:", 3000);
        // Joining the two texts demands that "id read" follows the last RAM line directly, so an
        // extra line between them fails too.
        EXPECT_TRUE(Shows(banner, std::string(board.ram) + "id read")) << banner;
        EXPECT_TRUE(Shows(banner, board.flashLine)) << banner;
        // Checked on the banner alone: the prompt of ar7241-8m has a '#' of its own, so this could
        // not hold for text that includes the prompt.
        EXPECT_FALSE(Shows(banner, "#")) << "a '#' makes a client take the router for a running system";
        EXPECT_FALSE(Shows(banner, board.prompt));
        line.Send("x");
        EXPECT_TRUE(Shows(line.ReadUntil(board.prompt, 3000), "\r\n" + board.prompt));

        EXPECT_EQ(ReadFile(flashFile).size(), board.flashBytes);
        const std::string env = line.Command("printenv");
        EXPECT_TRUE(Shows(env, "\r\nbootcmd=" + board.bootcmd + "\r\n")) << env;
        EXPECT_TRUE(Shows(env, "\r\nbootargs=console=ttyS0,115200")) << env;
        // Compares two truth values, so it fails both when the partitions are missing and when a
        // board that should have none shows some.
        EXPECT_EQ(Shows(env, "mtdparts="), !board.mtdparts.empty()) << env;
        if (!board.mtdparts.empty()) {
            EXPECT_TRUE(Shows(env, " " + board.mtdparts + "\r\n")) << env;
        }

        // The boot loader's sectors are protected after power-on, the next one is not.
        const std::string past = Hex8(board.base + board.bootLoaderBytes);
        const std::string last = Hex8(board.base + board.bootLoaderBytes - 0x10000);
        EXPECT_TRUE(Shows(line.Command("cp.b 81000000 " + last + " 10"), "Can't write to protected Flash sectors"));
        // Counts are hexadecimal: 10 is 16 bytes. The copy needs no erase first because a new
        // flash file reads as FF.
        EXPECT_TRUE(Shows(line.Command("mw.b 81000000 a5 10;cp.b 81000000 " + past + " 10"), "done\r\n"));
        EXPECT_EQ(ReadFile(flashFile)[board.bootLoaderBytes], 0xa5) << "the copy lands at the board's flash base";
        EXPECT_TRUE(Shows(line.Command("md.b " + past + " 1"), past + ": a5    ."));
    }
}

// Three parts: flags parsed in the test's own process, a running router with a moved flash, and a
// flash file whose size does not fit the board.
TEST(SimBoards, FlagsChangeTheBoardInAnyOrderAndBadOnesAreRefused)
{
    // Two flags stand before --board and two after it. If choosing a board simply replaced all the
    // settings, the prompt would fall back to "hornet> " and the base to 0x9f000000.
    const auto options = routersim::ParseOptions(
        {"--prompt", "ath> ", "--flash-base", "bf000000", "--board", "ar9331-4m", "--dram-mb", "64", "--flash-size", "8"});
    EXPECT_EQ(options.board.prompt, "ath> ");
    EXPECT_EQ(options.board.flashBase, 0xbf000000u);
    EXPECT_EQ(options.board.flashMib, 8u);
    EXPECT_EQ(options.board.dramMib, 64u);
    EXPECT_EQ(options.board.bootcmd, "bootm 0x9f020000") << "the rest stays the board's";

    // Values next to the permitted ones: 3 and 32 MB of flash, 48 and 4 MB of RAM, a base of
    // 9f001000 that is no multiple of a sector. 9fc00000 is refused together with 8 MB, which
    // would end at 0xa0400000, past the top of the window.
    const std::vector<std::vector<std::string>> bad = {
        {"--board", "ar7161"},        {"--flash-size", "3"},         {"--flash-size", "32"},
        {"--dram-mb", "48"},          {"--dram-mb", "4"},            {"--flash-base", "9e000000"},
        {"--flash-base", "9f001000"}, {"--flash-base", "a0000000"},  {"--flash-base", "9fc00000", "--flash-size", "8"},
        {"--flash-fail=twice"},
    };
    for (const auto& args : bad)
        EXPECT_THROW(routersim::ParseOptions(args), routersim::OptionError) << args[0] << " " << args.back();

    BoardRig rig("ar9331-4m", "ath> ", {"--prompt", "ath> ", "--flash-base", "9f400000", "--dram-mb", "64"});
    EXPECT_EQ(rig.Flash().size(), 4u << 20);
    // 0x400000 bytes in sectors of 0x10000 make 64. The copy below goes to the boot loader's first
    // sector, so it depends on this.
    EXPECT_TRUE(Shows(rig.Command("protect off 9f400000 +400000"), "Un-Protected 64 sectors"));
    EXPECT_TRUE(Shows(rig.Command("mw.b 81000000 5a 10;cp.b 81000000 9f400000 10"), "done\r\nath> "));
    EXPECT_EQ(rig.Flash()[0], 0x5a);
    // The window's offset counts modulo the chip: 0x9f400000 lies 4 MB above 0x9f000000, exactly
    // one chip size, so both addresses show byte 0.
    EXPECT_TRUE(Shows(rig.Command("md.b 9f000000 1"), "9f000000: 5a")) << "the chip repeats through its window";

    TempDir dir;
    WriteFile(dir.File("flash.bin"), std::vector<std::uint8_t>(16u << 20, 0xFF));
    try {
        // The constructor has to throw here; reaching the next line is the failure. The 4194304 in
        // the message is 4 << 20, the board's size and not the file's.
        SimProcess sim({"--board", "ar9331-4m", "--flash-file", dir.File("flash.bin")});
        ADD_FAILURE() << "took a 16 MiB flash file for a 4 MiB flash";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(Shows(error.what(), "it must be empty, missing or hold 4194304 bytes")) << error.what();
    }
}

// On an 8 MiB flash the lines of a 16 MiB board go past its end: U-Boot refuses them.
TEST(SimBoards, OutsideTheFlashUBootRefusesWithItsOwnTexts)
{
    // First puts a known pattern in the last sector, then checks after each refused line that the
    // whole flash still equals it, and last erases that sector through a range that is clipped
    // instead of refused.
    BoardRig rig("ar7241-8m", "AR7241# ");
    // Writes 0x11 over the last sector, 0x7f0000 to 0x7fffff. The protection goes off from 0x20000
    // to the end, so what refuses the lines below is their range and not a protected sector.
    rig.Command("protect off 9f020000 +7e0000;mw.b 81000000 11 10000;cp.b 81000000 9f7f0000 10000");
    auto expected = std::vector<std::uint8_t>(8u << 20, 0xFF);
    std::fill(expected.end() - 0x10000, expected.end(), 0x11);
    // An assertion that ends the test, because every later comparison uses this same expected
    // content.
    ASSERT_EQ(rig.Flash(), expected);

    // With "+length" the end is start + length - 1: 9f7f0000 + 20000 gives 9f80ffff, one sector
    // past the 8 MB. The two last rows expect the echo and the prompt with nothing between, so a
    // single added word from the monitor would fail them.
    const struct {
        std::string line;
        std::string shown;
    } refused[] = {
        {"protect off 9f000000 +1000000", "Error: end address (0x9fffffff) not in flash!\r\nBad address format\r\n"},
        {"erase 9f050000 +FB0000", "Error: end address (0x9fffffff) not in flash!\r\nBad address format\r\n"},
        {"erase 9f7f0000 +20000", "Error: end address (0x9f80ffff) not in flash!\r\nBad address format\r\n"},
        {"erase 9f800000 9f80ffff", "Error: start and/or end address not on sector boundary\r\n"},
        {"erase 9f7f0000 9f7f7fff", "Error: end address not on sector boundary\r\n"},
        {"erase 9f7f8000 9f7fffff", "Error: start address not on sector boundary\r\n"},
        {"erase 9f7f0000 9f7f0000", "Usage:\r\nerase start end\r\n"},
        {"erase 9f7f0000 +2x", "Bad address format\r\n"},
        {"cp.b 81000000 9f7f0000 20000", "Copy to Flash... Outside available Flash\r\n"},
        {"cp.b 81000000 9f800000 100", "cp.b 81000000 9f800000 100\r\nAR7241# "},  // not the flash: a plain store
        {"mw.l 9f7f0000 0 4", "mw.l 9f7f0000 0 4\r\nAR7241# "},                  // no programming either
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(Shows(rig.Command(c.line), c.shown));
        EXPECT_EQ(rig.Flash(), expected);
    }
    // The window repeats the 8 MiB chip; a range that runs past the flash's end stops there.
    EXPECT_TRUE(Shows(rig.Command("md.b 9fff0000 2"), "9fff0000: 11 11"));
    // 0x9f7f0000 and 0xbf7f0000 are the cached and the uncached MIPS view of one physical address,
    // 0x1f7f0000.
    EXPECT_TRUE(Shows(rig.Command("md.b bf7f0000 2"), "bf7f0000: 11 11"));
    // Given as start and end, the range is cut at the flash's last sector, 0x7f, though the same
    // end address was refused above in its "+length" form. One erased sector brings the whole file
    // back to FF.
    const std::string erased = rig.Command("erase 9f7f0000 9fffffff");
    EXPECT_TRUE(Shows(erased, "First 0x7f last 0x7f sector size 0x10000") && Shows(erased, "Erased 1 sectors")) << erased;
    EXPECT_EQ(rig.Flash(), std::vector<std::uint8_t>(8u << 20, 0xFF));
}

// A flash at 0xbf000000 is not the monitor's flash at 0x9f000000, though it reads the same.
TEST(SimBoards, TheFlashThroughTheOtherSegmentReadsButTakesNoWrites)
{
    BoardRig rig("ar9132-8m", "ar7100> ");
    // The value is written through the board's own base, bf020000, so that the read through
    // 9f020000 on the next line has something to find.
    rig.Command("protect off bf020000 +10000;mw.l 81000000 c0ffee00 4;cp.l 81000000 bf020000 4");
    EXPECT_TRUE(Shows(rig.Command("md.l 9f020000 1"), "9f020000: c0ffee00"));
    // An exact comparison: no "Copy to Flash..." may appear, as the monitor takes this address for
    // plain memory and the store has no effect on the chip.
    EXPECT_EQ(rig.Command("cp.l 81000000 9f030000 4"), "cp.l 81000000 9f030000 4\r\nar7100> ");
    EXPECT_EQ(rig.Command("erase 9f030000 +10000"), "erase 9f030000 +10000\r\nError: end address (0x9f03ffff) not in "
                                                    "flash!\r\nBad address format\r\nar7100> ");
    const auto flash = rig.Flash();
    // Big-endian: the first byte in the file is the high byte of c0ffee00. The offset 0x20000 is
    // bf020000 less the base.
    EXPECT_EQ(flash[0x20000], 0xc0);
    EXPECT_EQ(flash[0x30000], 0xFF);
}

// RAM repeats modulo its size in the RAM window: a load past the end lands in low RAM.
TEST(SimBoards, RamAddressesWrapModuloTheRamSize)
{
    TempDir files;
    const auto image = RandomBytes(0x20000, 30);
    WriteFile(files.File("image.bin"), image);
    TftpServer server(files.Path());
    RouterAtPrompt router(TftpFlags(server.Port(), {"--board", "ar9331-4m"}), "hornet> ");
    auto& line = router.line;

    // 32 MB is 0x02000000, so 82000000 is the first address past the end and stands for 80000000.
    // The aliases below lie at whole multiples of that size: 8e000000 is seven times it above
    // 80000000.
    line.Command("mw.l 82000000 deadbeef 1");
    for (const char* alias : {"80000000", "a0000000", "84000000", "8e000000"})
        EXPECT_TRUE(Shows(line.Command(std::string("md.l ") + alias + " 1"), std::string(alias) + ": deadbeef")) << alias;
    // 256 MB above the start of RAM the repetition has ended, and the monitor reports an error
    // instead of wrapping.
    EXPECT_TRUE(Shows(line.Command("md.l 90000000 1"), "Error: 0x90000000 ... 0x90000003 is outside RAM"));

    // Loaded past the end of the 32 MB: it lands in low RAM. (One across the end would pass
    // the monitor's own RAM first.)
    EXPECT_TRUE(Shows(line.Command("tftp 82000101 image.bin", 30000), "Bytes transferred = 131072 "));
    // The load went to 82000101, which is offset 0x101 in RAM; the odd address also checks that
    // nothing gets aligned on the way. The last alias reads through the uncached segment.
    for (const std::uint32_t alias : {0x82000101u, 0x80000101u, 0xa0000101u})
        EXPECT_TRUE(RamHolds(line, alias, image)) << Hex8(alias);
}

// The top of RAM holds the monitor itself: a store there crashes it, one below does not.
TEST(SimBoards, AStoreIntoTheMonitorsOwnRamCrashesIt)
{
    RouterAtPrompt router({"--board", "ar7240-outdoor-8m"});
    // Gives 0x81f73f98, the limit that the diagnostic below names: the stack pointer from the
    // banner less 0x4000 for the stack in use.
    const std::uint32_t stackInUse = 0x81f77f98 - 0x4000;  // "Stack Pointer at: 81f77f98"
    // The largest store that must still pass here: 0x100 bytes from 81f73e98, the last at
    // 81f73f97, one byte under the limit.
    EXPECT_EQ(router.line.Command("mw.b " + Hex8(stackInUse - 0x100) + " 0 100"),
              "mw.b " + Hex8(stackInUse - 0x100) + " 0 100\r\nar7240> ");
    // 83ff0000 is 0x3ff0000 into the window and, modulo 32 MB, 0x1ff0000 into RAM: its last 64 KB.
    // Send is used because no prompt will come back.
    router.line.Send("mw.b 83ff0000 0 10000\r");  // the RAM's top again, through the wrap
    EXPECT_TRUE(router.sim.WaitForDiagnostic("hung: a store from 0x83ff0000 on reached the monitor's own RAM (from 81f73f98 up)", 3000));
    EXPECT_EQ(router.line.ReadFor(300), "mw.b 83ff0000 0 10000\r\n");
    router.line.Send("version\r");
    // Not even an echo: a hung monitor no longer reads the line.
    EXPECT_EQ(router.line.ReadFor(300), "");
}

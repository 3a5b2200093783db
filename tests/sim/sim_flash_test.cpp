// The flash model: the two flash command lines land at their offsets in the flash file, and the
// flash behaves as NOR flash behind U-Boot's protect, erase and cp.
#include "sim_support.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// The area is 0x40000 bytes, four sectors of 0x10000, at the start of the flash. The protection is
// lifted for all 16 MiB, but only those four sectors are erased and written.
const char* const kBootLoaderLine =
    "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000";
// 0x50000 + 0xFB0000 is 0x1000000, so this area runs exactly to the end of the 16 MiB flash and
// covers 251 sectors.
const char* const kFirmwareLine =
    "protect off 9f000000 +1000000;erase 9f050000 +FB0000;cp.b 81000000 9f050000 FB0000";

// Checks the bytes from the first offset up to but not including the second. Both must lie within
// the vector, and an empty range passes.
bool AllEqual(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to, std::uint8_t value)
{
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
                       [value](std::uint8_t b) { return b == value; });
}

// Compares as many bytes as the image has, so the flash content must reach at least to offset plus
// image size.
bool SameBytes(const std::vector<std::uint8_t>& flash, std::size_t offset, const std::vector<std::uint8_t>& image)
{
    return std::equal(image.begin(), image.end(), flash.begin() + static_cast<std::ptrdiff_t>(offset));
}

// An image served by in.tftpd to a router with a flash file, which may hold an old content.
struct FlashRig {
    // The order matters: the image and any old flash content are on disk before the router starts
    // with that flash file. Without old content no file is written here, and the simulator starts
    // from an erased flash. Faults are passed on as plain simulator flags.
    explicit FlashRig(const std::vector<std::uint8_t>& image, const std::vector<std::string>& faults = {},
                      const std::vector<std::uint8_t>& oldFlash = {})
        : size(image.size())
    {
        WriteFile(files.File("image.bin"), image);
        if (!oldFlash.empty())
            WriteFile(flashFile, oldFlash);
        auto flags = faults;
        flags.insert(flags.end(), {"--flash-file", flashFile});
        router = std::make_unique<RouterAtPrompt>(TftpFlags(server.Port(), flags));
    }

    // Fetches the image into RAM, types the flash line and returns what that printed.
    std::string Flash(const char* flashLine)
    {
        // The fetch comes first because the flash line copies from RAM at 81000000, where it puts
        // the image. Both commands get 30 seconds, since the larger image is close to 16 MiB.
        const std::string fetched = router->line.Command("tftp 81000000 image.bin", 30000);
        // The space after the number keeps a longer count from matching, such as 1000000 where
        // 100000 is expected.
        EXPECT_NE(fetched.find("Bytes transferred = " + std::to_string(size) + " "), std::string::npos) << fetched;
        return router->line.Command(flashLine, 30000);
    }

    std::size_t size;
    // Members are built in this order and destroyed in reverse. The server needs the directory it
    // serves and the flash path needs its own directory, so both directories come first; the
    // router comes last and ends before the server and the files go away.
    TempDir files;
    TempDir state;
    TftpServer server{files.Path()};
    std::string flashFile = state.File("flash.bin");
    std::unique_ptr<RouterAtPrompt> router;
};

// Builds the line that the crc32 command should print, with the CRC taken from zlib and not from
// the simulator. The end address is inclusive: 0x100 bytes at 81000000 end at 810000ff. The bytes
// must not be empty, or the end would lie before the start.
std::string Crc32Line(std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    char line[80];
    std::snprintf(line, sizeof line, "CRC32 for %08x ... %08zx ==> %s\r\n", address, address + bytes.size() - 1,
                  Hex8(ZlibCrc(bytes.data(), bytes.size())).c_str());
    return line;
}

}  // namespace

TEST(SimFlash, BootLoaderLineLandsAtOffsetZero)
{
    const auto image = RandomBytes(100000, 4);
    FlashRig rig(image);

    const std::string out = rig.Flash(kBootLoaderLine);

    // The 16 MiB hold 256 sectors of 64 KiB, all of which are unprotected, while the erase names
    // only sectors 0 to 3.
    EXPECT_NE(out.find("\r\nUn-Protected 256 sectors\r\n\r\nFirst 0 last 0x3 sector size 0x10000\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\r\nErased 4 sectors\r\nCopy to Flash... write addr: 9f000000\r\ndone\r\nar7240> "),
              std::string::npos)
        << out;
    const auto flash = ReadFile(rig.flashFile);
    ASSERT_EQ(flash.size(), 16u << 20);
    EXPECT_TRUE(SameBytes(flash, 0, image));
    // The image ends at 100000, which is 0x186a0, but the copy always moves 0x40000 bytes. RAM
    // behind the image is still zero after power-on, so zeros and not 0xFF land there.
    EXPECT_TRUE(AllEqual(flash, image.size(), 0x40000, 0x00)) << "the copy covers 0x40000 bytes of RAM";
    EXPECT_TRUE(AllEqual(flash, 0x40000, flash.size(), 0xFF));
}

TEST(SimFlash, FirmwareLineLandsAtOffset0x50000)
{
    // The image has exactly the size of the area, so the comparison below reaches the last byte of
    // the flash.
    const auto image = RandomBytes(0xFB0000, 5);
    FlashRig rig(image);

    const std::string out = rig.Flash(kFirmwareLine);

    EXPECT_NE(out.find("\r\nErased 251 sectors\r\nCopy to Flash... write addr: 9f050000\r\ndone\r\nar7240> "),
              std::string::npos)
        << out;
    const auto flash = ReadFile(rig.flashFile);
    ASSERT_EQ(flash.size(), 16u << 20);
    EXPECT_TRUE(AllEqual(flash, 0, 0x50000, 0xFF)) << "boot loader and the 64 KiB behind it stay untouched";
    EXPECT_TRUE(SameBytes(flash, 0x50000, image));
}

TEST(SimFlash, BehavesAsNorFlashBehindProtectEraseAndCopy)
{
    TempDir dir;
    const std::string flashFile = dir.File("flash.bin");
    {
        // This router lives in its own block, so its simulator has ended before another one opens
        // the same flash file further down.
        RouterAtPrompt router({"--flash-file", flashFile});
        auto& line = router.line;
        // The boot loader's sectors are protected after power-on.
        EXPECT_NE(line.Command("cp.b 81000000 9f000000 100").find("Copy to Flash... Can't write to protected Flash sectors"),
                  std::string::npos);
        EXPECT_NE(line.Command("erase 9f000000 +1").find("- Warning: 1 protected sectors will not be erased!"),
                  std::string::npos);
        // Programming only clears bits: 0x0F then 0xF0 leave 0x00.
        line.Command("mw.b 81000000 0f 100;cp.b 81000000 9f100000 100");
        EXPECT_EQ(ReadFile(flashFile)[0x100000], 0x0F) << "the file follows every change";
        // The second copy goes over the first without an erase in between. The address lies
        // outside the protected boot loader sectors, so no protect off is needed either.
        line.Command("mw.b 81000000 f0 100;cp.b 81000000 9f100000 100");
        EXPECT_NE(line.Command("md.b 9f100000 4").find("9f100000: 00 00 00 00    ...."), std::string::npos);
        // "+LEN" reaches to the end of the sector.
        EXPECT_NE(line.Command("erase 9f100000 +1").find("Erased 1 sectors"), std::string::npos);
        // Only the erase sets bits again: the byte that was 0x00 returns to 0xFF.
        EXPECT_EQ(ReadFile(flashFile)[0x100000], 0xFF);
        // This word is read back after the restart at the end of the test, so the sector at
        // 9f110000 must not be erased or written again before that.
        line.Command("mw.l 81000000 12345678 1;cp.l 81000000 9f110000 1");
        // Ranges that are not whole sectors of the flash, or not in RAM or flash at all.
        EXPECT_NE(line.Command("erase 9f000100 9f00ffff").find("Error: start address not on sector boundary"),
                  std::string::npos);
        EXPECT_NE(line.Command("erase 80000000 +10000")
                      .find("Error: end address (0x8000ffff) not in flash!\r\nBad address format\r\n"),
                  std::string::npos);
        EXPECT_NE(line.Command("cp.b 70000000 81000000 10").find("Error: 0x70000000 ... 0x7000000f is outside RAM"),
                  std::string::npos);
        // The last sector starts at 9fff0000 and holds 0x10000 bytes, so a copy of 0x20000 would
        // run one sector past the end.
        EXPECT_NE(line.Command("cp.b 81000000 9fff0000 20000").find("Outside available Flash"), std::string::npos);
        EXPECT_NE(line.Command("cp.b 81000000 9f110000 0").find("Zero length ???"), std::string::npos);
    }
    // The flash file outlives the simulator; RAM does not.
    RouterAtPrompt again({"--flash-file", flashFile});
    EXPECT_NE(again.line.Command("md.l 9f110000 1").find("9f110000: 12345678"), std::string::npos);
    // The same address held 12345678 in the first router, so zeros show that RAM starts afresh.
    EXPECT_NE(again.line.Command("md.l 81000000 1").find("81000000: 00000000"), std::string::npos);
}

TEST(SimFlash, Crc32PrintsUBootsLineOverRamAndFlash)
{
    RouterAtPrompt router;
    auto& line = router.line;
    line.Command("mw.b 81000000 5a 100");
    EXPECT_NE(line.Command("crc32 81000000 100").find(Crc32Line(0x81000000, std::vector<std::uint8_t>(0x100, 0x5a))),
              std::string::npos);
    EXPECT_NE(line.Command("crc32 9f000000 1000000").find(Crc32Line(0x9f000000, std::vector<std::uint8_t>(16u << 20, 0xFF))),
              std::string::npos)
        << "the whole erased flash";
    // With a count of 0 the printed end address is start plus count less one, which falls one
    // below the start. The CRC of no bytes is 0.
    EXPECT_NE(line.Command("crc32 81000000 0").find("CRC32 for 81000000 ... 80ffffff ==> 00000000\r\n"),
              std::string::npos);
    // A third argument stores the CRC there, as the CPU stores a word.
    const std::string stored = line.Command("crc32 81000000 100 81001000");
    // Takes the eight hex digits behind the arrow. md.l must show the same digits, which holds
    // only if the word was stored with its high byte first.
    const std::string crc = stored.substr(stored.find("==> ") + 4, 8);
    EXPECT_NE(line.Command("md.l 81001000 1").find("81001000: " + crc), std::string::npos);
}

// A build without some commands: each is unknown, also abbreviated, and missing from help,
// which lists one "name    - text" line a command as 1.1.x does.
TEST(SimFlash, CommandsAsOtherMonitorBuildsHaveThem)
{
    RouterAtPrompt stock({"--without", "loady,crc32,cmp"});
    for (const char* line : {"crc32 81000000 100", "loady 81000000", "cmp.b 81000000 9f000000 10"}) {
        // The message quotes the word as typed, with its size suffix, so for the last line it
        // names cmp.b and not cmp.
        const std::string word = std::string(line).substr(0, std::string(line).find(' '));
        EXPECT_EQ(stock.line.Command(line),
                  std::string(line) + "\r\nUnknown command '" + word + "' - try 'help'\r\nar7240> ");
    }
    // An abbreviation must not bring back a removed command: load would otherwise stand for loady.
    EXPECT_NE(stock.line.Command("load 81000000").find("Unknown command 'load'"), std::string::npos);
    const std::string help = stock.line.Command("help");
    for (const char* missing : {"crc32", "loady", "cmp "})
        EXPECT_EQ(help.find(missing), std::string::npos) << help;
    // Names are padded to eight columns before the dash. printenv and tftpboot fill all eight, so
    // no space is left between name and dash.
    for (const char* listed : {"\r\nmd      - memory display\r\n", "\r\nprintenv- print environment variables\r\n",
                               "\r\ncp      - memory copy\r\n", "\r\ntftpboot- boot image via network"})
        EXPECT_NE(help.find(listed), std::string::npos) << help;

    RouterAtPrompt without({"--no-crc32"});
    EXPECT_EQ(without.line.Command("crc32 81000000 100"),
              "crc32 81000000 100\r\nUnknown command 'crc32' - try 'help'\r\nar7240> ");
    EXPECT_EQ(without.line.Command("help").find("crc32"), std::string::npos);
    EXPECT_NE(without.line.Command("help").find("\r\nloady   - load binary file"), std::string::npos);

    RouterAtPrompt newer({"--crc32-lower-case"});
    // RAM is zero after power-on, so the expected CRC is that of 256 zero bytes, and 81000000 plus
    // 0x100 less one gives 810000ff.
    EXPECT_NE(newer.line.Command("crc32 81000000 100")
                  .find("crc32 for 81000000 ... 810000ff ==> " + Hex8(ZlibCrc(std::vector<std::uint8_t>(0x100).data(), 0x100))),
              std::string::npos);
}

// cmp as U-Boot 1.1.4 prints it: the first difference, then how many items were the same.
TEST(SimFlash, CmpStopsAtTheFirstDifference)
{
    RouterAtPrompt router;
    auto& line = router.line;
    // The erased flash reads 0xFF, so RAM filled with 0xFF compares as equal over all 256 bytes.
    line.Command("mw.b 81000000 ff 100");
    EXPECT_NE(line.Command("cmp.b 81000000 9f000000 100").find("\r\nTotal of 256 bytes were the same\r\n"),
              std::string::npos);
    // Offset 0x21 is 33, so 33 bytes in front of it are the same. In words the byte lies in the
    // one at 0x20, the ninth, which leaves 8 equal words and shows up there as its second byte,
    // ff5affff.
    line.Command("mw.b 81000021 5a 1");
    const std::string differs = line.Command("cmp.b 81000000 9f000000 100");
    EXPECT_NE(differs.find("\r\nbyte at 0x81000021 (0x5a) != byte at 0x9f000021 (0xff)\r\nTotal of 33 bytes were the "
                           "same\r\n"),
              std::string::npos)
        << differs;
    EXPECT_NE(line.Command("cmp 81000000 9f000000 9").find("word at 0x81000020 (0xff5affff) != word at 0x9f000020 "
                                                           "(0xffffffff)\r\nTotal of 8 words were the same"),
              std::string::npos);
}

// The flash faults: what the flash line prints, what the flash then holds, and what crc32 says.
TEST(SimFlash, FlashFaultsAsTheFlashLineShowsThem)
{
    const auto image = RandomBytes(100000, 20);
    // Random old content differs from both the image and the 0xFF of an erased sector, so the
    // checks can tell an untouched sector from an erased or a written one.
    const auto oldFlash = RandomBytes(16u << 20, 21);
    const std::string cleanEnd = "\r\nErased 4 sectors\r\nCopy to Flash... write addr: 9f000000\r\ndone\r\nar7240> ";
    // The plain --flash-fail prints the same end as a clean run while the first 0x10000 bytes keep
    // their old content, so the output alone does not reveal it. With --flash-error-text the whole
    // image area stays old, as neither the erase nor the copy took effect.
    struct Case {
        std::vector<std::string> faults;
        std::vector<std::string> shown;
        std::size_t oldBytes;  // at the start of the area, the rest holds the image
    } const cases[] = {
        {{}, {cleanEnd}, 0},
        {{"--flash-fail"}, {cleanEnd}, 0x10000},
        {{"--flash-error-text"},
         {"Error: end address (0x9fffffff) not in flash!\r\n", "Bad address format\r\n",
          "Copy to Flash... Can't write to protected Flash sectors\r\nar7240> "},
         image.size()},
        {{"--flash-error-text=not-erased"}, {"Copy to Flash... Flash not Erased\r\n"}, image.size()},
        {{"--flash-error-text=timeout"}, {"Copy to Flash... Timeout writing to Flash\r\n"}, image.size()},
        {{"--flash-error-text=outside"}, {"Copy to Flash... Outside available Flash\r\n"}, image.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.empty() ? "no fault" : c.faults[0]);
        FlashRig rig(image, c.faults, oldFlash);
        const std::string out = rig.Flash(kBootLoaderLine);
        for (const std::string& text : c.shown)
            EXPECT_NE(out.find(text), std::string::npos) << out;
        const auto flash = ReadFile(rig.flashFile);
        ASSERT_EQ(flash.size(), oldFlash.size());
        // The cut splits the image area in two: old content must stand before it and the image
        // from there on. At 0 the first comparison is empty, at the image size the second one is.
        const auto cut = static_cast<std::ptrdiff_t>(c.oldBytes);
        EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + cut, oldFlash.begin()));
        EXPECT_TRUE(std::equal(image.begin() + cut, image.end(), flash.begin() + cut));
        const bool holdsImage = c.oldBytes == 0;
        // 186a0 is 100000 in hex, the size of the image. The CRC line must match the image when
        // nothing old is left and must differ in all the other cases.
        EXPECT_EQ(rig.router->line.Command("crc32 9f000000 186a0").find(Crc32Line(0x9f000000, image)) != std::string::npos,
                  holdsImage);
    }
}

// --ram-corrupt changes one byte of the image after either kind of load.
TEST(SimFlash, RamCorruptChangesOneByteOfTheLoadedImage)
{
    const auto image = RandomBytes(100000, 22);
    auto changed = image;
    // The fault flips the lowest bit of the byte at offset 1000, so the expected RAM content is
    // the image with the same bit flipped.
    changed[1000] ^= 0x01;
    {
        FlashRig rig(image, {"--ram-corrupt", "1000"});
        EXPECT_NE(rig.router->line.Command("tftp 81000000 image.bin", 30000).find("Bytes transferred = 100000 "),
                  std::string::npos);
        EXPECT_TRUE(RamHolds(rig.router->line, 0x81000000, changed));
    }
    RouterAtPrompt router({"--ram-corrupt", "1000"});
    TempDir dir;
    // The second load goes over the serial line, with a router that has no TFTP server. The offset
    // counts from the load address: 0x81000000 plus 1000, or 0x3e8, is 0x810003e8.
    ASSERT_EQ(LoadWithSb(router, dir, image), 0) << router.sim.Diagnostics();
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, changed));
    EXPECT_TRUE(router.sim.WaitForDiagnostic("fault --ram-corrupt 1000: byte at 0x810003e8 changed", 1000));
}

// --flash-fail spoils every flash line, --flash-fail=once only the first: the same line typed
// again then writes the image.
TEST(SimFlash, FlashFailOnceSpoilsOnlyTheFirstWrite)
{
    const auto image = RandomBytes(100000, 23);
    const auto oldFlash = RandomBytes(16u << 20, 24);
    for (const auto& [fault, secondWorks] : {std::pair<std::string, bool>{"--flash-fail=once", true}, {"--flash-fail", false}}) {
        SCOPED_TRACE(fault);
        FlashRig rig(image, {fault}, oldFlash);
        // Both rounds use one router and one flash file. The first write is spoiled with either
        // flag; the second works only with =once, because the fault is then used up.
        for (const bool works : {false, secondWorks}) {
            // A spoiled write also ends in done, so success is judged by the flash file and not by
            // the output.
            EXPECT_NE(rig.Flash(kBootLoaderLine).find("done\r\nar7240> "), std::string::npos);
            const auto flash = ReadFile(rig.flashFile);
            EXPECT_EQ(SameBytes(flash, 0, image), works);
            // The fault touches only the first sector. From 0x10000 on the image is in place after
            // each round, spoiled or not.
            EXPECT_TRUE(std::equal(image.begin() + 0x10000, image.end(), flash.begin() + 0x10000));
        }
    }
}

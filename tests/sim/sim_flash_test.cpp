// The flash model: the two flash command lines land at their offsets in the flash file, and the
// flash behaves as NOR flash behind U-Boot's protect, erase and cp.
#include "sim_support.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

const char* const kBootLoaderLine =
    "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000";
const char* const kFirmwareLine =
    "protect off 9f000000 +1000000;erase 9f050000 +FB0000;cp.b 81000000 9f050000 FB0000";

bool AllEqual(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to, std::uint8_t value)
{
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
                       [value](std::uint8_t b) { return b == value; });
}

bool SameBytes(const std::vector<std::uint8_t>& flash, std::size_t offset, const std::vector<std::uint8_t>& image)
{
    return std::equal(image.begin(), image.end(), flash.begin() + static_cast<std::ptrdiff_t>(offset));
}

// An image served by in.tftpd to a router with a flash file.
struct FlashRig {
    explicit FlashRig(const std::vector<std::uint8_t>& image) : size(image.size())
    {
        WriteFile(files.File("image.bin"), image);
    }

    // Fetches the image into RAM, types the flash line and returns what that printed.
    std::string Flash(const char* flashLine)
    {
        const std::string fetched = router.line.Command("tftp 81000000 image.bin", 30000);
        EXPECT_NE(fetched.find("Bytes transferred = " + std::to_string(size) + " "), std::string::npos) << fetched;
        return router.line.Command(flashLine, 30000);
    }

    std::size_t size;
    TempDir files;
    TempDir state;
    TftpServer server{files.Path()};
    std::string flashFile = state.File("flash.bin");
    RouterAtPrompt router{TftpFlags(server.Port(), {"--flash-file", flashFile})};
};

}  // namespace

TEST(SimFlash, BootLoaderLineLandsAtOffsetZero)
{
    const auto image = RandomBytes(100000, 4);
    FlashRig rig(image);

    const std::string out = rig.Flash(kBootLoaderLine);

    EXPECT_NE(out.find("\r\nUn-Protected 256 sectors\r\n\r\nFirst 0 last 0x3 sector size 0x10000\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\r\nErased 4 sectors\r\nCopy to Flash... write addr: 9f000000\r\ndone\r\nar7240> "),
              std::string::npos)
        << out;
    const auto flash = ReadFile(rig.flashFile);
    ASSERT_EQ(flash.size(), 16u << 20);
    EXPECT_TRUE(SameBytes(flash, 0, image));
    EXPECT_TRUE(AllEqual(flash, image.size(), 0x40000, 0x00)) << "the copy covers 0x40000 bytes of RAM";
    EXPECT_TRUE(AllEqual(flash, 0x40000, flash.size(), 0xFF));
}

TEST(SimFlash, FirmwareLineLandsAtOffset0x50000)
{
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
        line.Command("mw.b 81000000 f0 100;cp.b 81000000 9f100000 100");
        EXPECT_NE(line.Command("md.b 9f100000 4").find("9f100000: 00 00 00 00    ...."), std::string::npos);
        // "+LEN" reaches to the end of the sector.
        EXPECT_NE(line.Command("erase 9f100000 +1").find("Erased 1 sectors"), std::string::npos);
        EXPECT_EQ(ReadFile(flashFile)[0x100000], 0xFF);
        line.Command("mw.l 81000000 12345678 1;cp.l 81000000 9f110000 1");
        // Ranges that are not whole sectors of the flash, or not in RAM or flash at all.
        EXPECT_NE(line.Command("erase 9f000100 9f00ffff").find("Error: start and/or end address not on sector boundary"),
                  std::string::npos);
        EXPECT_NE(line.Command("erase 80000000 +10000").find("is not in the flash"), std::string::npos);
        EXPECT_NE(line.Command("cp.b 70000000 81000000 10").find("Error: 0x70000000 ... 0x7000000f is outside RAM"),
                  std::string::npos);
        EXPECT_NE(line.Command("cp.b 81000000 9fff0000 20000").find("Outside available Flash"), std::string::npos);
        EXPECT_NE(line.Command("cp.b 81000000 9f110000 0").find("Zero length ???"), std::string::npos);
    }
    // The flash file outlives the simulator; RAM does not.
    RouterAtPrompt again({"--flash-file", flashFile});
    EXPECT_NE(again.line.Command("md.l 9f110000 1").find("9f110000: 12345678"), std::string::npos);
    EXPECT_NE(again.line.Command("md.l 81000000 1").find("81000000: 00000000"), std::string::npos);
}

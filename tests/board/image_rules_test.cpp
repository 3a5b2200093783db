#include "board/flash_target.h"
#include "board/image_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace ostrel;

namespace {
constexpr const char* kSelect = "please select the downloaded file";
constexpr const char* kWrong = "file you selected is error";
} // namespace

TEST(ImageRule, SizesAndTheBootloaderBox)
{
    struct Case {
        std::uint64_t size;
        bool ticked;
        std::optional<ImageKind> kind;
        const char* refusal;
    };
    const Case cases[] = {
        {0, false, {}, kSelect},
        {0, true, {}, kSelect},
        {65536, true, {}, kWrong},
        {65537, true, Bootloader, nullptr},
        {65537, false, {}, kWrong},
        {262143, true, Bootloader, nullptr},
        {262144, true, Bootloader, nullptr}, // a whole boot loader area, as read back from a router
        {262145, true, {}, kWrong},
        {0xFB0000, false, Firmware, nullptr},
        {0xFB0000, true, {}, kWrong},
        {0xFB0001, false, {}, kWrong},
        {0x1000000, false, {}, kWrong},
        {0x1000001, false, {}, kWrong},
        {0x100000000ull + 0xFB0000, false, {}, kWrong}, // its low 32 bits alone would pass
        {0x100000000ull + 0x10001, true, {}, kWrong},
    };
    for (const Case& c : cases) {
        const ImageVerdict verdict = JudgeImage(c.size, c.ticked, BuiltInLayout());
        EXPECT_EQ(c.kind, verdict.kind) << c.size << " ticked " << c.ticked;
        EXPECT_STREQ(c.refusal, verdict.refusal) << c.size << " ticked " << c.ticked;
    }
}

TEST(ImageRule, FlashLinesByKind)
{
    const RouterMap noMap = ReadRouterMap("U-Boot 1.1.4\r\nDRAM:  64 MB\r\nFlash: 16 MB\r\n", "", "ar7240>");
    EXPECT_EQ("protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000",
              JudgeTarget(BuiltInLayout(), noMap, Bootloader, 65537).target->line);
    EXPECT_EQ("protect off 9f000000 +1000000;erase 9f050000 +FB0000;cp.b 81000000 9f050000 FB0000",
              JudgeTarget(BuiltInLayout(), noMap, Firmware, 0xFB0000).target->line);
}

TEST(ImageFile, SizeOrAClearError)
{
    const auto path = std::filesystem::temp_directory_path() / "ostrel-image-size-test.bin";
    std::ofstream(path, std::ios::binary) << std::string(65537, 'x');
    EXPECT_EQ(65537u, ImageFileSize(path.string()));
    std::filesystem::remove(path);
    try {
        ImageFileSize(path.string());
        FAIL();
    } catch (const ImageFileError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("No such file or directory"));
    }
}

TEST(ImageFile, NameTypedIntoACommandMustBeOneWord)
{
    for (const char* plain : {"u-boot.bin", "openwrt-ar71xx-generic-squashfs(1).bin", "FW_V2+.img"})
        EXPECT_TRUE(IsPlainCommandWord(plain)) << plain;
    for (const char* unsafe : {"a;erase 9f000000 +1000000", "my image.bin", "a'b", "a\"b", "a\\b", "$(x)", "a\tb", ""})
        EXPECT_FALSE(IsPlainCommandWord(unsafe)) << unsafe;
}

TEST(ImageFile, PathSplitsAtTheLastSeparator)
{
    EXPECT_EQ("/srv/images/", SplitImagePath("/srv/images/fw.bin").folder);
    EXPECT_EQ("fw.bin", SplitImagePath("/srv/images/fw.bin").name);
    EXPECT_EQ("", SplitImagePath("fw.bin").folder);
    EXPECT_EQ("fw.bin", SplitImagePath("fw.bin").name);
}

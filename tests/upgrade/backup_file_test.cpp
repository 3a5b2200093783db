#include "support/temp_dir.h"
#include "upgrade/backup_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace ostrel;

TEST(BackupArea, AddressAndLengthForms)
{
    // The k and m suffixes count in 1024s, in either case: 256k is 256 * 1024 = 0x40000 and 16m is
    // 0x1000000. A length without 0x is decimal, so 100 stays 100 and is not 0x100.
    const struct {
        const char* text;
        std::uint32_t address, length;
    } good[] = {
        {"0x9f000000:256k", 0x9f000000, 0x40000},
        {"0X9F040000:64K", 0x9f040000, 0x10000},
        {"0x9f000000:16m", 0x9f000000, 0x1000000},
        {"0x9fff0000:0x10000", 0x9fff0000, 0x10000},
        {"0x9f000000:100", 0x9f000000, 100},
        {"0x9fff0000:64k", 0x9fff0000, 0x10000}, // up to the flash's last byte
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<BackupArea> area = ResolveArea(c.text, BuiltInLayout(), error);
        ASSERT_TRUE(area) << error;
        EXPECT_EQ(c.address, area->range.address);
        EXPECT_EQ(c.length, area->range.length);
        EXPECT_EQ("range", area->name);
    }
    // The last entries probe the edges. 0xffff0000 plus 65537 passes 32 bits and would wrap to 1,
    // 0x9fff0000 plus 65537 ends one byte past the flash, and 0x9effffff:2 starts one byte below
    // it although its second byte lies inside.
    for (const char* bad :
         {"", "9f000000:256k", "0x:4k", "0x9f000000", "art", "0x9f000000:", "0x9f000000:0", "0x9f000000:0k",
          "0x9f000000:-4", "0x9f000000:4g", "0x9f000000:1.5m", "0x9g000000:4k", "0xffff0000:65537", "0x100000000:4",
          "0x9f000000:4k:4k", "0x80000000:4k", "0x9fff0000:65537", "0x9effffff:2"}) {
        SCOPED_TRACE(bad);
        std::string error;
        EXPECT_FALSE(ResolveArea(bad, BuiltInLayout(), error));
        // Position 0 means that the message opens with the option and the text exactly as given,
        // the empty text included.
        EXPECT_EQ(0u, error.find("--area " + std::string(bad) + ": ")) << error;
    }
}

TEST(BackupArea, NamesOfTheLayout)
{
    // The map is consistent: the boot loader's 0x20000 bytes end where u-boot-env begins, and
    // EEPROM ends at 0x9f800000, the end of the 8 MiB flash. EEPROM is in capitals here so that
    // the lower-case names expected below show that case is folded.
    Layout layout = BuiltInLayout();
    layout.name = "test-8m";
    layout.flashSize = 0x800000;
    layout.bootloader.size = 0x20000;
    layout.protectedAreas = {{"u-boot-env", 0x9f020000, 0x10000}, {"EEPROM", 0x9f7f0000, 0x10000}};
    const struct {
        const char* text;
        const char* name;
        std::uint32_t address, length;
    } cases[] = {
        {"boot-loader", "boot-loader", 0x9f000000, 0x20000},
        {"Bootloader", "boot-loader", 0x9f000000, 0x20000},
        {"firmware", "firmware", layout.firmware.start, layout.firmware.size},
        {"flash", "flash", 0x9f000000, 0x800000},
        {"calibration", "eeprom", 0x9f7f0000, 0x10000},
        {"eeprom", "eeprom", 0x9f7f0000, 0x10000},
        {"environment", "u-boot-env", 0x9f020000, 0x10000},
        {"U-Boot-Env", "u-boot-env", 0x9f020000, 0x10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<BackupArea> area = ResolveArea(c.text, layout, error);
        ASSERT_TRUE(area) << error;
        EXPECT_EQ(c.name, area->name);
        EXPECT_EQ(c.address, area->range.address);
        EXPECT_EQ(c.length, area->range.length);
    }
    std::string error;
    // An unknown name is answered with the names this layout offers, each alias followed by the
    // area it stands for in brackets.
    EXPECT_FALSE(ResolveArea("art", layout, error));
    EXPECT_EQ(
        "--area art: the layout test-8m names the areas flash, boot-loader, firmware, u-boot-env, eeprom, "
        "calibration (eeprom), environment (u-boot-env); or give ADDRESS:LENGTH, e.g. 0x9f000000:256k (ADDRESS in hex "
        "with 0x, LENGTH in hex with 0x or in decimal with k or m)",
        error);
    // The built-in board knows no protected area of its own: no calibration to name.
    EXPECT_FALSE(ResolveArea("calibration", BuiltInLayout(), error));
}

// Once the router's map is read, its protected partitions are areas to back up on the built-in
// board too; one the layout has, or one overlapping it, is not added twice.
TEST(BackupArea, TheMapsProtectedPartitionsJoinTheLayouts)
{
    const RouterMap map = ReadRouterMap("U-Boot 1.1.4\r\nFlash: 16 MB\r\n",
                                        "bootargs=mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),16000k(firmware),64k(art)\r\n",
                                        "ar7240>");
    const Layout board = WithMapProtected(BuiltInLayout(), map);
    EXPECT_EQ((std::vector<std::string>{"boot-loader", "calibration", "environment", "flash", "u-boot-env", "art"}),
              BackupAreaNames(board));
    std::string error;
    const std::optional<BackupArea> art = ResolveArea("art", board, error);
    ASSERT_TRUE(art) << error;
    EXPECT_EQ(0x9fff0000u, art->range.address);
    EXPECT_EQ(0x10000u, art->range.length);
    Layout known = BuiltInLayout();
    known.protectedAreas = {{"ART", 0x9fff0000, 0x10000}, {"env", 0x9f040000, 0x10000}};
    EXPECT_EQ(known.protectedAreas.size(), WithMapProtected(known, map).protectedAreas.size());
    EXPECT_EQ(BackupAreaNames(BuiltInLayout()), BackupAreaNames(WithMapProtected(BuiltInLayout(), RouterMap{})));
}

TEST(BackupArea, HowLongTheReadTakesAt115200Baud)
{
    EXPECT_EQ("about 1 s", ReadDurationText(16));
    EXPECT_EQ("about 25 s", ReadDurationText(64 * 1024));
    EXPECT_EQ("about 100 s", ReadDurationText(256 * 1024));
    EXPECT_EQ("about 7 min", ReadDurationText(1024 * 1024));
    EXPECT_EQ("about 1 h 46 min", ReadDurationText(16 * 1024 * 1024));
}

TEST(BackupFile, NamedAfterBoardAreaAddressAndDate)
{
    std::tm date{};
    // std::tm counts years from 1900 and months from 0, so 126, 0 and 5 must come out as 20260105.
    date.tm_year = 2026 - 1900;
    date.tm_mon = 0;
    date.tm_mday = 5;
    EXPECT_EQ("ar7241-8m-calibration-9f7f0000-20260105.bin",
              BackupFileName("ar7241-8m", {"calibration", {0x9f7f0000, 0x10000}}, date));
}

TEST(BackupFile, DefaultPathInTheDataFolderNeverTakesAnExistingName)
{
    TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.Path().c_str(), 1);
    const BackupArea area{"boot-loader", {0x9f000000, 0x40000}};
    const std::string first = DefaultBackupPath("ar7240-16m", area);
    // The comparison stops before the date, which depends on the day of the run.
    EXPECT_EQ(0u, first.find(dir.Path() + "/ostrel/backups/ar7240-16m-boot-loader-9f000000-")) << first;
    // The first file has to exist, or the second call would have no reason to pick another name.
    ASSERT_FALSE(WriteBackupFile(first, {1}, false));
    const std::string second = DefaultBackupPath("ar7240-16m", area);
    // Dropping 4 characters removes ".bin", so the counter lands between the date and the
    // extension.
    EXPECT_EQ(first.substr(0, first.size() - 4) + "-2.bin", second);
    ::unsetenv("XDG_DATA_HOME");
    // With XDG_DATA_HOME gone the folder is derived from HOME; without a HOME there is nothing to
    // compare with.
    const char* home = std::getenv("HOME");
    if (home) {
        EXPECT_EQ(std::string(home) + "/.local/share/ostrel/backups/", BackupFolder());
    }
}

// Checked before anything is read, with the reason; nothing is left behind.
TEST(BackupFile, TheTargetIsCheckedFirstWithTheReason)
{
    TempDir dir;
    EXPECT_FALSE(CheckBackupTarget(dir.File("new/folder/backup.bin"), false));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("new/folder")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("new/folder")));

    std::ofstream(dir.File("plain.txt")) << "a file, not a folder";
    std::filesystem::create_directories(dir.File("held.bin.partial"));
    const struct {
        std::string path;
        const char* reason;
    } refused[] = {
        {dir.File("plain.txt/backup.bin"), ".partial: Not a directory"},
        {dir.File("held.bin"), ".partial: Is a directory"},
        {dir.File("plain.txt"), " exists already"},
    };
    for (const auto& c : refused) {
        const std::optional<std::string> failure = CheckBackupTarget(c.path, false);
        ASSERT_TRUE(failure) << c.path;
        EXPECT_NE(std::string::npos, failure->find(c.reason)) << *failure;
    }
    std::ifstream kept(dir.File("plain.txt"));
    EXPECT_EQ("a file, not a folder", std::string(std::istreambuf_iterator<char>(kept), {}));
}

TEST(BackupFile, WrittenWholeOrNotAtAll)
{
    TempDir dir;
    const std::string path = dir.File("made/on/demand/backup.bin");
    ASSERT_FALSE(WriteBackupFile(path, {1, 2, 3}, false));
    const std::optional<std::string> refused = WriteBackupFile(path, {4}, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(path + " exists already", *refused);
    ASSERT_FALSE(WriteBackupFile(path, {4, 5}, true));
    std::ifstream in(path, std::ios::binary);
    // The old file held three bytes. Exactly two now show that it was replaced and not overwritten
    // in place, which would have left the 3 at the end.
    EXPECT_EQ(std::string("\x04\x05"), std::string((std::istreambuf_iterator<char>(in)), {}));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.File("made/on/demand")), {}))
        << "no temporary file left beside it";
    // A folder where the file should go: refused, nothing left.
    std::filesystem::create_directories(dir.File("taken.bin"));
    // Permission to overwrite covers files, not a folder of that name.
    EXPECT_TRUE(WriteBackupFile(dir.File("taken.bin"), {1}, true));
    EXPECT_FALSE(std::filesystem::exists(dir.File("taken.bin.partial")));
}

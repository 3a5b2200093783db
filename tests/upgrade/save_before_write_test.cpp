// What an upgrade replaces is saved first: protected areas its write covers always, its own area
// when asked; a backup that fails stops the upgrade before the erase. A page's own backup.
#include "support/upgrade_fixture.h"
#include "upgrade/backup_file.h"
#include "upgrade/serial_upgrade.h"

#include <cstdlib>

using namespace ostrel;

namespace {

// Runs whole upgrades against a simulated router whose flash starts full of known bytes, then
// compares the files left in the backup folder with flash bytes read before the write.
class SaveBeforeWrite : public UpgradeFixture {
protected:
    void SetUp() override
    {
        UpgradeFixture::SetUp();
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        const auto layouts = folder / "layouts";
        std::filesystem::create_directories(layouts);
        // A board whose firmware images carry their own calibration sector at the end.
        std::ofstream(layouts / "carried.layout") << "[layout]\nname = carried-16m\nprompt = ar7240>\n"
                                                     "load-address = 0x81000000\nflash = 0x9f000000 +16M\n"
                                                     "bootloader = 0x9f000000 +256k\nfirmware = 0x9f050000 +16064k\n"
                                                     "firmware-sizes = 0x100000-0xFB0000\n"
                                                     "protected = art 0x9fff0000 +64k\n";
        ::setenv("OSTREL_LAYOUT_PATH", layouts.c_str(), 1);
        // 0x1000000 bytes is the 16M of the layout above. The fixed seed repeats the same bytes in
        // each run, and since they are not erased flash, a backup of the wrong area or of erased
        // flash would not match.
        std::string flash(0x1000000, '\0');
        std::mt19937 random(3);
        for (char& b : flash)
            b = static_cast<char>(random());
        std::ofstream(flashFile, std::ios::binary) << flash;
    }
    void TearDown() override
    {
        session.Shutdown();
        ::unsetenv("OSTREL_LAYOUT_PATH");
        ::unsetenv("XDG_DATA_HOME");
        UpgradeFixture::TearDown();
    }
    // Starts the router first, because its slave path is what the console opens, then returns the
    // text of the first box, waiting up to 120 s. An engaged result from Start is a refusal; its
    // text is read only when the expectation fails.
    std::string Run(const std::string& image, bool bootloader, std::vector<std::string> routerArgs = {})
    {
        StartRouter(routerArgs);
        session.SetImagePath(image);
        session.Console().OpenConsole(router->SlavePath());
        const auto refusal = session.Start(bootloader);
        EXPECT_FALSE(refusal) << refusal->text;
        return ui.WaitForMessage(120000);
    }
    std::vector<std::filesystem::path> Backups()
    {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        // With the error code passed, a backup folder that does not exist gives an empty list
        // instead of an exception, so a test fails on its count of files.
        for (const auto& entry : std::filesystem::directory_iterator(folder / "data" / "ostrel" / "backups", error))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }
    static std::string Bytes(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    SerialUpgrade session{ui};
};

} // namespace

TEST_F(SaveBeforeWrite, AProtectedAreaTheWriteCoversIsSavedFirst)
{
    // Read before Run, since the upgrade overwrites these last 64 KiB.
    const std::string before = FlashBytes(0xFF0000, 0x10000);
    session.SetLayoutChoice("carried-16m");
    // The firmware area starts at 0x50000, and 0x50000 + 0xFB0000 = 0x1000000: the image runs to
    // the very end of flash and so covers all of "art" at 0xFF0000.
    const std::string image = MakeImage("firmware.bin", 0xFB0000);
    // The simulator's map names "art" too; the layout says its images carry it.
    EXPECT_EQ("Download Success!", FirstLine(Run(image, false))) << ui.Log().substr(0, 3000);
    const auto files = Backups();
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::string::npos, files[0].filename().string().find("carried-16m-art-9fff0000-"));
    EXPECT_EQ(before, Bytes(files[0]));
    EXPECT_TRUE(FlashHolds(image, 0x50000));
}

TEST_F(SaveBeforeWrite, TheTargetAreaWhenAskedAndAFailedBackupStopsBeforeTheErase)
{
    // The whole 256 KiB boot loader area, though the image below fills only 0x20000 of it: the
    // backup must hold the area, not just the image's length.
    const std::string before = FlashBytes(0, 0x40000);
    session.saveTargetFirst = true;
    const std::string loader = MakeImage("u-boot.bin", 0x20000);
    EXPECT_EQ("Download Success!", FirstLine(Run(loader, true)));
    const auto files = Backups();
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::string::npos, files[0].filename().string().find("ar7240-16m-boot-loader-9f000000-"));
    EXPECT_EQ(before, Bytes(files[0]));

    // A monitor without crc32: each chunk counts once two md reads of it agree.
    router.reset();
    ui.ClearMessages();
    session.Stop();
    // Taken anew because the first upgrade changed the area: the second backup must match this
    // state, not the first one.
    const std::string flashNow = FlashBytes(0, 0x40000);
    const std::string box = Run(MakeImage("other.bin", 0x20000), true, {"--without", "crc32,cmp"});
    EXPECT_EQ("Download Success!", FirstLine(box)) << box;
    EXPECT_NE(std::string::npos, ui.Log().find("the boot monitor has no crc32, so each 2 KiB was read twice and kept "
                                               "only where both reads agreed"))
        << ui.Log();
    ASSERT_EQ(2u, Backups().size());
    // The list is sorted by name, so the new file may come before or after the first; whichever is
    // not files[0] is the second backup.
    const auto second = Backups()[0] == files[0] ? Backups()[1] : Backups()[0];
    EXPECT_EQ(flashNow, Bytes(second));
}

TEST_F(SaveBeforeWrite, APagesBackupIsTheRoutersArea)
{
    StartRouter({});
    const std::string before = FlashBytes(0xFF0000, 0x10000);
    session.Console().OpenConsole(router->SlavePath());
    const std::string path = (folder / "art.bin").string();
    const auto unknown = session.StartBackup("calibration", path); // the built-in layout names none
    ASSERT_TRUE(unknown);
    EXPECT_NE(std::string::npos, unknown->text.find("0x9f000000:256k")) << unknown->text;
    // The same area as an address and a size: 0x9fff0000 lies 0xFF0000 past the flash base
    // 0x9f000000, and 64k is 0x10000. An empty result means the backup has started; the file is
    // compared only after its box.
    ASSERT_FALSE(session.StartBackup("0x9fff0000:64k", path));
    const std::string box = ui.WaitForMessage(120000);
    EXPECT_EQ("The backup is saved", FirstLine(box)) << box;
    EXPECT_EQ(before, Bytes(path));
}

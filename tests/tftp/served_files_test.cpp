// Files served from folders of their own, beside the home folder, to real clients.
#include "tftp_fixture.h"

#include "tftp/served_files.h"

#include <filesystem>

namespace ostrel {
namespace {

// Each test gets a running server plus folders a and b beside home. Claims on served names are
// held by the program, not by this fixture, so a test must drop those it makes.
class ServedFilesTest : public TftpServerTest {
protected:
    void SetUp() override
    {
        TftpServerTest::SetUp();
        std::filesystem::create_directories(folder / "a");
        std::filesystem::create_directories(folder / "b");
        // The real clock, as tftp-hpa is a process of its own and its waits do not follow the fake
        // one.
        StartServer("", true);
    }
    void TearDown() override
    {
        // Drops claims a test left here, also after a failed ASSERT, while the server still runs;
        // the member itself would go only after TearDown.
        served.clear();
        TftpServerTest::TearDown();
    }

    std::string Folder(const std::string& name) const { return folder / (name + "/"); }

    // tftp-hpa fetches remote; what it got, or "!" and its output when it failed.
    std::string Fetch(const std::string& remote)
    {
        const std::string local = folder / "fetched";
        // Without this a failed fetch could return the file of an earlier one.
        std::filesystem::remove(local);
        const CommandResult result = RunCommand(
            {"tftp", "-m", "binary", "127.0.0.1", std::to_string(port), "-c", "get", remote, local}, std::chrono::seconds(20));
        // The client may leave a local file behind even when the server refuses, so its output is
        // searched for Error too.
        return FileExists(local) && result.output.find("Error") == std::string::npos ? ReadFile(local)
                                                                                      : "!" + result.output;
    }

    std::vector<std::unique_ptr<ServedTftpFile>> served;
};

TEST_F(ServedFilesTest, AServedNameComesFromItsFolderAndEveryOtherFromHome)
{
    WriteFile(folder / "a/boot.bin", "from a");
    WriteFile(folder / "b/other.bin", "from b");
    WriteFile(HomeFile("boot.bin"), "from home");
    WriteFile(HomeFile("plain.bin"), "home only");
    WriteFile(folder / "a/unserved.bin", "not served");
    ASSERT_EQ(ServeTftpFile("boot.bin", Folder("a")), ServeRefusal::None);
    ASSERT_EQ(ServeTftpFile("other.bin", Folder("b")), ServeRefusal::None);

    EXPECT_EQ(Fetch("boot.bin"), "from a");
    EXPECT_EQ(Fetch("other.bin"), "from b");
    EXPECT_EQ(Fetch("plain.bin"), "home only");
    EXPECT_EQ(Fetch("unserved.bin").substr(0, 1), "!"); // a served folder offers its served names only

    StopServingTftpFile("boot.bin", Folder("a"));
    StopServingTftpFile("other.bin", Folder("b"));
    EXPECT_EQ(Fetch("boot.bin"), "from home");
}

TEST_F(ServedFilesTest, AServedNameStaysConfinedToItsFolder)
{
    WriteFile(HomeFile("secret.bin"), "outside a");
    std::filesystem::create_symlink(HomeFile("secret.bin"), folder / "a/link.bin");
    ASSERT_EQ(ServeTftpFile("link.bin", Folder("a")), ServeRefusal::None);
    EXPECT_NE(Fetch("link.bin").find("Access violation"), std::string::npos);
    StopServingTftpFile("link.bin", Folder("a"));
}

TEST_F(ServedFilesTest, ClaimsAreCountedAndANameHasOneFolder)
{
    WriteFile(folder / "a/boot.bin", "from a");
    served.push_back(std::make_unique<ServedTftpFile>());
    served.push_back(std::make_unique<ServedTftpFile>());
    ASSERT_EQ(served[0]->Serve("boot.bin", Folder("a")), ServeRefusal::None);
    ASSERT_EQ(served[1]->Serve("boot.bin", Folder("a")), ServeRefusal::None);
    EXPECT_EQ(ServeTftpFile("boot.bin", Folder("b")), ServeRefusal::NameTaken);
    // A length equal to the capacity is already refused.
    EXPECT_EQ(ServeTftpFile("x.bin", std::string(TftpHomeFolderCapacity, 'f')), ServeRefusal::FolderTooLong);

    served[0]->Release();
    EXPECT_EQ(Fetch("boot.bin"), "from a"); // the other claim still holds it
    // Destroying a claim releases it like Release does; it was the last one and home has no
    // boot.bin, so the fetch fails.
    served[1].reset();
    EXPECT_EQ(Fetch("boot.bin").substr(0, 1), "!");
    // With no claim left the name is free for another folder. No b/boot.bin exists, so a claim
    // does not need the file.
    ServedTftpFile moved;
    EXPECT_EQ(moved.Serve("boot.bin", Folder("b")), ServeRefusal::None);
}

} // namespace
} // namespace ostrel

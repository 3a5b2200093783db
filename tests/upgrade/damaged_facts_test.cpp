// What the router says of itself, damaged on its way over the line: read again, never taken. A
// map is the one two printenv readings agree on; a banner with a fact that cannot be read is
// read again after a reset, and refused when it stays so.
#include "support/upgrade_fixture.h"
#include "upgrade/serial_upgrade.h"

#include <algorithm>

using namespace ostrel;

namespace {
class DamagedFacts : public UpgradeFixture {};

std::size_t Count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
} // namespace

TEST_F(DamagedFacts, AreReadAgainUntilTheyCanBeTrusted)
{
    struct Case {
        const char* what;
        const char* damage; // --damage-printed
        const char* box;
        const char* inBox;
        std::size_t printenvs;
        std::size_t resets;
        const char* inLog;
    };
    constexpr const char* kRefused = "This router's flash does not allow the write";
    const Case cases[] = {
        {"a map damaged once", "256k(u-boot)", "Download Success!", "", 3, 0, "differs from the one before"},
        {"a map damaged differently each time", "256k(u-boot):0", kRefused,
         "No two of 4 readings of the router's printenv agree", 4, 0, "differs from the one before"},
        {"a banner damaged once", "MB\r\nTop", "Download Success!", "", 2, 1, "its RAM size is unreadable"},
        {"a banner damaged after its restart too", "MB\r\nTop:0", kRefused, "RAM", 2, 1, "its RAM size is unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartRouter({"--damage-printed", c.damage, "--run-log", RunLogPath()});
        TestPageUi ui;
        SerialUpgrade session(ui);
        session.Console().OpenConsole(router->SlavePath());
        session.SetImagePath(MakeImage("boot.bin", 0x10001));
        const auto refusal = session.Start(true);
        ASSERT_FALSE(refusal) << refusal->text;
        const std::string box = ui.WaitForMessage(60000);
        EXPECT_EQ(c.box, FirstLine(box)) << box << ui.Log();
        EXPECT_NE(std::string::npos, box.find(c.inBox)) << box;
        EXPECT_NE(std::string::npos, ui.Log().find(c.inLog)) << ui.Log();
        const std::vector<std::string> lines = LinesRun();
        EXPECT_EQ(c.printenvs, Count(lines, "printenv"));
        EXPECT_EQ(c.resets, Count(lines, "reset"));
        EXPECT_EQ(c.box == std::string("Download Success!"), EraseTyped());
        session.Shutdown();
        EndCase();
    }
}

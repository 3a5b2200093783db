// A router caught at its prompt has shown no banner: it is reset (or, without reset, powered off
// and on by the technician) so that every guard reads the banner before anything is written.
#include "support/upgrade_fixture.h"
#include "upgrade/serial_upgrade.h"

#include <algorithm>
#include <cstdlib>

using namespace ostrel;

namespace {

class BannerReset : public UpgradeFixture {
protected:
    std::size_t Position(const std::string& line)
    {
        const std::vector<std::string> lines = LinesRun();
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
};

} // namespace

TEST_F(BannerReset, TheGuardsReadTheBannerOfTheRestart)
{
    ::setenv("OSTREL_LAYOUT_PATH", OSTREL_SOURCE_LAYOUTS, 1);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* layout;
        bool powerCycle; // the monitor has no reset
        const char* box;
        const char* inBox;
    };
    const Case cases[] = {
        {"the built-in board", {}, kBuiltInLayoutName, false, "Download Success!", ""},
        {"an 8 MB board under the 16 MiB layout", {"--board", "ar7240-outdoor-8m"}, kBuiltInLayoutName, false,
         "This router's flash does not allow the write", "the router reports 8 MiB of flash"},
        {"auto", {"--banner-style", "2023"}, kAutoLayoutName, false, "Download Success!", ""},
        {"a monitor without reset", {"--without", "reset"}, kBuiltInLayoutName, true, "Download Success!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--no-boot-os", "--run-log", RunLogPath()});
        StartRouter(args, 0); // it boots to its prompt and stays there
        TestPageUi ui;
        SerialUpgrade session(ui);
        session.Console().OpenConsole(router->SlavePath());
        ASSERT_TRUE(ui.WaitForLog("> ", 5000)) << ui.Log();
        session.SetImagePath(MakeImage("boot.bin", 0x10001));
        session.SetLayoutChoice(c.layout);
        const auto refusal = session.Start(true);
        ASSERT_FALSE(refusal) << refusal->text;
        if (c.powerCycle) {
            ASSERT_TRUE(ui.WaitForLog("Power the router off and on again", 10000)) << ui.Log();
            router->PowerOn(); // the technician's power cycle
        }
        const std::string box = ui.WaitForMessage(60000);
        EXPECT_EQ(c.box, FirstLine(box)) << box << ui.Log();
        EXPECT_NE(std::string::npos, box.find(c.inBox)) << box;
        EXPECT_NE(std::string::npos, ui.Log().find("without its banner")) << ui.Log();
        if (!c.powerCycle) {
            EXPECT_LT(Position("reset"), Position("printenv"));
        }
        EXPECT_EQ(c.box == std::string("Download Success!"), EraseTyped());
        session.Shutdown();
        EndCase();
    }
}

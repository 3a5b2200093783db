#include "cli_process.h"

#include "support/pty_pair.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// ostrel-cli as a new user runs it from the build folder: no layout path, empty configuration.
class CliLayouts : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv noPath{"OSTREL_LAYOUT_PATH", std::nullopt};
    ScopedEnv config{"XDG_CONFIG_HOME", home.File("config")};

    std::string BesideTheProgram(const std::string& file) const
    {
        return (fs::path(OSTREL_CLI_PATH).parent_path() / "layouts" / file).string();
    }
    // A layout file in the user's layouts folder.
    void UserLayout(const std::string& file, const std::string& text) const
    {
        fs::create_directories(home.File("config/ostrel/layouts"));
        std::ofstream(home.File("config/ostrel/layouts/" + file)) << text;
    }
};

TEST_F(CliLayouts, TheBuildFoldersProgramFindsTheProjectsLayouts)
{
    const CliResult listed = RunCli({"layouts"});
    EXPECT_EQ(0, listed.status) << listed.err;
    for (const char* name : {"ar7241-8m", "ar7240-outdoor-8m", "ar9331-4m", "ar9132-8m"})
        EXPECT_NE(std::string::npos, listed.out.find(std::string("from ") + BesideTheProgram(name) + ".layout"))
            << name << "\n" << listed.out;

    // A layout from there serves a flash; an unknown name is a bad argument.
    PtyPair port;
    const CliResult unknown = RunCli({"flash", "-p", port.SlavePath(), "-m", "serial", "-i", OSTREL_CLI_PATH, "--layout", "nosuch"});
    EXPECT_EQ(2, unknown.status) << unknown.err;
    EXPECT_NE(std::string::npos, unknown.out.find("There is no router layout named \"nosuch\"")) << unknown.out;
    const CliResult map = RunCli({"map", "-p", port.SlavePath(), "--layout", "nosuch"});
    EXPECT_EQ(2, map.status) << map.err;
}

// A layout file that repeats a name another layout has is named with the one that serves the
// name; a layout without a description shows no empty line for it; a layout given by its
// file's path serves from that file.
TEST_F(CliLayouts, ShadowedNamesAreWarnedAndAFileServesByItsPath)
{
    const std::string body = "prompt = x>\nload-address = 0x81000000\nflash = 0x9f000000 +4M\n"
                             "bootloader = 0x9f000000 +128k\nfirmware = 0x9f020000 +3840k\n";
    UserLayout("mine.layout", "[layout]\nname = ar7241-8m\n" + body);
    UserLayout("default.layout", "[layout]\nname = ar7240-16m\n" + body);
    UserLayout("plain.layout", "[layout]\nname = plain\n" + body);
    const CliResult listed = RunCli({"layouts"});
    EXPECT_EQ(0, listed.status) << listed.err;
    const std::string mine = home.File("config/ostrel/layouts/mine.layout");
    EXPECT_NE(std::string::npos, listed.err.find("ostrel-cli: warning: the layout ar7241-8m in " + mine +
                                                 " is not used: the one from " + BesideTheProgram("ar7241-8m.layout") +
                                                 " has its name"))
        << listed.err;
    EXPECT_NE(std::string::npos, listed.err.find("the layout ar7240-16m in " + home.File("config/ostrel/layouts/default.layout") +
                                                 " is not used: the one from built in has its name"))
        << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find("\nplain\n  from " + home.File("config/ostrel/layouts/plain.layout") + ";"))
        << listed.out;
    // The shipped files, found twice, hide nothing.
    ScopedEnv twice{"OSTREL_LAYOUT_PATH", OSTREL_SOURCE_LAYOUTS};
    EXPECT_EQ(std::string::npos, RunCli({"layouts"}).err.find("ar9331-4m in")) << listed.err;

    std::ofstream(home.File("board.layout")) << "[layout]\nname = board\n" << body;
    PtyPair port;
    std::ofstream(home.File("boot.bin")) << std::string(70000, 'u');
    CliProcess cli({"flash", "-p", port.SlavePath(), "-m", "serial", "-b", "--unknown-bootloader", "-i", home.File("boot.bin"), "--layout",
                    home.File("board.layout")});
    EXPECT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Out() << cli.Err();
    cli.Signal(SIGINT);
    EXPECT_EQ(130, cli.Wait(5000)) << cli.Err();
    const CliResult missing = RunCli({"backup", "-p", port.SlavePath(), "--area", "boot-loader", "--layout",
                                      "./missing.layout", "-o", home.File("x.bin")});
    EXPECT_EQ(2, missing.status) << missing.err;
}

} // namespace

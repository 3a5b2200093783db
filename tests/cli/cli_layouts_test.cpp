#include "cli_process.h"

#include "support/pty_pair.h"
#include "support/temp_dir.h"

#include <filesystem>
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

} // namespace

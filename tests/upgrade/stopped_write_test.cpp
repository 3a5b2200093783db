#include "support/temp_dir.h"
#include "upgrade/stopped_write.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace ostrel;

// A stop in the write is remembered by port across runs, found by whichever path names the
// port, forgotten once the prompt came, and ignored once it is too old to matter.
TEST(StoppedWrite, RememberedByPortUntilThePromptComes)
{
    TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.Path().c_str(), 1);
    const std::string port = dir.File("ttyUSB0"), link = dir.File("router");
    std::ofstream(port).put('\0');
    std::filesystem::create_symlink(port, link);

    EXPECT_FALSE(StoppedWriteOn(port));
    RememberStoppedWrite(port);
    RememberStoppedWrite("COM3");
    EXPECT_TRUE(StoppedWriteOn(port));
    EXPECT_TRUE(StoppedWriteOn(link));
    EXPECT_TRUE(StoppedWriteOn("COM3"));
    EXPECT_FALSE(StoppedWriteOn("COM4"));

    ForgetStoppedWrite(link);
    EXPECT_FALSE(StoppedWriteOn(port));
    EXPECT_TRUE(StoppedWriteOn("COM3"));
    ForgetStoppedWrite("COM3");
    EXPECT_FALSE(std::filesystem::exists(dir.File("ostrel/stopped-writes")));

    // Two hours ago, and a line that is no entry.
    std::ofstream(dir.File("ostrel/stopped-writes")) << (std::time(nullptr) - 7200) << " COM5\nnonsense\n";
    EXPECT_FALSE(StoppedWriteOn("COM5"));
    ::unsetenv("XDG_DATA_HOME");
}

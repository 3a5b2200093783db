#include "cli_process.h"

#include <gtest/gtest.h>

namespace {

TEST(CliUsage, VersionIsTheProjectsWithoutACommand)
{
    const CliResult result = RunCli({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ostrel-cli " OSTREL_VERSION "\n");
}

TEST(CliUsage, FlashHelpShowsTheShortOptions)
{
    const CliResult result = RunCli({"flash", "--help"});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* option : {"-p,--port", "-i,--image", "-m,--method", "-b,--bootloader", "-a,--address"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option << "\n" << result.out;
}

} // namespace

/*
 * Checks the texts that the program prints about itself and exits with: its version and the help
 * of its commands, each from a run of its own.
 */
#include "cli_process.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CliUsage, VersionIsTheProjectsWithoutACommand)
{
    const CliResult result = RunCli({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The version is joined in as a string literal when compiling. Equality, not a search, rules
    // out any further output.
    EXPECT_EQ(result.out, "ostrel-cli " OSTREL_VERSION "\n");
}

TEST(CliUsage, FlashHelpShowsTheShortOptions)
{
    const CliResult result = RunCli({"flash", "--help"});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* option : {"-p,--port", "-i,--image", "-m,--method", "-b,--bootloader", "-a,--address"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option << "\n" << result.out;
}

// Each value by a name and its range and default in words, never in the parser's notation.
TEST(CliUsage, HelpNamesValuesInWords)
{
    // The blank or newline at the end of some texts marks where the value's name ends:
    // "--tftp-port N " would not match a longer name that merely starts with N.
    const struct {
        const char* command;
        std::vector<const char*> shown;
    } cases[] = {
        {"flash",
         {"-m,--method {network,serial}", "(default network)", "-a,--address IPV4", "-p,--port TEXT ", "--bench FILE ",
          "--router-addresses FIRST-LAST\n", "--log-dir DIR ",
          "--tftp-port N ", "(network method) (1 to 65535, default 69)"}},
        {"tftpd", {"--tftp-port N ", "0 picks a free one (0 to 65535, default 69)", "--home TEXT "}},
    };
    for (const auto& c : cases) {
        const CliResult result = RunCli({c.command, "--help"});
        EXPECT_EQ(result.status, 0) << result.err;
        for (const char* text : c.shown)
            EXPECT_NE(result.out.find(text), std::string::npos) << c.command << ": " << text << "\n" << result.out;
        // Pieces of the parser's own notation. "TEXT:" is unwanted with its colon only, as the
        // plain "TEXT " is expected above.
        for (const char* notation : {"UINT", "INT in [", "TEXT:", "=69", "=network"})
            EXPECT_EQ(result.out.find(notation), std::string::npos) << c.command << ": " << notation << "\n" << result.out;
    }
}

} // namespace

#include "cli_process.h"

#include "upgrade/host_addresses.h"
#include "upgrade/choice_list.h"
#include "support/pty_pair.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sstream>

using namespace ostrel;

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(CliListing, PortsAreThePortListWithTheOstrelPortsEntries)
{
    PtyPair first, second;
    ::setenv("OSTREL_PORTS", (second.SlavePath() + ":" + first.SlavePath()).c_str(), 1);
    const CliResult result = RunCli({"ports"});
    const ChoiceList expected = FillPortList();
    ::unsetenv("OSTREL_PORTS");

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Lines(result.out), expected.entries);
    EXPECT_NE(result.out.find(first.SlavePath() + "\n"), std::string::npos);
    EXPECT_NE(result.out.find(second.SlavePath() + "\n"), std::string::npos);
}

TEST(CliListing, AddressesAreTheAddressListWithTheSelectedOneMarked)
{
    const CliResult result = RunCli({"addresses"});
    const ChoiceList expected = RefreshAddressList();

    ASSERT_EQ(result.status, expected.entries.empty() ? 5 : 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), expected.entries.size()) << result.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& address = expected.entries[i];
        const char mark = static_cast<int>(i) == expected.selected ? '*' : ' ';
        EXPECT_EQ(lines[i].substr(0, 2 + address.size()), std::string(1, mark) + " " + address);
        EXPECT_NE(lines[i].find("router at " + RouterAddressFor(address)), std::string::npos) << lines[i];
    }
}

// In a network namespace of its own the PC has only a loopback interface, and it is down.
TEST(CliListing, NoAddressesSaysWhyAndFails)
{
    if (std::system("unshare -rn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespace for this user";
    const std::string command = std::string("unshare -rn ") + OSTREL_CLI_PATH + " addresses 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 5) << out;
    EXPECT_NE(out.find("no IPv4 address found"), std::string::npos) << out;
}

} // namespace

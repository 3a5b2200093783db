#include "cli_process.h"

#include "upgrade/host_addresses.h"
#include "upgrade/choice_list.h"
#include "support/pty_pair.h"

#include <cstdlib>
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

    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), expected.entries.size()) << result.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& address = expected.entries[i];
        const char mark = static_cast<int>(i) == expected.selected ? '*' : ' ';
        EXPECT_EQ(lines[i].substr(0, 2 + address.size()), std::string(1, mark) + " " + address);
        EXPECT_NE(lines[i].find("router at " + RouterAddressFor(address)), std::string::npos) << lines[i];
    }
}

} // namespace

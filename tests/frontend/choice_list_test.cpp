/*
 * Checks how a choice list is ordered and preselected, and how the port list built from
 * OSTREL_PORTS is cut to sixteen sorted entries.
 */
#include "frontend/choice_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace ostrel;

TEST(ChoiceList, SortsAsTextAndSelectsTheFirst)
{
    // Letter case is ignored and digits compare as text, so com10 falls between COM1 and COM2.
    const ChoiceList list = MakeChoiceList({"COM2", "com10", "COM1"});
    EXPECT_EQ((std::vector<std::string>{"COM1", "com10", "COM2"}), list.entries);
    ASSERT_NE(nullptr, list.Selected());
    EXPECT_EQ("COM1", *list.Selected());
    EXPECT_EQ(nullptr, MakeChoiceList({}).Selected());
}

#ifndef _WIN32
TEST(PortList, OffersTheConfiguredPathsAndAtMostSixteen)
{
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "/tmp/ostrel-port-" + std::to_string(100 + i) + ":";
    ::setenv("OSTREL_PORTS", ("/tmp/zz:/tmp/aa::" + many).c_str(), 1);
    const ChoiceList list = FillPortList();
    ::unsetenv("OSTREL_PORTS");
    ASSERT_EQ(16u, list.entries.size());
    EXPECT_EQ(0, list.selected);
    // An empty path, as between the two colons, would sort before this one.
    EXPECT_EQ("/tmp/aa", list.entries[0]);
    EXPECT_TRUE(std::is_sorted(list.entries.begin(), list.entries.end()));
}
#endif

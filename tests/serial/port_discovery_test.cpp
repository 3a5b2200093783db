/*
 * Checks the number taken from a port's name against a table of names.
 */
#include "serial/port_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace ostrel;

TEST(ParsePortNumber, TakesTheDigitsAfterTheLastM)
{
    // Without an M the text is read from its start (42 gives 42); where no number follows, the
    // result is 0.
    const std::pair<const char*, int> cases[] = {
        {"COM1", 1}, {"COM10", 10}, {"COMA", 0}, {"CNCA0", 0}, {"MCOM7", 7},
        {"xyzM12abc", 12}, {"COM 3", 3}, {"COM-2", -2}, {"", 0}, {"42", 42},
    };
    for (const auto& [entry, number] : cases)
        EXPECT_EQ(number, ParsePortNumber(entry)) << entry;
}

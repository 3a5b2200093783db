#pragma once
// The serial lines that run.sh prepares: COM ports of the Wine prefix mapped to
// pseudo-terminals with a scripted peer on the Linux side. Each is named by an environment
// variable; a test whose line is not there skips.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// The COM port number in the variable, or 0 when it is not set.
inline int PortFromEnvironment(const char* variable)
{
    const char* value = std::getenv(variable);
    return value ? std::atoi(value) : 0;
}

// A comma-separated list from the environment.
inline std::vector<std::string> ListFromEnvironment(const char* variable)
{
    std::vector<std::string> items;
    const char* value = std::getenv(variable);
    std::stringstream list(value ? value : "");
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty())
            items.push_back(item);
    return items;
}

inline bool RunningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A test on one of the prepared lines; it skips when run.sh did not prepare that line.
class WineLineTest : public testing::Test {
protected:
    explicit WineLineTest(const char* variable) : variable(variable) {}
    void SetUp() override
    {
        number = PortFromEnvironment(variable);
        if (number == 0)
            GTEST_SKIP() << variable << " is not set (tests/windows/run.sh sets it)";
    }

    const char* variable;
    int number = 0; // the COM port number
};

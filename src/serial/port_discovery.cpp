#include "serial/port_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

ChoiceList MakeChoiceList(std::vector<std::string> entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    ChoiceList list;
    list.entries = std::move(entries);
    list.selected = list.entries.empty() ? -1 : 0;
    return list;
}

ChoiceList FillPortList()
{
    std::array<std::string, kMaxSerialPorts> names;
    const int count = EnumSerialPorts(names);
    return MakeChoiceList({names.begin(), names.begin() + count});
}

int ParsePortNumber(const std::string& entry)
{
    const auto lastM = entry.rfind('M');
    const std::string tail = lastM == std::string::npos ? entry : entry.substr(lastM + 1);
    return std::atoi(tail.c_str());
}

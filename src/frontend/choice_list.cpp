#include "frontend/choice_list.h"

#include "serial/port_discovery.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ostrel {
namespace {
bool LessIgnoringCase(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}
} // namespace

ChoiceList MakeChoiceList(std::vector<std::string> entries)
{
    std::stable_sort(entries.begin(), entries.end(), LessIgnoringCase);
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

} // namespace ostrel

#pragma once
#include <string>
#include <vector>

namespace ostrel {

// What a sorted drop-down list of a page holds: its entries ordered as text (ignoring letter
// case), and the selected index, which is the first entry, or -1 when there are none.
struct ChoiceList {
    std::vector<std::string> entries;
    int selected = -1;

    const std::string* Selected() const { return selected < 0 ? nullptr : &entries[selected]; }
};
ChoiceList MakeChoiceList(std::vector<std::string> entries);

// The page's port list: the discovered serial ports as a ChoiceList.
ChoiceList FillPortList();

} // namespace ostrel

#pragma once
#include <array>
#include <string>
#include <vector>

constexpr int kMaxSerialPorts = 16;

// The serial ports present, in the system's order; returns how many were stored (at most 16).
// Linux: the paths in OSTREL_PORTS (':'-separated), then the tty devices backed by hardware
// by their names under /dev ("ttyUSB0", which OpenDevice takes as they are). Windows: the names under HARDWARE\DEVICEMAP\SERIALCOMM.
int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names);

// What a sorted drop-down list of a page holds: its entries ordered as text (ignoring letter
// case), and the selected index, which is the first entry, or -1 when there are none.
struct ChoiceList {
    std::vector<std::string> entries;
    int selected = -1;

    const std::string* Selected() const { return selected < 0 ? nullptr : &entries[selected]; }
};
ChoiceList MakeChoiceList(std::vector<std::string> entries);

// The page's port list: the discovered names as a ChoiceList.
ChoiceList FillPortList();

// The number after the last 'M' of a list entry (atoi rules): "COM10" gives 10, "COMA" 0.
int ParsePortNumber(const std::string& entry);

#pragma once
#include <array>
#include <string>
#include <vector>

constexpr int kMaxSerialPorts = 16;

// The serial ports present, in the system's order; returns how many were stored (at most 16).
// Linux: the tty devices backed by hardware, as /dev paths, then the paths in OSTREL_PORTS
// (':'-separated). Windows: the names under HARDWARE\DEVICEMAP\SERIALCOMM.
int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names);

// Entries as a sorted drop-down list shows them: ordered as text, ignoring letter case.
void SortListEntries(std::vector<std::string>& entries);

// What a page's port list holds: the discovered names sorted, the first one selected
// (selected is -1 when there are none).
struct PortList {
    std::vector<std::string> entries;
    int selected = -1;
};
PortList FillPortList();

// The number after the last 'M' of a list entry (atoi rules): "COM10" gives 10, "COMA" 0.
int ParsePortNumber(const std::string& entry);

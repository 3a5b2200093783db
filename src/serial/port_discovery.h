#pragma once
#include <array>
#include <string>

namespace ostrel {

constexpr int kMaxSerialPorts = 16;

// The serial ports present, in the system's order; returns how many were stored (at most 16).
// Linux: the paths in OSTREL_PORTS (':'-separated), then the tty devices backed by hardware
// by their names under /dev ("ttyUSB0", which OpenDevice takes as they are). Windows: the names under HARDWARE\DEVICEMAP\SERIALCOMM.
int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names);

// The number after the last 'M' of a list entry (atoi rules): "COM10" gives 10, "COMA" 0.
int ParsePortNumber(const std::string& entry);

} // namespace ostrel

#pragma once
#include <array>
#include <string>

namespace ostrel {

constexpr int kMaxSerialPorts = 16;

// The serial ports present, in the system's order; returns how many were stored (at most 16).
// Linux: the paths in OSTREL_PORTS (':'-separated), then the tty devices backed by hardware
// by their names under /dev ("ttyUSB0", which OpenDevice takes as they are). Windows: the names under HARDWARE\DEVICEMAP\SERIALCOMM.
int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names);

// What a port entry is, for telling ports apart; empty when the system tells nothing.
// Linux: a USB adapter's maker, product and USB id from sysfs and its /dev/serial/by-id name,
// or the driver of another port with hardware; root stands for "/" (a test's copy of /sys and
// /dev). Windows: the device's friendly name ("USB Serial Port (COM3)"); root is not used.
std::string DescribeSerialPort(const std::string& entry, const std::string& root = "/");

// The number after the last 'M' of a list entry (atoi rules): "COM10" gives 10, "COMA" 0.
int ParsePortNumber(const std::string& entry);

} // namespace ostrel

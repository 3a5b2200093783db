#pragma once
#include <cstdint>
#include <string>

namespace ostrel::win32 {

// Which program holds UDP port `port` on this PC, as "NAME (process PID)"; empty when none
// can be seen holding it.
std::string UdpPortHolder(std::uint16_t port);

// Whether binding UDP port `port` fails because another socket has it.
bool UdpPortInUse(std::uint16_t port);

} // namespace ostrel::win32

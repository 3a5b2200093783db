#pragma once
#include <cstdint>
#include <string>

namespace ostrel {

// Which program holds UDP port `port` on this host, as "NAME (process PID)"; empty when no
// process of ours can be seen holding it (another user's, or the host cannot tell).
std::string UdpPortHolder(std::uint16_t port);

// Whether binding UDP port `port` fails because another socket has it.
bool UdpPortInUse(std::uint16_t port);

} // namespace ostrel

#pragma once
#include <cstdint>
#include <optional>

namespace ostrel {

// The window programs' TFTP port: OSTREL_TFTP_PORT when set (0: any free port), else 69.
// None when the setting is not a port number.
std::optional<std::uint16_t> TftpPortSetting();

} // namespace ostrel

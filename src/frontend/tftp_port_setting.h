#pragma once
#include "tftp/server.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel {

// The window programs' TFTP port: OSTREL_TFTP_PORT when set (0: any free port), else 69.
// None when the setting is not a port number.
std::optional<std::uint16_t> TftpPortSetting();

// Why TftpPortSetting() gave none.
std::string TftpPortSettingProblem();

// The window programs' observer of their TFTP server: a read's bytes done of the file's size.
TftpObserver ImageFetchObserver(std::function<void(std::uint64_t done, std::uint64_t total)> progress);

} // namespace ostrel

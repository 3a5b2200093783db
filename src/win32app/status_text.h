#pragma once
#include "upgrade/page_ui.h"

#include <cstdint>
#include <string>

namespace ostrel::win32 {

// The page's one-line status: where the upgrade stands, and how much of the image has gone.
std::string StatusText(Phase phase, std::uint64_t done, std::uint64_t total);

} // namespace ostrel::win32

/*
 * Reads the port from the environment and takes it when the whole text is decimal digits up to
 * 65535: "6969" gives 6969, while "69x", "-1" and "70000" give none.
 */
#include "upgrade/tftp_port_setting.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace ostrel {

std::optional<std::uint16_t> TftpPortSetting()
{
    const char* text = std::getenv("OSTREL_TFTP_PORT");
    if (!text || !*text)
        return 69;
    unsigned value = 0;
    const char* end = text + std::char_traits<char>::length(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace ostrel

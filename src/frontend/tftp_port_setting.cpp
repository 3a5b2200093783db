#include "frontend/tftp_port_setting.h"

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

std::string TftpPortSettingProblem()
{
    const char* text = std::getenv("OSTREL_TFTP_PORT");
    return std::string("OSTREL_TFTP_PORT must be a UDP port number from 0 to 65535, not \"") + (text ? text : "") +
           "\".";
}

TftpObserver ImageFetchObserver(std::function<void(std::uint64_t done, std::uint64_t total)> progress)
{
    return [progress = std::move(progress)](const TftpTransferEvent& event) {
        if (event.write)
            return;
        if (event.kind == TftpTransferEvent::Kind::Finished)
            progress(event.fileSize, event.fileSize);
        else if (event.kind != TftpTransferEvent::Kind::Failed)
            progress(event.bytesDone, event.fileSize);
    };
}

} // namespace ostrel

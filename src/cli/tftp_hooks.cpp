#include "cli/tftp_hooks.h"

namespace ostrel {

bool StartTftpServer(TftpServer& server, Terminal& terminal, TftpObserver observer, std::uint16_t port)
{
    SetTftpLog([&terminal](const std::string& line) { terminal.Note("ostrel-cli: " + line); });
    SetTftpObserver(std::move(observer));
    const TftpStartResult started = server.Start(port);
    if (!started) {
        std::string text = started.failure;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        terminal.Note("ostrel: " + text);
    }
    return static_cast<bool>(started);
}

void ForgetTftpHooks()
{
    SetTftpObserver({});
    SetTftpLog({});
}

} // namespace ostrel

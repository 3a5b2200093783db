#include "cli/tftp_hooks.h"

#include "cli/exit_status.h"

namespace ostrel {

bool StartTftpServer(TftpServer& server, Terminal& terminal, TftpObserver observer, std::uint16_t port)
{
    return StartTftpServer(server, [&terminal](std::string_view line) { terminal.Note(line); }, std::move(observer),
                           port);
}

bool StartTftpServer(TftpServer& server, const NoteSink& note, TftpObserver observer, std::uint16_t port)
{
    SetTftpLog([note](const std::string& line) { note("ostrel-cli: " + line); });
    SetTftpObserver(std::move(observer));
    const TftpStartResult started = server.Start(port);
    if (!started) {
        std::string text = started.failure;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        note("ostrel: " + text);
    }
    return static_cast<bool>(started);
}

void AdviseTftpStart(const NoteSink& note, std::uint16_t)
{
    if (const char* advice = AdviceFor(kExitTftpCannotStart))
        note(std::string("ostrel-cli: ") + advice);
}

void ForgetTftpHooks()
{
    SetTftpObserver({});
    SetTftpLog({});
}

} // namespace ostrel

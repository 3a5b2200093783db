#include "cli/tftp_hooks.h"

namespace ostrel {

void TellTftpStartFailures(Terminal& terminal)
{
    SetTftpFatalExitHook([&terminal](const std::string& message) {
        std::string text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        terminal.Note("ostrel: " + text);
    });
}

void ForgetTftpHooks()
{
    SetTftpObserver({});
    SetTftpFatalExitHook({});
}

} // namespace ostrel

#pragma once
#include "cli/terminal.h"
#include "tftp/server.h"

#include <cstdint>

namespace ostrel {

// The server's log lines go to standard error as "ostrel-cli: LINE", its transfer events to
// observer; then the server starts. A start failure is told as "ostrel: TEXT": false.
bool StartTftpServer(TftpServer& server, Terminal& terminal, TftpObserver observer, std::uint16_t port);
// Takes the log sink and the observer away again, before what they refer to goes.
void ForgetTftpHooks();

} // namespace ostrel

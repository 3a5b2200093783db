#pragma once
#include "cli/terminal.h"
#include "tftp/server.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace ostrel {

// The server's log lines go to standard error as "ostrel-cli: LINE", its transfer events to
// observer; then the server starts. A start failure is told as "ostrel: TEXT": false.
bool StartTftpServer(TftpServer& server, Terminal& terminal, TftpObserver observer, std::uint16_t port);
// The same with the lines going to note.
using NoteSink = std::function<void(std::string_view line)>;
bool StartTftpServer(TftpServer& server, const NoteSink& note, TftpObserver observer, std::uint16_t port);
// After a failed start on port: what to do about it.
void AdviseTftpStart(const NoteSink& note, std::uint16_t port);
// Takes the log sink and the observer away again, before what they refer to goes.
void ForgetTftpHooks();

} // namespace ostrel

#pragma once
#include "cli/terminal.h"
#include "tftp/server.h"

namespace ostrel {

// The server's start-up failure goes to standard error as "ostrel: TEXT"; TftpServer::Start
// then returns 0 and the command ends with its status.
void TellTftpStartFailures(Terminal& terminal);
// Takes the hook and the observer away again, before what they refer to goes.
void ForgetTftpHooks();

} // namespace ostrel

#pragma once
// The server's log lines: to the front end's sink (SetTftpLog), else to standard error.
#include <string>

namespace ostrel {

void TftpLog(const std::string& line);

} // namespace ostrel

#pragma once
#include <string>

namespace routersim {

// A pseudo-terminal whose master side the router plays. The slave side is set to raw
// 115200 8N1 once, so that a client's open finds those settings; it is not held open, so the
// master can tell when no client has the line open.
class PseudoTerminal {
public:
    PseudoTerminal();  // throws std::system_error
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int Master() const { return master; }
    const std::string& SlavePath() const { return slavePath; }

private:
    int master = -1;
    std::string slavePath;
};

}  // namespace routersim

#pragma once
#include "cli/terminal.h"
#include "upgrade/page_ui.h"

#include <atomic>
#include <optional>
#include <string>

namespace ostrel {

// A page on the terminal: the log streams to standard output, every box is a line
// "ostrel: TEXT" (each of its lines so) that closes at once; hints are notes on standard error. The Start button is only state, which the flash
// command reads to know when a Stop is offered.
class TerminalPage : public PageUi {
public:
    // address: the PC address to use; none selects the first of the host's list.
    TerminalPage(Terminal& terminal, std::optional<std::string> address);

    void AppendToLog(const std::string& text) override;
    void ShowMessage(const std::string& text) override;
    void EnableStart(bool enabled) override;
    void SetStartCaption(const std::string& caption) override;
    std::optional<std::string> SelectedAddress() override;
    void ShowHint(const std::string& text) override;

    bool StartEnabled() const { return startEnabled; }

private:
    Terminal& terminal;
    std::optional<std::string> address;
    std::atomic<bool> startEnabled{true};
};

} // namespace ostrel

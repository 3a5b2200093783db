#include "cli/terminal_page.h"

#include "upgrade/host_addresses.h"

#include <algorithm>

namespace ostrel {

TerminalPage::TerminalPage(Terminal& terminal, std::optional<std::string> chosenAddress)
    : terminal(terminal), address(std::move(chosenAddress))
{
    if (!address) {
        const ChoiceList list = RefreshAddressList();
        if (const std::string* first = list.Selected())
            address = *first;
    }
}

void TerminalPage::AppendToLog(const std::string& text)
{
    terminal.Write(text);
}

void TerminalPage::ShowMessage(const std::string& text)
{
    std::string lines;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.append(lines.empty() ? "ostrel: " : "\nostrel: ").append(text, at, end - at);
        at = end + 1;
    }
    terminal.WriteLine(lines);
}

void TerminalPage::ShowHint(const std::string& text)
{
    terminal.Note("ostrel-cli: " + text);
}

void TerminalPage::EnableStart(bool enabled)
{
    startEnabled = enabled;
}

void TerminalPage::SetStartCaption(const std::string&) {}

std::optional<std::string> TerminalPage::SelectedAddress()
{
    return address;
}

} // namespace ostrel

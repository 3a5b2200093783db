#include "cli/terminal_page.h"

#include "upgrade/host_addresses.h"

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
    {
        std::lock_guard guard(mutex);
        if (!firstMessage)
            firstMessage = text;
    }
    terminal.WriteLine("ostrel: " + text);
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

std::optional<std::string> TerminalPage::FirstMessage()
{
    std::lock_guard guard(mutex);
    return firstMessage;
}

} // namespace ostrel

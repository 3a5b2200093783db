#include "console/monitor_commands.h"

#include "console/console_session.h"
#include "console/router_replies.h"

#include <algorithm>
#include <regex>

namespace ostrel {

MonitorCommands MonitorCommands::FromHelp(std::string_view text)
{
    static const std::regex line(R"(([a-z0-9_?][a-z0-9_.?]*) *- \S.*)");
    std::set<std::string, std::less<>> found;
    const std::vector<std::string> lines = ConsoleLines(std::string(text));
    MonitorCommands commands;
    std::smatch match;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], match, line))
            found.insert(match[1].str());
        else if (!(i == 0 && lines[i] == "help") && i + 1 < lines.size())
            commands.whole = false; // the last line is the prompt
    }
    if (found.count("help"))
        commands.names = std::move(found);
    return commands;
}

bool MonitorCommands::Has(std::string_view word) const
{
    if (!names || !whole)
        return true;
    // As U-Boot finds a command: the part before a '.' (its size suffix), by its whole name or
    // else by the one name it begins.
    const std::string_view name = word.substr(0, word.find('.'));
    if (names->find(name) != names->end())
        return true;
    const auto begun = [&](const std::string& listed) { return !name.empty() && listed.rfind(name, 0) == 0; };
    return std::count_if(names->begin(), names->end(), begun) == 1;
}

std::string MonitorCommands::Listed() const
{
    std::string listed;
    if (names)
        for (const std::string& name : *names)
            listed += (listed.empty() ? "" : ", ") + name;
    return listed;
}

MonitorCommands SettleCaughtMonitor(ConsoleSession& console, std::chrono::milliseconds helpBudget)
{
    for (int i = 0; i < 3; ++i) {
        console.Send("\x03");
        console.Pause(std::chrono::milliseconds(50));
    }
    console.WaitForQuietLine(ConsoleSession::kCaughtQuiet, ConsoleSession::kCaughtQuietBudget);
    const LineRun help = console.RunLine("help", {{console.Prompt()}}, helpBudget);
    return help.fate == LineFate::Typed && help.output ? MonitorCommands::FromHelp(help.output.text) : MonitorCommands();
}

} // namespace ostrel

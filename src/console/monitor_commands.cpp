#include "console/monitor_commands.h"

#include "console/router_replies.h"

#include <regex>

namespace ostrel {

MonitorCommands MonitorCommands::FromHelp(std::string_view text)
{
    static const std::regex line(R"(([a-z0-9_?][a-z0-9_.?]*) *- \S.*)");
    std::set<std::string, std::less<>> found;
    std::smatch match;
    for (const std::string& shown : ConsoleLines(std::string(text)))
        if (std::regex_match(shown, match, line))
            found.insert(match[1].str());
    MonitorCommands commands;
    if (found.count("help"))
        commands.names = std::move(found);
    return commands;
}

bool MonitorCommands::Has(std::string_view name) const
{
    return !names || names->find(name) != names->end();
}

std::string MonitorCommands::Listed() const
{
    std::string listed;
    if (names)
        for (const std::string& name : *names)
            listed += (listed.empty() ? "" : ", ") + name;
    return listed;
}

} // namespace ostrel

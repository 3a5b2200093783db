#include "upgrade/sequence_commands.h"

#include <algorithm>
#include <sstream>

namespace ostrel {

namespace {
constexpr char kPrintenv[] = "printenv";
constexpr char kReader[] = "md";
constexpr char kCrc[] = "crc32";

void AddOnce(std::vector<std::string>& names, const std::string& name)
{
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}
} // namespace

MonitorPlan NetworkPlan(const std::string& flashLine, bool checks)
{
    return {{"setenv", kPrintenv, "tftp"}, flashLine, false, checks, false};
}

MonitorPlan SerialPlan(const std::string& flashLine, bool checks)
{
    return {{kPrintenv, "loady"}, flashLine, false, checks, false};
}

MonitorPlan BackupPlan(bool readsMap)
{
    MonitorPlan plan;
    if (readsMap)
        plan.lines.push_back(kPrintenv);
    plan.readsFlash = true;
    return plan;
}

MonitorPlan InspectionPlan()
{
    return {{kPrintenv}, "", false, false, false};
}

std::vector<std::string> LineCommands(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream commands(line);
    for (std::string command; std::getline(commands, command, ';');) {
        std::istringstream words_of(command);
        if (std::string word; words_of >> word)
            words.push_back(word);
    }
    return words;
}

std::vector<std::string> MissingCommands(const MonitorCommands& commands, const MonitorPlan& plan)
{
    std::vector<std::string> typed = plan.lines;
    for (const std::string& word : LineCommands(plan.flashLine))
        typed.push_back(word);
    if (plan.fill)
        typed.push_back("mw.b");
    if (plan.readsFlash)
        typed.push_back(kReader);
    std::vector<std::string> missing;
    for (const std::string& word : typed)
        if (!commands.Has(word))
            AddOnce(missing, word.substr(0, word.find('.')));
    const bool readerMissing = std::find(missing.begin(), missing.end(), kReader) != missing.end();
    if (plan.checks && !commands.Has(kCrc) && !commands.Has(kReader) && !readerMissing)
        AddOnce(missing, std::string(kCrc) + " or " + kReader);
    return missing;
}

std::string MissingCommandsDetail(const std::vector<std::string>& missing)
{
    std::string names;
    for (const std::string& name : missing)
        names += (names.empty() ? "" : ", ") + name;
    return "Its help lists no " + names + ", and ostrel types " + (missing.size() == 1 ? "it" : "them") +
           " in this run; it typed nothing that changes the flash.";
}

} // namespace ostrel

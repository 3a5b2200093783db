// Where bootcmd boots from: its bootm addresses, through run and variable references.
#include "board/router_map.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace ostrel {

namespace {

// The commands of a script, split at ';', "&&" and "||" outside quotes, each as its words,
// without the shell's keywords in front ("if", "then", ...).
std::vector<std::vector<std::string>> ScriptCommands(const std::string& script)
{
    // One empty command exists from the start, so endWord has a back() to add to. An empty script
    // gives that single empty command, which Walk skips.
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    char quote = 0;
    const auto endWord = [&] {
        if (!word.empty())
            commands.back().push_back(std::move(word));
        // A moved-from string holds an unspecified value, so it is cleared before the next word
        // grows in it.
        word.clear();
    };
    for (std::size_t at = 0; at < script.size(); ++at) {
        const char c = script[at];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';' || ((c == '&' || c == '|') && at + 1 < script.size() && script[at + 1] == c)) {
            endWord();
            commands.emplace_back();
            // A doubled separator is two characters: one is skipped here, the other by the loop. A
            // single '&' or '|' stays part of its word.
            at += c == ';' ? 0 : 1;
        } else if (c == ' ' || c == '\t') {
            endWord();
        } else {
            word += c;
        }
    }
    endWord();
    static const std::set<std::string> keywords = {"if", "then", "else", "elif", "do", "while", "until", "!"};
    // Keywords can follow one another: "if ! run a" loses both and leaves "run a".
    for (auto& words : commands)
        while (!words.empty() && keywords.count(words.front()))
            words.erase(words.begin());
    return commands;
}

// "$name", "${name}", "$(name)": the name; none for a word that is no reference.
std::optional<std::string> ReferenceName(const std::string& word)
{
    if (word.size() < 2 || word[0] != '$')
        return std::nullopt;
    // For "${kernel}", 9 characters, this takes 6 from position 2: "kernel".
    if ((word[1] == '{' && word.back() == '}') || (word[1] == '(' && word.back() == ')'))
        return word.substr(2, word.size() - 3);
    return word.substr(1);
}

// Walks the scripts depth first: Walk hands run to Run, which calls Walk again, and bootm to Boot.
// Addresses pile up in the object, so it serves one call of From.
class BootWalk {
public:
    explicit BootWalk(const std::map<std::string, std::string>& variables) : variables(variables) {}

    Fact<std::vector<std::uint32_t>> From(const std::string& name)
    {
        const auto bootcmd = variables.find(name);
        if (bootcmd == variables.end())
            return {};
        Walk(name, bootcmd->second);
        // A reason outweighs the addresses found before it, so a partial list is not passed off as
        // the whole.
        if (!unreadable.empty())
            return {std::nullopt, unreadable};
        if (addresses.empty())
            return {};
        return {addresses, ""};
    }

private:
    void Walk(const std::string& name, const std::string& script)
    {
        // The set holds the scripts now open, so a cycle ends here, while running one variable
        // twice in a row is allowed because its name is erased after each walk. Nesting stops at
        // nine open scripts.
        if (running.count(name) || running.size() > 8)
            return Unreadable("bootcmd runs \"" + name + "\" inside itself");
        running.insert(name);
        for (const std::vector<std::string>& words : ScriptCommands(script)) {
            if (!unreadable.empty())
                break;
            // What follows "for" on its command is the loop's variable and its values, not a
            // command.
            if (words.empty() || words[0] == "for")
                continue;
            if (words[0] == "run")
                for (std::size_t i = 1; i < words.size() && unreadable.empty(); ++i)
                    Run(words[i]);
            else if (words[0] == "bootm" && words.size() > 1)
                Boot(words[1]);
        }
        running.erase(name);
    }

    void Run(const std::string& name)
    {
        const auto found = variables.find(name);
        // Tested before the lookup result, so a computed name gets its own reason and not that of
        // a missing variable.
        if (name.find('$') != std::string::npos)
            return Unreadable("bootcmd runs \"" + name + "\", a name it makes while it runs");
        if (found == variables.end())
            return Unreadable("bootcmd runs \"" + name + "\", which printenv does not show");
        Walk(name, found->second);
    }

    void Boot(std::string address)
    {
        // One reference is followed; the value it gives must itself be the number.
        if (const std::optional<std::string> name = ReferenceName(address)) {
            const auto found = variables.find(*name);
            if (found == variables.end())
                return Unreadable("bootcmd boots from \"" + address + "\", which printenv does not show");
            address = found->second;
        }
        const std::string digits = address.rfind("0x", 0) == 0 || address.rfind("0X", 0) == 0 ? address.substr(2) : address;
        // At most eight hex digits fit 32 bits, so strtoul cannot overflow. "0x9f020000" and
        // "9f020000" both give 0x9f020000, as the base is 16 with or without the prefix.
        if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return Unreadable("bootcmd boots from \"" + address + "\", which is no address");
        const auto value = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        if (std::find(addresses.begin(), addresses.end(), value) == addresses.end())
            addresses.push_back(value);
    }

    void Unreadable(const std::string& why)
    {
        // The first reason stays; later ones would only follow from it.
        if (unreadable.empty())
            unreadable = why;
    }

    const std::map<std::string, std::string>& variables;
    std::set<std::string> running;
    std::vector<std::uint32_t> addresses;
    std::string unreadable;
};

} // namespace

Fact<std::vector<std::uint32_t>> BootAddresses(const std::map<std::string, std::string>& variables)
{
    return BootWalk(variables).From("bootcmd");
}

} // namespace ostrel

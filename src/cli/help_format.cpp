/*
 * Rewrites the two parts of a CLI11 help line, the value's name and the description, in plainer
 * notation. Both overrides split the type name that CLI11 composes into base and check: a range
 * moves to the end of the description, and another check, such as a set, takes the place of the
 * base name.
 */
#include "cli/help_format.h"

#include <regex>
#include <vector>

namespace ostrel {

namespace {

// CLI11 names a value "BASE" or "BASE:CHECK", e.g. "TEXT:{network,serial}" or
// "UINT:INT in [1 - 65535]".
struct TypeName {
    std::string base;
    std::string check;
};

TypeName SplitTypeName(const std::string& name)
{
    // Cuts at the first colon only: "UINT:INT in [1 - 65535]" gives "UINT" and "INT in [1 -
    // 65535]".
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos)
        return {name, ""};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

bool IsNumber(const std::string& base)
{
    return base == "INT" || base == "UINT" || base == "FLOAT" || base == "NUMBER";
}

// "from to" of a range check, or "" for any other check.
std::string RangeText(const std::string& check)
{
    // The leading word is optional and the bounds are the two captures, so "INT in [1 - 65535]"
    // becomes "1 to 65535". It follows CLI11's wording; a text that does not match is treated as
    // no range.
    static const std::regex range(R"(^(?:[A-Z]+ )?in \[(\S+) - (\S+)\]$)");
    std::smatch match;
    if (!std::regex_match(check, match, range))
        return "";
    return match[1].str() + " to " + match[2].str();
}

std::string ValueName(const TypeName& type)
{
    // A range falls through to "N" here, because make_option_desc prints its bounds.
    if (!type.check.empty() && RangeText(type.check).empty())
        return type.check; // a set such as {network,serial}, or IPV4
    return IsNumber(type.base) ? "N" : type.base;
}

} // namespace

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const
{
    // A type size of 0 is a flag, which takes no value.
    if (option->get_type_size() == 0)
        return "";
    std::string opts;
    const TypeName type = SplitTypeName(option->get_type_name());
    if (!type.base.empty())
        opts += " " + ValueName(type);
    if (option->get_expected_min() > 1)
        opts += " x " + std::to_string(option->get_expected());
    if (option->get_required())
        opts += " REQUIRED";
    return opts;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const
{
    std::vector<std::string> notes;
    const std::string range = RangeText(SplitTypeName(option->get_type_name()).check);
    if (!range.empty())
        notes.push_back(range);
    if (option->get_type_size() != 0 && !option->get_default_str().empty())
        notes.push_back("default " + option->get_default_str());
    std::string description = option->get_description();
    // The first note opens the parenthesis and the rest follow after commas, as in " (1 to 65535,
    // default 69)"; the return closes it only if there was a note.
    for (std::size_t i = 0; i < notes.size(); ++i)
        description += (i == 0 ? " (" : ", ") + notes[i];
    return notes.empty() ? description : description + ")";
}

} // namespace ostrel

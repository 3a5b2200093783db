/*
 * Keeps the variables in a plain list that Get searches and Set reorders, starting from the
 * board's defaults.
 */
#include "sim/environment.h"

#include <algorithm>

namespace routersim {

Environment::Environment(const Board& board, const Variables& presets)
{
    Set("bootargs", board.bootargs);
    Set("bootcmd", board.bootcmd);
    Set("bootdelay", "1");
    Set("baudrate", "115200");
    Set("ethaddr", "00:03:7f:09:0b:ad");
    Set("stdin", "serial");
    Set("stdout", "serial");
    Set("stderr", "serial");
    Set("ethact", "eth0");
    // Going through Set lets a preset replace a default and move behind the others, or remove it
    // when its value is empty.
    for (const auto& [name, value] : presets)
        Set(name, value);
}

std::optional<std::string> Environment::Get(const std::string& name) const
{
    for (const auto& [key, value] : variables)
        if (key == name)
            return value;
    return std::nullopt;
}

void Environment::Set(const std::string& name, const std::string& value)
{
    // Erasing first keeps each name in the list at most once.
    std::erase_if(variables, [&](const auto& entry) { return entry.first == name; });
    if (!value.empty())
        variables.emplace_back(name, value);
}

}  // namespace routersim

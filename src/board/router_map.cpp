#include "board/router_map.h"

#include "board/layout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace ostrel {

namespace {

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A size as the kernel's memparse reads it: decimal or 0x hex, then k, m or g.
std::optional<std::uint64_t> MemSize(std::string_view text, std::size_t& at)
{
    const std::size_t from = at;
    std::uint64_t value = 0;
    int base = 10;
    if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
        base = 16;
        at += 2;
    }
    const std::size_t digits = at;
    for (; at < text.size(); ++at) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                                  : -1;
        if (digit < 0)
            break;
        value = value * base + digit;
        if (value > 0xffffffffull)
            return std::nullopt;
    }
    if (at == digits) {
        at = from;
        return std::nullopt;
    }
    if (at < text.size()) {
        const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        const std::uint64_t scale = unit == 'k' ? 1024 : unit == 'm' ? 1024 * 1024 : unit == 'g' ? 1024ull << 20 : 1;
        if (scale > 1) {
            ++at;
            value *= scale;
        }
    }
    if (value > 0x100000000ull)
        return std::nullopt;
    return value;
}

// The hex address after the marker, as the whole rest of the line.
Fact<std::uint32_t> HexAfter(const std::string& line, const std::string& marker)
{
    const std::size_t at = line.find(marker);
    const std::string rest = at == std::string::npos ? "" : line.substr(at + marker.size());
    const std::size_t first = rest.find_first_not_of(' ');
    const std::size_t last = rest.find_last_not_of(' ');
    const std::string digits = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return {std::nullopt, "\"" + line + "\" holds no address ostrel reads"};
    return {static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16)), ""};
}

std::uint64_t UnitScale(std::string_view unit)
{
    static const std::pair<std::string_view, std::uint64_t> units[] = {
        {"Bytes", 1}, {"kB", 1024}, {"KiB", 1024}, {"MB", 1u << 20}, {"MiB", 1u << 20}, {"GB", 1u << 30}, {"GiB", 1u << 30}};
    for (const auto& [name, scale] : units)
        if (unit == name)
            return scale;
    return 0;
}

// Keeps the first reading of a fact; a second one that differs makes it unreadable.
template <typename T, typename Show>
void Take(Fact<T>& fact, Fact<T> seen, const std::string& what, Show show)
{
    if (!fact.Shown() || (fact.value && !seen.value)) {
        fact = std::move(seen);
    } else if (fact.value && seen.value && *fact.value != *seen.value) {
        fact = {std::nullopt, "the banner shows two " + what + ", " + show(*fact.value) + " and " + show(*seen.value)};
    }
}

bool StartsWith(std::string_view text, std::string_view start)
{
    return text.substr(0, start.size()) == start;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// "mtdparts=..." as a word of a kernel command line.
std::optional<std::string> MtdpartsWord(const std::string& commandLine)
{
    std::istringstream words(commandLine);
    std::string word;
    while (words >> word)
        if (word.rfind("mtdparts=", 0) == 0)
            return word.substr(9);
    return std::nullopt;
}


} // namespace

ParsedMtdparts ParseMtdparts(std::string_view text, std::optional<std::uint64_t> flashSize)
{
    const auto fail = [](std::string why) { return ParsedMtdparts{std::nullopt, std::move(why)}; };
    if (text.find(';') != std::string_view::npos)
        return fail("it defines more than one flash");
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail("no \"<mtd-id>:\" before the partitions");
    Mtdparts parts{std::string(text.substr(0, colon)), {}};
    std::size_t at = colon + 1;
    std::uint64_t next = 0;
    bool restTaken = false;
    while (true) {
        if (restTaken)
            return fail("a partition after the one of size \"-\"");
        const std::string number = std::to_string(parts.partitions.size() + 1);
        std::uint64_t size = 0;
        if (at < text.size() && text[at] == '-') {
            if (!flashSize)
                return fail("partition " + number + " takes the rest (\"-\") of a flash of unknown size");
            ++at;
            restTaken = true;
        } else {
            const auto parsed = MemSize(text, at);
            if (!parsed || *parsed == 0)
                return fail("partition " + number + " has no size");
            size = *parsed;
        }
        std::uint64_t offset = next;
        if (at < text.size() && text[at] == '@') {
            ++at;
            const auto parsed = MemSize(text, at);
            if (!parsed)
                return fail("partition " + number + " has no offset after '@'");
            if (*parsed < next)
                return fail("partition " + number + " overlaps the one before it");
            offset = *parsed;
        }
        if (restTaken) {
            if (offset >= *flashSize)
                return fail("partition " + number + " starts past the end of the flash");
            size = *flashSize - offset;
        }
        std::string name;
        if (at < text.size() && text[at] == '(') {
            const std::size_t close = text.find(')', at);
            if (close == std::string_view::npos)
                return fail("partition " + number + "'s name has no closing ')'");
            name = std::string(text.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            char fallback[24];
            std::snprintf(fallback, sizeof fallback, "Partition_%03zu", parts.partitions.size());
            name = fallback;
        }
        bool readOnly = false;
        for (bool more = true; more;) {
            more = false;
            if (text.substr(at, 2) == "ro")
                readOnly = true, at += 2, more = true;
            else if (text.substr(at, 2) == "lk")
                at += 2, more = true;
        }
        if (offset + size > 0x100000000ull || (flashSize && offset + size > *flashSize))
            return fail("partition " + number + " (" + name + ") reaches past the end of the flash");
        parts.partitions.push_back(
            {name, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size), readOnly});
        next = offset + size;
        if (at == text.size())
            break;
        if (text[at] != ',')
            return fail("unexpected '" + std::string(1, text[at]) + "' after partition " + number);
        ++at;
    }
    return ParsedMtdparts{std::move(parts), ""};
}

Fact<std::uint64_t> ParseBannerSize(std::string_view text)
{
    const auto unreadable = [&](const std::string& why) {
        std::string said = "\"";
        said.append(text).append("\" is ").append(why);
        return Fact<std::uint64_t>{std::nullopt, said};
    };
    std::size_t at = text.find_first_not_of(' ');
    const std::size_t digits = at == std::string_view::npos ? text.size() : at;
    for (at = digits; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    }
    if (at == digits || at - digits > 12)
        return unreadable("no size");
    if (at < text.size() && text[at] == '.')
        return unreadable("a rounded size, not the exact one");
    const std::uint64_t count = std::stoull(std::string(text.substr(digits, at - digits)));
    if (at < text.size() && text[at] == ' ')
        ++at;
    std::size_t unitEnd = at;
    while (unitEnd < text.size() && std::isalpha(static_cast<unsigned char>(text[unitEnd])))
        ++unitEnd;
    const std::uint64_t scale = UnitScale(text.substr(at, unitEnd - at));
    if (!scale)
        return unreadable("a size in a unit ostrel does not know");
    if (text.find_first_not_of(" \t", unitEnd) != std::string_view::npos)
        return unreadable("a size with more after it");
    if (count > (std::uint64_t{1} << 40) / scale)
        return unreadable("larger than any board's");
    return {count * scale, ""};
}

bool ShowsBootBanner(const std::string& text)
{
    for (const std::string& line : Lines(text))
        for (const char* start : kBootBannerLines)
            if (StartsWith(line, start))
                return true;
    return false;
}

Banner ParseBanner(const std::string& text)
{
    Banner banner;
    banner.seen = ShowsBootBanner(text);
    const auto size = [](std::uint64_t bytes) { return SizeText(bytes); };
    for (const std::string& line : Lines(text)) {
        if (StartsWith(line, "Flash:"))
            Take(banner.flashSize, ParseBannerSize(std::string_view(line).substr(6)), "flash sizes", size);
        if (StartsWith(line, "flash size ")) {
            // 1.1.x's flash driver: "flash size 8MB, sector count = 128"
            const std::size_t comma = line.find(", sector count = ");
            Take(banner.flashSize,
                 comma == std::string::npos ? Fact<std::uint64_t>{std::nullopt, "\"" + line + "\" is no flash size line ostrel reads"}
                                            : ParseBannerSize(std::string_view(line).substr(11, comma - 11)),
                 "flash sizes", size);
        }
        if (StartsWith(line, "DRAM:")) {
            std::string_view shown = std::string_view(line).substr(5);
            // "4 GiB (effective 3.5 GiB)": the RAM the monitor can use is the second.
            if (const std::size_t effective = shown.find(" (effective "); effective != std::string_view::npos &&
                                                                             shown.back() == ')')
                shown = shown.substr(effective + 12, shown.size() - effective - 13);
            Take(banner.dramSize, ParseBannerSize(shown), "RAM sizes", size);
        }
        const bool stack = StartsWith(line, "Stack Pointer at:");
        if (StartsWith(line, "Reserving ") || stack) {
            Fact<std::uint32_t> address = HexAfter(line, " at:");
            if (!address.value)
                banner.monitorLow = address;
            else if (banner.monitorLow.unreadable.empty() &&
                     (!banner.monitorLow.value || *address.value < *banner.monitorLow.value)) {
                banner.monitorLow = address;
                banner.stackReported = stack;
            }
        }
    }
    return banner;
}

std::map<std::string, std::string> ParsePrintenv(const std::string& text)
{
    std::map<std::string, std::string> variables;
    for (const std::string& line : Lines(text)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        const std::string name = line.substr(0, equals);
        if (std::all_of(name.begin(), name.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '_' || c == '.' || c == '-';
            }))
            variables[name] = line.substr(equals + 1);
    }
    return variables;
}

bool IsProtectedName(const std::string& name)
{
    static const char* const names[] = {"art",    "eeprom", "caldata", "board_data",
                                        "u-boot-env", "nvram", "config", "cfg"};
    const std::string lower = Lower(name);
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return lower == n; });
}

bool IsBootloaderName(const std::string& name)
{
    const std::string lower = Lower(name);
    return lower == "u-boot" || lower == "uboot" || lower == "bootloader" || lower == "boot";
}

Fact<std::uint32_t> RouterMap::FlashBase(std::uint64_t flashSize) const
{
    if (!bootAddresses.value)
        return {std::nullopt, bootAddresses.unreadable};
    if (!flashSize || (flashSize & (flashSize - 1)) || flashSize > 0x100000000ull)
        return {std::nullopt, "a flash of " + SizeText(flashSize) + " has no start that bootcmd's address can give"};
    std::optional<std::uint32_t> base;
    for (const std::uint32_t address : *bootAddresses.value) {
        const auto start = static_cast<std::uint32_t>(address & ~(flashSize - 1));
        if (base && *base != start)
            return {std::nullopt, "bootcmd boots from two flash windows, " + Hex32(*base) + " and " + Hex32(start)};
        base = start;
    }
    return {base, ""};
}

Fact<std::uint32_t> RouterMap::FlashBase() const
{
    if (banner.flashSize.value || !bootAddresses.value)
        return FlashBase(banner.flashSize.value.value_or(0));
    return {std::nullopt, "the banner shows no flash size to find the flash's start with"};
}

bool RouterMap::SameEnvironment(const RouterMap& other) const
{
    return mapSource == other.mapSource && mtdpartsText == other.mtdpartsText &&
           bootAddresses.value == other.bootAddresses.value && bootAddresses.unreadable == other.bootAddresses.unreadable;
}

RouterMap ReadRouterMap(const std::string& banner, const std::string& printenv, const std::string& prompt)
{
    RouterMap map;
    map.banner = ParseBanner(banner);
    map.prompt = prompt;
    const auto variables = ParsePrintenv(printenv);
    std::optional<std::string> definition;
    if (const auto bootargs = variables.find("bootargs"); bootargs != variables.end())
        if ((definition = MtdpartsWord(bootargs->second)))
            map.mapSource = "bootargs";
    if (const auto own = variables.find("mtdparts"); !definition && own != variables.end()) {
        definition = own->second.rfind("mtdparts=", 0) == 0 ? own->second.substr(9) : own->second;
        map.mapSource = "the mtdparts variable";
    }
    if (definition) {
        ParsedMtdparts parsed = ParseMtdparts(*definition, map.banner.flashSize.value);
        map.mtdparts = parsed.parts;
        map.mapError = parsed.error;
        map.mtdpartsText = definition;
    }
    map.bootAddresses = BootAddresses(variables);
    return map;
}

namespace {
template <typename T, typename Show>
std::string FactText(const Fact<T>& fact, Show show)
{
    if (fact.value)
        return show(*fact.value);
    return fact.unreadable.empty() ? "not shown" : "unreadable (" + fact.unreadable + ")";
}
} // namespace

std::string MapTable(const RouterMap& map)
{
    std::string text;
    const auto base = map.FlashBase().value;
    const auto size = [](std::uint64_t bytes) { return SizeText(bytes); };
    if (!map.banner.seen)
        text += "The router's banner was not seen (it was caught at its prompt), so its flash and RAM are unknown.\n";
    else
        text += "The router's banner: flash " + FactText(map.banner.flashSize, size) + ", RAM " +
                FactText(map.banner.dramSize, size) +
                (map.banner.monitorLow.Shown()
                     ? ", the monitor keeps RAM from " + FactText(map.banner.monitorLow, [](std::uint32_t a) { return Hex32(a); })
                     : "") +
                ".\n";
    if (!map.mtdparts) {
        text += map.mapError.empty() ? "The router shows no flash map (no mtdparts in its environment).\n"
                                     : "The router's mtdparts (" + map.mapSource + ") cannot be read: " +
                                           map.mapError + ".\n";
        return text;
    }
    text += "The router's flash map (from " + map.mapSource + ", " + map.mtdparts->mtdId +
            (base ? ", flash at " + Hex32(*base) + " by bootcmd" : ", flash start unknown") + "):\n";
    char row[160];
    for (const Partition& part : map.mtdparts->partitions) {
        const std::string start = Hex32(base.value_or(0) + part.offset);
        std::snprintf(row, sizeof row, "  %-14s %s%s  %10s%s%s\n", part.name.c_str(), base ? "" : "+", start.c_str(),
                      SizeText(part.size).c_str(), IsProtectedName(part.name) ? "  (protected)" : "",
                      part.readOnly ? "  (read-only)" : "");
        text += row;
    }
    return text;
}

} // namespace ostrel

#include "board/router_map.h"

#include "board/layout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::optional<std::uint32_t> HexAfter(const std::string& line, const std::string& marker)
{
    const std::size_t at = line.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    const std::string rest = line.substr(at + marker.size());
    const std::size_t first = rest.find_first_not_of(' ');
    if (first == std::string::npos || !std::isxdigit(static_cast<unsigned char>(rest[first])))
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(rest.c_str() + first, &end, 16);
    if (errno == ERANGE || value > 0xffffffffull || (*end && !std::isspace(static_cast<unsigned char>(*end))))
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// "16 MB", "512 kB" after the marker at a line's start.
std::optional<std::uint32_t> SizeAfter(const std::string& line, const std::string& marker)
{
    if (line.rfind(marker, 0) != 0)
        return std::nullopt;
    std::istringstream words(line.substr(marker.size()));
    unsigned long long count = 0;
    std::string unit;
    if (!(words >> count >> unit))
        return std::nullopt;
    const std::uint64_t scale = unit == "kB" ? 1024 : unit == "MB" ? 1024 * 1024 : unit == "GB" ? 1024ull << 20 : 0;
    if (!scale || count == 0 || count * scale > 0x100000000ull)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count * scale, 0xffffffffull));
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

bool IsPowerOfTwo(std::uint32_t value)
{
    return value && !(value & (value - 1));
}

} // namespace

ParsedMtdparts ParseMtdparts(std::string_view text, std::optional<std::uint32_t> flashSize)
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

Banner ParseBanner(const std::string& text)
{
    Banner banner;
    for (const std::string& line : Lines(text)) {
        if (const auto flash = SizeAfter(line, "Flash:"))
            banner.flashSize = flash;
        if (const auto dram = SizeAfter(line, "DRAM:"))
            banner.dramSize = dram;
        const bool stack = line.rfind("Stack Pointer at:", 0) == 0;
        if (line.rfind("Reserving ", 0) == 0 || stack) {
            const auto address = HexAfter(line, " at:");
            if (address && (!banner.monitorLow || *address < *banner.monitorLow)) {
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

std::optional<std::uint32_t> RouterMap::FlashBase() const
{
    if (!bootAddress || !banner.flashSize || !IsPowerOfTwo(*banner.flashSize))
        return std::nullopt;
    return *bootAddress & ~(*banner.flashSize - 1);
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
        ParsedMtdparts parsed = ParseMtdparts(*definition, map.banner.flashSize);
        map.mtdparts = parsed.parts;
        map.mapError = parsed.error;
    }
    if (const auto bootcmd = variables.find("bootcmd"); bootcmd != variables.end()) {
        std::istringstream words(bootcmd->second);
        std::string command, address;
        words >> command >> address;
        if ((command == "bootm" || command == "bootm;") && address.rfind("0x", 0) == 0)
            map.bootAddress = HexAfter(address.substr(2), "");
    }
    return map;
}

std::string MapTable(const RouterMap& map)
{
    std::string text;
    const auto base = map.FlashBase();
    text += "The router's banner: flash " + (map.banner.flashSize ? SizeText(*map.banner.flashSize) : "not shown") +
            ", RAM " + (map.banner.dramSize ? SizeText(*map.banner.dramSize) : "not shown") +
            (map.banner.monitorLow ? ", the monitor keeps RAM from " + Hex32(*map.banner.monitorLow) : "") + ".\n";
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

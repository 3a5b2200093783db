#include "board/layout.h"

#include "tftp/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#ifndef OSTREL_INSTALLED_LAYOUTS
#define OSTREL_INSTALLED_LAYOUTS ""
#endif

namespace ostrel {

namespace {

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "0x9f000000", "65537", "128k", "8M": the value, or none.
std::optional<std::uint64_t> ParseNumber(const std::string& text)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno == ERANGE)
        return std::nullopt;
    std::uint64_t scale = 1;
    const std::string suffix = Lower(end);
    if (suffix == "k")
        scale = 1024;
    else if (suffix == "m")
        scale = 1024 * 1024;
    else if (!suffix.empty())
        return std::nullopt;
    if (value > 0xffffffffull / scale)
        return std::nullopt;
    return value * scale;
}

// "START +SIZE"
std::optional<FlashArea> ParseArea(const std::string& name, const std::string& text)
{
    std::istringstream words(text);
    std::string start, size, rest;
    words >> start >> size >> rest;
    if (size.size() < 2 || size[0] != '+' || !rest.empty())
        return std::nullopt;
    const auto from = ParseNumber(start), length = ParseNumber(size.substr(1));
    if (!from || !length || *length == 0 || *from + *length > 0x100000000ull)
        return std::nullopt;
    return FlashArea{name, static_cast<std::uint32_t>(*from), static_cast<std::uint32_t>(*length)};
}

// "MIN-MAX" or one size.
std::optional<SizeRange> ParseSizes(const std::string& text)
{
    const auto dash = text.find('-');
    const auto min = ParseNumber(Trimmed(text.substr(0, dash)));
    const auto max = dash == std::string::npos ? min : ParseNumber(Trimmed(text.substr(dash + 1)));
    if (!min || !max || *min == 0 || *min > *max)
        return std::nullopt;
    return SizeRange{*min, *max};
}

bool IsLayoutName(const std::string& name)
{
    return !name.empty() && name != kAutoLayoutName &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::islower(c) || std::isdigit(c) || c == '-' || c == '_' || c == '.';
           });
}

constexpr const char* kLinePlaceholders[] = {"{flash}", "{flash-size}", "{start}", "{erase}", "{copy}", "{load}"};

std::optional<std::string> FlashLineFault(const std::string& line)
{
    for (const unsigned char c : line)
        if (c < ' ' || c == 0x7f)
            return "the flash line holds a control character";
    std::string rest = line;
    for (const char* placeholder : kLinePlaceholders)
        for (std::size_t at; (at = rest.find(placeholder)) != std::string::npos;)
            rest.erase(at, std::char_traits<char>::length(placeholder));
    if (rest.find_first_of("{}") != std::string::npos)
        return "the flash line has an unknown {...} placeholder (known: {flash} {flash-size} {start} "
               "{erase} {copy} {load})";
    for (const char* needed : {"{start}", "{erase}", "{copy}"})
        if (line.find(needed) == std::string::npos)
            return std::string("the flash line lacks ") + needed;
    return std::nullopt;
}

char ListSeparator()
{
#ifdef _WIN32
    return ';';
#else
    return ':';
#endif
}

} // namespace

const Layout& BuiltInLayout()
{
    static const Layout layout = [] {
        Layout l;
        l.name = kBuiltInLayoutName;
        l.description = "AR7240, 16 MiB flash at 0x9f000000, 256 KiB boot loader, firmware from 0x9f050000 to the end";
        return l;
    }();
    return layout;
}

std::string LayoutError::Text() const
{
    return file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + reason;
}

std::optional<std::string> LayoutFault(const Layout& l)
{
    const std::uint64_t flashEnd = std::uint64_t{l.flashBase} + l.flashSize;
    for (const FlashArea* area : Areas(l))
        if (area->start < l.flashBase || area->End() > flashEnd)
            return "the area \"" + area->name + "\" (" + Hex32(area->start) + ", " + SizeText(area->size) +
                   ") lies outside the flash (" + Hex32(l.flashBase) + ", " + SizeText(l.flashSize) + ")";
    if (l.bootloader.start != l.flashBase)
        return "the boot loader area must start at the flash's start, " + Hex32(l.flashBase);
    if (l.firmware.start < l.bootloader.End())
        return "the firmware area must start after the boot loader area";
    for (std::size_t i = 0; i < l.protectedAreas.size(); ++i) {
        const FlashArea& area = l.protectedAreas[i];
        if (area.Overlaps(l.bootloader.start, l.bootloader.End()))
            return "the protected area \"" + area.name + "\" overlaps the boot loader area";
        for (std::size_t j = 0; j < i; ++j)
            if (area.Overlaps(l.protectedAreas[j].start, l.protectedAreas[j].End()))
                return "the protected areas \"" + l.protectedAreas[j].name + "\" and \"" + area.name + "\" overlap";
    }
    for (const FlashArea& area : l.unitData)
        if (area.size == 0 || area.start < l.bootloader.start || area.End() > l.bootloader.End())
            return "the unit data \"" + area.name + "\" (" + Hex32(area.start) + ", " + SizeText(area.size) +
                   ") must lie inside the boot loader area";
    for (ImageKind kind : {Bootloader, Firmware})
        if (l.Sizes(kind).max > l.Area(kind).size)
            return "the " + l.Area(kind).name + " sizes reach past its area (" + SizeText(l.Area(kind).size) + ")";
    if (l.prompts.empty())
        return "no prompt";
    return FlashLineFault(l.flashLine);
}

ParsedLayout ParseLayoutFile(const std::string& text, const std::string& fileName)
{
    const auto fail = [&](int line, std::string reason) {
        return ParsedLayout{std::nullopt, LayoutError{fileName, line, std::move(reason)}};
    };
    Layout l;
    l.source = fileName;
    l.prompts.clear();
    l.protectedAreas.clear();
    l.firmwareCopy = CopyLength::Image;
    std::map<std::string, int> seen;
    bool inSection = false, sawSection = false;
    std::optional<SizeRange> bootloaderSizes, firmwareSizes;
    std::istringstream lines(text);
    std::string raw;
    for (int number = 1; std::getline(lines, raw); ++number) {
        const std::string line = Trimmed(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[') {
            if (line != "[layout]")
                return fail(number, "unknown section " + line + " (the file has one section, [layout])");
            if (sawSection)
                return fail(number, "a second [layout] section");
            inSection = sawSection = true;
            continue;
        }
        if (!inSection)
            return fail(number, "a setting before the [layout] section");
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            return fail(number, "not a \"key = value\" line");
        const std::string key = Lower(Trimmed(line.substr(0, equals)));
        const std::string value = Trimmed(line.substr(equals + 1));
        const bool repeatable = key == "prompt" || key == "protected" || key == "unit-data";
        if (!repeatable && seen.count(key))
            return fail(number, "\"" + key + "\" given twice (first on line " + std::to_string(seen[key]) + ")");
        seen.emplace(key, number);
        const auto bad = [&](const std::string& what) { return fail(number, key + ": " + what + ", not \"" + value + "\""); };
        if (key == "name") {
            if (!IsLayoutName(value))
                return bad("a name of lower-case letters, digits, '-', '_' or '.' (and not \"auto\")");
            l.name = value;
        } else if (key == "description") {
            l.description = value;
        } else if (key == "checked") {
            if (value != "yes" && value != "no")
                return bad("yes or no");
            l.checked = value == "yes";
        } else if (key == "prompt") {
            if (value.empty() || value.find_first_of(" \t") != std::string::npos)
                return bad("the prompt as the monitor prints it, without blanks");
            l.prompts.push_back(value);
        } else if (key == "load-address") {
            const auto address = ParseNumber(value);
            if (!address)
                return bad("an address");
            l.loadAddress = static_cast<std::uint32_t>(*address);
        } else if (key == "flash" || key == "bootloader" || key == "firmware") {
            const auto area = ParseArea(key == "bootloader" ? "boot loader" : key, value);
            if (!area)
                return bad("START +SIZE, such as 0x9f000000 +8M");
            if (key == "flash")
                l.flashBase = area->start, l.flashSize = area->size;
            else
                (key == "bootloader" ? l.bootloader : l.firmware) = *area;
        } else if (key == "protected" || key == "unit-data") {
            const auto blank = value.find_first_of(" \t");
            const std::string name = value.substr(0, blank);
            const auto area = blank == std::string::npos ? std::nullopt : ParseArea(name, Trimmed(value.substr(blank)));
            if (!area)
                return bad(key == "protected" ? "NAME START +SIZE, such as ART 0x9f7f0000 +64k"
                                              : "NAME START +SIZE, such as mac-model-pin 0x9f01fc00 +1k");
            (key == "protected" ? l.protectedAreas : l.unitData).push_back(*area);
        } else if (key == "bootloader-sizes" || key == "firmware-sizes") {
            const auto sizes = ParseSizes(value);
            if (!sizes)
                return bad("MIN-MAX or one size in bytes");
            (key == "bootloader-sizes" ? bootloaderSizes : firmwareSizes) = sizes;
        } else if (key == "firmware-copy") {
            if (value != "image" && value != "area")
                return bad("image or area");
            l.firmwareCopy = value == "area" ? CopyLength::WholeArea : CopyLength::Image;
        } else if (key == "flash-line") {
            l.flashLine = value;
        } else {
            return fail(number, "unknown key \"" + key + "\"");
        }
    }
    for (const char* needed : {"name", "prompt", "load-address", "flash", "bootloader", "firmware"})
        if (!seen.count(needed))
            return fail(0, std::string("\"") + needed + "\" is missing");
    l.bootloaderSizes = bootloaderSizes.value_or(SizeRange{0x10001, l.bootloader.size});
    l.firmwareSizes = firmwareSizes.value_or(SizeRange{std::uint64_t{l.bootloader.size} + 1, l.firmware.size});
    if (const auto fault = LayoutFault(l))
        return fail(0, *fault);
    return ParsedLayout{l, std::nullopt};
}

std::vector<std::string> LayoutFolders()
{
    std::vector<std::string> folders;
    const char separator = ListSeparator();
    if (const char* path = std::getenv("OSTREL_LAYOUT_PATH")) {
        std::string list = path;
        for (std::size_t from = 0; from <= list.size();) {
            const std::size_t to = std::min(list.find(separator, from), list.size());
            if (to > from)
                folders.push_back(list.substr(from, to - from));
            from = to + 1;
        }
    }
    for (const std::string& settings : TftpSettingsCandidates()) {
        const std::filesystem::path folder = std::filesystem::path(settings).parent_path() / "layouts";
        folders.push_back(folder.string());
    }
    if (*OSTREL_INSTALLED_LAYOUTS)
        folders.emplace_back(OSTREL_INSTALLED_LAYOUTS);
    return folders;
}

const Layout* LayoutCatalog::Find(const std::string& name) const
{
    for (const Layout& layout : layouts)
        if (layout.name == name)
            return &layout;
    if (IsLayoutPath(name))
        for (const Layout& layout : layouts)
            if (layout.source == name)
                return &layout;
    return nullptr;
}

namespace {
// The file's text, or none when it cannot be read.
std::optional<std::string> ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
        return std::nullopt;
    return text.str();
}
} // namespace

LayoutCatalog LoadLayoutsFrom(const std::vector<std::string>& folders)
{
    LayoutCatalog catalog;
    catalog.layouts.push_back(BuiltInLayout());
    std::map<std::string, std::string> texts; // of the files that serve a name
    for (const std::string& folder : folders) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().extension() == ".layout" && entry.is_regular_file(error))
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::optional<std::string> text = ReadText(file);
            if (!text) {
                catalog.errors.push_back({file.string(), 0, "cannot be read"});
                continue;
            }
            ParsedLayout parsed = ParseLayoutFile(*text, file.string());
            if (parsed.error) {
                catalog.errors.push_back(*parsed.error);
            } else if (const Layout* serving = catalog.Find(parsed.layout->name)) {
                // The same file installed twice (beside the program and in the data folder) hides nothing.
                if (texts.count(serving->name) == 0 || texts[serving->name] != *text)
                    catalog.shadowed.push_back({parsed.layout->name, file.string(), serving->source});
            } else {
                texts[parsed.layout->name] = *text;
                catalog.layouts.push_back(std::move(*parsed.layout));
            }
        }
    }
    return catalog;
}

bool IsLayoutPath(const std::string& choice)
{
    return choice.find_first_of("/\\") != std::string::npos ||
           (choice.size() > 7 && choice.compare(choice.size() - 7, 7, ".layout") == 0);
}

LayoutCatalog LoadLayoutsFor(const std::string& choice)
{
    LayoutCatalog catalog = LoadLayouts();
    if (!IsLayoutPath(choice))
        return catalog;
    const std::optional<std::string> text = ReadText(choice);
    if (!text) {
        catalog.errors.push_back({choice, 0, "cannot be read"});
        return catalog;
    }
    ParsedLayout parsed = ParseLayoutFile(*text, choice);
    if (parsed.error)
        catalog.errors.push_back(*parsed.error);
    else
        catalog.layouts.push_back(std::move(*parsed.layout));
    return catalog;
}

LayoutCatalog LoadLayouts()
{
    return LoadLayoutsFrom(LayoutFolders());
}

std::string AddressText(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", address);
    return text;
}

std::string LengthText(std::uint32_t length)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", length);
    return text;
}

std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string SizeText(std::uint64_t bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::vector<const FlashArea*> Areas(const Layout& layout)
{
    std::vector<const FlashArea*> areas{&layout.bootloader, &layout.firmware};
    for (const FlashArea& area : layout.protectedAreas)
        areas.push_back(&area);
    return areas;
}

std::string AreaFileWord(const std::string& name)
{
    std::string word = Lower(name);
    std::replace(word.begin(), word.end(), ' ', '-');
    return word;
}

const FlashArea* FindArea(const Layout& layout, const std::string& name)
{
    std::string wanted = AreaFileWord(name);
    if (wanted == "bootloader")
        wanted = "boot-loader";
    for (const FlashArea* area : Areas(layout))
        if (AreaFileWord(area->name) == wanted)
            return area;
    return nullptr;
}

std::string AreaTable(const Layout& layout)
{
    std::vector<const FlashArea*> areas = Areas(layout);
    std::sort(areas.begin(), areas.end(), [](const FlashArea* a, const FlashArea* b) { return a->start < b->start; });
    std::string table;
    char row[160];
    for (const FlashArea* area : areas) {
        const bool guarded = area != &layout.bootloader && area != &layout.firmware;
        std::snprintf(row, sizeof row, "  %-14s %s  %10s%s\n", area->name.c_str(), Hex32(area->start).c_str(),
                      SizeText(area->size).c_str(), guarded ? "  (protected)" : "");
        table += row;
    }
    for (const FlashArea& unit : layout.unitData) {
        std::snprintf(row, sizeof row, "  %-14s %s  %10s  (this unit's own, kept)\n", unit.name.c_str(),
                      Hex32(unit.start).c_str(), SizeText(unit.size).c_str());
        table += row;
    }
    return table;
}

} // namespace ostrel

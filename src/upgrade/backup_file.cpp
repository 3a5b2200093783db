#include "upgrade/backup_file.h"

#include "tftp/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace ostrel {

namespace {
constexpr char kAreaForm[] = "ADDRESS:LENGTH, e.g. 0x9f000000:256k (ADDRESS in hex with 0x, LENGTH in hex "
                             "with 0x or in decimal with k or m)";

// Digits of the base, at least one, no more than fit 64 bits.
std::optional<std::uint64_t> Number(const std::string& digits, int base)
{
    if (digits.empty() || digits.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool HasHexPrefix(const std::string& text)
{
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::optional<std::uint64_t> Address(const std::string& text)
{
    return HasHexPrefix(text) ? Number(text.substr(2), 16) : std::nullopt;
}

std::optional<std::uint64_t> Length(std::string text)
{
    if (HasHexPrefix(text))
        return Number(text.substr(2), 16);
    std::uint64_t unit = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K'))
        unit = 1u << 10;
    else if (!text.empty() && (text.back() == 'm' || text.back() == 'M'))
        unit = 1u << 20;
    if (unit != 1)
        text.pop_back();
    const std::optional<std::uint64_t> count = Number(text, 10);
    if (!count || *count > (std::uint64_t(1) << 32))
        return std::nullopt;
    return *count * unit;
}
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

BackupArea Named(const std::string& name, const FlashArea& area)
{
    return {name, {area.start, area.size}};
}

// The layout's areas by every name --area takes for them.
std::vector<std::pair<std::string, BackupArea>> NamedAreas(const Layout& layout)
{
    std::vector<std::pair<std::string, BackupArea>> named = {
        {"boot-loader", Named("boot-loader", layout.bootloader)},
        {"bootloader", Named("boot-loader", layout.bootloader)},
        {"firmware", Named("firmware", layout.firmware)},
        {"flash", BackupArea{"flash", {layout.flashBase, layout.flashSize}}},
    };
    const struct {
        const char* alias;
        std::vector<std::string> names;
    } usual[] = {
        {"calibration", {"art", "eeprom", "caldata", "calibration"}},
        {"environment", {"u-boot-env", "uboot-env", "env", "environment"}},
    };
    for (const auto& [alias, names] : usual)
        for (const FlashArea& area : layout.protectedAreas)
            if (std::find(names.begin(), names.end(), Lower(area.name)) != names.end()) {
                named.emplace_back(alias, Named(alias, area));
                break;
            }
    for (const FlashArea& area : layout.protectedAreas)
        named.emplace_back(Lower(area.name), Named(Lower(area.name), area));
    return named;
}

std::string AreaNames(const Layout& layout)
{
    std::string names;
    for (const auto& [name, area] : NamedAreas(layout))
        if (name != "bootloader" && names.find(" " + name + ",") == std::string::npos)
            names += " " + name + ",";
    names.pop_back();
    return names;
}
} // namespace

std::optional<BackupArea> ResolveArea(const std::string& text, const Layout& layout, std::string& error)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        for (const auto& [name, area] : NamedAreas(layout))
            if (name == Lower(text))
                return area;
        error = "--area " + text + ": the layout " + layout.name + " names the areas" + AreaNames(layout) +
                "; or give " + kAreaForm;
        return std::nullopt;
    }
    if (text.find(':', colon + 1) != std::string::npos) {
        error = "--area " + text + ": give " + kAreaForm;
        return std::nullopt;
    }
    const std::optional<std::uint64_t> address = Address(text.substr(0, colon));
    const std::optional<std::uint64_t> length = Length(text.substr(colon + 1));
    if (!address || !length) {
        error = "--area " + text + ": give " + kAreaForm;
        return std::nullopt;
    }
    if (*length == 0 || *address + *length > (std::uint64_t(1) << 32)) {
        error = "--area " + text + ": the range must hold at least one byte and end within the 32-bit address space";
        return std::nullopt;
    }
    return BackupArea{"range", {static_cast<std::uint32_t>(*address), static_cast<std::uint32_t>(*length)}};
}

std::string BackupFileName(const std::string& board, const BackupArea& area, const std::tm& date)
{
    char name[160];
    std::snprintf(name, sizeof name, "%s-%s-%08x-%04d%02d%02d.bin", board.c_str(), area.name.c_str(),
                  area.range.address, date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    return name;
}

std::string BackupFolder()
{
    const std::string data = OstrelDataFolder();
    return data.empty() ? std::string() : data + "backups" + data.back();
}

std::string DefaultBackupPath(const std::string& board, const BackupArea& area)
{
    const std::string folder = BackupFolder();
    if (folder.empty())
        return "";
    const std::time_t now = std::time(nullptr);
    std::tm date{};
#ifdef _WIN32
    localtime_s(&date, &now);
#else
    localtime_r(&now, &date);
#endif
    const std::string name = BackupFileName(board, area, date);
    const std::string stem = folder + name.substr(0, name.size() - 4);
    std::string path = folder + name;
    std::error_code error;
    for (int count = 2; std::filesystem::exists(path, error); ++count)
        path = stem + "-" + std::to_string(count) + ".bin";
    return path;
}

std::optional<std::string> WriteBackupFile(const std::string& path, const std::vector<std::uint8_t>& bytes, bool replace)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target(path);
    if (!replace && fs::exists(target, error))
        return path + " exists already";
    if (target.has_parent_path() && !fs::exists(target.parent_path(), error))
        fs::create_directories(target.parent_path(), error);
    if (error)
        return "cannot make the folder " + target.parent_path().string() + ": " + error.message();
    const fs::path partial = target.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            fs::remove(partial, error);
            return "cannot write " + partial.string();
        }
    }
    fs::rename(partial, target, error);
    if (error) {
        const std::string why = error.message();
        fs::remove(partial, error);
        return "cannot rename " + partial.string() + " to " + path + ": " + why;
    }
    return std::nullopt;
}

} // namespace ostrel

/*
 * Turns the text naming a backup area into a flash range, and puts the bytes read from such a
 * range into a file. Names are compared in the form AreaFileWord gives them, so one spelling
 * serves the command line, the offered lists and the file names. On the file side,
 * CheckBackupTarget and WriteBackupFile share WritePartial: the check runs it with no bytes and
 * removes the result, the write runs it with the real bytes and then renames. Failures come back
 * as text, in the error argument or as the returned string. No state is kept between calls.
 */
#include "upgrade/backup_file.h"

#include "tftp/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace ostrel {

namespace {
constexpr char kAreaForm[] = "ADDRESS:LENGTH, e.g. 0x9f000000:256k (ADDRESS in hex with 0x, LENGTH in hex "
                             "with 0x or in decimal with k or m)";

// Digits of the base, at least one, no more than fit 64 bits.
std::optional<std::uint64_t> Number(const std::string& digits, int base)
{
    // Sixteen digits is the most that 64 bits can hold in base 16; in base 10 it stays below
    // 10^16, so the sum below cannot overflow in either base.
    if (digits.empty() || digits.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        // Stays -1 for a character that is no digit of the base, including a to f in base 10, and
        // one such character rejects the whole text.
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        // "1f" in base 16 gives 1, then 1 * 16 + 15 = 31.
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool HasHexPrefix(const std::string& text)
{
    // At least one character must follow the prefix, so a bare "0x" is not taken as hex; Length
    // then tries it as decimal and fails on the x.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The prefix is required: "9f000000" without it gives none rather than being read as decimal.
std::optional<std::uint64_t> Address(const std::string& text)
{
    return HasHexPrefix(text) ? Number(text.substr(2), 16) : std::nullopt;
}

// Takes its text by value because the unit letter is cut off before the digits are parsed. "256k"
// becomes "256" with unit 1024, so 262144.
std::optional<std::uint64_t> Length(std::string text)
{
    // Hex is tested first and takes no unit letter: in "0x40k" the k is an invalid digit.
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
    // The count is limited before the multiplication: 2^32 times the largest unit, 2^20, is 2^52
    // and fits 64 bits.
    if (!count || *count > (std::uint64_t(1) << 32))
        return std::nullopt;
    return *count * unit;
}
BackupArea Named(const FlashArea& area)
{
    return {AreaFileWord(area.name), {area.start, area.size}};
}

// The protected areas that usually hold the calibration and the environment, by their names.
const struct {
    const char* alias;
    // Compared with AreaFileWord of an area's name, so entries must be written the way that
    // function spells them.
    std::vector<std::string> names;
} kUsualNames[] = {
    {"calibration", {"art", "eeprom", "caldata", "calibration"}},
    {"environment", {"u-boot-env", "uboot-env", "env", "environment"}},
};

// The order of the layout's areas decides, not the order of names. The pointer refers into layout
// and is valid only as long as its list of protected areas is unchanged.
const FlashArea* ProtectedAreaFor(const Layout& layout, const std::vector<std::string>& names)
{
    for (const FlashArea& area : layout.protectedAreas)
        if (std::find(names.begin(), names.end(), AreaFileWord(area.name)) != names.end())
            return &area;
    return nullptr;
}

// The area a name gives on the layout, named as the layout names it, so that flash --area takes
// the same name to write it back.
std::optional<BackupArea> AreaNamed(const std::string& text, const Layout& layout)
{
    const std::string word = AreaFileWord(text);
    // Tested before the layout's own areas, so the word "flash" means the whole chip whatever the
    // layout names.
    if (word == "flash")
        return BackupArea{"flash", {layout.flashBase, layout.flashSize}};
    for (const auto& [alias, names] : kUsualNames)
        if (word == alias) {
            const FlashArea* area = ProtectedAreaFor(layout, names);
            // An alias is settled here: when no protected area bears one of its usual names the
            // answer is none, and FindArea is not tried.
            return area ? std::optional<BackupArea>(Named(*area)) : std::nullopt;
        }
    const FlashArea* area = FindArea(layout, text);
    return area ? std::optional<BackupArea>(Named(*area)) : std::nullopt;
}

std::string AreaNames(const Layout& layout)
{
    // Starts with a space because ResolveArea appends the list directly after "names the areas".
    std::string names = " flash";
    for (const FlashArea* area : Areas(layout))
        names += ", " + AreaFileWord(area->name);
    for (const auto& [alias, known] : kUsualNames)
        if (const FlashArea* area = ProtectedAreaFor(layout, known))
            names += std::string(", ") + alias + " (" + AreaFileWord(area->name) + ")";
    return names;
}
} // namespace

std::optional<BackupArea> ResolveArea(const std::string& text, const Layout& layout, std::string& error)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        // Without a colon the text can only be a name; on failure the message lists the names this
        // layout would accept.
        if (std::optional<BackupArea> area = AreaNamed(text, layout))
            return area;
        error = "--area " + text + ": the layout " + layout.name + " names the areas" + AreaNames(layout) +
                "; or give " + kAreaForm;
        return std::nullopt;
    }
    // A second colon is refused here, before the text is cut in two at the first one.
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
    // Exclusive end, kept in 64 bits so that a flash reaching the top of the 32-bit address space
    // ends at 0x100000000 instead of wrapping to 0.
    const std::uint64_t flashEnd = std::uint64_t(layout.flashBase) + layout.flashSize;
    if (*address < layout.flashBase || *address + *length > flashEnd) {
        char range[96];
        // Shows the last byte inside the range, not the end: 0x9f000000 with 256k reads
        // "0x9f000000 ... 0x9f03ffff".
        std::snprintf(range, sizeof range, "0x%08llx ... 0x%08llx", static_cast<unsigned long long>(*address),
                      static_cast<unsigned long long>(*address + *length - 1));
        error = "--area " + text + ": " + range + " is not in the flash of the layout " + layout.name + " (" +
                Hex32(layout.flashBase) + " ... " + Hex32(static_cast<std::uint32_t>(flashEnd - 1)) + ")";
        return std::nullopt;
    }
    return BackupArea{"range", {static_cast<std::uint32_t>(*address), static_cast<std::uint32_t>(*length)}};
}

// Works on its own copy of the layout, so the caller's stays as it was.
Layout WithMapProtected(Layout layout, const RouterMap& map)
{
    // Must come before the loop, which dereferences mtdparts.
    if (!map.HasMap())
        return layout;
    for (const Partition& part : map.mtdparts->partitions) {
        // Partition offsets count from the start of the flash while layout areas hold absolute
        // addresses, hence the base is added here; End() below is compared with the flash size
        // alone.
        const std::uint64_t start = std::uint64_t{layout.flashBase} + part.offset, end = start + part.size;
        if (!IsProtectedName(part.name) || FindArea(layout, part.name) || part.End() > layout.flashSize)
            continue;
        // The list includes partitions added by earlier rounds, so of two overlapping partitions
        // in the map the first one is kept.
        const bool overlaps = std::any_of(layout.protectedAreas.begin(), layout.protectedAreas.end(),
                                          [&](const FlashArea& kept) { return kept.Overlaps(start, end); });
        if (!overlaps)
            layout.protectedAreas.push_back({part.name, static_cast<std::uint32_t>(start), part.size});
    }
    return layout;
}

std::string ReadDurationText(std::uint64_t length)
{
    // md.l prints 68 characters for every 16 bytes; the crc32 checks add about 3%; 10 bits a
    // character at 115200 baud.
    const auto seconds = static_cast<long long>(static_cast<double>(length) * 68 / 16 * 1.03 / 11520 + 0.5);
    if (seconds >= 3600)
        return "about " + std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
    // Seconds are shown up to 119; from there on minutes are rounded to the nearest, so 150 s
    // reads "about 3 min".
    if (seconds >= 120)
        return "about " + std::to_string((seconds + 30) / 60) + " min";
    // A very short or empty read shows 1 s rather than 0.
    return "about " + std::to_string(std::max(1LL, seconds)) + " s";
}

std::vector<std::string> BackupAreaNames(const Layout& layout)
{
    std::vector<std::string> names{"boot-loader"};
    // An area found through an alias appears twice in the list, here under the alias and below
    // under its own name.
    for (const auto& [alias, known] : kUsualNames)
        if (ProtectedAreaFor(layout, known))
            names.emplace_back(alias);
    names.emplace_back("flash");
    for (const FlashArea& area : layout.protectedAreas)
        names.push_back(AreaFileWord(area.name));
    return names;
}

std::string BackupFileName(const std::string& board, const BackupArea& area, const std::tm& date)
{
    char name[160];
    // std::tm counts years from 1900 and months from 0, so 126 and 11 give 202612.
    std::snprintf(name, sizeof name, "%s-%s-%08x-%04d%02d%02d.bin", board.c_str(), area.name.c_str(),
                  area.range.address, date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    return name;
}

std::string BackupFolder()
{
    const std::string data = OstrelDataFolder();
    // Reuses the last character of the data folder as the separator, which relies on that path
    // ending in one; back() needs the test for empty first.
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
    // Cuts the four characters of ".bin" so that the counter can go before them.
    const std::string stem = folder + name.substr(0, name.size() - 4);
    std::string path = folder + name;
    std::error_code error;
    // With an error code, exists reports false instead of throwing, so a path that cannot be
    // examined ends the search. The name is free only at this moment; WritePartial looks again
    // unless replace is set.
    for (int count = 2; std::filesystem::exists(path, error); ++count)
        path = stem + "-" + std::to_string(count) + ".bin";
    return path;
}

namespace {
// The folder made, the temporary file beside path written with bytes; the failure with its
// reason, or none. Nothing is left behind on failure.
std::optional<std::string> WritePartial(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes,
                                        bool replace)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!replace && fs::exists(target, error))
        return target.string() + " exists already";
    // Tested even with replace set, since a folder cannot be replaced by the file.
    if (fs::is_directory(target, error))
        return target.string() + " is a folder";
    if (target.has_parent_path() && !fs::exists(target.parent_path(), error))
        fs::create_directories(target.parent_path(), error);
    if (error)
        return "cannot make the folder " + target.parent_path().string() + ": " + error.message();
    // CheckBackupTarget and WriteBackupFile build this same name themselves to remove or rename
    // the file, so the suffix must change in all three places.
    const std::string partial = target.string() + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (!out)
        return "cannot write " + partial + ": " + std::strerror(errno);
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Saved at once because fclose may overwrite errno.
    const int writeError = written ? 0 : errno;
    // Buffered bytes may reach the disk only now, so a full disk can show up here although fwrite
    // succeeded; the close counts as part of the write.
    const bool closed = std::fclose(out) == 0;
    const int why = writeError ? writeError : errno;
    if (written && closed)
        return std::nullopt;
    fs::remove(partial, error);
    return "cannot write " + partial + ": " + std::strerror(why);
}
} // namespace

std::optional<std::string> CheckBackupTarget(const std::string& path, bool replace)
{
    // Passing no bytes still makes the folder and opens the file, and an existing target is
    // refused before the long read instead of after it.
    if (std::optional<std::string> failure = WritePartial(path, {}, replace))
        return failure;
    std::error_code error;
    std::filesystem::remove(path + ".partial", error);
    return std::nullopt;
}

std::optional<std::string> WriteBackupFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                           bool replace)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target(path);
    // The target is examined again, as a file may have appeared there since CheckBackupTarget ran.
    if (std::optional<std::string> failure = WritePartial(target, bytes, replace))
        return failure;
    const fs::path partial = target.string() + ".partial";
    // The temporary file lies in the same folder, so the rename stays within one directory.
    fs::rename(partial, target, error);
    if (error) {
        // Taken before the cleanup, which reuses error and would replace the reason.
        const std::string why = error.message();
        fs::remove(partial, error);
        return "cannot rename " + partial.string() + " to " + path + ": " + why;
    }
    return std::nullopt;
}

} // namespace ostrel

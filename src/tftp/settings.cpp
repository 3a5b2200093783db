/*
 * Finds the settings file, turns one section of it into the globals the server runs with, and
 * keeps the home folder under its own lock. LoadTftpSettings leads: it resets values, picks a
 * file, has the section packed into a list of NUL-ended entries and passes the usable ones to
 * ApplySetting. The default home folder comes last, once it is known whether a home was set. The
 * paths involved are worked out from the executable's path and from environment variables.
 */
#include "tftp/settings.h"

#include "tftp/log.h"
#include "tftp/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace ostrel {

std::uint32_t TftpListenAddress = 0;
std::uint16_t TftpMaxBlockSize = 4096;
std::uint16_t TftpInterval = 10;
bool TftpOverwrite = false;
std::string TftpSettingsPath;
// LoadTftpSettings leaves this one alone, so a front end's choice survives the load.
bool TftpReadOnly = false;

namespace {

constexpr const char* SectionName = "TFTP-OPTIONS";
constexpr std::size_t LineCapacity = 255; // 254 characters and the NUL

// The text is a fixed array so that CopyTftpHomeFolder can hand it out without allocating.
// StartValue also serves as the mark of a home that was not set yet.
struct GuardedHomeFolder {
    GuardedHomeFolder() { std::snprintf(text, sizeof text, "%s", StartValue().c_str()); }
    static std::string StartValue() { return std::string(".") + FolderSeparator(); }

    std::mutex lock;
    char text[TftpHomeFolderCapacity];
};

GuardedHomeFolder TftpHomeFolder;

std::mutex executablePathLock;
std::string executablePathOverride;

std::string ExecutablePathInUse()
{
    std::lock_guard<std::mutex> guard(executablePathLock);
    return executablePathOverride.empty() ? ExecutablePath() : executablePathOverride;
}

char FoldToLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char FoldToUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsAsciiLetterOrDigit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Only line is folded, so prefix must already be upper case. A line shorter than prefix fails at
// its NUL, before anything past it is read.
bool StartsWithFoldedUpper(const char* line, const char* prefix)
{
    for (; *prefix; ++line, ++prefix)
        if (FoldToUpper(*line) != *prefix)
            return false;
    return true;
}

// Appends line without its trailing blanks and control characters, if it fits with the
// empty entry that ends the list.
void StoreEntry(char (&entries)[TftpSettingsCapacity], std::size_t& used, const char* line)
{
    std::size_t length = std::strlen(line);
    // The cast matters where char is signed: UTF-8 bytes above 127 would be negative there and be
    // cut off as blanks.
    while (length > 0 && static_cast<unsigned char>(line[length - 1]) <= 32)
        --length;
    // With 4000 bytes used, a line of 94 characters still fits and leaves the last byte zero as
    // the list's end; one of 95 is dropped. A shorter line after it may still be stored.
    if (length == 0 || used + length + 1 >= TftpSettingsCapacity)
        return;
    std::memcpy(entries + used, line, length);
    entries[used + length] = 0;
    used += length + 1;
}

// Text without a leading number gives 0, and larger numbers wrap: 65546 becomes 10. Callers bring
// the result into range afterwards.
std::uint16_t LowSixteenBits(const char* value)
{
    return static_cast<std::uint16_t>(std::strtol(value, nullptr, 10));
}

// Only a ".." that is a whole path part counts, with either slash as separator: "a/../b" has one,
// "a..b" and "..." have none.
bool HasParentStep(std::string_view folder)
{
    for (std::size_t at = folder.find(".."); at != std::string_view::npos; at = folder.find("..", at + 1)) {
        const bool starts = at == 0 || folder[at - 1] == '/' || folder[at - 1] == '\\';
        const bool ends = at + 2 == folder.size() || folder[at + 2] == '/' || folder[at + 2] == '\\';
        if (starts && ends)
            return true;
    }
    return false;
}

// The value with "/" appended; a folder with ".." steps is made absolute and normal first.
std::string HomeFromSetting(std::string folder)
{
    if (HasParentStep(folder)) {
        // Both slashes become the host's separator first, since normalizing would otherwise take a
        // foreign one for part of a name.
        std::replace(folder.begin(), folder.end(), FolderSeparator() == '/' ? '\\' : '/', FolderSeparator());
        std::error_code error;
        // Steps are resolved in the text alone, without following links. With "/" as separator,
        // "/srv/a/../tftp" becomes "/srv/tftp" here and "/srv/tftp/" below. If absolute fails, the
        // folder as written is kept.
        const std::string normal = std::filesystem::absolute(folder, error).lexically_normal().string();
        if (!error)
            folder = normal;
    }
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// Splits at the first "=", so a value may hold more of them. Entries without "=" and unknown keys
// are ignored, and a key given twice keeps its last usable value.
void ApplySetting(const char* entry)
{
    char key[LineCapacity];
    const char* equals = std::strchr(entry, '=');
    if (!equals || static_cast<std::size_t>(equals - entry) >= sizeof key)
        return;
    std::memcpy(key, entry, static_cast<std::size_t>(equals - entry));
    key[equals - entry] = 0;
    const char* value = equals + 1;

    if (CompareNoCase(key, "home") == 0) {
        SetTftpHomeFolder(HomeFromSetting(value));
    } else if (CompareNoCase(key, "listen-on") == 0) {
        const std::uint32_t address = ParseIpv4Address(value);
        // An all-ones result becomes 0, so the server then listens on any local address.
        TftpListenAddress = address == 0xFFFFFFFFu ? 0 : address;
    } else if (CompareNoCase(key, "blksize") == 0) {
        const std::uint16_t size = LowSixteenBits(value);
        // Kept within 512 and 4096: 100 becomes 512 and 9000 becomes 4096.
        TftpMaxBlockSize = size < 512 ? 512 : size > 4096 ? 4096 : size;
    } else if (CompareNoCase(key, "interval") == 0) {
        const std::uint16_t seconds = LowSixteenBits(value);
        // A 0, which is also what a value without digits gives, becomes 5, while a missing key
        // leaves the 10 from LoadTftpSettings. 90 becomes 60. The server loop's wait is derived
        // from this, so it must not be zero.
        TftpInterval = seconds == 0 ? 5 : seconds > 60 ? 60 : seconds;
    } else if (CompareNoCase(key, "overwrite") == 0) {
        // Only a lone "y" or "Y" turns this on; "yes" leaves it off.
        TftpOverwrite = CompareNoCase(value, "y") == 0;
    }
}

// With no folder set, the user's TFTP folder, made on first use: never the program's own.
void UseDefaultFolderIfHomeUnset()
{
    const std::string folder = DefaultTftpFolder();
    if (folder.empty() || folder.size() >= TftpHomeFolderCapacity)
        return;
    std::lock_guard<std::mutex> guard(TftpHomeFolder.lock);
    // The comparison and the copy below share one lock, so a folder set from another thread in
    // between is not overwritten.
    if (GuardedHomeFolder::StartValue() != TftpHomeFolder.text)
        return;
    std::error_code error;
    // A failure to create the folder is ignored, and the folder is still taken as home.
    std::filesystem::create_directories(folder, error);
    std::memcpy(TftpHomeFolder.text, folder.c_str(), folder.size() + 1);
}

// An environment variable's value, or empty.
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, which a std::string must not be built from. Callers
    // see unset and empty as the same.
    return value ? value : "";
}

// $variable, else $HOME/fallback; empty when neither is set.
std::string UserFolder(const char* variable, const char* fallback)
{
    std::string folder = Environment(variable);
    if (!folder.empty())
        return folder;
    const std::string home = Environment("HOME");
    return home.empty() ? std::string() : home + "/" + fallback;
}

// The first candidate that exists, else the first one.
std::string ChooseSettingsFile()
{
    const std::vector<std::string> candidates = TftpSettingsCandidates();
    for (const std::string& candidate : candidates) {
        std::error_code error;
        // The overload with an error code does not throw: a candidate that cannot be checked
        // counts as absent, and the search goes on.
        if (std::filesystem::exists(candidate, error)) {
            TftpLog("TFTP: settings from " + candidate);
            return candidate;
        }
    }
    std::string looked;
    for (const std::string& candidate : candidates)
        looked += (looked.empty() ? "" : ", ") + candidate;
    TftpLog("TFTP: no settings file (looked for " + looked + "); built-in settings");
    // The list is never empty, because TftpSettingsCandidates starts it with the path derived from
    // the executable.
    return candidates.front();
}

} // namespace

bool SetTftpHomeFolder(std::string_view folder)
{
    // Checked before anything is written, so a refusal leaves the old folder whole. 511 characters
    // still leave room for the NUL.
    if (folder.size() >= TftpHomeFolderCapacity || folder.find('\0') != std::string_view::npos)
        return false;
    std::lock_guard<std::mutex> guard(TftpHomeFolder.lock);
    std::memcpy(TftpHomeFolder.text, folder.data(), folder.size());
    TftpHomeFolder.text[folder.size()] = 0;
    return true;
}

std::string GetTftpHomeFolder()
{
    std::lock_guard<std::mutex> guard(TftpHomeFolder.lock);
    return TftpHomeFolder.text;
}

std::size_t CopyTftpHomeFolder(char (&out)[TftpHomeFolderCapacity])
{
    std::lock_guard<std::mutex> guard(TftpHomeFolder.lock);
    std::memcpy(out, TftpHomeFolder.text, sizeof out);
    return std::strlen(out);
}

void SetTftpExecutablePath(std::string path)
{
    std::lock_guard<std::mutex> guard(executablePathLock);
    executablePathOverride = std::move(path);
}

std::string SettingsPathFor(const std::string& executablePath)
{
    const std::size_t nameStart = executablePath.rfind(FolderSeparator()) + 1; // npos + 1 == 0
    const std::size_t dot = executablePath.rfind('.');
    // A dot in a folder name does not count: in "/opt/v1.2/ostrel" the name starts at 10 and the
    // last dot is at 7, so ".ini" is appended. "/opt/ostrel.bin" becomes "/opt/ostrel.ini".
    if (dot == std::string::npos || dot < nameStart)
        return executablePath + ".ini";
    return executablePath.substr(0, dot + 1) + "ini";
}

std::string TftpProgramFolder()
{
    const std::string executable = ExecutablePathInUse();
    const std::size_t cut = executable.rfind(FolderSeparator());
    return cut == std::string::npos ? std::string() : executable.substr(0, cut + 1);
}

std::vector<std::string> TftpSettingsCandidates()
{
    std::vector<std::string> candidates{SettingsPathFor(ExecutablePathInUse())};
    const char separator = FolderSeparator();
    // The separator doubles as the test for Windows, here and in OstrelDataFolder.
    if (separator == '\\') {
        if (const std::string folder = Environment("APPDATA"); !folder.empty())
            candidates.push_back(folder + "\\ostrel\\ostrel.ini");
        return candidates;
    }
    if (const std::string folder = UserFolder("XDG_CONFIG_HOME", ".config"); !folder.empty())
        candidates.push_back(folder + "/ostrel/ostrel.ini");
    candidates.push_back("/etc/ostrel/ostrel.ini");
    return candidates;
}

std::string OstrelDataFolder()
{
    if (FolderSeparator() == '\\') {
        const std::string folder = Environment("LOCALAPPDATA");
        return folder.empty() ? std::string() : folder + "\\ostrel\\";
    }
    const std::string folder = UserFolder("XDG_DATA_HOME", ".local/share");
    return folder.empty() ? std::string() : folder + "/ostrel/";
}

std::string DefaultTftpFolder()
{
    const std::string data = OstrelDataFolder();
    return data.empty() ? std::string() : data + "tftp" + FolderSeparator();
}

// The home folder is not reset with the rest, so one set earlier stays unless the file names
// another.
void LoadTftpSettings()
{
    TftpListenAddress = 0;
    TftpMaxBlockSize = 4096;
    TftpInterval = 10;
    TftpOverwrite = false;

    // Must come before ReadSettingsSection, which opens the file by this path.
    TftpSettingsPath = ChooseSettingsFile();
    char entries[TftpSettingsCapacity];
    // Without the file or the section, the values set above stand.
    if (ReadSettingsSection(entries) != 0)
        for (const char* entry = NextSettingsEntry(entries, false); *entry;
             entry = NextSettingsEntry(entry, true))
            ApplySetting(entry);
    UseDefaultFolderIfHomeUnset();
}

int ReadSettingsSection(char (&entries)[TftpSettingsCapacity])
{
    char header[32];
    std::snprintf(header, sizeof header, "[%s]", SectionName);
    // The zero fill provides the empty entry that ends the list, since StoreEntry writes only the
    // entries themselves.
    std::memset(entries, 0, sizeof entries);
    std::FILE* file = std::fopen(TftpSettingsPath.c_str(), "r");
    if (!file)
        return 0;

    bool found = false;
    bool inSection = false;
    std::size_t used = 0;
    char line[LineCapacity];
    while (std::fgets(line, sizeof line, file)) {
        if (inSection) {
            // Any line that begins with "[" ends the section and is not stored.
            if (line[0] == '[')
                inSection = false;
            else
                StoreEntry(entries, used, line);
        } else if (StartsWithFoldedUpper(line, header)) {
            inSection = found = true;
        }
    }
    std::fclose(file);
    return found ? 1 : 0;
}

const char* NextSettingsEntry(const char* entry, bool skipCurrent)
{
    // At the end of the list entry stays where it is; stepping on would leave the list.
    if (skipCurrent && *entry)
        entry += std::strlen(entry) + 1;
    // Skips lines such as "; note" or "# note", and also a key with a blank in front of it.
    while (*entry && !IsAsciiLetterOrDigit(*entry))
        entry += std::strlen(entry) + 1;
    return entry;
}

int CompareNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const auto left = static_cast<unsigned char>(FoldToLower(*a));
        const auto right = static_cast<unsigned char>(FoldToLower(*b));
        // Equal strings stop at their common NUL with 0. A shorter one meets its NUL first and
        // sorts lower: "ab" against "abc" gives 0 - 99.
        if (left != right || left == 0)
            return left - right;
    }
}

} // namespace ostrel

#include "tftp/settings.h"

#include "tftp/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

std::uint32_t TftpListenAddress = 0;
std::uint16_t TftpMaxBlockSize = 4096;
std::uint16_t TftpInterval = 10;
bool TftpOverwrite = false;
std::string TftpSettingsPath;

namespace {

constexpr const char* SectionName = "TFTP-OPTIONS";
constexpr std::size_t LineCapacity = 255; // 254 characters and the NUL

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
    while (length > 0 && static_cast<unsigned char>(line[length - 1]) <= 32)
        --length;
    if (length == 0 || used + length + 1 >= TftpSettingsCapacity)
        return;
    std::memcpy(entries + used, line, length);
    entries[used + length] = 0;
    used += length + 1;
}

std::uint16_t LowSixteenBits(const char* value)
{
    return static_cast<std::uint16_t>(std::strtol(value, nullptr, 10));
}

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
        std::string folder = value;
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        SetTftpHomeFolder(folder);
    } else if (CompareNoCase(key, "listen-on") == 0) {
        const std::uint32_t address = ParseIpv4Address(value);
        TftpListenAddress = address == 0xFFFFFFFFu ? 0 : address;
    } else if (CompareNoCase(key, "blksize") == 0) {
        const std::uint16_t size = LowSixteenBits(value);
        TftpMaxBlockSize = size < 512 ? 512 : size > 4096 ? 4096 : size;
    } else if (CompareNoCase(key, "interval") == 0) {
        const std::uint16_t seconds = LowSixteenBits(value);
        TftpInterval = seconds == 0 ? 5 : seconds > 60 ? 60 : seconds;
    } else if (CompareNoCase(key, "overwrite") == 0) {
        TftpOverwrite = CompareNoCase(value, "y") == 0;
    }
}

void UseExecutableFolderIfHomeUnset()
{
    const std::size_t cut = TftpSettingsPath.rfind(FolderSeparator());
    if (cut == std::string::npos)
        return;
    std::lock_guard<std::mutex> guard(TftpHomeFolder.lock);
    const std::string folder = TftpSettingsPath.substr(0, cut + 1);
    if (GuardedHomeFolder::StartValue() == TftpHomeFolder.text &&
        folder.size() < TftpHomeFolderCapacity)
        std::memcpy(TftpHomeFolder.text, folder.c_str(), folder.size() + 1);
}

} // namespace

bool SetTftpHomeFolder(std::string_view folder)
{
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
    if (dot == std::string::npos || dot < nameStart)
        return executablePath + ".ini";
    return executablePath.substr(0, dot + 1) + "ini";
}

void LoadTftpSettings()
{
    TftpListenAddress = 0;
    TftpMaxBlockSize = 4096;
    TftpInterval = 10;
    TftpOverwrite = false;

    TftpSettingsPath = SettingsPathFor(ExecutablePathInUse());
    UseExecutableFolderIfHomeUnset();

    char entries[TftpSettingsCapacity];
    if (ReadSettingsSection(entries) == 0)
        return;
    for (const char* entry = NextSettingsEntry(entries, false); *entry;
         entry = NextSettingsEntry(entry, true))
        ApplySetting(entry);
}

int ReadSettingsSection(char (&entries)[TftpSettingsCapacity])
{
    char header[32];
    std::snprintf(header, sizeof header, "[%s]", SectionName);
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
    if (skipCurrent && *entry)
        entry += std::strlen(entry) + 1;
    while (*entry && !IsAsciiLetterOrDigit(*entry))
        entry += std::strlen(entry) + 1;
    return entry;
}

int CompareNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const auto left = static_cast<unsigned char>(FoldToLower(*a));
        const auto right = static_cast<unsigned char>(FoldToLower(*b));
        if (left != right || left == 0)
            return left - right;
    }
}

#pragma once
#include <optional>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ostrel::win32 {

// The choices remembered between runs, in the registry where QSettings keeps them on Windows:
// HKEY_CURRENT_USER\Software\ostrel\ostrel, a subkey per group. The environment variable
// OSTREL_SETTINGS_KEY names another subkey of HKEY_CURRENT_USER instead (for tests).
// Values are written as QSettings writes them: numbers as REG_DWORD, the rest as REG_SZ.
class Settings {
public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    static std::string KeyPath();

    std::optional<std::string> Text(const char* group, const char* name) const;
    std::optional<DWORD> Number(const char* group, const char* name) const;
    bool Flag(const char* group, const char* name) const; // false when missing
    // A size as QSize's text, "@Size(W H)".
    std::optional<SIZE> Size(const char* group, const char* name) const;

    void SetText(const char* group, const char* name, const std::string& value);
    void SetNumber(const char* group, const char* name, DWORD value);
    void SetFlag(const char* group, const char* name, bool value);
    void SetSize(const char* group, const char* name, SIZE value);

private:
    HKEY root = nullptr; // none when the key cannot be opened: nothing is remembered
};

} // namespace ostrel::win32

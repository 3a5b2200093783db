#include "win32app/settings.h"

#include "frontend/remembered.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ostrel::win32 {

namespace {
// A group's subkey, opened for reading or created for writing; null when there is none.
HKEY OpenGroup(HKEY root, const char* group, bool create)
{
    HKEY key = nullptr;
    if (!root)
        return nullptr;
    // Writing makes a missing group, while reading leaves the registry as it is. The caller must
    // close the key returned.
    const LSTATUS status = create ? RegCreateKeyExA(root, group, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)
                                  : RegOpenKeyExA(root, group, 0, KEY_READ, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

void Write(HKEY root, const char* group, const char* name, DWORD type, const void* data, DWORD size)
{
    if (const HKEY key = OpenGroup(root, group, true)) {
        RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
}
} // namespace

std::string Settings::KeyPath()
{
    // A variable that is set but empty counts as unset.
    if (const char* other = std::getenv("OSTREL_SETTINGS_KEY"); other && *other)
        return other;
    return std::string("Software\\") + remembered::kOrganization + "\\" + remembered::kApplication;
}

Settings::Settings()
{
    // A null root makes OpenGroup return null, which turns all later reads and writes into no-ops.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, KeyPath().c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &root,
                        nullptr) != ERROR_SUCCESS)
        root = nullptr;
}

Settings::~Settings()
{
    if (root)
        RegCloseKey(root);
}

std::optional<std::string> Settings::Text(const char* group, const char* name) const
{
    const HKEY key = OpenGroup(root, group, false);
    if (!key)
        return std::nullopt;
    std::optional<std::string> text;
    DWORD type = 0, size = 0;
    // The first query asks only for the type and the length in bytes; a value that is not REG_SZ
    // gives none.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        std::string value(size, '\0');
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
            ERROR_SUCCESS) {
            // The registry may hold the string with or without its closing zero, so the text is
            // cut to the bytes read and then stripped of trailing zeros: "COM3" stored in 5 bytes
            // comes back as 4 characters.
            value.resize(std::min<std::size_t>(size, value.size()));
            while (!value.empty() && value.back() == '\0')
                value.pop_back();
            text = value;
        }
    }
    RegCloseKey(key);
    return text;
}

std::optional<DWORD> Settings::Number(const char* group, const char* name) const
{
    const HKEY key = OpenGroup(root, group, false);
    if (!key)
        return std::nullopt;
    DWORD type = 0, value = 0, size = sizeof value;
    // The buffer holds four bytes, so a longer value makes the query fail, and the text reading
    // below gets its turn.
    const bool found = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                           ERROR_SUCCESS &&
                       type == REG_DWORD;
    RegCloseKey(key);
    if (found)
        return value;
    // QSettings reads a number written as text, too.
    const std::optional<std::string> text = Text(group, name);
    // Only plain digits pass: "12" gives 12, while "-1", " 12" and an empty text give none. This
    // check matters because strtoul would accept a sign or leading spaces.
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<DWORD>(std::strtoul(text->c_str(), nullptr, 10));
}

bool Settings::Flag(const char* group, const char* name) const
{
    // When the value is text, it alone decides, and only the exact "true" counts; the number is
    // consulted just when there is no text.
    if (const std::optional<std::string> text = Text(group, name))
        return *text == "true";
    return Number(group, name).value_or(0) != 0;
}

std::optional<SIZE> Settings::Size(const char* group, const char* name) const
{
    const std::optional<std::string> text = Text(group, name);
    int width = 0, height = 0;
    // "@Size(800 600)" gives 800 by 600. Both numbers must be read and be above zero, so a damaged
    // entry cannot yield an empty window size.
    if (!text || std::sscanf(text->c_str(), "@Size(%d %d)", &width, &height) != 2 || width <= 0 || height <= 0)
        return std::nullopt;
    return SIZE{width, height};
}

void Settings::SetText(const char* group, const char* name, const std::string& value)
{
    // The size counts the closing zero, which REG_SZ data is expected to include.
    Write(root, group, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void Settings::SetNumber(const char* group, const char* name, DWORD value)
{
    Write(root, group, name, REG_DWORD, &value, sizeof value);
}

void Settings::SetFlag(const char* group, const char* name, bool value)
{
    SetText(group, name, value ? "true" : "false");
}

void Settings::SetSize(const char* group, const char* name, SIZE value)
{
    SetText(group, name, "@Size(" + std::to_string(value.cx) + " " + std::to_string(value.cy) + ")");
}

} // namespace ostrel::win32

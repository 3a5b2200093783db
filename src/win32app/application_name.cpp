/*
 * Derives the program's name from its executable's path, so that "C:\Tools\ostrel.exe" gives
 * "ostrel".
 */
#include "win32app/application_name.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ostrel::win32 {

std::string ApplicationName()
{
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name(path, length);
    // Without a separator npos + 1 is 0, and nothing is erased.
    name.erase(0, name.find_last_of("\\/") + 1);
    if (const auto dot = name.find_last_of('.'); dot != std::string::npos)
        name.erase(dot);
    return name;
}

} // namespace ostrel::win32

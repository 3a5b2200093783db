// Serial ports on Windows: the names the system registers under HARDWARE\DEVICEMAP\SERIALCOMM.
#include "serial/port_discovery.h"

#define WIN32_LEAN_AND_MEAN
#include <vector>
#include <windows.h>

#include <cstring>

namespace ostrel {

namespace {
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM\\";
constexpr DWORD kBufferSize = 50;
} // namespace

int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    int count = 0;
    for (DWORD index = 0; count < kMaxSerialPorts; ++index) {
        char valueName[kBufferSize] = {};
        char data[kBufferSize] = {};
        DWORD nameSize = kBufferSize, dataSize = kBufferSize, type = 0;
        const LONG result = RegEnumValueA(key, index, valueName, &nameSize, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataSize);
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA)
            break;
        // A value that did not fit still gives an entry: whatever the data buffer holds.
        names[count++].assign(data, strnlen(data, kBufferSize));
    }
    RegCloseKey(key);
    return count;
}

} // namespace ostrel

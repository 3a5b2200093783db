// Serial ports on Windows: the names the system registers under HARDWARE\DEVICEMAP\SERIALCOMM.
#include "serial/port_discovery.h"

#define WIN32_LEAN_AND_MEAN
#include <vector>
#include <windows.h>

#include <cstring>
#include <string>

namespace ostrel {

namespace {
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM\\";
constexpr DWORD kBufferSize = 50;
} // namespace

namespace {
constexpr char kDevicesKey[] = "SYSTEM\\CurrentControlSet\\Enum";

// Every failure gives an empty string: a missing key or value, a type other than REG_SZ, or text
// too long for the buffer.
std::string TextValue(HKEY key, const char* subkey, const char* name)
{
    char text[256] = {};
    DWORD size = sizeof text - 1;
    if (RegGetValueA(key, subkey, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return "";
    return text;
}

// An empty result marks the end for the callers' loops. A failed call looks the same, so it ends
// the walk of that level too.
std::string SubkeyName(HKEY key, DWORD index)
{
    char name[256] = {};
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return "";
    return name;
}

// Below Enum\BUS\DEVICE\INSTANCE, the instance whose "Device Parameters" name the port.
std::string FriendlyNameBelow(HKEY bus, const std::string& port)
{
    std::string found;
    // Both loops test found, so the first match with a friendly name ends the walk. A match
    // without one leaves found empty and the search goes on.
    for (DWORD d = 0; found.empty(); ++d) {
        const std::string device = SubkeyName(bus, d);
        if (device.empty())
            break;
        HKEY deviceKey = nullptr;
        if (RegOpenKeyExA(bus, device.c_str(), 0, KEY_READ, &deviceKey) != ERROR_SUCCESS)
            continue;
        for (DWORD i = 0; found.empty(); ++i) {
            const std::string instance = SubkeyName(deviceKey, i);
            if (instance.empty())
                break;
            // Case does not matter, so "com3" finds "COM3". An instance without a PortName yields
            // "" and matches no real port name.
            if (_stricmp(TextValue(deviceKey, (instance + "\\Device Parameters").c_str(), "PortName").c_str(),
                         port.c_str()) == 0)
                found = TextValue(deviceKey, instance.c_str(), "FriendlyName");
        }
        RegCloseKey(deviceKey);
    }
    return found;
}
} // namespace

// Tries one bus after another until one yields a name, skipping those that cannot be opened. entry
// has to be the bare port name, such as "COM3", because it is compared with the whole PortName.
// Empty when nothing matches.
std::string DescribeSerialPort(const std::string& entry, const std::string&)
{
    HKEY devices = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ, &devices) != ERROR_SUCCESS)
        return "";
    std::string found;
    for (DWORD b = 0; found.empty(); ++b) {
        const std::string bus = SubkeyName(devices, b);
        if (bus.empty())
            break;
        HKEY busKey = nullptr;
        if (RegOpenKeyExA(devices, bus.c_str(), 0, KEY_READ, &busKey) != ERROR_SUCCESS)
            continue;
        found = FriendlyNameBelow(busKey, entry);
        RegCloseKey(busKey);
    }
    RegCloseKey(devices);
    return found;
}

int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    int count = 0;
    // Each round either stores one name or ends the loop, so index and count stay equal. Entries
    // from count onwards keep what they held.
    for (DWORD index = 0; count < kMaxSerialPorts; ++index) {
        char valueName[kBufferSize] = {};
        char data[kBufferSize] = {};
        // The call overwrites both sizes with the lengths it found, so they are set to the full
        // buffer again for every value.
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

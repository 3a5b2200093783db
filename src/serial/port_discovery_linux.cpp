// Serial ports on Linux: tty devices with hardware behind them, plus OSTREL_PORTS.
#include "serial/port_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrel {

namespace fs = std::filesystem;

namespace {
// The 8250 driver registers ttyS ports without hardware; they report the port type 0.
bool IsPlaceholderUart(const fs::path& ttyClassEntry)
{
    if (ttyClassEntry.filename().string().rfind("ttyS", 0) != 0)
        return false;
    std::ifstream type(ttyClassEntry / "type");
    int value = 0;
    return !(type >> value) || value == 0;
}

void AddHardwarePorts(std::vector<std::string>& out)
{
    std::error_code error;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", error)) {
        if (!fs::exists(entry.path() / "device", error) || IsPlaceholderUart(entry.path()))
            continue;
        found.push_back(entry.path().filename().string()); // the device's name under /dev
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
}

void AddConfiguredPorts(std::vector<std::string>& out)
{
    const char* list = std::getenv("OSTREL_PORTS");
    if (!list)
        return;
    std::stringstream paths(list);
    for (std::string path; std::getline(paths, path, ':');)
        if (!path.empty())
            out.push_back(path);
}
} // namespace

int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names)
{
    std::vector<std::string> found;
    AddConfiguredPorts(found);
    AddHardwarePorts(found);
    int count = 0;
    for (const auto& name : found) {
        if (count == kMaxSerialPorts)
            break;
        names[count++] = name;
    }
    return count;
}

} // namespace ostrel

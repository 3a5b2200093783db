#include "upgrade/stopped_write.h"

#include "serial/serial_port.h"
#include "tftp/settings.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace ostrel {

namespace {
namespace fs = std::filesystem;

// Longer than any flash write takes: an older stop is over, whatever became of it.
constexpr std::chrono::seconds kWriteMayRunFor = std::chrono::hours(1);

std::string MemoryPath()
{
    const std::string folder = OstrelDataFolder();
    return folder.empty() ? std::string() : folder + "stopped-writes";
}

long long Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Port to the time of its stop, each line "SECONDS PORT"; stale lines are left out.
std::map<std::string, long long> Read()
{
    std::map<std::string, long long> stops;
    std::ifstream in(MemoryPath());
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        long long at = 0;
        std::string port;
        if (fields >> at && std::getline(fields >> std::ws, port) && !port.empty() &&
            Now() - at < kWriteMayRunFor.count())
            stops[port] = at;
    }
    return stops;
}

// Written whole beside and renamed over, so that a reader never sees half a file.
void Write(const std::map<std::string, long long>& stops)
{
    const std::string path = MemoryPath();
    if (path.empty())
        return;
    std::error_code error;
    if (stops.empty()) {
        fs::remove(path, error);
        return;
    }
    fs::create_directories(fs::path(path).parent_path(), error);
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (const auto& [port, at] : stops)
            out << at << ' ' << port << '\n';
        if (!out)
            return;
    }
    fs::rename(partial, path, error);
}
} // namespace

void RememberStoppedWrite(const std::string& port)
{
    std::map<std::string, long long> stops = Read();
    stops[SerialPortKey(port)] = Now();
    Write(stops);
}

bool StoppedWriteOn(const std::string& port)
{
    return Read().count(SerialPortKey(port)) != 0;
}

void ForgetStoppedWrite(const std::string& port)
{
    std::map<std::string, long long> stops = Read();
    if (stops.erase(SerialPortKey(port)) != 0)
        Write(stops);
}

} // namespace ostrel

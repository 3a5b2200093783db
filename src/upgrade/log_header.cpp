#include "upgrade/log_header.h"

#include "upgrade/image_rules.h"

#include <filesystem>

namespace ostrel {

namespace {
std::string LocalTime(std::time_t when)
{
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &when);
#else
    localtime_r(&when, &parts);
#endif
    char text[64];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &parts) ? text : "";
}

std::string ImageLine(const std::string& path)
{
    if (path.empty())
        return "none chosen";
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    const std::string name = SplitImagePath(path).name;
    return error ? name + " (size unknown: " + error.message() + ")" : name + " (" + std::to_string(size) + " bytes)";
}
} // namespace

const char* ProgramVersion()
{
    return OSTREL_VERSION;
}

std::string LogHeader(const LogFacts& facts, std::time_t when)
{
    return "ostrel " + std::string(ProgramVersion()) + " log of " + LocalTime(when) + "; page: " + facts.page +
           "; port: " + (facts.port.empty() ? "none chosen" : facts.port) + "; image: " + ImageLine(facts.imagePath);
}

} // namespace ostrel

/*
 * Makes the heading of a saved log, writes the log to disk and keeps a session's full text in a
 * temporary file. SessionLog appends with Keep and reads everything back with Text through one
 * file handle, so each call must leave the position at the end. Once that file fails, the handle
 * is null and the other calls do nothing.
 */
#include "upgrade/log_header.h"

#include "board/image_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace ostrel {

namespace {
// Seconds east of UTC at that time: the local clock's reading less UTC's. (strftime's %z
// gives the zone's name on Windows, not the offset.)
long UtcOffset(const std::tm& local, const std::tm& utc)
{
    // Local 00:30 against 22:30 UTC the day before gives days = 1 and (24 + 0 - 22) * 60 = 120
    // minutes, so 7200 seconds. Across New Year the day numbers jump by a whole year, so the years
    // decide.
    int days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year)
        days = local.tm_year > utc.tm_year ? 1 : -1;
    return ((days * 24L + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 + local.tm_sec -
           utc.tm_sec;
}

std::string LocalTime(std::time_t when)
{
    std::tm local{}, utc{};
#ifdef _WIN32
    localtime_s(&local, &when);
    gmtime_s(&utc, &when);
#else
    localtime_r(&when, &local);
    gmtime_r(&when, &utc);
#endif
    char text[64];
    if (!std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local))
        return "";
    const long minutes = UtcOffset(local, utc) / 60;
    // The sign is printed apart, so that division and remainder work on a positive number: -210
    // minutes gives "-0330".
    const long away = minutes < 0 ? -minutes : minutes;
    char zone[32];
    std::snprintf(zone, sizeof zone, " %c%02ld%02ld", minutes < 0 ? '-' : '+', away / 60, away % 60);
    return text + std::string(zone);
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

void WriteSavedLog(const std::string& path, const std::string& contents)
{
    // Takes the error number as an argument, since building the text could change errno.
    const auto failed = [&path](int error) {
        return std::runtime_error("Cannot save the log as " + path + ": " + std::strerror(error));
    };
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw failed(errno);
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    const int writeError = errno;
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // flushes, so a full disk may show only here.
    if (std::fclose(file) != 0 || !written)
        throw failed(written ? errno : writeError);
}

SessionLog::SessionLog()
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error)
        return;
    // Random names let several running programs each have their own file; after eight failed tries
    // the log goes without one.
    std::random_device random;
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        path = (folder / ("ostrel-log-" + std::to_string(random()) + ".txt")).string();
        if (!std::filesystem::exists(path, error))
            file = std::fopen(path.c_str(), "w+b");
    }
}

SessionLog::~SessionLog()
{
    if (!file)
        return;
    std::fclose(file);
    std::remove(path.c_str());
}

void SessionLog::Keep(const std::string& text)
{
    if (file && std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        std::fclose(file); // a full disk: the saved log falls back to the pane's lines
        std::remove(path.c_str());
        file = nullptr;
    }
}

std::string SessionLog::Text()
{
    std::string text;
    // C streams need a flush or a seek between writing and reading, and another seek before
    // writing again.
    if (!file || std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return text;
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, got);
    std::fseek(file, 0, SEEK_END);
    return text;
}

} // namespace ostrel

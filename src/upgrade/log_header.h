#pragma once
#include <ctime>
#include <string>

namespace ostrel {

// The pages' names, as the window's tabs show them.
inline constexpr char kNetworkPageName[] = "Using Network cable and Serial Port";
inline constexpr char kSerialPageName[] = "Using Serial Port";

// What a saved log says about the run it records.
struct LogFacts {
    std::string page;      // one of the page names
    std::string port;      // the serial port, empty when none is chosen
    std::string imagePath; // the chosen image, empty when none
};

// The first line of a saved log (without a line end): date and time, the program's version,
// page, port, image name and size. Both front ends write it.
std::string LogHeader(const LogFacts& facts, std::time_t when = std::time(nullptr));

// Writes a saved log's contents to path; throws std::runtime_error with a text for a box
// ("Cannot save the log as PATH: why") when it cannot.
void WriteSavedLog(const std::string& path, const std::string& contents);

// The program's version, as the build gives it.
const char* ProgramVersion();

} // namespace ostrel

#pragma once
#include <cstdio>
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

// How many lines a window's log pane keeps in sight, and how many it drops at a time from
// its top once it holds this many more: a router at another baud rate or in a boot loop
// prints without end.
inline constexpr int kPaneLines = 20000;
inline constexpr int kPaneTrimLines = 2000;

// Everything a log pane showed in a session, in a temporary file, for "Save log as...": the
// pane keeps only its last lines. Without a temporary file it holds nothing (Whole is false).
class SessionLog {
public:
    SessionLog();
    ~SessionLog();
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;

    void Keep(const std::string& text);
    bool Whole() const { return file != nullptr; }
    std::string Text();

private:
    std::string path;
    std::FILE* file = nullptr;
};

// The program's version, as the build gives it.
const char* ProgramVersion();

} // namespace ostrel

#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Starting ostrel-router-sim for a test: as a child process (SimProcess) or on a thread of
// the test itself (SimInProcess). Both take the simulator's command-line flags and offer the
// same members.

// What a simulator reported so far, and a wait for a piece of it.
class DiagnosticLog {
public:
    void Append(const std::string& more);
    std::string Text() const;
    // True once text occurs at least `occurrences` times, false after timeoutMs.
    bool WaitFor(const std::string& text, int timeoutMs, int occurrences = 1) const;

private:
    mutable std::mutex lock;
    std::string text;
};

class SimProcess {
public:
    // Spawns ostrel-router-sim with these flags and waits for its first line (the
    // pseudo-terminal's path). Throws std::runtime_error, with what the simulator said, when
    // it does not start.
    explicit SimProcess(std::vector<std::string> args);
    ~SimProcess();  // Stop()
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& SlavePath() const { return slavePath; }
    void PowerOn();   // power on now, or cycle the power when it is on (SIGUSR1)
    void PowerOff();  // SIGUSR2
    std::string Diagnostics() const { return log.Text(); }
    bool WaitForDiagnostic(const std::string& text, int timeoutMs, int occurrences = 1) const
    {
        return log.WaitFor(text, timeoutMs, occurrences);
    }
    // SIGTERM, SIGKILL after a short grace; returns the exit status (128 + signal when killed).
    int Stop();

private:
    void ReadFirstLine();
    void Collect();

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    std::string slavePath;
    std::string pendingErrors;
    DiagnosticLog log;
    std::thread collector;
    std::optional<int> status;
};

class SimInProcess {
public:
    // Throws routersim::OptionError for bad flags and std::runtime_error when the
    // simulator cannot start.
    explicit SimInProcess(const std::vector<std::string>& args);
    ~SimInProcess();  // Stop()
    SimInProcess(const SimInProcess&) = delete;
    SimInProcess& operator=(const SimInProcess&) = delete;

    const std::string& SlavePath() const;
    void PowerOn();
    void PowerOff();
    std::string Diagnostics() const;
    bool WaitForDiagnostic(const std::string& text, int timeoutMs, int occurrences = 1) const;
    int Stop();

private:
    struct State;
    std::unique_ptr<State> state;
};

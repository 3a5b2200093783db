#pragma once
#include "sim/launcher.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// ostrel-cli as a child process: standard input empty, standard output and standard error
// collected as they come: each from its pipe, both from one pipe (`2>&1 | less`), or both from
// one terminal (80 columns), as a user sees them.
class CliProcess {
public:
    enum class Output { Pipes, OnePipe, Terminal };
    explicit CliProcess(const std::vector<std::string>& args, Output output = Output::Pipes);
    ~CliProcess(); // kills it if it still runs
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // The exit status (128 + signal when killed), or -1 when it has not ended within timeoutMs.
    int Wait(int timeoutMs);
    void Signal(int signal);

    std::string Out() const { return out.Text(); } // on a terminal or one pipe: everything
    std::string Err() const { return err.Text(); }
    bool WaitForOut(const std::string& text, int timeoutMs) const { return out.WaitFor(text, timeoutMs); }
    bool WaitForErr(const std::string& text, int timeoutMs) const { return err.WaitFor(text, timeoutMs); }

private:
    void Collect(int outFd, int errFd);

    pid_t pid = -1;
    int status = -1;
    DiagnosticLog out, err;
    std::thread collector;
};

// One environment variable set (or removed) for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> saved;
};

struct CliResult {
    int status;
    std::string out, err;
};
// Runs ostrel-cli to its end (killed after timeoutMs, status -1).
CliResult RunCli(const std::vector<std::string>& args, int timeoutMs = 30000);

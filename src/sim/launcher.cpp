/*
 * Runs the router simulator for a test, as a spawned child or on a thread, and gathers its reports
 * in a DiagnosticLog. For the child, ReadFirstLine takes the terminal's path from standard output,
 * then a collector thread moves standard error into the log. On a thread, the router reports
 * through a callback and is steered through the shared Controls. Either Stop ends the simulator,
 * joins the thread and keeps the exit code for later calls, which lets the destructors call it
 * again.
 */
#include "sim/launcher.h"

#include "sim/options.h"
#include "sim/power.h"
#include "sim/pseudo_terminal.h"
#include "sim/router.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kStartBudgetMs = 10000;
constexpr int kStopGraceMs = 2000;

// Marks the descriptor as closed, so that a second call does not close a number that has since
// been reused.
void ClosePipe(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Reads what is there; false at the end of the pipe.
bool ReadInto(int fd, std::string& text)
{
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    // An interrupted read counts as still open: nothing was appended, and the caller polls again.
    return n > 0 || (n < 0 && errno == EINTR);
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int ExitStatus(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

}  // namespace

void DiagnosticLog::Append(const std::string& more)
{
    std::lock_guard guard(lock);
    text += more;
}

std::string DiagnosticLog::Text() const
{
    std::lock_guard guard(lock);
    return text;
}

bool DiagnosticLog::WaitFor(const std::string& wanted, int timeoutMs, int occurrences) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The text is searched before the clock is checked, so even a timeout of 0 looks once. The
    // lock is released before the sleep, or Append could not add what is awaited.
    for (;;) {
        {
            std::lock_guard guard(lock);
            int found = 0;
            // Moving on by one character counts overlapping matches too: "aa" occurs twice in
            // "aaa".
            for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1))
                if (++found >= occurrences)
                    return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SimProcess::SimProcess(std::vector<std::string> args)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the child; the copies made by dup2 below stay
    // open. A child holding the write end of its own standard input would never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    args.insert(args.begin(), {OSTREL_ROUTER_SIM_PATH, "--exit-on-eof"});
    // The pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, OSTREL_ROUTER_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed here, the output pipes end once the child's side is closed.
    input = in[1];
    output = out[0];
    errors = err[0];
    // posix_spawn returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0) {
        pid = -1;
        ClosePipe(input);
        ClosePipe(output);
        ClosePipe(errors);
        throw std::runtime_error(std::string("cannot start " OSTREL_ROUTER_SIM_PATH ": ") + std::strerror(spawned));
    }
    try {
        ReadFirstLine();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the child must be ended and reaped
        // here.
        Stop();
        throw;
    }
    // Goes in before the collector starts, so that the log keeps the order in which the child
    // wrote.
    log.Append(pendingErrors);
    collector = std::thread([this] { Collect(); });
}

SimProcess::~SimProcess()
{
    Stop();
}

void SimProcess::ReadFirstLine()
{
    std::string firstOutput;
    bool errorsOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBudgetMs);
    while (firstOutput.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("ostrel-router-sim did not name its terminal in time: " + pendingErrors);
        // poll skips a negative descriptor; an ended standard error would otherwise report a
        // hang-up at every turn and keep the loop spinning.
        pollfd p[2] = {{output, POLLIN, 0}, {errorsOpen ? errors : -1, POLLIN, 0}};
        ::poll(p, 2, static_cast<int>(left.count()));
        if (p[1].revents & (POLLIN | POLLHUP))
            errorsOpen = ReadInto(errors, pendingErrors);
        if ((p[0].revents & (POLLIN | POLLHUP)) && !ReadInto(output, firstOutput)) {
            // Reads standard error to its end, so that the exception carries the child's whole
            // explanation.
            while (errorsOpen)
                errorsOpen = ReadInto(errors, pendingErrors);
            throw std::runtime_error("ostrel-router-sim ended at start: " + pendingErrors);
        }
    }
    slavePath = firstOutput.substr(0, firstOutput.find('\n'));
}

// Takes the simulator's standard error into the log until both pipes end.
void SimProcess::Collect()
{
    bool outputOpen = true;
    bool errorsOpen = true;
    std::string ignored;
    while (outputOpen || errorsOpen) {
        pollfd p[2] = {{outputOpen ? output : -1, POLLIN, 0}, {errorsOpen ? errors : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Output after the first line is read and dropped, as a full pipe would block the
            // child.
            outputOpen = ReadInto(output, ignored);
            ignored.clear();
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::string more;
            errorsOpen = ReadInto(errors, more);
            log.Append(more);
        }
    }
}

void SimProcess::PowerOn()
{
    // kill with -1 would signal every process it may reach, and once status is set the child has
    // been reaped and its number may belong to another process.
    if (pid > 0 && !status)
        ::kill(pid, SIGUSR1);
}

void SimProcess::PowerOff()
{
    if (pid > 0 && !status)
        ::kill(pid, SIGUSR2);
}

int SimProcess::Stop()
{
    if (status || pid <= 0)
        return status.value_or(-1);
    int waitStatus = 0;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    pid_t done = 0;
    // waitpid returns 0 while the child still runs, so done stays 0 only if the grace ran out.
    while ((done = ::waitpid(pid, &waitStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        done = ::waitpid(pid, &waitStatus, 0);
    }
    status = done == pid ? ExitStatus(waitStatus) : -1;
    ClosePipe(input);
    // The collector reads what is left in the pipes until they end, so it is joined before their
    // descriptors are closed.
    if (collector.joinable())
        collector.join();
    ClosePipe(output);
    ClosePipe(errors);
    return *status;
}

// Lives on the heap, so the references held by the thread and the callback stay valid. Members are
// destroyed in reverse order, the router before the log and terminal it was given.
struct SimInProcess::State {
    routersim::Controls controls;
    routersim::PseudoTerminal terminal;
    DiagnosticLog log;
    std::unique_ptr<routersim::Router> router;
    std::thread thread;
    int exitCode = -1;
    bool stopped = false;
};

SimInProcess::SimInProcess(const std::vector<std::string>& args) : state(std::make_unique<State>())
{
    const routersim::Options options = routersim::ParseOptions(args);
    State& s = *state;
    s.router = std::make_unique<routersim::Router>(options, s.terminal.Master(), s.controls,
                                                   [&s](const std::string& line) { s.log.Append(line); });
    s.thread = std::thread([&s] {
        try {
            s.exitCode = s.router->Run();
        } catch (const std::exception& error) {
            s.log.Append(std::string("ostrel-router-sim: ") + error.what() + "\n");
            s.exitCode = 1;
        }
    });
}

SimInProcess::~SimInProcess()
{
    Stop();
}

const std::string& SimInProcess::SlavePath() const
{
    return state->terminal.SlavePath();
}

void SimInProcess::PowerOn()
{
    state->controls.powerOnRequests.fetch_add(1);
}

void SimInProcess::PowerOff()
{
    state->controls.powerOffRequests.fetch_add(1);
}

std::string SimInProcess::Diagnostics() const
{
    return state->log.Text();
}

bool SimInProcess::WaitForDiagnostic(const std::string& text, int timeoutMs, int occurrences) const
{
    return state->log.WaitFor(text, timeoutMs, occurrences);
}

int SimInProcess::Stop()
{
    // A thread can be joined only once. The join also makes the exitCode written by the thread
    // visible here.
    if (!state->stopped) {
        state->controls.stopRequested.store(true);
        state->thread.join();
        state->stopped = true;
    }
    return state->exitCode;
}

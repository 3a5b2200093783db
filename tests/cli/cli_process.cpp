/*
 * Starts a child process with its output led into pipes or a pseudo-terminal, gathers that output
 * on a thread of its own, and polls for the child's end. The constructor sets up the descriptors,
 * spawns and starts Collect, which fills the two logs until no writer is left. A Wait that sees
 * the end records the exit status and joins the thread, so the logs read after it are complete.
 * Until then the status is -1, which Signal and the destructor take to mean that the child is not
 * reaped yet.
 */
#include "cli_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// A terminal's master end, 80 by 24, and its slave's path.
int OpenTerminal(std::string& slavePath)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    // ptsname returns a buffer that its next call may overwrite, so the path is copied at once.
    slavePath = ::ptsname(master);
    const winsize size{24, 80, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
    return master;
}
} // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, Output output)
{
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    std::string terminal;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == Output::Terminal) {
        outPipe[0] = OpenTerminal(terminal);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (output == Output::OnePipe) {
        if (::pipe2(outPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // The copy that dup2 makes does not inherit close-on-exec, so it outlives the exec while
        // the pipe's own ends close.
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
    } else {
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    }
    // Only what a user's shell would give it: no test's pseudo-terminal or socket stays open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<std::string> argv = {OSTREL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // These point into the strings of argv, which must not change from here until the spawn.
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const int failed = posix_spawn(&pid, OSTREL_CLI_PATH, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A pipe's read end reports its end only once no writer is left: with these copies open,
    // Collect would never finish and the join in Wait would hang.
    for (const int end : {outPipe[1], errPipe[1]})
        if (end >= 0)
            ::close(end);
    if (failed) {
        for (const int end : {outPipe[0], errPipe[0]})
            if (end >= 0)
                ::close(end);
        throw std::runtime_error("cannot start " OSTREL_CLI_PATH);
    }
    // Collect owns the read ends from here on and closes them.
    collector = std::thread(&CliProcess::Collect, this, outPipe[0], errPipe[0]);
}

CliProcess::~CliProcess()
{
    if (Wait(0) == -1) {
        Signal(SIGKILL);
        Wait(5000);
    }
    if (collector.joinable())
        collector.join();
}

void CliProcess::Collect(int outFd, int errFd)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    DiagnosticLog* logs[2] = {&out, &err};
    int open = (outFd >= 0) + (errFd >= 0); // poll passes over a negative one
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buffer[4096];
            // The end shows as 0 on a pipe, but on Linux as the error EIO on a terminal's master
            // whose slave is closed; both close the descriptor, and EINTR alone is tried again.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                logs[i]->Append(std::string(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

int CliProcess::Wait(int timeoutMs)
{
    // A status already recorded skips the loop, since a child can be reaped only once. With
    // timeoutMs 0 the child is looked at once, without a sleep.
    for (int waited = 0; status == -1; waited += 5) {
        int waitStatus = 0;
        if (::waitpid(pid, &waitStatus, WNOHANG) == pid) {
            // A child killed by SIGKILL, signal 9, gives 137.
            status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
            break;
        }
        if (waited >= timeoutMs)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (collector.joinable())
        collector.join(); // the pipes end with the process
    return status;
}

void CliProcess::Signal(int signal)
{
    // Once the child is reaped, its pid may belong to another process.
    if (status == -1)
        ::kill(pid, signal);
}

CliResult RunCli(const std::vector<std::string>& args, int timeoutMs)
{
    CliProcess cli(args);
    const int status = cli.Wait(timeoutMs);
    return {status, cli.Out(), cli.Err()};
}

/*
 * Runs a program as a child process on given descriptors, and reads and writes whole files. The
 * constructor forks and executes, Wait polls for the exit until a deadline, and the destructor
 * kills and reaps a child not yet waited for. They share pid, which is -1 once the child is
 * reaped.
 */
#include "ymodem/peer_process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


PeerProcess::PeerProcess(const std::vector<std::string>& argv, int inputFd, int outputFd, const std::string& dir,
                         const std::string& logPath)
{
    // Built before the fork, since the child must not allocate memory.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setsid();
        // Opened before chdir, so a relative logPath is taken from the caller's folder.
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(inputFd, 0) < 0 || ::dup2(outputFd, 1) < 0 ||
            ::dup2(log, 2) < 0)
            ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

PeerProcess::~PeerProcess()
{
    // After Wait pid is -1, and kill with -1 would signal every process it may reach.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

int PeerProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            // A death by signal is reported as shells do: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWholeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

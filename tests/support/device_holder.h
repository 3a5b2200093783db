/*
 * Forks a child that opens the path, reports the outcome as one byte through a pipe and then
 * sleeps with the device open. The constructor waits for that byte, so the device is held once it
 * returns. Release kills and reaps the child, and the destructor calls it too.
 */
#pragma once
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Another program that holds a device open: a child process that opens it and waits to be
// killed, as a terminal program left running would.
class DeviceHolder {
public:
    explicit DeviceHolder(const std::string& path)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe failed");
        child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            [[maybe_unused]] const ssize_t n = ::write(ready[1], fd >= 0 ? "y" : "n", 1);
            if (fd >= 0)
                ::pause();
            ::_exit(1);
        }
        char opened = 'n';
        const bool told = child > 0 && ::read(ready[0], &opened, 1) == 1;
        ::close(ready[0]);
        ::close(ready[1]);
        if (!told || opened != 'y') {
            // A throwing constructor gets no destructor call, so the child is reaped here.
            Release();
            throw std::runtime_error("the holder could not open " + path);
        }
    }
    ~DeviceHolder() { Release(); }
    DeviceHolder(const DeviceHolder&) = delete;
    DeviceHolder& operator=(const DeviceHolder&) = delete;

    pid_t Pid() const { return child; }

    void Release()
    {
        // The guard matters because kill with -1 would signal every process it may.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        child = -1;
    }

private:
    pid_t child = -1;
};

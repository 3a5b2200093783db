/*
 * Opens a raw pseudo-terminal pair, keeps the master descriptor and the slave's path, and closes
 * its own slave. Send writes to the master; the two receive methods poll it and gather what the
 * other end wrote. ReceiveFor ends on silence, ReceiveUntil on a match or a deadline. After
 * CloseMaster no more can be sent or received.
 */
#include "support/pty_pair.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    int slave = -1;
    char name[256];
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    slavePath = name;
    // The code under test opens the slave by its path; our copy is not needed.
    ::close(slave);
}

PtyPair::~PtyPair()
{
    CloseMaster();
}

void PtyPair::CloseMaster()
{
    if (master >= 0)
        ::close(master);
    // With -1 here a second call, such as the destructor's after a test closed the master, does
    // nothing.
    master = -1;
}

void PtyPair::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("write to pty master failed");
        done += static_cast<std::size_t>(n);
    }
}

std::string PtyPair::ReceiveFor(int ms)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        // The wait starts anew after each chunk, so steady output keeps this going longer than ms.
        if (::poll(&pfd, 1, ms) <= 0 || !(pfd.revents & POLLIN))
            return out;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string PtyPair::ReceiveUntil(const std::string& needle, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    char buffer[4096];
    while (out.find(needle) == std::string::npos) {
        // The wait shrinks to what is left of timeoutMs, so arriving bytes do not extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0 || !(pfd.revents & POLLIN))
            continue;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

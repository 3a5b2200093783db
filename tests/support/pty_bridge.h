/*
 * Opens both terminals raw and runs one thread that polls them and copies what it reads on one to
 * the other. The destructor stops and joins the thread before it closes the descriptors, so that
 * the thread does not use a closed one.
 */
#pragma once
#include "support/raw_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace ostrel {

// Joins two terminals byte for byte in both directions: the far end of a paced line to the
// simulator's own terminal.
class PtyBridge {
public:
    PtyBridge(const std::string& lineEnd, const std::string& router)
        : a(OpenRawTerminal(lineEnd)), b(OpenRawTerminal(router))
    {
        thread = std::thread([this] {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            char bytes[4096];
            while (!stop) {
                // The 10 ms limit lets the loop look at stop even when neither side sends.
                if (::poll(fds, 2, 10) <= 0)
                    continue;
                for (int i = 0; i < 2; ++i)
                    if (fds[i].revents & POLLIN) {
                        const ssize_t n = ::read(fds[i].fd, bytes, sizeof bytes);
                        if (n > 0)
                            WriteAllTo(i == 0 ? b : a, std::string(bytes, static_cast<std::size_t>(n)));
                    }
            }
        });
    }
    ~PtyBridge()
    {
        stop = true;
        thread.join();
        ::close(a);
        ::close(b);
    }
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

private:
    int a, b;
    std::atomic<bool> stop{false};
    // Started in the constructor's body, once stop and both descriptors are set.
    std::thread thread;
};

} // namespace ostrel

#pragma once
#include "support/pty_pair.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel {

// A boot monitor played on the master side of a pty pair: answers each 0x03 with a prompt and
// each command line with what `answer` returns for it (echo included by the caller's choice).
// For sequences' message tables, where a precise silence matters; the router simulator covers
// whole upgrades.
class ScriptedMonitor {
public:
    using Answer = std::function<std::string(const std::string& commandLine)>;

    // answerInterrupts false plays a router that is still powered off.
    ScriptedMonitor(PtyPair& pty, Answer answer, bool answerInterrupts = true)
        : poweredOn(answerInterrupts), pty(pty), answer(std::move(answer))
    {
        thread = std::thread([this] { Run(); });
    }
    ~ScriptedMonitor()
    {
        stop = true;
        thread.join();
    }
    // Every command line received so far, each ended by '\n'.
    std::string Commands()
    {
        std::lock_guard guard(mutex);
        return commands;
    }
    // Every byte received so far, as it came.
    std::string Received()
    {
        std::lock_guard guard(mutex);
        return received;
    }

private:
    void Run()
    {
        std::string line;
        while (!stop) {
            const std::string bytes = pty.ReceiveFor(2);
            {
                std::lock_guard guard(mutex);
                received += bytes;
            }
            for (char c : bytes) {
                if (c == '\x03') {
                    ++interrupts;
                    if (poweredOn)
                        pty.Send("<INTERRUPT>\r\nar7240> ");
                } else if (c == '\r') {
                    {
                        std::lock_guard guard(mutex);
                        commands += line + "\n";
                    }
                    pty.Send(answer(line));
                    line.clear();
                } else if (c != '\0') {
                    line += c;
                }
            }
        }
    }

public:
    std::atomic<int> interrupts{0};
    std::atomic<bool> poweredOn;

private:
    PtyPair& pty;
    Answer answer;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string commands;
    std::string received;
    std::thread thread;
};

} // namespace ostrel

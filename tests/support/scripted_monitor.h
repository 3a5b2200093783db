#pragma once
#include "support/pty_pair.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel {

// A boot monitor played on the master side of a pty pair, whose line editor works as U-Boot's:
// it echoes each typed byte as it comes, drops the line at 0x03 with "<INTERRUPT>" and a fresh
// prompt, and at Enter sends "\r\n"-led text that `answer` returns for the line (what the
// command prints, from the Enter's own "\r\n" on). For sequences' message tables, where a
// precise silence matters; the router simulator covers whole upgrades.
class ScriptedMonitor {
public:
    using Answer = std::function<std::string(const std::string& commandLine)>;
    // What the monitor echoes for the last byte of the line typed so far (a damaged echo, in a
    // test's hands).
    using Echo = std::function<std::string(const std::string& lineSoFar)>;

    // answerInterrupts false plays a router that is still powered off: it neither echoes nor
    // answers interrupts.
    ScriptedMonitor(PtyPair& pty, Answer answer, bool answerInterrupts = true, Echo echo = {})
        : poweredOn(answerInterrupts), pty(pty), answer(std::move(answer)), echo(std::move(echo))
    {
        thread = std::thread([this] { Run(); });
    }
    ~ScriptedMonitor()
    {
        stop = true;
        thread.join();
    }
    // Every command line entered so far, each ended by '\n'.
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
            std::string shown;
            for (char c : bytes) {
                if (c == '\x03') {
                    ++interrupts;
                    line.clear();
                    if (poweredOn && !bannerShown.exchange(true))
                        shown += banner;
                    if (poweredOn)
                        shown += "<INTERRUPT>\r\nar7240> ";
                } else if (c == '\r') {
                    {
                        std::lock_guard guard(mutex);
                        commands += line + "\n";
                    }
                    // A monitor's line editor ends the echo with a line end before the command runs.
                    const std::string answered = answer(line);
                    pty.Send(shown + (poweredOn && answered.rfind("\r\n", 0) != 0 ? "\r\n" : "") + answered);
                    shown.clear();
                    line.clear();
                } else if (c != '\0') {
                    line += c;
                    if (poweredOn)
                        shown += echo ? echo(line) : std::string(1, c);
                }
            }
            if (!shown.empty())
                pty.Send(shown);
        }
    }

public:
    std::atomic<int> interrupts{0};
    std::atomic<bool> poweredOn;
    // What the monitor prints before it answers its first interrupt: the banner of a router
    // that was just powered on. Set it before the first interrupt; empty: one at its prompt.
    std::string banner = "\r\nU-Boot 1.1.4 (scripted)\r\n\r\nDRAM:  64 MB\r\nFlash: 16 MB\r\n";

private:
    PtyPair& pty;
    Answer answer;
    Echo echo;
    std::atomic<bool> stop{false};
    std::atomic<bool> bannerShown{false};
    std::mutex mutex;
    std::string commands;
    std::string received;
    std::thread thread;
};

} // namespace ostrel

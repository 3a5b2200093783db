#pragma once
#include "support/pty_pair.h"
#include "support/raw_terminal.h"

#include <atomic>
#include <cstdint>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace ostrel {

// Where one byte of a YMODEM load is damaged or lost on its way.
struct Damage {
    enum Direction { None, ToRouter, FromRouter, SizeLine } direction = None;
    // ToRouter: the frame by its place in the load (0: header block, -1: the closing block
    // after EOT) and the byte's offset in it; FromRouter: the n-th ACK (from 0); SizeLine: the
    // byte at offset in the receiver's "## Total Size" line.
    int frame = 0;
    int offset = 0;
    bool lost = false; // dropped instead of changed
};

// A serial cable between ostrel (on Path()) and the simulated router, that damages one byte of
// the load as told and carries everything else as it is.
class TamperLink {
public:
    TamperLink(const std::string& routerPath, Damage damage) : routerFd(OpenRawTerminal(routerPath)), damage(damage)
    {
        thread = std::thread([this] { Run(); });
    }
    ~TamperLink()
    {
        stop = true;
        thread.join();
        ::close(routerFd);
    }
    const std::string& Path() const { return pty.SlavePath(); }
    bool Hit() const { return hit; }

private:
    static constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06;

    void Run()
    {
        pollfd fds[2] = {{pty.MasterFd(), POLLIN, 0}, {routerFd, POLLIN, 0}};
        while (!stop) {
            if (::poll(fds, 2, 10) <= 0)
                continue;
            std::uint8_t bytes[4096];
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & (POLLIN | POLLHUP)))
                    continue;
                const ssize_t n = ::read(fds[side].fd, bytes, sizeof bytes);
                std::string out;
                for (ssize_t i = 0; i < n; ++i)
                    Carry(side == 0, bytes[i], out);
                WriteAllTo(side == 0 ? routerFd : pty.MasterFd(), out);
            }
        }
    }

    void Carry(bool toRouter, std::uint8_t byte, std::string& out)
    {
        const bool target = toRouter ? AtTargetToRouter(byte) : AtTargetFromRouter(byte);
        if (target && !hit) {
            hit = true;
            if (damage.lost)
                return;
            byte ^= 0x5a;
        }
        out += static_cast<char>(byte);
    }

    // Follows the frames ostrel sends after "loady": where each byte sits.
    bool AtTargetToRouter(std::uint8_t byte)
    {
        if (!loading) {
            typed += static_cast<char>(byte);
            if (typed.size() > 32)
                typed.erase(0, typed.size() - 32);
            if (typed.ends_with("loady 81000000\r"))
                loading = true, frames = 0, afterEot = false, left = 0;
            return false;
        }
        if (left == 0) {
            if (byte == EOT) {
                afterEot = true;
                return false;
            }
            if (byte != SOH && byte != STX)
                return false;
            left = byte == SOH ? 133 : 1029;
            frame = afterEot ? -1 : frames++;
            offset = 0;
        }
        const bool target = damage.direction == Damage::ToRouter && frame == damage.frame && offset == damage.offset;
        ++offset;
        if (--left == 0 && frame == -1)
            loading = false;
        return target;
    }

    bool AtTargetFromRouter(std::uint8_t byte)
    {
        if (damage.direction == Damage::SizeLine) {
            fromRouter += static_cast<char>(byte);
            const std::size_t at = fromRouter.find("## Total Size");
            return at != std::string::npos && fromRouter.size() - 1 - at == static_cast<std::size_t>(damage.offset);
        }
        if (!loading || byte != ACK)
            return false;
        return damage.direction == Damage::FromRouter && acks++ == damage.frame;
    }

    const int routerFd;
    PtyPair pty;
    const Damage damage;
    std::atomic<bool> stop{false}, hit{false};
    std::string typed, fromRouter;
    bool loading = false, afterEot = false;
    int frames = 0, frame = 0, offset = 0, left = 0, acks = 0;
    std::thread thread;
};

} // namespace ostrel

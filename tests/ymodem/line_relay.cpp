#include "ymodem/line_relay.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

LineRelay::LineRelay(LinePace pace) : pace(pace)
{
    for (End& end : ends) {
        termios raw{};
        ::cfmakeraw(&raw);
        char name[256];
        if (::openpty(&end.master, &end.slave, name, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        end.path = name;
        ::fcntl(end.master, F_SETFL, ::fcntl(end.master, F_GETFL) | O_NONBLOCK);
        ::fcntl(end.master, F_SETFD, FD_CLOEXEC);
        ::fcntl(end.slave, F_SETFD, FD_CLOEXEC);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        end.pipeRead = pipeFds[0];
        end.pipeWrite = pipeFds[1];
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LineRelay::~LineRelay()
{
    Stop();
    for (End& end : ends) {
        for (int fd : {end.master, end.slave, end.pipeRead, end.pipeWrite})
            ::close(fd);
    }
    ::close(wakeFd);
}

void LineRelay::Start()
{
    thread = std::thread([this] { Run(); });
}

void LineRelay::Stop()
{
    if (!thread.joinable())
        return;
    stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeFd, &one, sizeof one);
    thread.join();
}

void LineRelay::Take(Direction from, int fd)
{
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return;
    const auto now = Clock::now();
    if (onTaken)
        onTaken(from, buffer, static_cast<std::size_t>(n), now);
    Lane& lane = lanes[from];
    if (pace.bytesPerSecond == 0) {
        for (ssize_t i = 0; i < n; ++i)
            lane.due.emplace_back(now, buffer[i]);
        return;
    }
    // Each byte occupies the line for its own time once the bytes before it are out.
    const auto byteTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / pace.bytesPerSecond));
    if (lane.lineFree < now)
        lane.lineFree = now;
    for (ssize_t i = 0; i < n; ++i) {
        lane.lineFree += byteTime;
        lane.due.emplace_back(lane.lineFree + pace.latency, buffer[i]);
    }
}

bool LineRelay::Deliver(Direction direction, Clock::time_point now)
{
    Lane& lane = lanes[direction];
    std::vector<std::uint8_t> ready;
    for (const auto& [due, byte] : lane.due) {
        if (due > now)
            break;
        ready.push_back(byte);
    }
    if (ready.empty())
        return true;
    const ssize_t n = ::write(ends[1 - direction].master, ready.data(), ready.size());
    if (n <= 0)
        return errno != EAGAIN;
    lane.due.erase(lane.due.begin(), lane.due.begin() + n);
    if (onDelivered)
        onDelivered(direction, ready.data(), static_cast<std::size_t>(n), Clock::now());
    return static_cast<std::size_t>(n) == ready.size();
}

void LineRelay::Run()
{
    // Wake-ups on time matter more here than the power saved by timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    while (!stopping) {
        std::array<bool, 2> full{};
        std::optional<Clock::time_point> next;
        const auto now = Clock::now();
        for (int d = 0; d < 2; ++d) {
            full[d] = !Deliver(static_cast<Direction>(d), now);
            if (!full[d] && !lanes[d].due.empty() && (!next || lanes[d].due.front().first < *next))
                next = lanes[d].due.front().first;
        }
        pollfd fds[5] = {{ends[0].master, POLLIN, 0}, {ends[1].master, POLLIN, 0},
                         {ends[0].pipeRead, POLLIN, 0}, {ends[1].pipeRead, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // A full queue at the far end: wait until it takes bytes again.
        for (int d = 0; d < 2; ++d)
            if (full[d])
                fds[1 - d].events |= POLLOUT;
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (next) {
            const auto wait = std::max(Clock::duration::zero(), *next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            timeoutPtr = &timeout;
        } else if (full[0] || full[1]) {
            timeout = {0, 1000000};
            timeoutPtr = &timeout;
        }
        if (::ppoll(fds, 5, timeoutPtr, nullptr) < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 4; ++i)
            if (fds[i].revents & POLLIN)
                Take(static_cast<Direction>(i % 2), fds[i].fd);
    }
}

/*
 * Carries bytes between two pseudo-terminals on one thread, holding each byte back as a line of
 * the set rate and latency would. Run loops: Deliver writes what is due to each side, ppoll sleeps
 * until the next due time or new input, and Take queues what it reads in the other side's lane.
 * While the thread runs only it touches the lanes, so they need no lock; Stop reaches it through
 * an atomic flag and an eventfd.
 */
#include "ymodem/line_relay.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>


namespace {
LineRelay::Side Other(LineRelay::Side side)
{
    return side == LineRelay::SenderSide ? LineRelay::ReceiverSide : LineRelay::SenderSide;
}

void MakePipe(int& readEnd, int& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    readEnd = fds[0];
    writeEnd = fds[1];
}
} // namespace

LineRelay::LineRelay(LinePace pace) : pace(pace)
{
    for (End& end : ends) {
        termios raw{};
        ::cfmakeraw(&raw);
        // The speed a program reads back is the one the line runs at.
        ::cfsetspeed(&raw, B115200);
        raw.c_cflag |= CLOCAL | CREAD;
        char name[256];
        if (::openpty(&end.master, &end.slave, name, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        end.path = name;
        ::fcntl(end.master, F_SETFD, FD_CLOEXEC);
        ::fcntl(end.slave, F_SETFD, FD_CLOEXEC);
        MakePipe(end.inputRead, end.inputWrite);
        MakePipe(end.outputRead, end.outputWrite);
        // Only the relay's own ends become non-blocking, so a full side cannot stall the other
        // direction. The program's pipe ends stay blocking, as the flag would be shared with the
        // program that inherits them.
        for (int fd : {end.master, end.inputWrite, end.outputRead})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LineRelay::~LineRelay()
{
    // The thread must end first, or it would go on polling closed descriptors.
    Stop();
    for (End& end : ends)
        for (int fd : {end.master, end.slave, end.inputRead, end.inputWrite, end.outputRead, end.outputWrite})
            ::close(fd);
    ::close(wakeFd);
}

void LineRelay::Start()
{
    thread = std::thread([this] { Run(); });
}

void LineRelay::Stop()
{
    // Never started or already stopped, so the destructor may follow an explicit Stop.
    if (!thread.joinable())
        return;
    // Set before the wake-up, so that the loop condition sees it when ppoll returns.
    stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeFd, &one, sizeof one);
    thread.join();
}

void LineRelay::Take(Side from, int fd)
{
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return;
    const auto now = Clock::now();
    if (onTaken)
        onTaken(from, buffer, static_cast<std::size_t>(n), now);
    Lane& lane = lanes[Other(from)];
    if (pace.bytesPerSecond == 0) {
        for (ssize_t i = 0; i < n; ++i)
            lane.due.emplace_back(now + pace.latency, buffer[i]);
        return;
    }
    // Each byte occupies the line for its own time once the bytes before it are out.
    const auto byteTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / pace.bytesPerSecond));
    // An idle line starts from now; otherwise unused time would add up and let a burst through too
    // fast. At 1000 bytes per second and 5 ms latency, three bytes read at 0 ms leave at 1, 2 and
    // 3 ms and are due at 6, 7 and 8 ms.
    lane.lineFree = std::max(lane.lineFree, now);
    for (ssize_t i = 0; i < n; ++i) {
        lane.lineFree += byteTime;
        lane.due.emplace_back(lane.lineFree + pace.latency, buffer[i]);
    }
}

bool LineRelay::Deliver(Side to, Clock::time_point now)
{
    Lane& lane = lanes[to];
    std::vector<std::uint8_t> ready;
    // Due times never fall within a lane, so the first byte not yet due ends the scan.
    for (const auto& [due, byte] : lane.due) {
        if (due > now)
            break;
        ready.push_back(byte);
    }
    if (ready.empty())
        return true;
    const ssize_t n = ::write(ends[to].DeliveryFd(), ready.data(), ready.size());
    if (n <= 0)
        return errno != EAGAIN;
    // After a partial write, say 6 of 10 bytes, the other 4 stay at the front in order, and the
    // false result makes Run wait for room.
    lane.due.erase(lane.due.begin(), lane.due.begin() + n);
    if (onDelivered)
        onDelivered(to, ready.data(), static_cast<std::size_t>(n), Clock::now());
    return static_cast<std::size_t>(n) == ready.size();
}

void LineRelay::Run()
{
    // Waking on time matters more here than the power that timer slack saves.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    while (!stopping) {
        pollfd fds[7] = {{ends[0].master, POLLIN, 0},     {ends[1].master, POLLIN, 0},
                         {ends[0].outputRead, POLLIN, 0}, {ends[1].outputRead, POLLIN, 0},
                         {-1, 0, 0},                      {-1, 0, 0},
                         {wakeFd, POLLIN, 0}};
        std::optional<Clock::time_point> next;
        const auto now = Clock::now();
        for (Side to : {SenderSide, ReceiverSide}) {
            if (!Deliver(to, now)) {
                // Skipping the due time below matters: it has already passed, and would turn the
                // wait into a busy loop until the side has room.
                fds[4 + to] = {ends[to].DeliveryFd(), POLLOUT, 0}; // full: wait until it takes more
                continue;
            }
            if (!lanes[to].due.empty() && (!next || lanes[to].due.front().first < *next))
                next = lanes[to].due.front().first;
        }
        timespec timeout{};
        if (next) {
            // The due time may pass before this line, and ppoll rejects a negative timeout, which
            // would end the loop.
            const auto wait = std::max(Clock::duration::zero(), *next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        if (::ppoll(fds, 7, next ? &timeout : nullptr, nullptr) < 0 && errno != EINTR)
            return;
        // Entries 0 and 2 belong to the sender side, 1 and 3 to the receiver side, hence i % 2.
        for (int i = 0; i < 4; ++i)
            if (fds[i].revents & POLLIN)
                Take(static_cast<Side>(i % 2), fds[i].fd);
    }
}

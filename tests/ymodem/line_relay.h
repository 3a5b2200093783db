#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

// How the relay carries bytes: with a rate set, each direction carries no more than that many
// bytes per second, as a UART line would; without one, bytes pass as fast as they come. Either
// way each byte arrives latency after it left.
struct LinePace {
    std::uint32_t bytesPerSecond = 0;
    std::chrono::microseconds latency{0};
};

// The two ends of a serial cable. Each end is a pseudo-terminal: a program opens its path as
// its serial port, or runs with its standard input on it. A program run at an end can instead
// be fed through a pipe (FeedByPipe), and it can always write into that end through a pipe.
class LineRelay {
public:
    using Clock = std::chrono::steady_clock;
    enum Side { SenderSide = 0, ReceiverSide = 1 };

    // Observers, called on the relay's thread: bytes taken from a side (when they were read)
    // and bytes handed to a side. Set them before Start.
    std::function<void(Side from, const std::uint8_t*, std::size_t, Clock::time_point)> onTaken;
    std::function<void(Side to, const std::uint8_t*, std::size_t, Clock::time_point)> onDelivered;

    explicit LineRelay(LinePace pace = {});
    ~LineRelay();
    LineRelay(const LineRelay&) = delete;
    LineRelay& operator=(const LineRelay&) = delete;

    const std::string& TerminalPath(Side side) const { return ends[side].path; }
    int TerminalFd(Side side) const { return ends[side].slave; }
    // lrzsz discards its terminal's input right after each reply and its output right after
    // its last one. On a pseudo-terminal, where nothing waits for the line, that throws away
    // bytes that a real line would still have been carrying. Pipes do not lose them.
    void FeedByPipe(Side side) { ends[side].feedByPipe = true; }
    int ProgramInputFd(Side side) const { return ends[side].inputRead; }
    int ProgramOutputFd(Side side) const { return ends[side].outputWrite; }

    void Start();
    void Stop();

private:
    struct End {
        int master = -1;
        int slave = -1; // held open so the line stays up while programs come and go
        std::string path;
        bool feedByPipe = false;
        int inputRead = -1, inputWrite = -1;   // relay -> program
        int outputRead = -1, outputWrite = -1; // program -> relay
        int DeliveryFd() const { return feedByPipe ? inputWrite : master; }
    };
    // Bytes on their way to one side.
    struct Lane {
        std::deque<std::pair<Clock::time_point, std::uint8_t>> due;
        Clock::time_point lineFree{};
    };

    void Run();
    void Take(Side from, int fd);
    // Writes what is due; false when that side takes no more for now.
    bool Deliver(Side to, Clock::time_point now);

    LinePace pace;
    std::array<End, 2> ends;
    std::array<Lane, 2> lanes; // indexed by the side the bytes go to
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

// Two pseudo-terminal pairs joined like the two ends of a serial cable: what one program
// writes to the sender's terminal comes out of the receiver's terminal and back. With a rate
// set, each direction carries no more than that many bytes per second and adds a one-way
// latency, as a UART line would; with no rate the bytes pass at once.
struct LinePace {
    std::uint32_t bytesPerSecond = 0; // 0: unpaced
    std::chrono::microseconds latency{0};
};

class LineRelay {
public:
    using Clock = std::chrono::steady_clock;
    enum Direction { ToReceiver = 0, ToSender = 1 };

    // Observers, called on the relay's thread: bytes taken from one end (the moment they were
    // read) and bytes handed to the other end. Set them before Start.
    std::function<void(Direction, const std::uint8_t*, std::size_t, Clock::time_point)> onTaken;
    std::function<void(Direction, const std::uint8_t*, std::size_t, Clock::time_point)> onDelivered;

    explicit LineRelay(LinePace pace = {});
    ~LineRelay();
    LineRelay(const LineRelay&) = delete;
    LineRelay& operator=(const LineRelay&) = delete;

    // The terminals the two programs open as their serial ports.
    const std::string& SenderPath() const { return ends[ToReceiver].path; }
    const std::string& ReceiverPath() const { return ends[ToSender].path; }
    // A second way in for the bytes a program sends, for programs run on the terminal: lrzsz
    // flushes its terminal right after its last reply, which on a pseudo-terminal (where
    // waiting for the output to drain returns at once) discards that reply unless the relay
    // has read it already. A pipe keeps it.
    int SenderOutputFd() const { return ends[ToReceiver].pipeWrite; }
    int ReceiverOutputFd() const { return ends[ToSender].pipeWrite; }

    void Start();
    void Stop();

private:
    struct End {
        int master = -1;
        int slave = -1; // held open so the line stays up while the programs come and go
        std::string path;
        int pipeRead = -1;
        int pipeWrite = -1;
    };
    struct Lane {
        std::deque<std::pair<Clock::time_point, std::uint8_t>> due;
        Clock::time_point lineFree{};
    };

    void Run();
    void Take(Direction from, int fd);
    // Writes what is due; returns false when the far end's queue is full.
    bool Deliver(Direction lane, Clock::time_point now);

    LinePace pace;
    std::array<End, 2> ends; // indexed by the direction of the bytes read from its master
    std::array<Lane, 2> lanes;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace routersim {

struct Options;
class Diag;
class Deadline;
class Power;

// The router's serial console on the pseudo-terminal's master side. Output is kept until the
// router is about to wait, then written at once, so that a prompt arrives in one piece; with
// --console-baud it leaves at the line's rate, a few bytes a write, as from a UART.
// While no client has the line open, output is lost, as on a serial line nobody listens to.
// Every wait checks the power, so a power event or the end of the run leaves any wait.
// Received bytes pass the drop and corrupt faults; with line noise, bits of what is received
// and of what is sent flip at random.
class Console {
public:
    Console(int masterFd, Power& power, const Options& options, const Diag& diag);

    void Print(std::string_view text);  // each "\n" goes out as "\r\n", as U-Boot's console does
    void Send(std::string_view bytes);  // bytes as they are
    void Send(std::uint8_t byte);
    void Flush();

    // The next received byte, or -1 when none came within timeoutMs.
    int Get(int timeoutMs);

    enum class Ready { Input, Other, Timeout };
    // Waits for console input or for otherFd to become readable.
    Ready Wait(int otherFd, int timeoutMs);

    // Time passes; input stays queued.
    void Pause(int ms);
    // Time passes; input is thrown away. Returns the number of bytes thrown away.
    std::size_t Drain(int ms);
    // Time passes while nothing reads, as in a UART: the first `fifo` bytes that come stay queued,
    // the rest are thrown away. Returns the number thrown away.
    std::size_t Hold(int ms, std::size_t fifo);
    // Throws away what has been received so far, faults not applied.
    std::size_t DiscardInput();
    // The power went: nothing queued survives.
    void Reset();

    // The router stops answering until the power is cycled or the run ends.
    [[noreturn]] void Hang(const std::string& why);

private:
    Console(int masterFd, Power& power, const Options& options, const Diag& diag, std::uint64_t noiseSeed);
    void DamagePrinted();

    // Flips each bit with a fixed probability; the same seed flips the same bit positions of
    // the stream, whatever the timing.
    class BitNoise {
    public:
        BitNoise(double bitErrorRate, std::uint64_t seed);
        // The number of bytes changed.
        std::size_t Apply(std::uint8_t* data, std::size_t size);

    private:
        void NextGap();
        std::mt19937_64 random;
        std::geometric_distribution<std::uint64_t> gaps;
        bool active;
        std::uint64_t bitsToNextFlip = 0;
    };

    enum class Readable { Nothing, Line, Other };
    Readable PollSlice(int otherFd, int ms);
    bool Fill(int timeoutMs);
    void WriteOut(const char* data, std::size_t size, const Deadline& deadline);
    bool ClientPresent();
    void Append(std::uint8_t* data, std::size_t size);

    int fd;
    Power& power;
    const Options& options;
    const Diag& diag;
    std::mt19937_64 random;
    int printedDamaged = 0; // --damage-printed so far
    BitNoise receiveNoise;
    BitNoise sendNoise;
    std::string input;
    std::size_t inputPos = 0;
    std::string output;
    bool outputBlocked = false;
    bool clientAbsent = false;
};

}  // namespace routersim

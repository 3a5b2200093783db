/*
 * Carries bytes between the simulated router and a terminal descriptor through two queues: output
 * gathers what is printed until Flush writes it, and input holds what was read but not yet taken,
 * from inputPos on. Waiting methods send the queued output before they sleep, then sleep in slices
 * and call power.Check() between them. Received bytes reach input through Append, which applies
 * the receive faults, while Flush applies the send faults just before writing. The descriptor has
 * to be non-blocking, because DiscardInput reads until a read fails.
 */
#include "sim/console.h"

#include "sim/diag.h"
#include "sim/options.h"
#include "sim/power.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace routersim {
namespace {

constexpr int kSliceMs = 20;           // longest sleep between two checks of the power
constexpr int kOutputBudgetMs = 2000;  // how long output waits for a reader before it is lost
constexpr std::size_t kOutputLimit = 4096;

std::uint64_t FaultSeed(const Options& options, const Diag& diag)
{
    const std::uint64_t seed = options.seed ? *options.seed : std::random_device{}();
    if (options.dropRate > 0 || options.corruptRate > 0)
        diag.Log("byte faults: drop rate %g, corrupt rate %g, seed %llu", options.dropRate, options.corruptRate,
                 static_cast<unsigned long long>(seed));
    return seed;
}

std::uint64_t NoiseSeed(const Options& options, const Diag& diag)
{
    const std::uint64_t seed = options.lineNoiseSeed ? *options.lineNoiseSeed : std::random_device{}();
    if (options.lineNoise > 0)
        diag.Log("line noise: bit-error rate %g, seed %llu", options.lineNoise, static_cast<unsigned long long>(seed));
    return seed;
}

}  // namespace

// A geometric distribution needs a probability above 0, so a rate of 0 puts 0.5 in its place; with
// active false no gap is drawn from it.
Console::BitNoise::BitNoise(double bitErrorRate, std::uint64_t seed)
    : random(seed), gaps(bitErrorRate > 0 ? bitErrorRate : 0.5), active(bitErrorRate > 0)
{
    NextGap();
}

void Console::BitNoise::NextGap()
{
    // The gap is the number of bits left alone before the next flipped one, so one draw serves a
    // whole stretch of bits.
    bitsToNextFlip = active ? gaps(random) : 0;
}

std::size_t Console::BitNoise::Apply(std::uint8_t* data, std::size_t size)
{
    if (!active)
        return 0;
    std::size_t changed = 0;
    std::uint64_t bits = std::uint64_t(size) * 8;
    std::uint64_t at = 0;
    // bitsToNextFlip counts from at. With 2 bytes and a gap of 10, bit 2 of byte 1 flips and at
    // becomes 11; a next gap of 20 does not fit in the 5 bits left, so the loop ends. Comparing
    // with bits - at instead of adding to at cannot overflow.
    while (bitsToNextFlip < bits - at) {
        at += bitsToNextFlip;
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << (at % 8));
        data[at / 8] ^= mask;
        ++changed;
        ++at;
        NextGap();
    }
    // The rest of the gap carries over to the next call, 20 - 5 = 15 in that example, so the flips
    // do not depend on how the stream is cut into calls.
    bitsToNextFlip -= bits - at;
    return changed;
}

// NoiseSeed may draw a random number, so it runs once here and the private constructor derives
// both directions from its result.
Console::Console(int masterFd, Power& power, const Options& options, const Diag& diag)
    : Console(masterFd, power, options, diag, NoiseSeed(options, diag))
{
}

// The complement gives the sending side a sequence of its own, yet one logged seed repeats both
// directions.
Console::Console(int masterFd, Power& power, const Options& options, const Diag& diag, std::uint64_t noiseSeed)
    : fd(masterFd), power(power), options(options), diag(diag), random(FaultSeed(options, diag)),
      receiveNoise(options.lineNoise, noiseSeed), sendNoise(options.lineNoise, ~noiseSeed)
{
}

void Console::Print(std::string_view text)
{
    for (const char c : text) {
        if (c == '\n')
            output += '\r';
        output += c;
    }
    if (output.size() >= kOutputLimit)
        Flush();
}

void Console::Send(std::string_view bytes)
{
    output.append(bytes);
    if (output.size() >= kOutputLimit)
        Flush();
}

void Console::Send(std::uint8_t byte)
{
    output += static_cast<char>(byte);
}

bool Console::ClientPresent()
{
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 0);
    const bool absent = (p.revents & POLLHUP) != 0;
    if (absent != clientAbsent)
        diag.Log(absent ? "console: no client has the line open; output is lost" : "console: a client opened the line");
    clientAbsent = absent;
    return !absent;
}

void Console::DamagePrinted()
{
    const std::string& text = options.damagePrinted;
    // The search covers what one Flush holds, so a text split over two flushes is not found. The
    // empty text has to be excluded, since find would match it at each position.
    for (auto at = output.find(text); !text.empty() && at != std::string::npos; at = output.find(text, at + 1)) {
        if (options.damagePrintedTimes && printedDamaged >= options.damagePrintedTimes)
            return;
        // The flipped bit moves on with the count: 'U' (0x55) becomes 'T' (0x54) the first time
        // and 'W' (0x57) the second, and the ninth time uses bit 0 again.
        output[at] = static_cast<char>(output[at] ^ (1 << (printedDamaged % 8))); // each time another
        ++printedDamaged;
        diag.Log("damage: \"%s\" printed with its first byte changed", text.c_str());
    }
}

void Console::Flush()
{
    if (output.empty())
        return;
    // Output without a client is dropped before the faults see it, so it uses up neither
    // damagePrintedTimes nor gaps of the line noise.
    if (!ClientPresent()) {
        output.clear();
        return;
    }
    DamagePrinted();
    if (const std::size_t changed = sendNoise.Apply(reinterpret_cast<std::uint8_t*>(output.data()), output.size()))
        diag.Log("line noise: %zu of %zu sent bytes damaged", changed, output.size());
    // Once a flush has run out of time, the next one starts with no budget, so a reader that stays
    // away does not cost two seconds per flush.
    const Deadline deadline(outputBlocked ? 0 : kOutputBudgetMs);
    if (options.consoleBaud <= 0) {
        WriteOut(output.data(), output.size(), deadline);
        output.clear();
        return;
    }
    // A UART: each byte leaves once the line had the time for it, a few bytes a write.
    using Clock = std::chrono::steady_clock;
    // Ten bits a byte: start, eight data, stop. 115200 baud is 11520 bytes a second and gives
    // pieces of 2; 9600 baud gives 960 / 4000 = 0, raised to 1.
    const double bytesPerSecond = options.consoleBaud / 10.0;
    const std::size_t piece = std::clamp<std::size_t>(static_cast<std::size_t>(bytesPerSecond / 4000), 1, 16);
    const Clock::time_point start = Clock::now();
    for (std::size_t done = 0; done < output.size() && !outputBlocked;) {
        const std::size_t size = std::min(piece, output.size() - done);
        // Due times count from start and not from the previous piece, so late wake-ups do not add
        // up.
        const auto due = start + std::chrono::microseconds(static_cast<long long>((done + size) * 1e6 / bytesPerSecond));
        power.Check();
        std::this_thread::sleep_until(due);
        WriteOut(output.data() + done, size, deadline);
        done += size;
    }
    output.clear();
}

void Console::WriteOut(const char* data, std::size_t size, const Deadline& deadline)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            outputBlocked = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Tested after a failed write, so that even a deadline of 0 gets one attempt.
        if (deadline.Passed()) {
            diag.Log("console: nobody reads the line, %zu bytes of output lost", size - done);
            outputBlocked = true;
            return;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, std::min(kSliceMs, deadline.RemainingMs()));
        power.Check();
    }
}

void Console::Append(std::uint8_t* data, std::size_t size)
{
    if (const std::size_t changed = receiveNoise.Apply(data, size))
        diag.Log("line noise: %zu of %zu received bytes damaged", changed, size);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t byte = data[i];
        // The rate is tested first, so that a fault that is off draws nothing and leaves the
        // random sequence to the other one.
        if (options.dropRate > 0 && chance(random) < options.dropRate) {
            diag.Log("fault: dropped received byte 0x%02x", byte);
            continue;
        }
        if (options.corruptRate > 0 && chance(random) < options.corruptRate) {
            // The mask starts at 1, since 0 would leave the byte as it was.
            const auto flip = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(random));
            diag.Log("fault: corrupted received byte 0x%02x into 0x%02x", byte, byte ^ flip);
            byte ^= flip;
        }
        input += static_cast<char>(byte);
    }
}

bool Console::Fill(int timeoutMs)
{
    Flush();
    if (inputPos > 0 && inputPos == input.size()) {
        input.clear();
        inputPos = 0;
    }
    const Deadline deadline(timeoutMs);
    for (;;) {
        power.Check();
        if (PollSlice(-1, std::min(kSliceMs, deadline.RemainingMs())) == Readable::Line) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t before = input.size();
                Append(buffer, static_cast<std::size_t>(n));
                // When the drop fault took the whole read, the wait goes on until the deadline.
                if (input.size() > before)
                    return true;
            }
        }
        if (deadline.Passed())
            return false;
    }
}

// While no client has the line open the master reports a hang-up at once; then only the
// other descriptor (if any) is waited for, so that the time still passes.
Console::Readable Console::PollSlice(int otherFd, int ms)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {otherFd, POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0)
        return Readable::Nothing;
    if (p[1].revents & POLLIN)
        return Readable::Other;
    if (p[0].revents & POLLIN)
        return Readable::Line;
    // poll skips a negative descriptor; without this the hang-up would end the second poll at once
    // and the callers would spin.
    p[0].fd = -1;
    return ::poll(p, 2, ms) > 0 && (p[1].revents & POLLIN) ? Readable::Other : Readable::Nothing;
}

int Console::Get(int timeoutMs)
{
    if (inputPos >= input.size() && !Fill(timeoutMs))
        return -1;
    // The cast keeps a received 0xFF at 255, apart from the -1 of a timeout.
    return static_cast<std::uint8_t>(input[inputPos++]);
}

Console::Ready Console::Wait(int otherFd, int timeoutMs)
{
    Flush();
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (inputPos < input.size())
            return Ready::Input;
        power.Check();
        const Readable readable = PollSlice(otherFd, std::min(kSliceMs, deadline.RemainingMs()));
        if (readable == Readable::Other)
            return Ready::Other;
        if (readable == Readable::Line && Fill(0))
            return Ready::Input;
        if (deadline.Passed())
            return Ready::Timeout;
    }
}

void Console::Pause(int ms)
{
    Flush();
    const Deadline deadline(ms);
    do {
        power.Check();
        ::usleep(static_cast<useconds_t>(std::min(kSliceMs, deadline.RemainingMs()) * 1000));
    } while (!deadline.Passed());
    // Catches a power event during the last slice.
    power.Check();
}

std::size_t Console::Drain(int ms)
{
    Flush();
    std::size_t dropped = DiscardInput();
    const Deadline deadline(ms);
    while (!deadline.Passed()) {
        power.Check();
        PollSlice(-1, std::min(kSliceMs, deadline.RemainingMs()));
        dropped += DiscardInput();
    }
    power.Check();
    return dropped;
}

std::size_t Console::Hold(int ms, std::size_t fifo)
{
    Flush();
    std::size_t dropped = 0;
    const Deadline deadline(ms);
    do {
        power.Check();
        if (PollSlice(-1, std::min(kSliceMs, deadline.RemainingMs())) != Readable::Line)
            continue;
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        const std::size_t queued = input.size() - inputPos;
        // With fifo 16, 10 bytes queued and 20 read, 6 are kept and 14 dropped. The inner min
        // keeps the unsigned difference from wrapping when more than fifo bytes are queued.
        const std::size_t kept = std::min(fifo - std::min(fifo, queued), static_cast<std::size_t>(n));
        Append(buffer, kept);
        dropped += static_cast<std::size_t>(n) - kept;
    } while (!deadline.Passed());
    power.Check();
    return dropped;
}

std::size_t Console::DiscardInput()
{
    std::size_t dropped = input.size() - inputPos;
    input.clear();
    inputPos = 0;
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return dropped;
        dropped += static_cast<std::size_t>(n);
    }
}

void Console::Reset()
{
    // Just the queues are emptied: the fault counters, the noise state and outputBlocked carry on
    // over a power cycle.
    input.clear();
    inputPos = 0;
    output.clear();
}

void Console::Hang(const std::string& why)
{
    Flush();
    diag.Log("hung: %s; the router answers nothing until its power is cycled", why.c_str());
    // Drain throws away what arrives, and power.Check() inside it is the way out of this loop.
    for (;;)
        Drain(1000);
}

}  // namespace routersim

// YMODEM over a line paced like 115200 8N1: YModemTx and lrzsz's sb, each sending the same
// image to lrzsz's rb through the same kind of relay, one after the other in every run.
//
//   ymodem_bench [--runs N] [--latency-ms L] [--size BYTES]
#include "serial/serial_port.h"
#include "ymodem/in_file.h"
#include "ymodem/line_relay.h"
#include "ymodem/peer_process.h"
#include "ymodem/ymodem_tx.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel;

using namespace std::chrono_literals;
using Clock = LineRelay::Clock;

namespace {
constexpr std::uint32_t kLineBytesPerSecond = 11520; // 115200 baud, 10 bits a byte

// ParseArguments checks the ranges: runs and size above 0, latency not negative.
struct Settings {
    int runs = 3;
    double latencyMs = 1.0;
    std::uint32_t size = 1 << 20;
};

struct Outcome {
    bool ok = false;
    double seconds = 0;     // receiver started .. sender finished
    double dataSeconds = 0; // first byte of block 1 taken .. last data ACK delivered
    // Image bytes per second of the data phase as a share of kLineBytesPerSecond; stays 0 for a
    // failed transfer.
    double efficiency = 0;
};

// Finds, in the bytes the sender puts on the line, where the data phase begins (block 1)
// and ends (EOT); and, in the bytes back, when the last ACK of that phase arrived.
class PhaseWatch {
public:
    // Follows the frames byte by byte. Its state lives in the fields, so a frame may be split over
    // several calls. Bytes inside a frame are only counted down, so a data byte that equals SOH,
    // STX or EOT is not taken for a new frame.
    void Taken(const std::uint8_t* bytes, std::size_t n, Clock::time_point at)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t byte = bytes[i];
            if (left > 0) {
                --left;
                // The first byte after SOH or STX is the block number. Number 0, the file header,
                // does not match, and the dataStart test ignores later blocks whose 8-bit number
                // comes round to 1 again. The phase starts at the frame's first byte, hence
                // frameStart and not at.
                if (++position == 1 && byte == 1 && !dataStart)
                    dataStart = frameStart;
                continue;
            }
            if (byte == YModemTx::SOH || byte == YModemTx::STX) {
                // number, complement, block, CRC
                left = 2 + (byte == YModemTx::SOH ? 128 : 1024) + 2;
                position = 0;
                frameStart = at;
            } else if (byte == YModemTx::EOT && dataStart) {
                // Ignored before block 1. From here Delivered takes no more ACKs, so the ones that
                // answer the EOT do not lengthen the data phase.
                eotSeen = true;
            }
        }
    }
    void Delivered(const std::uint8_t* bytes, std::size_t n, Clock::time_point at)
    {
        // Each matching delivery overwrites the time before it, so the last one ahead of the EOT
        // remains.
        if (dataStart && !eotSeen && std::memchr(bytes, YModemTx::ACK, n))
            lastDataAck = at;
    }
    std::optional<double> DataSeconds() const
    {
        // Empty if block 1 or an ACK after it was never seen; Measure then reports the transfer as
        // not ok.
        if (!dataStart || !lastDataAck)
            return std::nullopt;
        return std::chrono::duration<double>(*lastDataAck - *dataStart).count();
    }

private:
    std::size_t left = 0;
    int position = 0;
    Clock::time_point frameStart{};
    std::optional<Clock::time_point> dataStart, lastDataAck;
    bool eotSeen = false;
};

// One transfer through a fresh relay. startSender starts the sending side on the relay's
// sender terminal and returns a function that waits for it and reports success.
template <typename StartSender>
Outcome Measure(const Settings& settings, const std::string& image, const std::string& imagePath,
                StartSender startSender)
{
    LinePace pace{kLineBytesPerSecond,
                  std::chrono::microseconds(static_cast<long>(settings.latencyMs * 1000))};
    LineRelay relay(pace);
    PhaseWatch watch;
    // The callbacks are set before Start and refer to watch, which is read only after Stop.
    relay.onTaken = [&](LineRelay::Side from, const std::uint8_t* b, std::size_t n, Clock::time_point t) {
        if (from == LineRelay::SenderSide)
            watch.Taken(b, n, t);
    };
    relay.onDelivered = [&](LineRelay::Side to, const std::uint8_t* b, std::size_t n, Clock::time_point t) {
        if (to == LineRelay::SenderSide)
            watch.Delivered(b, n, t);
    };
    relay.FeedByPipe(LineRelay::ReceiverSide);
    relay.Start();

    TempDir target;
    auto waitForSender = startSender(relay, imagePath);
    std::this_thread::sleep_for(50ms); // the sender is listening before the receiver asks
    // Taken before rb is launched, so its start-up counts in the time of both senders alike.
    const auto start = Clock::now();
    PeerProcess rb({"rb", "--ymodem"}, relay.ProgramInputFd(LineRelay::ReceiverSide),
                   relay.ProgramOutputFd(LineRelay::ReceiverSide), target.Path(), target.File("rb.log"));
    const bool senderOk = waitForSender();
    const auto end = Clock::now();
    const bool receiverOk = rb.Wait(20s) == 0;
    relay.Stop();

    Outcome outcome;
    outcome.seconds = std::chrono::duration<double>(end - start).count();
    // Exit statuses alone do not prove the transfer, so the received file is compared with the
    // image byte for byte. Both senders must therefore announce the name image.bin.
    const bool identical = ReadWholeFile(target.File("image.bin")) == image;
    if (!senderOk || !receiverOk || !identical) {
        std::fprintf(stderr, "transfer failed: sender %s, rb %s, file %s\n", senderOk ? "ok" : "failed",
                     receiverOk ? "ok" : "failed", identical ? "identical" : "differs");
        std::fprintf(stderr, "%s\n", ReadWholeFile(target.File("rb.log")).c_str());
        return outcome;
    }
    const auto dataSeconds = watch.DataSeconds();
    outcome.ok = dataSeconds.has_value();
    outcome.dataSeconds = dataSeconds.value_or(0);
    // A size of 1048576 bytes needs 91.02 s at 11520 bytes/s, so a data phase of 94.62 s gives
    // 0.962. The test also avoids dividing by a missing duration.
    if (outcome.ok)
        outcome.efficiency = image.size() / (outcome.dataSeconds * kLineBytesPerSecond);
    return outcome;
}

Outcome MeasureOstrel(const Settings& settings, const std::string& image, const std::string& imagePath)
{
    // These locals outlive the call to Measure because the sender thread and the returned waiter
    // hold references to them.
    SerialPort port;
    std::FILE* file = nullptr;
    std::optional<InFile> stream;
    std::optional<YModemTx> tx;
    std::thread sender;
    // Starts as a failure and is written by the sender thread; the waiter reads it only after
    // join.
    int result = 1;
    const Outcome outcome = Measure(settings, image, imagePath, [&](LineRelay& relay, const std::string& path) {
        port.OpenDevice(relay.TerminalPath(LineRelay::SenderSide).c_str());
        port.SetImmediateReads();
        file = std::fopen(path.c_str(), "rb");
        stream.emplace(file, static_cast<std::uint32_t>(image.size()));
        tx.emplace(port);
        sender = std::thread([&] { result = tx->SendFile("image.bin", static_cast<std::uint32_t>(image.size()), *stream); });
        return [&] {
            sender.join();
            if (result != 0)
                std::fprintf(stderr, "SendFile: %d\n", result);
            return result == 0;
        };
    });
    // Closed only after Measure has returned, when the waiter has joined the thread that reads the
    // file.
    if (file)
        std::fclose(file);
    return outcome;
}

Outcome MeasureSb(const Settings& settings, const std::string& image, const std::string& imagePath,
                  const std::string& folder)
{
    // Declared outside the lambda so that the process object is still there when the waiter calls
    // Wait.
    std::optional<PeerProcess> sb;
    return Measure(settings, image, imagePath, [&](LineRelay& relay, const std::string&) {
        // The -k option makes sb use 1024-byte blocks, to match the 1K limit printed by main.
        sb.emplace(std::vector<std::string>{"sb", "--ymodem", "-k", "image.bin"},
                   relay.TerminalFd(LineRelay::SenderSide), relay.ProgramOutputFd(LineRelay::SenderSide), folder,
                   folder + "/sb.log");
        return [&] { return sb->Wait(600s) == 0; };
    });
}

// Takes a copy to sort and needs at least one value, which runs > 0 ensures. {3, 1, 2} gives 2;
// {1, 2, 3, 4} gives 2.5.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ParseArguments(int argc, char** argv, Settings& settings)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options come in pairs, so a last word without a value is refused.
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--runs")
            settings.runs = std::atoi(value);
        else if (arg == "--latency-ms")
            settings.latencyMs = std::atof(value);
        else if (arg == "--size")
            settings.size = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
        else
            return false;
    }
    // Text that is no number turns into 0, which is refused for runs and size but accepted as a
    // latency.
    return settings.runs > 0 && settings.latencyMs >= 0 && settings.size > 0;
}
} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::fprintf(stderr, "usage: %s [--runs N] [--latency-ms L] [--size BYTES]\n", argv[0]);
        return 2;
    }

    TempDir source;
    // The fixed seed gives the same image for the same size, so separate invocations can be
    // compared.
    std::mt19937 random(42);
    std::string image(settings.size, '\0');
    for (char& byte : image)
        byte = static_cast<char>(random() & 0xFF);
    const std::string imagePath = source.File("image.bin");
    WriteWholeFile(imagePath, image);

    // Each 1024 data bytes cost a 1029-byte frame, a 1-byte ACK and two latencies expressed in
    // byte times. At 1 ms that is 1024 / (1030 + 23.04), or 97.24 %.
    const double limit = 1024.0 / (1030.0 + 2 * settings.latencyMs / 1000 * kLineBytesPerSecond);
    std::printf("YMODEM-1K to lrzsz rb over a line of %u bytes/s each way, one-way latency %.3f ms\n",
                kLineBytesPerSecond, settings.latencyMs);
    std::printf("image %u bytes, %d runs; stop-and-wait limit of the data phase %.2f %%\n\n", settings.size,
                settings.runs, limit * 100);
    std::printf("%-4s %-7s %10s %14s %11s\n", "run", "sender", "time [s]", "data phase [s]", "efficiency");

    // Index 0 is ostrel, index 1 sb.
    std::vector<double> times[2], efficiencies[2], ratios;
    bool allOk = true;
    for (int run = 1; run <= settings.runs; ++run) {
        // Braced initializers run from left to right, so the first transfer is over before the
        // second begins.
        const Outcome outcomes[2] = {MeasureOstrel(settings, image, imagePath),
                                     MeasureSb(settings, image, imagePath, source.Path())};
        for (int s = 0; s < 2; ++s) {
            const Outcome& o = outcomes[s];
            allOk = allOk && o.ok;
            std::printf("%-4d %-7s %10.2f %14.2f %10.2f %%%s\n", run, s == 0 ? "ostrel" : "sb", o.seconds,
                        o.dataSeconds, o.efficiency * 100, o.ok ? "" : "  (failed)");
            std::fflush(stdout);
            times[s].push_back(o.seconds);
            efficiencies[s].push_back(o.efficiency);
        }
        // Pairs the two transfers of one run; the printed ratio is the median of these, not the
        // ratio of the median times.
        ratios.push_back(outcomes[0].seconds / outcomes[1].seconds);
    }

    const double efficiency = Median(efficiencies[0]);
    const double ratio = Median(ratios);
    std::printf("\nmedian  ostrel: %.2f s, data phase %.2f %%;  sb: %.2f s, data phase %.2f %%\n", Median(times[0]),
                efficiency * 100, Median(times[1]), Median(efficiencies[1]) * 100);
    std::printf("median time ratio ostrel/sb: %.3f\n", ratio);
    std::printf("targets: data-phase efficiency >= 96.2 %%: %s; ratio <= 0.93: %s\n",
                efficiency >= 0.962 ? "met" : "missed", ratio <= 0.93 ? "met" : "missed");
    // Only a failed transfer changes the status; a missed target is just printed.
    return allOk ? 0 : 1;
}

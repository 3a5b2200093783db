/*
 * Checks how ReadByteTimed spends its budget: it reads, waits for at most 10 ms and reads again,
 * until a byte comes, the budget is used up or the port is closed. All tests but the last use a
 * fake line whose clock moves only in its waits, so reads and waits can be compared exactly and
 * cost no real time. The last one uses a pseudo-terminal and a second thread that sends a byte or
 * closes the port.
 */
#include "serial/serial_port.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace ostrel;

using namespace std::chrono_literals;

namespace {
// Records what ReadByteTimed asks of the line, on a clock that only its waits move; a byte
// shows up after the given number of reads.
class RecordingChannel : public ByteChannel {
public:
    // Reads are counted from 1, so the default of -1 matches none and the line stays silent.
    explicit RecordingChannel(int byteAtRead = -1) : byteAtRead(byteAtRead) {}
    bool IsOpen() const override { return open; }
    std::uint32_t Read(void* buffer, std::uint32_t) override
    {
        ++reads;
        if (reads == byteAtRead) {
            *static_cast<char*>(buffer) = 'C';
            return 1;
        }
        return 0;
    }
    std::uint32_t Write(const void*, std::uint32_t length) override { return length; }
    void WaitReadable(std::uint32_t ms) override
    {
        waits.push_back(ms);
        // Half of 1 is 0 in whole numbers; the lower bound of 1 ms keeps the clock moving, or the
        // budget would never run out.
        const std::uint32_t waited = wakeHalfway ? std::max(1u, ms / 2) : ms;
        clock += std::chrono::milliseconds(waited);
        if (closeOnWait)
            open = false;
    }
    Clock::time_point Now() const override { return Clock::time_point(clock); }

    bool open = true;
    bool closeOnWait = false;
    int byteAtRead;
    int reads = 0;
    std::chrono::milliseconds clock{0};
    bool wakeHalfway = false; // each wait ends halfway through its slice

    std::vector<std::uint32_t> waits;
};
} // namespace

TEST(ReadByteTimed, SlicesABudgetIntoTenMillisecondWaits)
{
    struct Case {
        std::uint32_t budget;
        int expectedReads;
        std::vector<std::uint32_t> expectedWaits;
    };
    // There is one read before each wait and one after the last: 25 ms gives waits of 10, 10 and 5
    // and so 4 reads. A budget of 0 still reads once.
    for (const Case& c : {Case{0, 1, {}}, Case{25, 4, {10, 10, 5}}, Case{10, 2, {10}}, Case{3, 2, {3}}}) {
        RecordingChannel line;
        char byte = 0;
        // Starts at a wrong value, so the 0 expected below must have been written by the call.
        std::uint32_t got = 7;
        line.ReadByteTimed(c.budget, &byte, got);
        EXPECT_EQ(0u, got) << c.budget;
        EXPECT_EQ(c.expectedReads, line.reads) << c.budget;
        EXPECT_EQ(c.expectedWaits, line.waits) << c.budget;
    }
}

TEST(ReadByteTimed, WaitsThatEndEarlyStillLastTheWholeBudget)
{
    RecordingChannel line;
    line.wakeHalfway = true;
    char byte = 0;
    std::uint32_t got = 0;
    line.ReadByteTimed(20, &byte, got);
    EXPECT_EQ(0u, got);
    // The waits really last 5, 5, 5, 2, 1, 1 and 1 ms, 20 in all. Each new slice is the smaller of
    // 10 and what is left: after three waits 5 remain, then 3, 2 and 1.
    EXPECT_EQ((std::vector<std::uint32_t>{10, 10, 10, 5, 3, 2, 1}), line.waits);
    EXPECT_EQ(20ms, line.clock);
}

TEST(ReadByteTimed, StopsAtTheFirstByte)
{
    RecordingChannel line(3);
    char byte = 0;
    std::uint32_t got = 0;
    line.ReadByteTimed(1000, &byte, got);
    EXPECT_EQ(1u, got);
    EXPECT_EQ('C', byte);
    // Two empty reads, then the byte: the rest of the 1000 ms is not waited for.
    EXPECT_EQ(3, line.reads);
}

TEST(ReadByteTimed, ClosedPortReadsNothing)
{
    RecordingChannel line;
    line.open = false;
    char byte;
    std::uint32_t got = 5;
    line.ReadByteTimed(100, &byte, got);
    EXPECT_EQ(0u, got);
    // The open state must be checked before reading, because Read on a closed SerialPort throws.
    EXPECT_EQ(0, line.reads);
}

TEST(ReadByteTimed, PortClosedDuringTheWaitEndsAfterTheSlice)
{
    RecordingChannel line;
    line.closeOnWait = true;
    char byte;
    std::uint32_t got = 5;
    line.ReadByteTimed(1000, &byte, got);
    EXPECT_EQ(0u, got);
    EXPECT_EQ(1, line.reads);
    // The close is noticed after the first slice, with 990 ms of the budget left and no further
    // read.
    EXPECT_EQ(std::vector<std::uint32_t>{10}, line.waits);
}

TEST(ReadByteTimed, RealPortTakesAByteThatArrivesMidWaitAndSeesAClose)
{
    PtyPair pty;
    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    port.SetImmediateReads();
    std::thread peer([&] {
        // Longer than one 10 ms slice, so the byte is meant to come during a later wait and not
        // before the first read.
        std::this_thread::sleep_for(15ms);
        pty.Send("G");
    });
    char byte = 0;
    std::uint32_t got = 0;
    port.ReadByteTimed(5000, &byte, got);
    peer.join();
    EXPECT_EQ(1u, got);
    EXPECT_EQ('G', byte);

    std::thread closer([&] {
        std::this_thread::sleep_for(30ms);
        port.Close();
    });
    const auto start = std::chrono::steady_clock::now();
    port.ReadByteTimed(5000, &byte, got);
    closer.join();
    EXPECT_EQ(0u, got);
    // Half of the 5000 ms budget: a call that ignored the close would exceed it, while a slow
    // machine has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

/*
 * Checks SerialPort against real pseudo-terminals: the line settings it makes and restores, the
 * errors of a failed open, and how reads, writes and waits behave in time. The test holds the
 * master end of each pair and plays the device on the other side of the line, while the port opens
 * the slave path. Both ends share one set of terminal settings, so the master shows what the port
 * has changed. Waits are ended from a second thread, which is joined before the port goes out of
 * scope.
 */
#include "serial/serial_port.h"
#include "support/device_holder.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <termios.h>
#include <thread>
#include <vector>

using namespace ostrel;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// Returns the code of the error that the open throws; an open that succeeds is recorded as a
// failure and gives 0. leftOpen says whether the port should still hold the device when the error
// arrives.
std::uint32_t OpenFailure(const std::string& path, bool leftOpen = false)
{
    // Declared outside the try block so that its state can still be looked at in the handler.
    SerialPort port;
    try {
        port.OpenDevice(path.c_str());
    } catch (const SerialError& e) {
        EXPECT_EQ(leftOpen, port.IsOpen());
        return e.Code();
    }
    ADD_FAILURE() << "open of " << path << " succeeded";
    return 0;
}
} // namespace

TEST(SerialPort, OpensAtTheRouterLineSettingsInRawMode)
{
    PtyPair pty;
    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    port.SetImmediateReads();
    ASSERT_TRUE(port.IsOpen());

    termios t{};
    ASSERT_EQ(0, tcgetattr(pty.MasterFd(), &t)); // the pair shares one line discipline setting
    EXPECT_EQ(B115200, cfgetospeed(&t));
    EXPECT_EQ(CS8, t.c_cflag & CSIZE);
    // No parity, one stop bit and no hardware handshake; with CS8 above this is the usual 8N1.
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    // The modem's carrier line is ignored, so a cable without it does not block the port.
    EXPECT_NE(0u, t.c_cflag & CLOCAL);
    // Bytes such as 0x11 and 0x13 (XON and XOFF) and carriage returns have to arrive as plain
    // data.
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF | IXANY | ICRNL));
    // Input is passed on without waiting for a line's end, is not echoed, and a received 0x03
    // raises no signal.
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
}

TEST(SerialPort, SecondOpenOfTheSameDeviceIsBusyUntilTheFirstCloses)
{
    PtyPair pty;
    SerialPort first;
    first.OpenDevice(pty.SlavePath().c_str());
    // The first port is still open here, which is what makes the device busy.
    EXPECT_EQ(static_cast<std::uint32_t>(EBUSY), OpenFailure(pty.SlavePath()));

    // The same object reopening releases its own device first, so it is not busy to itself.
    first.OpenDevice(pty.SlavePath().c_str());
    EXPECT_TRUE(first.IsOpen());
    first.Close();
    // A second Close must do nothing; it neither throws nor disturbs the open that follows.
    first.Close();
    SerialPort second;
    second.OpenDevice(pty.SlavePath().c_str());
    EXPECT_TRUE(second.IsOpen());
}

TEST(SerialPort, ABareNameIsADeviceInDev)
{
    PtyPair pty;
    SerialPort port;
    // Cuts off the five characters of "/dev/".
    port.OpenDevice(pty.SlavePath().substr(5).c_str()); // "pts/N"
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(static_cast<std::uint32_t>(ENOENT), OpenFailure("ostrel-no-such-port"));
}

TEST(SerialPort, MissingDeviceCarriesTheSystemText)
{
    const std::uint32_t code = OpenFailure("/dev/ostrel-no-such-port");
    EXPECT_EQ(static_cast<std::uint32_t>(ENOENT), code);
    SerialError e(code);
    EXPECT_STREQ("No such file or directory", e.what());
}

TEST(SerialPort, ANonTerminalFailsAfterOpeningAndStaysOpenUntilReleased)
{
    // /dev/null can be opened but has no terminal settings, so the failure comes in the step after
    // the open. The port then still holds the device and lets go of it when the object is
    // destroyed.
    EXPECT_EQ(static_cast<std::uint32_t>(ENOTTY), OpenFailure("/dev/null", true));
}

TEST(SerialError, CarriesTheCodeAndTheSystemsText)
{
    const SerialError e(ENOENT);
    EXPECT_EQ(static_cast<std::uint32_t>(ENOENT), e.Code());
    EXPECT_STREQ("No such file or directory", e.what());
    EXPECT_STREQ("error 987654", SerialError(987654).what()); // no text: the number
}

TEST(SerialError, ThrowSerialErrorTakesTheLastErrorForZero)
{
    // Set directly before the call, since other calls in between could change it.
    errno = EACCES;
    try {
        ThrowSerialError(0);
    } catch (const SerialError& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(EACCES), e.Code());
    }
}

TEST(SerialPort, ReadsNeverWaitAndWritesArriveWhole)
{
    PtyPair pty;
    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    port.SetImmediateReads();
    char buffer[64];
    // Nothing has been sent yet: the read has to come back at once with 0 instead of blocking.
    EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));

    pty.Send("ar7240> ");
    pty.ReceiveFor(0);
    // Gives the bytes time to cross the pair, because the read after it does not wait for them.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(8u, port.Read(buffer, sizeof buffer));
    EXPECT_EQ("ar7240> ", std::string(buffer, 8));

    const char command[] = "reboot -f\r"; // with its zero byte
    // Ten characters, counting the carriage return, and the closing zero make 11. The zero is the
    // last byte, so receiving up to it shows that the whole write came through.
    EXPECT_EQ(11u, port.Write(command, 11));
    EXPECT_EQ(std::string(command, 11), pty.ReceiveUntil(std::string(1, '\0'), 1000));
}

TEST(SerialPort, PurgeDiscardsWaitingInput)
{
    PtyPair pty;
    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    pty.Send("stale bytes");
    // The bytes must be waiting in the input before the purge; any that came after it would be
    // read below.
    std::this_thread::sleep_for(20ms);
    port.Purge(Buffer::Both);
    char buffer[64];
    EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));
}

TEST(SerialPort, ReadAndWriteOnAClosedPortThrow)
{
    // Never opened, which counts as closed.
    SerialPort port;
    char byte;
    EXPECT_THROW(port.Read(&byte, 1), SerialError);
    EXPECT_THROW(port.Write("x", 1), SerialError);
}

TEST(SerialPort, WaitReadableEndsWhenInputArrives)
{
    PtyPair pty;
    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    std::thread peer([&] {
        std::this_thread::sleep_for(20ms);
        pty.Send("C");
    });
    const auto start = Clock::now();
    port.WaitReadable(5000);
    // Half of the 5000 ms asked for, so only a wait that the byte ended early can pass.
    EXPECT_LT(Clock::now() - start, 2500ms);
    peer.join();
}

TEST(SerialPort, WaitReadableEndsAtAWakeAndAtAClose)
{
    PtyPair pty;
    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    // The wake comes first because its round needs the port open; the close leaves it closed for
    // the last check.
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "wake");
        std::thread other([&] {
            std::this_thread::sleep_for(30ms);
            close ? port.Close() : port.WakeWaiter();
        });
        const auto start = Clock::now();
        port.WaitReadable(5000);
        EXPECT_LT(Clock::now() - start, 2500ms);
        other.join();
    }
    const auto start = Clock::now();
    port.WaitReadable(5000); // closed: at once
    EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(SerialPort, WriteToAPeerThatNeverDrainsFailsWithinItsBound)
{
    PtyPair pty; // nobody reads the master side
    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    // Shortened from the default of 5000 ms to keep the test quick.
    port.SetWriteStallLimit(300ms);
    // 1 MiB is far more than a pseudo-terminal buffers, so the write must get stuck with no
    // reader.
    const std::string image(1 << 20, 'x');
    const auto start = Clock::now();
    try {
        port.Write(image.data(), static_cast<std::uint32_t>(image.size()));
        ADD_FAILURE() << "a write into a full line succeeded";
    } catch (const SerialError& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(ETIMEDOUT), e.Code());
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 300ms);
    // The lower bound shows that the port did not give up early. The upper one lies below the
    // default of 5000 ms, so the limit set above must be the one in force.
    EXPECT_LT(took, 3000ms);
    EXPECT_EQ(5000ms, SerialPort::kWriteStallLimit);
}

TEST(SerialPort, CloseRestoresTheTerminalSettingsFromBeforeTheOpen)
{
    PtyPair pty;
    termios before{};
    ASSERT_EQ(0, tcgetattr(pty.MasterFd(), &before));
    // Made unlike what the port sets, in speed as well as in each group of flags below, so that a
    // missing restore would show.
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(0, tcsetattr(pty.MasterFd(), TCSANOW, &before));
    // Read back because tcsetattr reports success even when only part of the request was carried
    // out; the comparison needs what the terminal really holds.
    ASSERT_EQ(0, tcgetattr(pty.MasterFd(), &before));

    SerialPort port;
    port.OpenDevice(pty.SlavePath().c_str());
    termios during{};
    ASSERT_EQ(0, tcgetattr(pty.MasterFd(), &during));
    // Shows that the open did change the settings; otherwise the equal values after the close
    // would prove nothing.
    EXPECT_EQ(B115200, cfgetospeed(&during));
    port.Close();

    termios after{};
    ASSERT_EQ(0, tcgetattr(pty.MasterFd(), &after));
    EXPECT_EQ(B9600, cfgetospeed(&after));
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
}

TEST(SerialPort, ProgramsHoldingTheDeviceAreNamed)
{
    PtyPair pty;
    // Empty before the holder starts: the test's own pair does not count as a program using the
    // device.
    EXPECT_TRUE(ProgramsHoldingDevice(pty.SlavePath()).empty());
    DeviceHolder holder(pty.SlavePath());
    const std::vector<std::string> holders = ProgramsHoldingDevice(pty.SlavePath());
    ASSERT_EQ(1u, holders.size());
    EXPECT_NE(std::string::npos, holders[0].find("(pid " + std::to_string(holder.Pid()) + ")")) << holders[0];
    // A device that does not exist gives an empty list and no error.
    EXPECT_TRUE(ProgramsHoldingDevice("/dev/ostrel-no-such-port").empty());
}

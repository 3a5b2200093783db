// The Win32 serial port against COM ports that Wine maps to pseudo-terminals.
#include "serial/serial_port.h"
#include "wine_ports.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace ostrel;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// The system's own text for a code, fetched without the port's helpers.
std::string SystemText(DWORD code)
{
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   LANG_SYSTEM_DEFAULT, text, sizeof text, nullptr);
    return text;
}

std::uint32_t OpenFailure(SerialPort& port, const std::string& device)
{
    try {
        port.OpenDevice(device.c_str());
    } catch (const SerialError& e) {
        return e.Code();
    }
    ADD_FAILURE() << "open of " << device << " succeeded";
    return 0;
}

// Everything that arrives within budgetMs, read a byte at a time as the sequences do.
std::string ReceiveUntil(SerialPort& port, char last, std::uint32_t budgetMs)
{
    std::string received;
    const auto end = Clock::now() + std::chrono::milliseconds(budgetMs);
    while (Clock::now() < end) {
        char byte = 0;
        std::uint32_t got = 0;
        port.ReadByteTimed(100, &byte, got);
        if (got == 0)
            continue;
        received += byte;
        if (byte == last)
            break;
    }
    return received;
}

// Counts what ReadByteTimed asks of the real port.
class CountingPort : public SerialPort {
public:
    std::uint32_t Read(void* buffer, std::uint32_t maxLength) override
    {
        ++reads;
        return SerialPort::Read(buffer, maxLength);
    }
    int reads = 0;
};

class EchoLine : public WineLineTest {
protected:
    EchoLine() : WineLineTest("OSTREL_WINE_ECHO_PORT") {}
};

class ReportLine : public WineLineTest {
protected:
    ReportLine() : WineLineTest("OSTREL_WINE_REPORT_PORT") {}
};

class MissingLine : public WineLineTest {
protected:
    MissingLine() : WineLineTest("OSTREL_WINE_MISSING_PORT") {}
};
} // namespace

TEST_F(ReportLine, OpenSetsTheRouterLineAndKeepsTheFieldsItDoesNotName)
{
    // The device starts with other settings, and with XON/XOFF characters of its own. (A
    // pseudo-terminal always reports 8 bits without parity, so only speed, stop bits, flow
    // control and the kept characters show here.)
    const HANDLE device = CreateFileA(SerialPort::DeviceNameForPort(number).c_str(),
                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    DCB before{};
    before.DCBlength = sizeof before;
    ASSERT_TRUE(GetCommState(device, &before));
    before.BaudRate = CBR_9600;
    before.ByteSize = 7;
    before.Parity = EVENPARITY;
    before.StopBits = TWOSTOPBITS;
    before.fOutX = before.fInX = 1;
    before.XonChar = 0x15;
    before.XoffChar = 0x16;
    ASSERT_TRUE(SetCommState(device, &before));
    CloseHandle(device);

    SerialPort port;
    port.Open(number);
    port.SetImmediateReads();
    ASSERT_EQ(1u, port.Write("?", 1));
    EXPECT_EQ("speed=115200 csize=8 parenb=0 cstopb=0 crtscts=0 ixon=0 ixoff=0 vstart=21 vstop=22\n",
              ReceiveUntil(port, '\n', 3000));
}

TEST_F(ReportLine, CloseRestoresTheSettingsFromBeforeTheOpen)
{
    const std::string device = SerialPort::DeviceNameForPort(number);
    const auto settings = [&](DCB* change) {
        const HANDLE raw =
            CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, raw);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(raw, &dcb));
        if (change) {
            *change = dcb;
            change->BaudRate = CBR_9600;
            change->StopBits = TWOSTOPBITS;
            EXPECT_TRUE(SetCommState(raw, change));
        }
        CloseHandle(raw);
        return dcb;
    };
    DCB before{};
    settings(&before);

    SerialPort port;
    port.Open(number);
    port.Close();
    const DCB after = settings(nullptr);
    EXPECT_EQ(static_cast<DWORD>(CBR_9600), after.BaudRate);
    EXPECT_EQ(TWOSTOPBITS, after.StopBits);
}

TEST_F(EchoLine, ReadsNeverWaitAndWritesArriveWhole)
{
    SerialPort port;
    port.Open(number);
    port.SetImmediateReads();
    char buffer[64];
    const auto start = Clock::now();
    EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));
    EXPECT_LT(Clock::now() - start, 1s); // the default time-outs would block for good

    const char command[] = "reboot -f\r"; // with its zero byte
    EXPECT_EQ(11u, port.Write(command, 11));
    EXPECT_EQ(std::string(command, 11), ReceiveUntil(port, '\0', 3000));
}

TEST_F(EchoLine, PurgeDiscardsWaitingInput)
{
    SerialPort port;
    port.Open(number);
    port.SetImmediateReads();
    port.Write("stale bytes", 11);
    port.WaitReadable(2000);
    std::this_thread::sleep_for(100ms); // the rest of the echo
    port.Purge(Buffer::Both);
    char buffer[64];
    EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));
}

TEST_F(EchoLine, ReadByteTimedSlicesItsBudgetOnTheRealPort)
{
    CountingPort port;
    port.Open(number);
    port.SetImmediateReads();
    char byte = 0;
    std::uint32_t got = 7;

    port.ReadByteTimed(0, &byte, got);
    EXPECT_EQ(0u, got);
    EXPECT_EQ(1, port.reads);

    port.reads = 0;
    const auto start = Clock::now();
    port.ReadByteTimed(25, &byte, got);
    EXPECT_EQ(0u, got);
    // At once, then after waits of at most 10 ms until the deadline (10, 10 and 5 ms when
    // each wait lasts what it asks; fewer when the system sleeps longer).
    EXPECT_GE(port.reads, 2);
    EXPECT_GE(Clock::now() - start, 25ms);

    port.Write("C", 1);
    port.ReadByteTimed(2000, &byte, got);
    EXPECT_EQ(1u, got);
    EXPECT_EQ('C', byte);
}

TEST_F(EchoLine, ReadByteTimedStopsWhenAnotherThreadCloses)
{
    SerialPort port;
    port.Open(number);
    port.SetImmediateReads();
    std::thread closer([&] {
        std::this_thread::sleep_for(30ms);
        port.Close();
    });
    char byte = 0;
    std::uint32_t got = 7;
    const auto start = Clock::now();
    port.ReadByteTimed(10000, &byte, got);
    EXPECT_EQ(0u, got);
    EXPECT_LT(Clock::now() - start, 5s);
    closer.join();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(EchoLine, AHeldPortIsAccessDenied)
{
    SerialPort first;
    first.Open(number);
    first.Open(number); // the same object releases its own device before opening again
    ASSERT_TRUE(first.IsOpen());
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine does not keep a COM device for one handle";
    SerialPort second;
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_ACCESS_DENIED),
              OpenFailure(second, SerialPort::DeviceNameForPort(number)));
    EXPECT_FALSE(second.IsOpen());
}

TEST_F(EchoLine, AListEntryOpensThePortOfItsNumber)
{
    // As the pages do it: the number after the last "M", whatever comes before it.
    for (const std::string& entry : {"COM" + std::to_string(number), "XCOM" + std::to_string(number)}) {
        SerialPort port;
        port.OpenDevice(entry.c_str());
        port.SetImmediateReads();
        port.Write("x", 1);
        EXPECT_EQ("x", ReceiveUntil(port, 'x', 3000)) << entry;
    }
}

TEST_F(MissingLine, AMissingPortIsFileNotFoundWithTheSystemText)
{
    SerialPort port;
    try {
        port.Open(number);
        FAIL() << "COM" << number << " opened";
    } catch (const SerialError& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND), e.Code());
        const std::string text = SystemText(ERROR_FILE_NOT_FOUND);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text, e.what());
        EXPECT_EQ('\n', text.back()); // as the system delivers it
    }
    EXPECT_FALSE(port.IsOpen());
}

TEST(Win32SerialPort, OpensExclusivelyAndAFailedSetupStaysOpenUntilReleased)
{
    // Wine shares a COM device freely, but keeps the share mode of a plain file: a file stands
    // in for the device here. It opens, then fails as a serial device.
    const auto path = std::filesystem::temp_directory_path() / "ostrel-not-a-port.bin";
    std::ofstream(path) << "x";
    const std::string name = path.string();

    const HANDLE holder = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    SerialPort port;
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION), OpenFailure(port, name));
    EXPECT_FALSE(port.IsOpen());
    CloseHandle(holder);

    const std::uint32_t notSerial = OpenFailure(port, name);
    EXPECT_NE(0u, notSerial);
    EXPECT_NE(static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION), notSerial);
    EXPECT_TRUE(port.IsOpen());
    // Its own earlier attempt does not make the file look busy to the same object.
    EXPECT_EQ(notSerial, OpenFailure(port, name));
    port.Close();
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    std::filesystem::remove(path);
}

TEST(Win32SerialPort, ReadAndWriteOnAClosedPortThrow)
{
    SerialPort port;
    char byte;
    EXPECT_THROW(port.Read(&byte, 1), SerialError);
    EXPECT_THROW(port.Write("x", 1), SerialError);
    std::uint32_t got = 7;
    port.ReadByteTimed(1000, &byte, got); // no read at all
    EXPECT_EQ(0u, got);
}

TEST(Win32SerialError, CarriesTheCodeAndTheSystemsText)
{
    const SerialError e(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND), e.Code());
    EXPECT_EQ(SystemText(ERROR_FILE_NOT_FOUND), e.what());
    EXPECT_STREQ("error 536914893", SerialError(0x2000ABCD).what()); // a customer code: no text
}

TEST(Win32SerialError, ThrowSerialErrorTakesTheLastErrorForZero)
{
    SetLastError(ERROR_ACCESS_DENIED);
    try {
        ThrowSerialError(0);
    } catch (const SerialError& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(ERROR_ACCESS_DENIED), e.Code());
        EXPECT_EQ(SystemText(ERROR_ACCESS_DENIED), e.what());
    }
}

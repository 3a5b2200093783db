#include "cli_process.h"

#include "host/host_addresses.h"
#include "frontend/choice_list.h"
#include "support/pty_pair.h"
#include "serial/port_discovery.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <cstdlib>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sstream>

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

// A final newline adds no empty line: "a\nb\n" gives two entries and an empty text gives none, so
// the counts can be compared with list sizes.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(CliListing, PortsAreThePortListWithTheOstrelPortsEntries)
{
    PtyPair first, second;
    ::setenv("OSTREL_PORTS", (second.SlavePath() + ":" + first.SlavePath()).c_str(), 1);
    // The child process inherits OSTREL_PORTS, and FillPortList reads the same value here. The
    // variable is removed before the first ASSERT, which could otherwise return and leave it set
    // for later tests.
    const CliResult result = RunCli({"ports"});
    const ChoiceList expected = FillPortList();
    ::unsetenv("OSTREL_PORTS");

    ASSERT_EQ(result.status, 0) << result.err;
    // Pseudo-terminals have no hardware to describe: their lines are the entries alone.
    EXPECT_EQ(Lines(result.out).size(), expected.entries.size());
    // An entry is parted from its description by two spaces. Where there are none, find gives npos
    // and substr keeps the whole line.
    for (const std::string& line : Lines(result.out))
        EXPECT_NE(std::find(expected.entries.begin(), expected.entries.end(), line.substr(0, line.find("  "))),
                  expected.entries.end())
            << line;
    // The newline right after the path shows that no description follows, and keeps a path ending
    // in 1 from matching one ending in 12.
    EXPECT_NE(result.out.find(first.SlavePath() + "\n"), std::string::npos);
    EXPECT_NE(result.out.find(second.SlavePath() + "\n"), std::string::npos);
}

// A copy of the parts of /sys and /dev that name a USB adapter and a board's own UART.
struct FakeSystem {
    FakeSystem()
    {
        const fs::path usb = root / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        // The tty lies below the USB interface, while the vendor and product files lie in the
        // device directory above it, so a lookup has to climb from the tty to find them.
        const fs::path tty = usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0";
        fs::create_directories(tty);
        for (const auto& [file, text] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"}})
            std::ofstream(usb / file) << text << "\n";
        fs::create_directories(root / "sys/class/tty/ttyUSB0");
        // The target is relative, so the link stays inside the imitation and does not lead to the
        // real /sys.
        fs::create_symlink("../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0",
                           root / "sys/class/tty/ttyUSB0/device");
        const fs::path uart = root / "sys/devices/platform/serial8250/tty/ttyS0";
        fs::create_directories(uart);
        fs::create_directories(root / "sys/bus/platform/drivers/serial8250");
        fs::create_symlink("../../../../bus/platform/drivers/serial8250", uart / "driver");
        fs::create_directories(root / "sys/class/tty/ttyS0");
        fs::create_symlink("../../../devices/platform/serial8250/tty/ttyS0", root / "sys/class/tty/ttyS0/device");
        fs::create_directories(root / "dev/serial/by-id");
        std::ofstream(root / "dev/ttyUSB0");
        std::ofstream(root / "dev/ttyS0");
        fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    }
    // Removes the whole tree, also when an assertion ends the test early.
    ~FakeSystem() { fs::remove_all(root); }
    // Set before the constructor body runs, which builds on it. The process id keeps test programs
    // running at the same time apart.
    const fs::path root = fs::temp_directory_path() / ("ostrel-sysfs-" + std::to_string(::getpid()));
};

TEST(CliListing, PortsAreDescribedByWhatTheSystemKnowsOfThem)
{
    FakeSystem system;
    const std::string adapter = "FTDI FT232R USB UART, USB 0403:6001, "
                                "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // A port given by its by-id link must be described just like its plain name; ports without
    // known hardware give an empty text.
    const std::pair<std::string, std::string> cases[] = {
        {"ttyUSB0", adapter},
        {(system.root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string(), adapter},
        {"ttyS0", "driver serial8250"},
        {"ttyS1", ""},        // no such port
        {"/dev/pts/3", ""},   // a pseudo-terminal: no hardware
    };
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(DescribeSerialPort(entry, system.root.string()), expected) << entry;
}

TEST(CliListing, AddressesAreTheAddressListWithTheSelectedOneMarked)
{
    const CliResult result = RunCli({"addresses"});
    const ChoiceList expected = RefreshAddressList();

    // A machine without an address is a valid place to run this: the command then fails with 5 and
    // both lists are empty.
    ASSERT_EQ(result.status, expected.entries.empty() ? 5 : 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    // Has to be an ASSERT, as the loop uses the index of a line to read the expected entries.
    ASSERT_EQ(lines.size(), expected.entries.size()) << result.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& address = expected.entries[i];
        const char mark = static_cast<int>(i) == expected.selected ? '*' : ' ';
        // The first two characters are the mark and a space, so the address starts at the third.
        EXPECT_EQ(lines[i].substr(0, 2 + address.size()), std::string(1, mark) + " " + address);
        EXPECT_NE(lines[i].find("router at " + RouterAddressFor(address)), std::string::npos) << lines[i];
    }
}

// In a network namespace of its own the PC has only a loopback interface, and it is down.
TEST(CliListing, NoAddressesSaysWhyAndFails)
{
    // Tries the same unshare options first, since some systems do not let ordinary users create
    // namespaces.
    if (std::system("unshare -rn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespace for this user";
    // popen captures standard output alone, so 2>&1 brings the error message into the same pipe.
    const std::string command = std::string("unshare -rn ") + OSTREL_CLI_PATH + " addresses 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    // Reads to the end before pclose, so the command cannot be held up by a full pipe or cut off
    // while writing.
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    // pclose returns a wait status, not an exit code; WEXITSTATUS takes the 5 out of it.
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 5) << out;
    EXPECT_NE(out.find("no IPv4 address found"), std::string::npos) << out;
}

} // namespace

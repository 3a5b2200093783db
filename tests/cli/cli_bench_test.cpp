// Several routers through one ostrel-cli: each simulator on its own pseudo-terminal, the
// network ones fetching from the one TFTP server on loopback.
#include "cli_process.h"

#include "sim/sim_support.h"
#include "support/pty_pair.h"
#include "host/host_addresses.h"
#include "support/bootloader_head.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <set>

namespace {

constexpr std::size_t kBootloaderSize = 200000;

// A row of the summary table: port, address, method, status, result.
struct Row {
    std::string port, address, method;
    int status;
    std::string result;
};

// Picks the rows out of the whole output. A line counts only if all of it matches, with network or
// serial in the third column and a number in the fourth, so headings and totals drop out.
// "/dev/pts/4 - serial 13 write to flash fail...." gives status 13 and the remaining words, spaces
// included, as the result. The rows keep the order in which they were printed.
std::vector<Row> SummaryRows(const std::string& out)
{
    std::vector<Row> rows;
    const std::regex row(R"((\S+) +(\S+) +(network|serial) +([0-9]+) +(.*))");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            rows.push_back({m[1], m[2], m[3], std::stoi(m[4]), m[5]});
    }
    return rows;
}

bool IsOneOf(const std::string& address, const std::vector<std::string>& list)
{
    return std::find(list.begin(), list.end(), address) != list.end();
}

class CliBench : public ::testing::Test {
protected:
    std::string Image(const std::string& name, std::uint32_t seed)
    {
        std::filesystem::create_directories(std::filesystem::path(dir.File(name)).parent_path());
        std::vector<std::uint8_t> bytes = RandomBytes(kBootloaderSize, seed);
        WriteFile(dir.File(name), ostrel::AsBootloaderWhenSized(bytes));
        return dir.File(name);
    }

    // A quick router that stays off until powered on.
    SimProcess& AddRouter(const std::vector<std::string>& extra = {})
    {
        // The number is the count before this router is added: the first one gets flash0.bin. It
        // equals the router's index in both routers and flashes, which FlashHolds and Log depend
        // on.
        const std::string flash = dir.File("flash" + std::to_string(routers.size()) + ".bin");
        std::vector<std::string> flags = {
            "--banner-ms", "10", "--banner-chunks", "3", "--countdown", "2000", "--reboot-ms", "10",
            "--boot-os=50", "--erase-ms-per-sector", "0", "--write-ms-per-kib", "0", "--tftp-timeout", "300",
            "--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(tftpPort), "--flash-file", flash};
        flags.insert(flags.end(), extra.begin(), extra.end());
        routers.push_back(std::make_unique<SimProcess>(flags));
        flashes.push_back(flash);
        // The reference survives later additions, because the vector moves only the pointers and
        // not the simulators. It ends when routers is cleared.
        return *routers.back();
    }

    // Puts the flags common to the runs in front of the test's own. The TFTP port is the one
    // AddRouter gives to the simulators, so both sides meet on it.
    std::vector<std::string> Args(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"flash", "--address", "127.0.0.1", "--tftp-port", std::to_string(tftpPort),
                                         "--log-dir", dir.File("logs")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Lists the ports in the order the routers were added, which is why the tests can compare
    // summary row i with router i.
    std::vector<std::string> PortArgs()
    {
        std::vector<std::string> args;
        for (const auto& router : routers)
            args.insert(args.end(), {"--port", router->SlavePath()});
        return args;
    }

    // Runs ostrel-cli and powers every router on once it waits for them.
    CliResult Run(const std::vector<std::string>& args)
    {
        // The routers are powered on only after the prompt, so that the program is already
        // listening when their short boot countdown begins. The check is an EXPECT since a fatal
        // assertion cannot be used in a function that returns a value.
        CliProcess cli(args);
        EXPECT_TRUE(cli.WaitForErr("power the routers on now", 10000)) << cli.Err();
        for (auto& router : routers)
            router->PowerOn();
        const int status = cli.Wait(90000);
        return {status, cli.Out(), cli.Err()};
    }

    bool FlashHolds(std::size_t router, const std::string& image)
    {
        const std::vector<std::uint8_t> flash = ReadFile(flashes[router]), file = ReadFile(image);
        // Compares only the image's length from the start of the flash; what lies behind it is not
        // looked at. The size test comes first because std::equal would otherwise read past the
        // end of a shorter flash file.
        return flash.size() >= file.size() && std::equal(file.begin(), file.end(), flash.begin());
    }

    std::string Log(std::size_t router)
    {
        // "/dev/pts/5" becomes "pts_5", so the log is logs/pts_5.log. The path must begin with
        // "/dev/", as the five characters are cut off unseen.
        std::string name = routers[router]->SlavePath().substr(5); // after "/dev/"
        std::replace(name.begin(), name.end(), '/', '_');
        // A log that cannot be opened reads as an empty string, so a search in it fails in the
        // calling test rather than here.
        std::ifstream in(dir.File("logs/" + name + ".log"));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.File("data")}; // where a stop in the write is remembered
    const std::uint16_t tftpPort = FreeUdpPort();
    std::vector<std::unique_ptr<SimProcess>> routers;
    std::vector<std::string> flashes;
};

// The parameter is the word passed to --method, so the same test body covers both ways of sending
// the image.
class CliBenchMethod : public CliBench, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliBenchMethod, FourRoutersAreFlashedAtOnceEachWithItsOwnAddress)
{
    const std::string image = Image("boot.bin", 7);
    for (int i = 0; i < 4; ++i)
        AddRouter();
    std::vector<std::string> extra = {"--image", image, "--bootloader", "--method", GetParam()};
    const std::vector<std::string> ports = PortArgs();
    extra.insert(extra.end(), ports.begin(), ports.end());
    const CliResult run = Run(Args(extra));

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<Row> rows = SummaryRows(run.out);
    ASSERT_EQ(rows.size(), 4u) << run.out;
    // A set drops duplicates, so four entries at the end prove that no two routers were given the
    // same address.
    std::set<std::string> addresses;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i].port, routers[i]->SlavePath());
        EXPECT_EQ(rows[i].status, 0);
        EXPECT_EQ(rows[i].result, "Download Success!");
        EXPECT_TRUE(FlashHolds(i, image)) << "router " << i;
        EXPECT_NE(Log(i).find("ostrel: Download Success!"), std::string::npos) << Log(i);
        if (GetParam() == "network") {
            addresses.insert(rows[i].address);
            // The run has ended by now, so the command must already be among the simulator's
            // diagnostics and needs no waiting time. It ties the address in the table to the one
            // the router was really given.
            EXPECT_TRUE(routers[i]->WaitForDiagnostic("setenv ipaddr " + rows[i].address, 0))
                << routers[i]->Diagnostics();
        }
    }
    EXPECT_NE(run.out.find("4 of 4 routers flashed"), std::string::npos) << run.out;
    if (GetParam() == "network") {
        EXPECT_EQ(addresses.size(), 4u) << run.out;
        // A router must get neither the server's address nor another address of this host, or the
        // two would clash on the network.
        for (const std::string& address : addresses)
            EXPECT_TRUE(address != "127.0.0.1" && !IsOneOf(address, ostrel::HostIpv4Addresses())) << address;
    }
    // The consoles went to the logs, not to standard output.
    EXPECT_EQ(run.out.find("ar7240>"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Methods, CliBenchMethod, ::testing::Values("network", "serial"));

// One router of four has a fault: it fails alone with its status, the exit status is its.
TEST_F(CliBench, OneFaultyRouterFailsAloneWithItsStatus)
{
    const std::string image = Image("boot.bin", 8);
    struct Case {
        const char* method;
        std::vector<std::string> fault;
        int status;
        const char* result;
    };
    // The write fault has to end in the same status and text by either method, while a mute router
    // fails with a status of its own.
    const Case cases[] = {
        {"network", {"--flash-fail"}, 13, "write to flash fail...."},
        {"serial", {"--flash-fail"}, 13, "write to flash fail...."},
        {"network", {"--mute"}, 10, "set server ip fail"},
    };
    for (const Case& c : cases) {
        // Both lists are emptied together, as they are matched by index. Left in place, the
        // routers of the last case would be listed by PortArgs again.
        routers.clear();
        flashes.clear();
        for (int i = 0; i < 4; ++i)
            AddRouter(i == 2 ? c.fault : std::vector<std::string>{});
        std::vector<std::string> extra = {"--image", image, "--bootloader", "--method", c.method,
                                          "--timeouts-ms", "3000,20000,20000"};
        const std::vector<std::string> ports = PortArgs();
        extra.insert(extra.end(), ports.begin(), ports.end());
        const CliResult run = Run(Args(extra));

        // The other three end with 0, so the exit status of the whole run is that of the faulty
        // router.
        EXPECT_EQ(run.status, c.status) << c.method << c.fault[0] << run.out << run.err;
        const std::vector<Row> rows = SummaryRows(run.out);
        ASSERT_EQ(rows.size(), 4u) << run.out;
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rows[i].status, i == 2 ? c.status : 0) << run.out;
            EXPECT_EQ(rows[i].result, i == 2 ? c.result : "Download Success!") << run.out;
            // Checks both directions: the three good routers hold the image, and the router at
            // index 2 must not.
            EXPECT_EQ(FlashHolds(i, image), i != 2) << "router " << i;
        }
        EXPECT_NE(run.out.find("3 of 4 routers flashed"), std::string::npos) << run.out;
    }
}

// A port that does not open fails its router alone; the others are flashed.
TEST_F(CliBench, APortThatDoesNotOpenFailsItsRouterAlone)
{
    const std::string image = Image("boot.bin", 15);
    AddRouter();
    AddRouter();
    // The bad port stands between two good ones, so the rows after it show that the program went
    // on.
    const CliResult run = Run(Args({"--image", image, "--bootloader", "--port", routers[0]->SlavePath(), "--port",
                                    "/nonexistent/tty", "--port", routers[1]->SlavePath()}));
    EXPECT_EQ(run.status, 6) << run.out << run.err;
    const std::vector<Row> rows = SummaryRows(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    EXPECT_EQ(rows[0].status, 0);
    EXPECT_EQ(rows[1].status, 6);
    EXPECT_EQ(rows[1].result, "the serial port cannot be opened");
    EXPECT_EQ(rows[2].status, 0);
    // The index here is that of the router, not of the row: router 1 is in row 2, since row 1
    // belongs to the bad port.
    EXPECT_TRUE(FlashHolds(0, image));
    EXPECT_TRUE(FlashHolds(1, image));
}

// Ctrl-C while every router is still awaited stops them all, each with the stop's status.
TEST_F(CliBench, CtrlCBeforeTheRamCheckStopsEveryRouter)
{
    const std::string image = Image("boot.bin", 9);
    // Bare pseudo-terminals with no simulator behind them: nothing answers, so the program stays
    // in its wait for as long as the test needs.
    std::vector<std::unique_ptr<PtyPair>> lines;
    const std::string bench = dir.File("bench.txt");
    std::ofstream list(bench);
    for (int i = 0; i < 4; ++i) {
        lines.push_back(std::make_unique<PtyPair>());
        list << lines.back()->SlavePath() << " - - " << (i % 2 ? "serial" : "network") << "\n";
    }
    // Closing writes out the buffered lines; the program started next must find the complete list.
    list.close();
    CliProcess cli(Args({"--bench", bench, "--image", image, "--bootloader"}));
    ASSERT_TRUE(cli.WaitForErr("power the routers on now", 10000)) << cli.Err();
    for (auto& line : lines)
        EXPECT_NE(line->ReceiveUntil("\x03\x03\x03", 5000).find("\x03\x03\x03"), std::string::npos);
    // By now each line has received the Ctrl-C bytes that call the router, so the signal reaches
    // the program while it is working on all four.
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(10000), 130) << cli.Err();
    const std::vector<Row> rows = SummaryRows(cli.Out());
    ASSERT_EQ(rows.size(), 4u) << cli.Out();
    for (const Row& row : rows)
        EXPECT_EQ(row.status, 130) << cli.Out();
}

// The first Ctrl-C stops a router still awaited, and only warns for one in its flash write,
// which goes on; a second one stops that too.
TEST_F(CliBench, CtrlCNeverAbandonsARouterInItsFlashWriteWhileTheOthersStop)
{
    const std::string image = Image("boot.bin", 14);
    // The hanging write keeps this router in its flash step, so both signals arrive before it can
    // finish.
    SimProcess& writing = AddRouter({"--flash-hang"});
    PtyPair awaited;
    CliProcess cli(Args({"--image", image, "--bootloader", "--port", writing.SlavePath(), "--port", awaited.SlavePath(),
                         "--timeouts-ms", "5000,20000,60000"}));
    ASSERT_TRUE(cli.WaitForErr("power the routers on now", 10000)) << cli.Err();
    writing.PowerOn();
    // The signal must wait for cp.b, the command that copies the image into flash. Sent earlier,
    // it would meet a router that may still be stopped at once.
    ASSERT_TRUE(writing.WaitForDiagnostic("command: cp.b", 20000)) << writing.Diagnostics();

    cli.Signal(SIGINT);
    ASSERT_TRUE(cli.WaitForErr("on " + writing.SlavePath() + " the router is writing or checking its flash", 5000))
        << cli.Err();
    ASSERT_TRUE(cli.WaitForErr("failed (130): ", 5000)) << cli.Err(); // the awaited one has ended
    // -1 means that the program is still running after half a second: the first signal has ended
    // the awaited router but not the one that is writing.
    EXPECT_EQ(cli.Wait(500), -1) << cli.Err();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5000), 130) << cli.Err();
    const std::vector<Row> rows = SummaryRows(cli.Out());
    ASSERT_EQ(rows.size(), 2u) << cli.Out();
    EXPECT_EQ(rows[0].status, 130);
    EXPECT_EQ(rows[1].status, 130);
    // Log(0) is the writing router, the only one in routers; the awaited line was never added
    // there.
    EXPECT_NE(Log(0).find("Do not power the router off"), std::string::npos) << Log(0);
}

// A bench file: images from several folders through the one server, and both methods.
TEST_F(CliBench, ABenchFileGivesEachRouterItsImageKindAndMethod)
{
    // The first and third image share a file name but not their bytes, so the flash shows which of
    // the two a router received.
    const std::string first = Image("a/boot.bin", 10), second = Image("b/other.bin", 11), third = Image("c/boot.bin", 12);
    for (int i = 0; i < 4; ++i)
        AddRouter();
    const std::string bench = dir.File("bench.txt");
    // The unnamed stream is closed at the end of this statement, before the program reads the
    // file. The comments and the blank line in it must not count as routers, so four rows are
    // expected.
    std::ofstream(bench) << "# port image kind method\n"
                         << routers[0]->SlavePath() << "  a/boot.bin   bootloader network\n"
                         << routers[1]->SlavePath() << "  b/other.bin  bootloader network\n\n"
                         << routers[2]->SlavePath() << "  c/boot.bin   -          serial   # its own folder\n"
                         << routers[3]->SlavePath() << "  c/boot.bin   bootloader network\n";
    const CliResult run = Run(Args({"--bench", bench, "--bootloader"}));

    const std::vector<Row> rows = SummaryRows(run.out);
    ASSERT_EQ(rows.size(), 4u) << run.out << run.err;
    EXPECT_EQ(rows[0].status, 0) << run.out;
    EXPECT_EQ(rows[1].status, 0) << run.out;
    EXPECT_EQ(rows[2].status, 0) << run.out;
    EXPECT_EQ(rows[2].method, "serial");
    EXPECT_TRUE(FlashHolds(0, first));
    EXPECT_TRUE(FlashHolds(1, second));
    // This row has the same file name as the first and still succeeds, because the serial method
    // does not fetch by name from the TFTP server. Its kind "-" is filled by --bootloader.
    EXPECT_TRUE(FlashHolds(2, third));
    // The routers ask for the file by name: a second boot.bin from another folder is refused.
    EXPECT_EQ(rows[3].status, 3) << run.out;
    EXPECT_NE(Log(3).find("already serves another router an image of this file name"), std::string::npos) << Log(3);
    EXPECT_EQ(run.status, 3);
}

// Mistakes in the routers' list end the run before any router is touched.
TEST_F(CliBench, ABadListOfRoutersIsRefused)
{
    PtyPair a, b;
    const std::string image = Image("boot.bin", 13);
    const std::string bench = dir.File("bad.txt");
    std::ofstream(bench) << a.SlavePath() << " boot.bin bootloader usb\n";
    const std::string link = dir.File("router-a");
    std::filesystem::create_symlink(a.SlavePath(), link);
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--port", a.SlavePath(), "--port", a.SlavePath(), "--image", image}, "is given twice"},
        {{"--port", a.SlavePath(), "--port", link, "--image", image}, "the port " + link + " is given twice"},
        {{"--bench", dir.Path()}, "the bench file " + dir.Path() + " is a folder"},
        {{"--port", a.SlavePath(), "--port", b.SlavePath()}, "no image for the router on"},
        {{"--bench", bench}, "line 1: the method is network or serial, not usb"},
        {{"--bench", dir.File("missing.txt")}, "cannot read the bench file"},
        {{"--port", a.SlavePath(), "--port", b.SlavePath(), "--image", image, "--router-addresses", "127.0.0.9"},
         "is no range FIRST-LAST"},
        {{"--port", a.SlavePath(), "--port", b.SlavePath(), "--image", image, "--router-addresses",
          "127.0.0.1-127.0.0.2"},
         "2 routers take the network method but only 1 address is free"},
        {{"--port", a.SlavePath(), "--port", b.SlavePath(), "--image", image, "--log", dir.File("x.log")},
         "--log copies one router's console"},
    };
    for (const Case& c : cases) {
        const CliResult result = RunCli(Args(c.args));
        EXPECT_EQ(result.status, 2) << c.said << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
}

// A router whose image is missing ends alone, and the summary names the file.
TEST_F(CliBench, AMissingImageIsNamedInTheSummary)
{
    PtyPair a;
    const std::string bench = dir.File("bench.txt");
    std::ofstream(bench) << a.SlavePath() << " missing.bin bootloader serial\n";
    const CliResult result = RunCli(Args({"--bench", bench}));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.out.find("Cannot open the image file \"" + dir.File("missing.bin") + "\": No such file or directory"),
              std::string::npos)
        << result.out;
}

} // namespace

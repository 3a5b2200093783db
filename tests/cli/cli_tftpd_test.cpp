/*
 * Runs the program's TFTP server as a child process and talks to it with curl, as a real client
 * would. Where a server is needed, the test asks for port 0, reads the chosen port from the start
 * line, transfers files and ends the server with SIGINT before it reads the log or starts the next
 * one. The last two tests need no client, because the server must refuse to start.
 */
#include "cli_process.h"

#include "sim/sim_support.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace {

// Runs curl against the server; its exit status.
int Curl(const std::string& arguments)
{
    // The arguments pass through a shell unquoted, so paths in them must be free of blanks. The
    // time limit keeps a silent server from hanging the test.
    const std::string command = "curl -s --max-time 20 " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // system gives a wait status, not curl's own; -1 stands for a shell that did not exit
    // normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the port the server chose, or 0 when the start line does not come or names none; callers
// assert on that.
std::uint16_t ListeningPort(const CliProcess& server)
{
    // This text closes the start line, so the port in front of it has arrived whole when Err is
    // read.
    if (!server.WaitForErr("(Ctrl-C ends)", 10000))
        return 0;
    std::smatch match;
    const std::string err = server.Err();
    return std::regex_search(err, match, std::regex("UDP port ([0-9]+)"))
               ? static_cast<std::uint16_t>(std::stoi(match[1]))
               : 0;
}

TEST(CliTftpd, ServesCurlAndLogsEachTransferOnOneLine)
{
    // Two folders, so that a file found in one after a transfer can only have come through the
    // server.
    TempDir home, elsewhere;
    const std::vector<std::uint8_t> image = RandomBytes(300000, 7);
    WriteFile(home.File("image.bin"), image);
    WriteFile(elsewhere.File("upload.bin"), RandomBytes(5000, 8));
    CliProcess server({"tftpd", "--home", home.Path(), "--tftp-port", "0"});
    const std::uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0) << server.Err();
    const std::string url = "tftp://127.0.0.1:" + std::to_string(port) + "/";

    EXPECT_EQ(Curl("-o " + elsewhere.File("fetched.bin") + " " + url + "image.bin"), 0);
    EXPECT_EQ(ReadFile(elsewhere.File("fetched.bin")), image);
    EXPECT_NE(Curl("-o /dev/null " + url + "missing.bin"), 0);
    EXPECT_EQ(Curl("-T " + elsewhere.File("upload.bin") + " " + url + "upload.bin"), 0);
    // curl may be done before the server has finished. Its log line is awaited first, so that the
    // stored file is not compared too early.
    EXPECT_TRUE(server.WaitForOut("upload.bin 5000", 5000)) << server.Out();
    EXPECT_EQ(ReadFile(home.File("upload.bin")), ReadFile(elsewhere.File("upload.bin")));

    server.Signal(SIGINT);
    // For the server Ctrl-C is the ordinary end, so the status is 0 and not the 130 of a stopped
    // flash.
    EXPECT_EQ(server.Wait(5000), 0);
    const std::string log = server.Out();
    EXPECT_TRUE(std::regex_search(log, std::regex("127\\.0\\.0\\.1:[0-9]+ read " + home.Path() +
                                                  "/image\\.bin 300000 of 300000 bytes: done\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("127\\.0\\.0\\.1:[0-9]+ read " + home.Path() +
                                                  "/missing\\.bin 0 bytes: failed \\(File Not Found\\)\n")))
        << log;
    // An upload's total is optional: in TFTP a client announces the size only through an option it
    // may leave out.
    EXPECT_TRUE(std::regex_search(log, std::regex("127\\.0\\.0\\.1:[0-9]+ write " + home.Path() +
                                                  "/upload\\.bin 5000 (of 5000 )?bytes: done\n")))
        << log;
}

TEST(CliTftpd, ReadOnlyRefusesUploadsAndTheStartLineSaysSo)
{
    TempDir home, elsewhere;
    WriteFile(elsewhere.File("upload.bin"), RandomBytes(500, 9));
    struct Case {
        std::vector<std::string> extra;
        std::string rule;
        // Serves as the expected result twice: whether curl succeeds and whether the file then
        // exists.
        bool uploads;
    };
    const Case cases[] = {
        {{}, "uploads accepted as new files only", true},
        {{"--read-only"}, "uploads refused (--read-only)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<std::string> args{"tftpd", "--home", home.Path(), "--tftp-port", "0"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliProcess server(args);
        const std::uint16_t port = ListeningPort(server);
        ASSERT_NE(port, 0) << server.Err();
        EXPECT_NE(server.Err().find(", serving " + home.Path() + "/, " + c.rule + " (Ctrl-C ends)"),
                  std::string::npos)
            << server.Err();
        const std::string url = "tftp://127.0.0.1:" + std::to_string(port) + "/";
        // Both rounds share one home folder. With a single name, the file stored in the first
        // round would make the second look as if its upload had been accepted.
        const std::string name = c.uploads ? "accepted.bin" : "refused.bin";
        EXPECT_EQ(Curl("-T " + elsewhere.File("upload.bin") + " " + url + name) == 0, c.uploads);
        EXPECT_EQ(std::filesystem::exists(home.File(name)), c.uploads);
        server.Signal(SIGINT);
        EXPECT_EQ(server.Wait(5000), 0);
    }
}

TEST(CliTftpd, APortInUseEndsWithTheTftpStatus)
{
    // Must live until RunCli returns, as it is what keeps the port taken.
    SilentUdpPeer holder;
    const std::string port = std::to_string(holder.Port());
    const CliResult result = RunCli({"tftpd", "--tftp-port", port});
    EXPECT_EQ(result.status, 7);
    EXPECT_NE(result.err.find("ostrel: Error: Port " + port + " already in use.\n"), std::string::npos)
        << result.err;
}

TEST(CliTftpd, AHomeThatIsNoFolderIsRefused)
{
    const CliResult result = RunCli({"tftpd", "--home", "/nonexistent/folder", "--tftp-port", "0"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("is not a folder"), std::string::npos) << result.err;
}

} // namespace

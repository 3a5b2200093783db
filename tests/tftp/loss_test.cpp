// The server under packet loss, in a network namespace the test makes: loopback with nft
// dropping a share of the packets, peers no one here wrote fetching and uploading.
#include "tftp_fixture.h"

#include "tftp/platform.h"

#include <cstdlib>
#include <thread>

namespace ostrel {
namespace {

constexpr const char* InsideVariable = "OSTREL_TFTP_LOSS_NAMESPACE";
constexpr int LossPercent = 3;

// Runs the current test again inside a new network namespace whose loopback loses
// LossPercent of its packets. The reason when no such namespace can be made here.
std::optional<std::string> RunInLossyNamespace(CommandResult* result)
{
    if (RunCommand({"sh", "-c", "command -v nft && command -v ip"}).status != 0)
        return "nft or ip is not installed (Debian packages nftables, iproute2)";
    if (RunCommand({"unshare", "-rn", "true"}).status != 0)
        return "cannot make a network namespace here (unshare -rn)";
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    const std::string script =
        "ip link set lo up && nft add table inet loss && "
        // On input: a drop on output would fail the sender's call instead of losing the packet.
        "nft add chain inet loss in '{ type filter hook input priority 0; }' && "
        "nft add rule inet loss in iif lo numgen random mod 100 '<' " + std::to_string(LossPercent) +
        " drop && exec env " + InsideVariable + "=1 \"$0\" --gtest_filter=" + filter;
    *result = RunCommand({"unshare", "-rn", "sh", "-c", script, ExecutablePath()}, std::chrono::seconds(140));
    return std::nullopt;
}

bool InsideNamespace()
{
    return std::getenv(InsideVariable) != nullptr;
}

class LossTest : public TftpServerTest {};

// With the default settings: the server resends soon after the measured round trip, backs
// off to 10 s, gives up 10 s after its fifth resend, and answers a client's own resend at
// once. (Clients that resend after 5 s and ignore a second copy, as atftp does, still get
// their resends in before it gives up.)
TEST_F(LossTest, DownloadsAndUploadsCompleteByteIdentical)
{
    if (!InsideNamespace()) {
        CommandResult inside;
        if (const std::optional<std::string> reason = RunInLossyNamespace(&inside))
            GTEST_SKIP() << reason->c_str();
        EXPECT_EQ(inside.status, 0) << inside.output;
        EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output;
        return;
    }
    StartServer("", true);
    const std::string contents = PatternBytes(16 * 1024, 3);
    WriteFile(HomeFile("image"), contents);
    WriteFile(folder / "source", contents);
    const std::string url = "tftp://127.0.0.1:" + std::to_string(port) + "/";
    const std::string serverPort = std::to_string(port);
    struct Run {
        std::string name;
        std::vector<std::string> command;
        std::string result; // the file that must end up equal to contents
    };
    const std::vector<Run> runs = {
        {"curl", {"curl", "-sS", "-o", folder / "curl", url + "image"}, folder / "curl"},
        {"atftp", {"atftp", "-g", "-r", "image", "-l", folder / "atftp", "127.0.0.1", serverPort}, folder / "atftp"},
        {"tftp-hpa", {"tftp", "-m", "binary", "127.0.0.1", serverPort, "-c", "get", "image", folder / "hpa"},
         folder / "hpa"},
        {"atftp put", {"atftp", "-p", "-l", folder / "source", "-r", "from-atftp", "127.0.0.1", serverPort},
         HomeFile("from-atftp")},
        {"tftp-hpa put", {"tftp", "-m", "binary", "127.0.0.1", serverPort, "-c", "put", folder / "source", "from-hpa"},
         HomeFile("from-hpa")},
    };
    std::vector<CommandResult> results(runs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i)
        threads.emplace_back([&, i] { results[i] = RunCommand(runs[i].command, std::chrono::seconds(120)); });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i].name);
        EXPECT_EQ(results[i].status, 0) << results[i].output;
        EXPECT_TRUE(ReadFile(runs[i].result) == contents) << "bytes differ: " << results[i].output;
    }
}

} // namespace
} // namespace ostrel

#include "upgrade/network_upgrade.h"
#include "support/pty_pair.h"
#include "support/scripted_monitor.h"
#include "support/test_page_ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

using namespace ostrel;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
constexpr char kPrompt[] = "\r\nar7240> ";
constexpr char kFetched[] = "\r\nLoading: #################\r\ndone\r\nBytes transferred = 65537 (10001 hex)\r\nar7240> ";

// Which commands the scripted monitor leaves unanswered.
struct Silence {
    bool serverip = false, ipaddr = false, tftp = false, flash = false;
};

std::string Answer(const std::string& line, const Silence& silence)
{
    const auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    if (starts("setenv serverip"))
        return silence.serverip ? line : line + kPrompt;
    if (starts("setenv ipaddr"))
        return silence.ipaddr ? line : line + kPrompt;
    if (starts("tftp "))
        return silence.tftp ? line : line + kFetched;
    if (starts("protect off"))
        return silence.flash ? line + "\r\nErasing" : line + "\r\nErasing...done\r\nCopy to Flash... done" + kPrompt;
    return line + kPrompt;
}

class NetworkFlash : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("ostrel-lan-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
        ChooseImage("boot.bin", 65537);
        ui.SetAddress("192.168.1.2");
        session.timeouts = {300, 400, 400};
        session.Console().OpenConsole(pty.SlavePath());
    }
    void TearDown() override
    {
        session.Shutdown();
        fs::remove_all(folder);
    }
    void ChooseImage(const std::string& name, std::size_t size)
    {
        std::ofstream(folder / name, std::ios::binary) << std::string(size, '\x5a');
        session.SetImagePath((folder / name).string());
    }
    std::string RunWith(ScriptedMonitor::Answer answer, bool answerInterrupts = true)
    {
        ScriptedMonitor monitor(pty, std::move(answer), answerInterrupts);
        EXPECT_FALSE(session.Start(true));
        const std::string message = ui.WaitForMessage(15000);
        commands = monitor.Commands();
        return message;
    }

    fs::path folder;
    PtyPair pty;
    TestPageUi ui;
    NetworkUpgrade session{ui};
    std::string commands;
};
} // namespace

TEST_F(NetworkFlash, EachSilenceEndsWithItsMessage)
{
    struct Case {
        Silence silence;
        const char* message;
        const char* lastCommand;
    };
    const Case cases[] = {
        {{.serverip = true}, "set server ip fail", "setenv serverip 192.168.1.2"},
        {{.ipaddr = true}, "set local ip fail", "setenv ipaddr 192.168.1.1"},
        {{.tftp = true}, "get img fail", "tftp 81000000 boot.bin"},
        {{.flash = true}, "write to flash fail....",
         "protect off 9f000000 +1000000;erase 9f000000 +40000;cp.b 81000000 9f000000 40000"},
    };
    for (const Case& c : cases) {
        TestPageUi caseUi;
        caseUi.SetAddress("192.168.1.2");
        PtyPair casePty;
        NetworkUpgrade caseSession(caseUi);
        caseSession.timeouts = {300, 400, 400};
        caseSession.SetImagePath((folder / "boot.bin").string());
        caseSession.Console().OpenConsole(casePty.SlavePath());
        ScriptedMonitor monitor(casePty, [&](const std::string& line) { return Answer(line, c.silence); });
        ASSERT_FALSE(caseSession.Start(true));
        EXPECT_EQ(c.message, caseUi.WaitForMessage(15000));
        std::this_thread::sleep_for(50ms);
        const std::string sent = monitor.Commands();
        EXPECT_EQ(sent.size() - std::string(c.lastCommand).size() - 1, sent.rfind(c.lastCommand)) << sent;
        EXPECT_TRUE(caseSession.DownloadRunning()) << c.message;
        EXPECT_EQ("Close", caseUi.StartCaption()) << c.message;
        EXPECT_TRUE(caseUi.StartEnabled()) << c.message;
        EXPECT_EQ(c.silence.flash, caseUi.StartWasDisabled()) << c.message;
    }
}

TEST_F(NetworkFlash, SuccessClearsTheRunAndRestoresStart)
{
    EXPECT_EQ("Download Success!", RunWith([](const std::string& line) { return Answer(line, {}); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(session.DownloadRunning());
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_TRUE(ui.StartEnabled());
    EXPECT_NE(std::string::npos, commands.find("setenv serverip 192.168.1.2\nsetenv ipaddr 192.168.1.1\n"
                                               "tftp 81000000 boot.bin\nprotect off"));
}

TEST_F(NetworkFlash, DoneInTheFileNameDoesNotEndTheFetch)
{
    for (const char* name : {"done.bin", "undone-v2.bin"}) {
        ChooseImage(name, 65537);
        std::atomic<bool> doneLineSent{false}, flashedEarly{false};
        std::future<void> transfer;
        const std::string message = RunWith([&](const std::string& line) -> std::string {
            if (line.rfind("tftp ", 0) == 0) {
                transfer = std::async(std::launch::async, [&] {
                    std::this_thread::sleep_for(300ms);
                    doneLineSent = true;
                    pty.Send(kFetched);
                });
                return line + "\r\nFilename '" + name + "'.\r\nLoad address: 0x81000000\r\nLoading: #";
            }
            if (line.rfind("protect off", 0) == 0 && !doneLineSent)
                flashedEarly = true;
            return Answer(line, {});
        });
        transfer.wait();
        EXPECT_EQ("Download Success!", message) << name;
        EXPECT_FALSE(flashedEarly) << name;
        ui.ClearMessages();
    }
}

TEST_F(NetworkFlash, StopWhileWaitingForTheRouterIsQuiet)
{
    ScriptedMonitor monitor(pty, [](const std::string& line) { return Answer(line, {}); }, false);
    ASSERT_FALSE(session.Start(true));
    while (monitor.interrupts < 3)
        std::this_thread::sleep_for(2ms);
    session.Stop();
    EXPECT_EQ("", ui.WaitForMessage(300));
    EXPECT_EQ("", monitor.Commands());
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_FALSE(session.DownloadRunning());
}

TEST_F(NetworkFlash, StopDuringTheFetchSaysStop)
{
    session.timeouts.fetchMs = 60000;
    ScriptedMonitor monitor(pty, [](const std::string& line) { return Answer(line, {.tftp = true}); });
    ASSERT_FALSE(session.Start(true));
    while (monitor.Commands().find("tftp") == std::string::npos)
        std::this_thread::sleep_for(5ms);
    session.Stop();
    EXPECT_EQ("Stop", ui.WaitForMessage(3000));
    EXPECT_EQ("Start", ui.StartCaption());
}

TEST_F(NetworkFlash, AddressesAreTakenAgainWhenTheRouterAnswers)
{
    struct Case {
        std::optional<std::string> selectedMeanwhile;
        const char* serverCommand;
        const char* routerCommand;
    };
    const Case cases[] = {
        {"10.0.0.1", "setenv serverip 10.0.0.1\n", "setenv ipaddr 10.0.0.2\n"},
        {std::nullopt, "setenv serverip \n", "setenv ipaddr \n"},
    };
    for (const Case& c : cases) {
        ui.ClearMessages();
        ui.SetAddress("192.168.1.2");
        ScriptedMonitor monitor(pty, [](const std::string& line) { return Answer(line, {.tftp = true}); }, false);
        ASSERT_FALSE(session.Start(true));
        ui.SetAddress(c.selectedMeanwhile);
        monitor.poweredOn = true;
        EXPECT_EQ("get img fail", ui.WaitForMessage(10000));
        const std::string sent = monitor.Commands();
        EXPECT_EQ(0u, sent.find(std::string(c.serverCommand) + c.routerCommand)) << sent;
        session.Stop();
        session.Console().OpenConsole(pty.SlavePath());
    }
}

TEST_F(NetworkFlash, StartChecksTheAddressAndTheFile)
{
    ui.SetAddress(std::nullopt);
    const auto refusal = session.Start(true);
    ASSERT_TRUE(refusal);
    EXPECT_EQ("your pc'NIC is not avaiable", refusal->text);
    EXPECT_EQ("", refusal->caption);

    ui.SetAddress("192.168.1.2");
    const auto wrongBox = session.Start(false);
    ASSERT_TRUE(wrongBox);
    EXPECT_EQ("file you selected is error", wrongBox->text);
    EXPECT_EQ("Error", wrongBox->caption);
    EXPECT_FALSE(session.DownloadRunning());

    ChooseImage("boot;erase 9f000000 +1000000.bin", 65537);
    const auto unsafe = session.Start(true);
    ASSERT_TRUE(unsafe);
    EXPECT_NE(std::string::npos, unsafe->text.find("Rename the file"));
    EXPECT_FALSE(session.DownloadRunning());

    session.SetImagePath((folder / "missing.bin").string());
    EXPECT_THROW(session.Start(true), ImageFileError);
    EXPECT_TRUE(session.Console().IsConsoleOpen());
}

TEST_F(NetworkFlash, APortFailureOnTheWorkerIsLoggedAndTheProcessLives)
{
    ScriptedMonitor* monitor = new ScriptedMonitor(pty, [](const std::string& line) { return Answer(line, {}); }, false);
    ASSERT_FALSE(session.Start(true));
    while (monitor->interrupts < 2)
        std::this_thread::sleep_for(2ms);
    delete monitor;
    pty.CloseMaster();
    EXPECT_TRUE(ui.WaitForLog("Serial port failed: Input/output error", 3000));
    EXPECT_TRUE(session.DownloadRunning());
    EXPECT_EQ("Close", ui.StartCaption());
    session.Stop();
    EXPECT_EQ("Start", ui.StartCaption());
    EXPECT_FALSE(session.Console().IsConsoleOpen());
}

/*
 * Checks which hints a serial upgrade logs while it waits for a boot monitor that does not appear.
 * A pty plays the router: one thread drains what the session sends and notes the first Ctrl-C,
 * while the test prints router output at chosen moments. Silence, a shell prompt that stays and a
 * restart after the prompt must each lead to a different log. The hint delays are shortened, and
 * the sleeps in the tests are measured against them.
 */
#include "upgrade/serial_upgrade.h"
#include "support/pty_pair.h"
#include "support/test_page_ui.h"
#include "support/bootloader_head.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace ostrel;

using namespace std::chrono_literals;

namespace {
// The search resumes one character on, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A router on the far end that prints what the test says and never reads: the bytes we send
// are taken off the line and dropped.
class DeafRouter : public ::testing::Test {
protected:
    void SetUp() override
    {
        drain = std::thread([this] {
            while (!stop)
                if (pty.ReceiveFor(5).find('\x03') != std::string::npos)
                    flooded = true;
        });
        std::string bytes(65537, 'x');
        std::ofstream(image, std::ios::binary) << ostrel::AsBootloaderWhenSized(bytes);
        session.SetImagePath(image.string());
        session.SetPortName("ttyTEST0");
        // Both delays are 400 ms, so a test has to wait longer than that before a missing hint
        // means anything.
        session.hintDelays = {400ms, 400ms};
        session.Console().OpenConsole(pty.SlavePath());
    }
    void TearDown() override
    {
        // The drain thread keeps reading until the session is down, and is joined before the pty
        // and the flags it uses are destroyed.
        session.Shutdown();
        stop = true;
        drain.join();
        std::filesystem::remove(image);
    }

    PtyPair pty;
    TestPageUi ui;
    SerialUpgrade session{ui};
    std::filesystem::path image =
        std::filesystem::temp_directory_path() / ("ostrel-hints-" + std::to_string(::getpid()));
    // Sends as the router once ostrel floods Ctrl-C, that is waits for the boot monitor.
    void RouterPrints(const std::string& text)
    {
        while (!flooded)
            std::this_thread::sleep_for(1ms);
        pty.Send(text);
    }

    std::atomic<bool> stop{false}, flooded{false};
    std::thread drain;
};
} // namespace

TEST_F(DeafRouter, ASilentPortIsToldOnceAndStopStillWorks)
{
    ASSERT_FALSE(session.Start(true));
    ASSERT_TRUE(ui.WaitForLog("Nothing is coming from the router on ttyTEST0", 3000)) << ui.Log();
    // Long enough for both 400 ms delays to pass again, so a repeated hint would be counted.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(1u, Occurrences(ui.Log(), "Nothing is coming from the router"));
    EXPECT_EQ(std::string::npos, ui.Log().find("does not react"));
    session.Stop();
    // A stop by the user brings up no message box.
    EXPECT_EQ("", ui.WaitForMessage(300));
    EXPECT_FALSE(session.DownloadRunning());
}

TEST_F(DeafRouter, AShellThatIgnoresRebootIsTold)
{
    ASSERT_FALSE(session.Start(true));
    RouterPrints("\r\nBusyBox v1.13.4 built-in shell (ash)\r\nroot@router:~# ");
    ASSERT_TRUE(ui.WaitForLog("does not react to what this PC sends", 3000)) << ui.Log();
    EXPECT_EQ(std::string::npos, ui.Log().find("Nothing is coming from the router"));
    session.Stop();
}

TEST_F(DeafRouter, ARouterThatRebootsGetsNoHint)
{
    ASSERT_FALSE(session.Start(true));
    RouterPrints("\r\nroot@router:~# ");
    // 200 ms is within the 400 ms delay, so the boot banner arrives before the hint is due; the
    // 800 ms after it would let a wrong hint show.
    std::this_thread::sleep_for(200ms);
    pty.Send("\r\nU-Boot 1.1.4 (Oct 12 2012 - 10:13:37)\r\n");
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(std::string::npos, ui.Log().find("does not react")) << ui.Log();
    EXPECT_EQ(std::string::npos, ui.Log().find("Nothing is coming"));
    session.Stop();
}

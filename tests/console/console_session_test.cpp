/*
 * Drives a console session over a pseudo-terminal whose far end plays the router. The fixture
 * opens the console and sets downloadRunning, without which the waits end at once. A test then
 * runs either the router's script or the console's call on a second thread, and the two meet
 * through what each sends and receives. Bytes read from the far end are used up, so the order of
 * receives and sends is the script itself. What the console's reader takes in is checked in
 * TestLog, and what the console typed is checked at the far end.
 */
#include "console/console_session.h"
#include "support/device_holder.h"
#include "support/pty_pair.h"
#include "support/scripted_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

using namespace ostrel;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// Collects the log. In gated mode an append waits until ServePending takes it, the way a
// window thread takes a worker's queued request.
class TestLog : public LogSink {
public:
    explicit TestLog(bool gated = false) : gated(gated) {}
    void AppendToLog(const std::string& text) override
    {
        // The wait below releases this lock while it sleeps; otherwise ServePending and Text could
        // not get in.
        std::unique_lock guard(mutex);
        if (!gated) {
            shown += text;
            return;
        }
        // One slot is enough for one appending thread, since it is held here until its text has
        // been taken.
        pending = text;
        hasPending = true;
        served.wait(guard, [&] { return !hasPending; });
    }
    void ServePending() override
    {
        std::lock_guard guard(mutex);
        // Calling this with nothing queued changes nothing, so it can be called repeatedly.
        if (hasPending) {
            shown += pending;
            hasPending = false;
            served.notify_all();
        }
    }
    std::string Text()
    {
        std::lock_guard guard(mutex);
        return shown;
    }
    // Searches the whole log from its start, so text shown before the call counts too. In gated
    // mode, text still pending is not found.
    bool WaitFor(const std::string& text, int ms = 2000)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (Text().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    bool gated;
    std::mutex mutex;
    std::condition_variable served;
    std::string shown, pending;
    bool hasPending = false;
};

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        console.OpenConsole(pty.SlavePath());
        link.downloadRunning = 1;
    }
    // Plays the router in the background: after `delay`, sends `reply`.
    std::future<void> ReplyAfter(std::chrono::milliseconds delay, std::string reply)
    {
        // The delay and the reply are copied, as the task outlives this call. The caller must keep
        // the future: one from std::async blocks in its destructor, so a dropped one would turn
        // the background reply into a wait on the spot.
        return std::async(std::launch::async, [=, this] {
            std::this_thread::sleep_for(delay);
            pty.Send(reply);
        });
    }

    // Plays a console that answers every interrupt byte with the given pieces (each its own
    // write, 20 ms apart) until `until` is ready or `limit` passes. Returns whether it got ready.
    // byteGap: each piece goes one byte a write, this far apart, as from a slow line.
    bool AnswerInterrupts(const std::vector<std::string>& pieces, std::future<void>& until,
                          std::chrono::milliseconds limit, std::string* received = nullptr,
                          std::chrono::milliseconds byteGap = 0ms)
    {
        // The limit is looked at between answers, not within one, so a long answer sent byte by
        // byte can run past it.
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (until.wait_for(0ms) == std::future_status::ready)
                return true;
            const std::string got = pty.ReceiveFor(2);
            if (received)
                *received += got;
            // Several interrupts taken in by one read get one answer between them.
            if (got.find('\x03') == std::string::npos)
                continue;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i)
                    std::this_thread::sleep_for(20ms);
                if (byteGap == 0ms)
                    pty.Send(pieces[i]);
                else
                    SendByteByByte(pieces[i], byteGap);
            }
        }
        // A last look, for a call that got ready during the final answer.
        return until.wait_for(0ms) == std::future_status::ready;
    }
    void SendByteByByte(const std::string& text, std::chrono::milliseconds gap)
    {
        for (const char byte : text) {
            pty.Send(std::string(1, byte));
            std::this_thread::sleep_for(gap);
        }
    }
    void TearDown() override { link.downloadRunning = 0; }

    // The console is built on link and log and is declared last, so it is destroyed before them
    // and before the terminal it has open.
    PtyPair pty;
    SerialLink link;
    TestLog log;
    ConsoleSession console{link, log};
};
} // namespace

TEST_F(Console, ShowsWhatTheRouterPrintsZeroBytesToo)
{
    // The length is given because a string made from the literal alone would end at the zero byte:
    // 3 + 1 + 3 = 7.
    pty.Send(std::string("abc\0def", 7));
    ASSERT_TRUE(log.WaitFor("def"));
    EXPECT_EQ(std::string("abc\0def", 7), log.Text());
}

TEST_F(Console, EmptyTokenCountsAsSeenAtOnce)
{
    const auto start = Clock::now();
    EXPECT_TRUE(console.WaitForToken("", 10000));
    EXPECT_TRUE(console.WaitForToken(nullptr, 10000));
    EXPECT_LT(Clock::now() - start, 50ms);
}

TEST_F(Console, TokenMustFollowTheFirstCapturedCharacter)
{
    // The capture begins with the token, so it does not count, though the token comes again
    // further on; the wait runs its full 300 ms. In "x>" below, the token stands at index 1 and
    // counts.
    auto first = ReplyAfter(20ms, "> more > text >");
    EXPECT_FALSE(console.WaitForToken(">", 300));
    first.get();

    auto second = ReplyAfter(20ms, "x>");
    EXPECT_TRUE(console.WaitForToken(">", 5000));
    second.get();
}

TEST_F(Console, OutputBeforeTheWaitIsNotSearched)
{
    pty.Send("ar7240> ");
    // The text must have been read before the wait begins, or it could arrive within the wait and
    // count as its output.
    ASSERT_TRUE(log.WaitFor("ar7240> "));
    EXPECT_FALSE(console.WaitForToken(">", 100));
}

TEST_F(Console, EnterFollowsOnlyTheWholeEchoAndTheReplyIsSearchedFromItsFirstByte)
{
    // The peer answers the moment Enter arrives, before any wait could begin.
    auto router = std::async(std::launch::async, [&] {
        const std::string typed = pty.ReceiveUntil("10.0.0.5", 2000);
        // The line has been typed but not echoed: an Enter sent too early would show up in this
        // window, or in the next one, where half the echo is back.
        const std::string beforeEcho = pty.ReceiveFor(100);
        pty.Send("setenv serverip");
        const std::string beforeWholeEcho = pty.ReceiveFor(100);
        pty.Send(" 10.0.0.5");
        const std::string enter = pty.ReceiveUntil("\r", 2000);
        pty.Send("\r\nar7240> ");
        // Joined so that one comparison checks all four stages: "|||" after the line means that
        // both windows stayed empty, and "\r" came after the whole echo.
        return typed + "|" + beforeEcho + "|" + beforeWholeEcho + "|" + enter;
    });
    const LineRun run = console.RunLine("setenv serverip 10.0.0.5", {{"ar7240>"}}, 5s);
    EXPECT_EQ("setenv serverip 10.0.0.5|||\r", router.get());
    EXPECT_EQ(LineFate::Typed, run.fate);
    EXPECT_EQ(0, run.output.found);
    // The output starts right behind the echo, with the line end that answers Enter.
    EXPECT_EQ("\r\nar7240> ", run.output.text);
}

namespace {
// An echo that damages byte `at` (from 1) of the first `tries` lines typed that reach it.
ScriptedMonitor::Echo DamagingEcho(std::size_t at, int tries)
{
    // Shared, because copies of the returned function must count their damaged lines together.
    auto damaged = std::make_shared<int>(0);
    return [=](const std::string& line) {
        char shown = line.back();
        if (line.size() == at && *damaged < tries) {
            ++*damaged;
            // Flips the lowest bit. Byte 9 of "erase 9f050000 +fb0000" is "0" (0x30), which comes
            // back as "1" (0x31).
            shown ^= 0x01;
        }
        return std::string(1, shown);
    };
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // Moves on by one byte, so overlapping matches count as well.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
} // namespace

// What the echo does to a line: typed again after Ctrl-C until it comes back as typed, three
// tries at most; a damaged line never gets its Enter.
TEST_F(Console, AnEchoOtherThanTheLineDropsItAndTypesItAgain)
{
    const std::string line = "erase 9f050000 +fb0000";
    struct Case {
        const char* name;
        ScriptedMonitor::Echo echo;
        LineFate fate;
        std::size_t interrupts; // Ctrl-C sent
    };
    // An echo function is handed the line as received so far and returns what to send for its
    // newest byte. "One byte too many" thus doubles the fifth byte, the last "e" of "erase", and
    // "last byte lost" returns nothing once the whole line is in.
    const Case cases[] = {
        {"clean", {}, LineFate::Typed, 0},
        {"damaged once", DamagingEcho(9, 1), LineFate::Typed, 1},
        {"damaged twice", DamagingEcho(9, 2), LineFate::Typed, 2},
        {"damaged every time", DamagingEcho(9, 99), LineFate::Damaged, 3},
        {"last byte lost every time", [&](const std::string& l) { return l.size() == line.size() ? "" : l.substr(l.size() - 1); },
         LineFate::Damaged, 3},
        {"no echo at all", [](const std::string&) { return std::string(); }, LineFate::Damaged, 3},
        {"one byte too many", [&](const std::string& l) { return l.size() == 5 ? "ee" : l.substr(l.size() - 1); },
         LineFate::Damaged, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own terminal, link and log, so the counts below start from zero.
        PtyPair casePty;
        SerialLink caseLink;
        TestLog caseLog;
        ConsoleSession session(caseLink, caseLog);
        session.OpenConsole(casePty.SlavePath());
        caseLink.downloadRunning = 1;
        ScriptedMonitor monitor(casePty, [](const std::string&) { return std::string("\r\nErased\r\nar7240> "); }, true,
                                c.echo);
        const auto started = Clock::now();
        const LineRun run = session.RunLine(line, {{"ar7240>"}}, 2s);
        const auto took = Clock::now() - started;
        EXPECT_EQ(c.fate, run.fate);
        // Each dropped try may use up its echo bound plus 100 ms; one second is left for the rest.
        // A clean line thus has one second in all.
        EXPECT_LT(took, c.interrupts * (ConsoleSession::EchoBound(line.size()) + 100ms) + 1s);
        // Gives the last bytes sent time to arrive before they are counted.
        std::this_thread::sleep_for(20ms);
        const std::string received = monitor.Received();
        EXPECT_EQ(c.interrupts, Count(received, "\x03")) << received;
        // Each interrupt stands for one dropped copy of the line, and a line that got through adds
        // one: damaged twice gives 2 + 1 = 3, damaged every time 3 + 0.
        EXPECT_EQ(c.interrupts + (c.fate == LineFate::Typed), Count(received, line));
        EXPECT_EQ(c.fate == LineFate::Typed ? line + "\n" : "", monitor.Commands());
        // The warning comes once per line, not once per try.
        EXPECT_EQ(c.interrupts ? 1u : 0u, Count(caseLog.Text(), "a sign of a wrong baud rate or a poor serial line"));
        caseLink.downloadRunning = 0;
    }
}

// What the router sends back for the Enter: a line end among its first two bytes shows the
// line ran, though the other byte came back damaged; a byte that is no line end, and nothing
// behind it, is an Enter damaged on its way in: the line stands, Ctrl-C drops it, it is typed
// again.
TEST_F(Console, TheEnterCountsAsTakenByTheLineEndItsEchoHolds)
{
    struct Case {
        const char* name;
        const char* enterEcho;
        std::size_t interrupts;
    };
    // Each damaged byte differs from the right one in a single bit: 0x0c from "\r" (0x0d), 0x0b
    // from "\n" (0x0a), and "M" (0x4d) from "\r" again.
    const Case cases[] = {
        {"clean", "\r\n", 0},
        {"its \\r damaged on the way back", "\x0c\n", 0},
        {"its \\n damaged on the way back", "\r\x0b", 0},
        {"damaged on the way in", "M", 1},
    };
    const std::string line = "printenv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto router = std::async(std::launch::async, [&] {
            pty.ReceiveUntil(line, 2000);
            pty.Send(line);
            pty.ReceiveUntil("\r", 2000);
            pty.Send(c.enterEcho);
            // After "M" the router stays silent until the Ctrl-C comes. Had output followed, the
            // Enter would not look like one that was lost.
            if (c.interrupts) {
                pty.ReceiveUntil("\x03", 3000);
                pty.Send("<INTERRUPT>\r\nar7240> ");
                pty.ReceiveUntil(line, 2000);
                pty.Send(line);
                pty.ReceiveUntil("\r", 2000);
                pty.Send("\r\n");
            }
            pty.Send("bootcmd=bootm 0x9f020000\r\nar7240> ");
        });
        const LineRun run = console.RunLine(line, {{"ar7240>"}}, 5s);
        router.get();
        EXPECT_EQ(LineFate::Typed, run.fate);
        EXPECT_EQ(0, run.output.found);
        EXPECT_NE(std::string::npos, run.output.text.find("bootcmd=bootm 0x9f020000"));
        // The one interrupt of the last case was used up by the script, so any found here would be
        // one too many.
        EXPECT_EQ(std::string::npos, pty.ReceiveFor(20).find('\x03'));
    }
}

TEST_F(Console, WhatTheLastWaitLeftBeforeTheEchoIsNotTheEcho)
{
    const char* leftovers[] = {" ", "<INTERRUPT>\r\nar7240> ", "\r\nar7240> <INTERRUPT>\r\nar7240> "};
    for (const char* left : leftovers) {
        SCOPED_TRACE(left);
        auto router = std::async(std::launch::async, [&] {
            pty.ReceiveUntil("crc32 81000000 10001", 2000);
            // Leftover and echo go in one write, so the console has to find where the echo starts
            // within the same input.
            pty.Send(std::string(left) + "crc32 81000000 10001");
            pty.ReceiveUntil("\r", 2000);
            pty.Send("\r\nar7240> ");
        });
        EXPECT_EQ(LineFate::Typed, console.RunLine("crc32 81000000 10001", {{"ar7240>"}}, 2s).fate);
        router.get();
    }
    EXPECT_EQ(std::string::npos, pty.ReceiveFor(20).find('\x03'));
}

TEST_F(Console, NoPromptAfterTheCtrlCAndAStopEndTheTyping)
{
    auto router = std::async(std::launch::async, [&] {
        pty.ReceiveUntil("loady 81000000", 2000);
        // The last byte comes back as "!" instead of "0". The console drops the line with Ctrl-C,
        // and as no prompt answers, it gives up with NoPrompt rather than type the line again.
        pty.Send("loady 8100000!"); // and then silence, whatever comes
    });
    EXPECT_EQ(LineFate::NoPrompt, console.TypeLine("loady 81000000"));
    router.get();
    EXPECT_EQ(std::string::npos, pty.ReceiveFor(20).find('\r'));

    // Now nothing is echoed at all. Clearing downloadRunning while the echo is awaited must end
    // the typing as Stopped, well before the tries run out.
    auto stop = std::async(std::launch::async, [&] {
        pty.ReceiveUntil("loady", 2000);
        link.downloadRunning = 0;
    });
    const auto started = Clock::now();
    EXPECT_EQ(LineFate::Stopped, console.TypeLine("loady 81000000"));
    EXPECT_LT(Clock::now() - started, 1s);
    stop.get();
}

TEST_F(Console, SendAndCaptureNamesTheTokenSeenAndKeepsTheOutput)
{
    auto router = std::async(std::launch::async, [&] {
        pty.ReceiveUntil("\r", 2000);
        pty.Send("tftp 81000000 u-boot.bin\r\nT T T \r\nRetry count exceeded; starting again\r\n");
    });
    // The result is the index of the token in this list: 1 is the retry message. The "done" rule
    // asks for a line of its own, which this output does not have.
    const Capture seen = console.SendAndCapture(
        "tftp 81000000 u-boot.bin\r", {{"done", TokenRule::WholeLine}, {"Retry count exceeded"}}, 5s);
    router.get();
    EXPECT_EQ(1, seen.found);
    EXPECT_NE(std::string::npos, seen.text.find("T T T"));

    // The router sends nothing here, so the time runs out, and a capture without a token converts
    // to false.
    const Capture none = console.SendAndCapture("x", {{"never"}}, 50ms);
    EXPECT_FALSE(none);
}

TEST_F(Console, WaitEndsWhenTheDownloadStopsOrTheConsoleCloses)
{
    link.downloadRunning = 0;
    // One start serves all three waits, so the bounds of 50, 2000 and 4000 ms add up from here.
    // Each stays far below the 10 s that a wait would take if it missed its end.
    const auto start = Clock::now();
    EXPECT_FALSE(console.WaitForToken(">", 10000));
    EXPECT_LT(Clock::now() - start, 50ms);

    link.downloadRunning = 1;
    auto stop = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(30ms);
        link.downloadRunning = 0;
    });
    EXPECT_FALSE(console.WaitForToken(">", 10000));
    stop.get();
    EXPECT_LT(Clock::now() - start, 2000ms);

    link.downloadRunning = 1;
    // Closes the console from another thread while the wait is still running on it.
    auto close = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(30ms);
        console.CloseConsole();
    });
    EXPECT_FALSE(console.WaitForToken(">", 10000));
    close.get();
    EXPECT_LT(Clock::now() - start, 4000ms);
}

TEST_F(Console, TimeOutEndsAtItsDeadlineWhileOutputKeepsComing)
{
    std::atomic<bool> talking{true};
    // A piece without the token every 5 ms: a deadline pushed back by each new piece would never
    // be reached.
    auto chatter = std::async(std::launch::async, [&] {
        while (talking) {
            pty.Send("Erasing sector 12 ");
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = Clock::now();
    EXPECT_FALSE(console.WaitForToken(">", 150));
    const auto took = Clock::now() - start;
    // Must come before the get, since the sending loop ends on this flag alone.
    talking = false;
    chatter.get();
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
}

TEST(CaptureHoldsToken, DoneCountsOnlyAsALineOfItsOwn)
{
    // The token needs a line end on both sides, with blanks or tabs allowed around it. "\r\ndone"
    // is refused because the line might still go on, and "done\r\n" because no line end stands
    // before it.
    const std::pair<const char*, bool> cases[] = {
        {"tftp 81000000 done.bin\r\n", false},
        {"tftp 81000000 undone-v2.bin\r\nFilename 'undone-v2.bin'.\r\nLoading: ###", false},
        {"Loading: #####\r\n\t #####\r\ndone\r\nBytes", true},
        {"Loading: #\r\n\t done\r\n", true},
        {"Loading: #\n done \n", true},
        {"\r\ndone", false},
        {"done\r\n", false},
        {"\r\nundone\r\n", false},
    };
    for (const auto& [capture, expected] : cases)
        EXPECT_EQ(expected, CaptureHoldsToken(capture, "done", TokenRule::WholeLine)) << capture;
    EXPECT_TRUE(CaptureHoldsToken("x>", ">", TokenRule::AfterFirstCharacter));
    EXPECT_FALSE(CaptureHoldsToken(">x>", ">", TokenRule::AfterFirstCharacter));
}

TEST_F(Console, BootMonitorPromptInOneReadEndsTheWait)
{
    auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    // The monitor answers each interrupt with a fresh prompt.
    EXPECT_TRUE(AnswerInterrupts({"<INTERRUPT>\r\nar7240> "}, wait, 3s));
}

TEST_F(Console, PromptInOneByteWritesEndsTheWait)
{
    auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    std::string sent;
    // The answer is 21 bytes long and arrives one byte a write, so the prompt is spread over many
    // reads and must be put together from them.
    EXPECT_TRUE(AnswerInterrupts({"<INTERRUPT>\r\nar7240> "}, wait, 3s, &sent, 1ms));
    // The prompt is kept without the blank that follows it on the line.
    EXPECT_EQ("ar7240>", console.Prompt());
    EXPECT_LE(std::count(sent.begin(), sent.end(), '\x03'), 3) << "one answer, one interrupt";
}

TEST_F(Console, TheNextInterruptWaitsForTheAnswerToTheLast)
{
    // Each answer takes about 120 ms to come in: sent every 10 ms, interrupts would pile up.
    auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    std::string sent;
    // 60 bytes at 2 ms each make the 120 ms, so about five answers fit into 700 ms; an interrupt
    // every 10 ms would come to about 70. Dots are no prompt, so the catch goes on.
    EXPECT_FALSE(AnswerInterrupts({std::string(60, '.')}, wait, 700ms, &sent, 2ms));
    const auto interrupts = std::count(sent.begin(), sent.end(), '\x03');
    EXPECT_GE(interrupts, 2);
    EXPECT_LE(interrupts, 10);
    // Ends the catch, so that its thread is done before the fixture goes.
    EXPECT_TRUE(AnswerInterrupts({"<INTERRUPT>\r\nar7240> "}, wait, 3s));
}

TEST_F(Console, ARouterOffOrBootingGetsAnInterruptEachHalfSecondAndOneAsItSpeaksAndAtItsCountdown)
{
    // Off, or booting, it reads nothing: each byte its UART takes waits there to be answered.
    const auto interrupts = [](const std::string& sent) { return std::count(sent.begin(), sent.end(), '\x03'); };
    // Waits for text that does not come, and so gathers everything sent within the full time.
    const auto receiveFor = [&](int ms) { return pty.ReceiveUntil("never sent", ms); };
    auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    // One interrupt each half second gives those at 0, 500 and 1000 ms; two are accepted, as the
    // catch may start a little late.
    const auto whileSilent = interrupts(receiveFor(1100)); // off, or up with its UART in its FIFO
    EXPECT_GE(whileSilent, 2);
    EXPECT_LE(whileSilent, 3);
    pty.Send("\r\nU-Boot 1.1.4\r\n");
    const auto up = Clock::now();
    ASSERT_NE(std::string::npos, pty.ReceiveUntil("\x03", 2000).find('\x03'));
    EXPECT_LT(Clock::now() - up, 200ms) << "the first bytes after a silence show its UART is up";
    std::string duringBoot;
    for (int line = 0; line < 30; ++line) { // 1.5 s of banner
        pty.Send("DRAM:  64 MB\r\n");
        duringBoot += receiveFor(50);
    }
    // 1.5 s at one each half second make three, and one more is allowed for where the window
    // starts. An interrupt for each of the 30 lines would fail here.
    EXPECT_LE(interrupts(duringBoot), 4);
    // The countdown must be answered without waiting for the next half second, or it could run out
    // first.
    pty.Send("Hit any key to stop autoboot:  1 ");
    const auto shown = Clock::now();
    ASSERT_NE(std::string::npos, pty.ReceiveUntil("\x03", 2000).find('\x03'));
    EXPECT_LT(Clock::now() - shown, 200ms);
    pty.Send("\b\b\b 0 \r\nar7240> ");
    EXPECT_EQ(std::future_status::ready, wait.wait_for(3s));
}

TEST_F(Console, TheCatchEndsOnceTheAnswersOnTheirWayAreIn)
{
    auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    // The catch has to be running, with its first interrupt sent, before the prompt goes out.
    ASSERT_NE(std::string::npos, pty.ReceiveUntil("\x03", 2000).find('\x03'));
    pty.Send("<INTERRUPT>\r\nar7240> ");
    // The answers to interrupts that were on their way: until they are in, nothing is typed.
    SendByteByByte("<INTERRUPT>\r\nar7240> <INTERRUPT>\r\nar7240> ", 4ms);
    // The prompt was seen at the start, but 42 more bytes at 4 ms each, about 170 ms, kept coming.
    // Had the catch ended at the first prompt, a line typed next would have mixed with these
    // answers.
    EXPECT_NE(std::future_status::ready, wait.wait_for(0ms));
    EXPECT_EQ(std::future_status::ready, wait.wait_for(2s));
}

TEST_F(Console, OnlyTheSameShellPromptOverTwoInterruptsIsRebooted)
{
    struct Case {
        std::vector<std::string> answers; // to one interrupt each, then the monitor's prompt
        bool rebooted;
    };
    // A reboot needs the same shell prompt twice in a row. One prompt is not enough, nor are two
    // that differ, even by the one byte in "rou#er".
    const Case cases[] = {
        {{"^C\r\nroot@router:~# ", "^C\r\nroot@router:~# "}, true},
        {{"^C\r\nroot@router:~# "}, false},
        {{"^C\r\nroot@router:~# ", "^C\r\nroot@rou#er:~# "}, false}, // a damaged byte
        {{"\r\nx# ", "\r\ny# "}, false},
        {{"<INTERRUPT>\r\nAR7241# ", "<INTERRUPT>\r\nAR7241# "}, false}, // a monitor, not a shell
        {{"ar72#0> ", "ar72#0> "}, false}, // not at a line start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers.back());
        auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
        std::string sent;
        for (const std::string& answer : c.answers) {
            sent += pty.ReceiveUntil("\x03", 2000);
            pty.Send(answer);
        }
        // This interrupt stays unanswered. Reading up to it gathers what the console sent after
        // the last answer, a reboot command included.
        sent += pty.ReceiveUntil("\x03", 2000);
        EXPECT_TRUE(AnswerInterrupts({"<INTERRUPT>\r\nar7240> "}, wait, 3s, &sent));
        EXPECT_EQ(c.rebooted, sent.find("reboot -f") != std::string::npos) << sent;
        // Clears what was still on its way, so that the next case does not count it as its own.
        pty.ReceiveFor(20);
    }
}

TEST_F(Console, AForeignPromptSteadyForThreeSecondsEndsTheCatch)
{
    const auto start = Clock::now();
    auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    std::string sent;
    // The limit is well above the three seconds, so a catch that ends on the steady prompt is
    // still seen to end.
    EXPECT_TRUE(AnswerInterrupts({"<INTERRUPT>\r\nath> "}, wait, 6s, &sent));
    // The prompt is there from the first answer on, so the time that passes is the console's own
    // check that it stays the same.
    EXPECT_GE(Clock::now() - start, ConsoleSession::kForeignPromptSteady);
    EXPECT_EQ(std::optional<std::string>("ath>"), console.ForeignPrompt());
    EXPECT_EQ(std::string::npos, sent.find("reboot"));

    // A prompt of the set clears it at the next catch.
    auto again = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    EXPECT_TRUE(AnswerInterrupts({"<INTERRUPT>\r\nar7240> "}, again, 3s));
    EXPECT_FALSE(console.ForeignPrompt());
}

TEST_F(Console, ShellPromptIsAnsweredWithRebootAndItsZeroByte)
{
    auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
    std::string sent;
    EXPECT_FALSE(AnswerInterrupts({"^C\r\nroot@router:~# "}, wait, 300ms, &sent));
    // The length 11 covers the nine characters of the command, "\r" and the zero byte, which the
    // literal alone would lose.
    EXPECT_NE(std::string::npos, sent.find(std::string("reboot -f\r\0", 11)));
    // The last character looks like a shell's prompt, yet the monitor's prompt at the line's start
    // decides, and the catch ends.
    EXPECT_TRUE(AnswerInterrupts({"\r\nar7240> # "}, wait, 3s));
}

// A read the catch examines: which prompt it shows, if any. A shell's prompt ends in "#" too,
// but never starts a line with a prompt of the set, nor follows U-Boot's "<INTERRUPT>".
TEST(FindMonitorPrompt, TellsTheMonitorFromAShell)
{
    // The cases below refer to these lists without copying them, so the lists must outlive the
    // table.
    const std::vector<std::string> builtIn{"ar7240>"}, ar7241{"AR7241#"}, none{}, family{"hornet>", "ar7100>"};
    struct Case {
        const char* read;
        const std::vector<std::string>& prompts;
        bool anyPrompt;
        // Says whether the read begins at the start of a line. With false, "ar7240> " alone is no
        // prompt, but the same text behind a "\r\n" within the read is one.
        bool startsLine;
        const char* seen; // null: no prompt
    };
    const Case cases[] = {
        {"<INTERRUPT>\r\nar7240> ", builtIn, false, true, "ar7240>"},
        {"ar7240> ", builtIn, false, true, "ar7240>"},
        {"ar7240> ", builtIn, false, false, nullptr}, // the read before ended mid-line
        {"\b\b\b 0 \r\nar7240> ", builtIn, false, false, "ar7240>"},
        {"echo ar7240> ", builtIn, false, true, nullptr},
        {"<INTERRUPT>\r\nAR7241# ", ar7241, false, true, "AR7241#"},
        {"root@AR7241# ", ar7241, false, true, nullptr},
        {"^C\r\nroot@AR7241# ", ar7241, false, true, nullptr},
        {"# ", ar7241, false, true, nullptr},
        {"hornet> ", family, false, true, "hornet>"},
        {"<INTERRUPT>\r\nar7100> ", family, false, true, "ar7100>"},
        {"<INTERRUPT>\r\nath> ", none, true, true, "ath>"},
        {"<INTERRUPT>\r\nAR7241# ", none, true, true, "AR7241#"},
        {"<INTERRUPT>\r\nhornet> ", builtIn, true, true, "hornet>"},
        {"hornet> ", none, true, true, nullptr}, // no interrupt before it
        {"<INTERRUPT>\r\nx ath> ", none, true, true, nullptr},
        {"^C\r\nroot@OpenWrt:/# ", none, true, true, nullptr},
        {"<INTERRUPT>\r\nroot@OpenWrt:/# ", none, true, true, nullptr},
        {"^C\r\n# ", none, true, true, nullptr},
        {"<INTERRUPT>\r\n# ", none, true, true, nullptr},
        {"^C\r\nOpenWrt# ", none, true, true, nullptr}, // a shell answers Ctrl-C with "^C"
    };
    for (const Case& c : cases) {
        const std::optional<SeenPrompt> seen = FindMonitorPrompt(c.read, c.prompts, c.anyPrompt, c.startsLine);
        EXPECT_EQ(c.seen != nullptr, seen.has_value()) << c.read;
        if (c.seen && seen) {
            EXPECT_EQ(c.seen, seen->prompt) << c.read;
            // The end is the offset just past the prompt, without its blank: in
            // "<INTERRUPT>\r\nar7240> " that is 13 + 7 = 20.
            EXPECT_EQ(std::string(c.read).find(c.seen) + seen->prompt.size(), seen->end) << c.read;
        }
    }
}

TEST_F(Console, TheCatchKeepsThePromptItSawAndTheBannerBeforeIt)
{
    struct Case {
        std::vector<std::string> prompts;
        bool anyPrompt;
        const char* answer;
        const char* prompt;
    };
    // The prompt is kept as the list spells it, so "AR7241# " keeps its blank and "ar7240>" has
    // none. With an empty list and anyPrompt set, the name is taken from the line itself.
    const Case cases[] = {
        {{"ar7240>"}, false, "<INTERRUPT>\r\nar7240> ", "ar7240>"},
        {{"ar7240> ", "AR7241# "}, false, "<INTERRUPT>\r\nAR7241# ", "AR7241# "},
        {{}, true, "<INTERRUPT>\r\nath> ", "ath>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        console.SetPrompts(c.prompts, c.anyPrompt);
        auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
        std::string sent;
        // The system's shell first: it answers Ctrl-C with "^C" and its prompt, and is rebooted.
        EXPECT_FALSE(AnswerInterrupts({"^C\r\nroot@OpenWrt:/# "}, wait, 200ms, &sent));
        EXPECT_NE(std::string::npos, sent.find("reboot -f\r"));
        // Plays the restart that the command asked for, up to the countdown.
        pty.Send("\r\nU-Boot 1.1.4\r\nDRAM:  32 MB\r\nFlash:  8 MB\r\nHit any key to stop autoboot:  1 ");
        pty.ReceiveUntil("no such text", 100); // the answer to the shell's last prompt
        // The reboot sent to the shell was right; from here on, none may follow.
        sent.clear();
        EXPECT_TRUE(AnswerInterrupts({c.answer}, wait, 3s, &sent));
        EXPECT_EQ(std::string::npos, sent.find("reboot")) << "a monitor's prompt is no shell";
        EXPECT_EQ(c.prompt, console.Prompt());
        const std::string banner = console.BootBanner();
        // The banner starts with the first byte that this catch took in, so nothing of the case
        // before it may be left in front.
        EXPECT_EQ(0u, banner.find("^C\r\nroot@OpenWrt:/# ")) << banner;
        EXPECT_NE(std::string::npos, banner.find("DRAM:  32 MB\r\nFlash:  8 MB\r\n")) << banner;
        // It also stops at the prompt: what follows on the line, such as a blank the list does not
        // spell, is left out.
        EXPECT_TRUE(banner.ends_with(c.prompt)) << banner;
        pty.ReceiveFor(20);
    }
}

TEST_F(Console, BootMonitorPromptFollowedByEmptyReadsIsCaught)
{
    // The monitor answers only the first interrupt: its prompt, then reads that show nothing.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto wait = std::async(std::launch::async, [&] { console.WaitForBootMonitor(); });
        ASSERT_NE(std::string::npos, pty.ReceiveUntil("\x03", 2000).find('\x03'));
        pty.Send("<INTERRUPT>\r\nar7240> ");
        // Zero bytes reach the reader as input but add nothing to see. A catch that looked at its
        // latest read alone would lose the prompt that came before them.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(2ms);
            // Built with a count, because a plain "\0" literal would make an empty string and send
            // nothing.
            pty.Send(std::string(1, '\0'));
        }
        const bool caught = wait.wait_for(3s) == std::future_status::ready;
        // Without this, the get below would block for good and the failure would never be
        // reported.
        if (!caught)
            link.downloadRunning = 0; // end the wait that missed the prompt
        wait.get();
        ASSERT_TRUE(caught);
        pty.ReceiveFor(20);
    }
}

TEST_F(Console, PausedReaderLeavesTheInputToTheTransmitter)
{
    // While the reader runs, it competes for the bytes on the port, so the direct read below needs
    // this pause to have succeeded.
    ASSERT_TRUE(console.PauseReader());
    pty.Send("C");
    char byte = 0;
    std::uint32_t got = 0;
    link.port.ReadByteTimed(2000, &byte, got);
    EXPECT_EQ(1u, got);
    EXPECT_EQ('C', byte);
    console.ResumeReader();
    pty.Send("## Total Size");
    EXPECT_TRUE(log.WaitFor("## Total Size"));
    // The whole log is compared, which shows that the "C" did not reach it.
    EXPECT_EQ("## Total Size", log.Text());

    console.CloseConsole();
    // A closed console has no reader to pause, so the call reports failure.
    EXPECT_FALSE(console.PauseReader());
}

TEST_F(Console, ClosedConsoleSendsNothing)
{
    console.CloseConsole();
    // Called on the test's own thread, so a catch that kept waiting on a closed port would hang
    // here.
    console.WaitForBootMonitor();
    EXPECT_EQ("", pty.ReceiveFor(30));
}

TEST(ConsoleClose, DoesNotDeadlockWithAReaderWaitingForTheWindow)
{
    PtyPair pty;
    SerialLink link;
    TestLog log(/*gated=*/true);
    ConsoleSession console(link, log);
    console.OpenConsole(pty.SlavePath());
    pty.Send("U-Boot 1.1.4");
    std::this_thread::sleep_for(50ms); // the reader now waits inside its append
    // No one else serves the log in this test, so the close has to call ServePending while it
    // waits for the reader; a plain join would wait forever on a reader that itself waits to be
    // served.
    console.CloseConsole();
    EXPECT_FALSE(console.IsConsoleOpen());
    // In gated mode, text is shown through ServePending alone, so this proves that the close
    // served the append and did not drop it.
    EXPECT_EQ("U-Boot 1.1.4", log.Text());
}

TEST(ConsoleClose, PeerVanishingEndsTheReaderAndThePortOpensAgain)
{
    // Held by pointer, so that a new terminal can take its place below while the session stays the
    // same.
    auto pty = std::make_unique<PtyPair>();
    SerialLink link;
    TestLog log;
    ConsoleSession console(link, log);
    console.OpenConsole(pty->SlavePath());
    pty->CloseMaster();
    EXPECT_TRUE(log.WaitFor("Serial port read failed: Input/output error"));
    // The reader has ended by itself, but the port is still to be closed before it can be opened
    // again.
    console.CloseConsole();
    EXPECT_FALSE(link.port.IsOpen());

    pty = std::make_unique<PtyPair>();
    console.OpenConsole(pty->SlavePath());
    pty->Send("ar7240> ");
    EXPECT_TRUE(log.WaitFor("ar7240> "));
}

TEST(ConsoleOpen, AnotherProgramHoldingThePortIsNamedInTheLog)
{
    PtyPair pty;
    DeviceHolder holder(pty.SlavePath());
    SerialLink link;
    TestLog log;
    ConsoleSession console(link, log);
    console.OpenConsole(pty.SlavePath());
    // The other holder brings a warning, not a refusal: the console opens all the same.
    EXPECT_TRUE(console.IsConsoleOpen());
    EXPECT_NE(std::string::npos, log.Text().find("Warning: " + pty.SlavePath() + " is also open in "))
        << log.Text();
    EXPECT_NE(std::string::npos, log.Text().find("(pid " + std::to_string(holder.Pid()) + ")"));
}

TEST(ConsoleOpen, FailureLeavesTheConsoleClosed)
{
    SerialLink link;
    TestLog log;
    ConsoleSession console(link, log);
    // /dev/null can be opened but is no terminal, so the failure comes after the file is already
    // open. The checks below show that the port is closed again and portOpen is left at 0.
    EXPECT_THROW(console.OpenConsole(std::string("/dev/null")), SerialError);
    EXPECT_EQ(0, link.portOpen);
    EXPECT_FALSE(link.port.IsOpen());
}

/*
 * Runs the serial console: one thread reads the port, and callers send commands and wait for what
 * the router answers. TakeRead hands each read to the capture, to the list of unseen reads when
 * someone watches them, and to the log. Waiting calls sleep on the shared condition and look again
 * whenever the reader rings it; they give up at their deadline or once Running turns false.
 * Captures and reader flags are guarded by the one lock. Code that wants the raw input has to park
 * the reader first with PauseReader and let it go with ResumeReader.
 */
#include "upgrade/console_session.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {
constexpr char kInterrupt = 0x03;
constexpr char kBootMonitorPrompt[] = "ar7240>";
// The trailing zero byte goes out too: the router has always been sent these 11 bytes.
constexpr std::string_view kRebootCommand{"reboot -f\r", 11};

// A line counts only with a break on both sides, so text before the first break, such as the echo
// of a command, is skipped. In "md\r\nok \r\n" the breaks at 2 and 3 enclose an empty line, those
// at 3 and 7 enclose "ok ", which matches "ok" once trimmed.
bool HoldsWholeLine(const std::string& text, std::string_view token)
{
    std::size_t lineStart = text.find_first_of("\r\n");
    while (lineStart != std::string::npos) {
        const std::size_t lineEnd = text.find_first_of("\r\n", lineStart + 1);
        // The last line is still incomplete and more of it may arrive; the caller tests again
        // after the next read.
        if (lineEnd == std::string::npos)
            return false;
        std::string_view line(text.data() + lineStart + 1, lineEnd - lineStart - 1);
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
            if (line == token)
                return true;
        }
        // The break that ends one line also begins the next; CR LF therefore gives an empty line,
        // which is passed over.
        lineStart = lineEnd;
    }
    return false;
}
} // namespace

bool CaptureHoldsToken(const std::string& capture, std::string_view token, TokenRule rule)
{
    if (rule == TokenRule::WholeLine)
        return HoldsWholeLine(capture, token);
    const std::size_t at = capture.find(token);
    // Something must precede the token: "\r\nar7240>" matches at 2, while a capture that begins
    // with the token does not.
    return at != std::string::npos && at >= 1;
}

ConsoleSession::ConsoleSession(SerialLink& link, LogSink& log)
    : link(link), log(log), lock(link.signal.mutex), changed(link.signal.changed)
{
}

ConsoleSession::~ConsoleSession()
{
    CloseConsole();
    // CloseConsole returns early when the port is already marked closed, and destroying a thread
    // object that is still joinable ends the program.
    if (readerThread.joinable())
        readerThread.join();
}

void ConsoleSession::OpenConsole(int portNumber)
{
    OpenConsole(SerialPort::DeviceNameForPort(portNumber));
}

void ConsoleSession::OpenConsole(const std::string& devicePath)
{
    // Assigning a new thread to one still joinable would end the program.
    if (readerThread.joinable())
        readerThread.join(); // a reader that ended on a read failure
    ReportOtherHolders(devicePath);
    try {
        link.port.OpenDevice(devicePath.c_str());
        link.port.SetImmediateReads();
        {
            std::lock_guard guard(lock);
            // Set before the thread starts, so that a CloseConsole or PauseReader coming right
            // afterwards already counts on the reader.
            readerRunning = true;
            pauseAsked = false;
        }
        // Must precede the thread, whose loop runs only while this is set.
        link.portOpen = 1;
        readerThread = std::thread(&ConsoleSession::ConsoleReaderThread, this);
    } catch (...) {
        // A closed console never keeps the device: other programs may want it.
        link.portOpen = 0;
        {
            std::lock_guard guard(lock);
            readerRunning = false;
        }
        link.port.Close();
        throw;
    }
}

void ConsoleSession::ReportOtherHolders(const std::string& devicePath)
{
    // Only a warning: the console is opened all the same.
    for (const std::string& holder : ProgramsHoldingDevice(devicePath))
        log.AppendToLog("\r\nWarning: " + devicePath + " is also open in " + holder +
                        ", which may take the router's output.\r\n");
}

void ConsoleSession::CloseConsole()
{
    if (!link.portOpen)
        return;
    // Cleared before the wake-up, so the reader finds it cleared when it returns from its wait.
    link.portOpen = 0;
    link.port.WakeWaiter();
    // The reader may be waiting for the window to take an append: keep serving it.
    std::unique_lock guard(lock);
    while (readerRunning) {
        // Released while the log is served, because the reader needs the lock to store a read and
        // to report its end.
        guard.unlock();
        log.ServePending();
        guard.lock();
        // The short limit brings the loop back to ServePending even when nothing rings the
        // condition.
        changed.wait_for(guard, std::chrono::milliseconds(1), [&] { return !readerRunning; });
    }
    guard.unlock();
    if (readerThread.joinable())
        readerThread.join();
    // Closed only after the join, since the reader uses the port until it ends.
    link.port.Close();
}

// Does nothing here: the prompt is the fixed kBootMonitorPrompt, which Prompt returns and
// ExamineReadsUntil looks for.
void ConsoleSession::SetPrompts(std::vector<std::string>, bool) {}

std::string ConsoleSession::Prompt() const
{
    return kBootMonitorPrompt;
}

std::string ConsoleSession::BootBanner() const
{
    return "";
}

bool ConsoleSession::IsConsoleOpen() const
{
    return link.portOpen && link.port.IsOpen();
}

void ConsoleSession::AppendToLog(const std::string& text)
{
    log.AppendToLog(text);
}

void ConsoleSession::ConsoleReaderThread()
{
    // Blocked in the port's wait, the reader is woken by input, a wake-up or the close; this
    // bound only keeps a lost wake-up from lasting.
    constexpr std::uint32_t kLongestWaitMs = 1000;
    try {
        while (link.portOpen) {
            if (ParkWhileTransferring())
                continue;
            link.port.WaitReadable(kLongestWaitMs);
            // Looked at again after the wait: a transfer may have begun meanwhile, and its bytes
            // must stay in the port for it.
            if (!link.portOpen || TransferOwnsInput())
                continue;
            // Zeroed and one byte larger than the longest read, so the text is terminated whatever
            // arrives.
            char latest[512] = {};
            link.port.Read(latest, 511);
            TakeRead(latest);
        }
    } catch (const SerialError& e) {
        log.AppendToLog(std::string("\r\nSerial port read failed: ") + e.what() + "\r\n");
    }
    {
        std::lock_guard guard(lock);
        // Set on a read failure as well as on a close, so that CloseConsole and PauseReader do not
        // wait for a thread that has ended.
        readerRunning = false;
    }
    changed.notify_all();
}

void ConsoleSession::TakeRead(const char* latest)
{
    const std::string text(latest); // a zero byte ends what is shown
    if (text.empty())
        return;
    {
        std::lock_guard guard(lock);
        if (capturing)
            capture += text;
        if (watchingReads)
            unseenReads.push_back(text);
    }
    // Waiters are woken before the log is written, and the append happens without the lock: it may
    // wait for the window, and CloseConsole needs the lock before it can serve that append.
    changed.notify_all();
    log.AppendToLog(text);
}

// Two things can claim the input: a request through PauseReader, or the flag that transferActive
// points to while it is set.
bool ConsoleSession::TransferOwnsInput() const
{
    std::lock_guard guard(lock);
    return pauseAsked || (transferActive && *transferActive);
}

// Returns false at once when nothing claims the input. After parking it returns true, which sends
// the reader loop back to test portOpen before it touches the port.
bool ConsoleSession::ParkWhileTransferring()
{
    std::unique_lock guard(lock);
    const auto transferring = [&] { return pauseAsked || (transferActive && *transferActive); };
    if (!transferring())
        return false;
    // The acknowledgement that PauseReader waits for.
    readerParked = true;
    changed.notify_all();
    while (link.portOpen && transferring()) {
        if (pauseAsked)
            changed.wait(guard);
        else // the flag of PauseReaderWhile rings nothing: look at it again soon
            changed.wait_for(guard, std::chrono::milliseconds(1));
    }
    readerParked = false;
    return true;
}

// True means the reader no longer takes input, either parked or ended. On false after a timeout
// pauseAsked remains set, so ResumeReader is needed then too.
bool ConsoleSession::PauseReader()
{
    if (!link.portOpen)
        return false;
    {
        std::lock_guard guard(lock);
        pauseAsked = true;
    }
    // Comes after the flag is set, so that a reader blocked in the port's wait sees the request
    // when it wakes.
    link.port.WakeWaiter();
    std::unique_lock guard(lock);
    return changed.wait_for(guard, kPauseAcknowledgeLimit, [&] { return readerParked || !readerRunning; });
}

void ConsoleSession::ResumeReader()
{
    {
        std::lock_guard guard(lock);
        pauseAsked = false;
    }
    changed.notify_all();
}

// Needs the reader parked, or both would take bytes from the port. The text so far is returned on
// a timeout or a stop as well, so the caller has to judge whether it is complete.
std::string ConsoleSession::ReadWhileParked(const std::function<bool(const std::string&)>& done,
                                            std::chrono::milliseconds budget)
{
    constexpr std::uint32_t kPollMs = 50;
    const Clock::time_point deadline = Clock::now() + budget;
    std::string text;
    while (Running() && !done(text) && Clock::now() < deadline) {
        char byte = 0;
        // One byte at a time, with done asked after each, so whatever follows the awaited text
        // stays in the port.
        if (link.port.Read(&byte, 1) == 1)
            text += byte;
        else
            link.port.WaitReadable(kPollMs);
    }
    std::string shown = text;
    // Zero bytes are dropped only from the logged copy; the caller gets them.
    std::erase(shown, '\0');
    log.AppendToLog(shown);
    return text;
}

void ConsoleSession::Send(std::string_view bytes)
{
    link.port.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void ConsoleSession::ArmCapture()
{
    std::lock_guard guard(lock);
    // Old text is cleared so that a token from an earlier answer cannot satisfy the next wait.
    capture.clear();
    capturing = 1;
}

void ConsoleSession::StopCapture()
{
    std::lock_guard guard(lock);
    capturing = 0;
    capture.clear();
}

bool ConsoleSession::WaitForToken(const char* token, std::uint32_t timeoutMs, TokenRule rule)
{
    // Without a token there is nothing to wait for, and the answer is true even when the session
    // is stopped.
    if (!token || !*token)
        return true;
    ArmCapture();
    return AwaitCapturedToken(token, timeoutMs, rule);
}

void ConsoleSession::SendCapturing(std::string_view command)
{
    // Armed before the send, because a quick answer could otherwise arrive uncaptured.
    ArmCapture();
    try {
        Send(command);
    } catch (...) {
        // Without this the reader would keep adding to a capture that nobody collects.
        StopCapture();
        throw;
    }
}

bool ConsoleSession::SendAndWait(std::string_view command, const char* token, std::uint32_t timeoutMs,
                                 TokenRule rule)
{
    if (!token || !*token) {
        Send(command);
        return true;
    }
    SendCapturing(command);
    return AwaitCapturedToken(token, timeoutMs, rule);
}

bool ConsoleSession::AwaitCapturedToken(const char* token, std::uint32_t timeoutMs, TokenRule rule)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock guard(lock);
    // Running is part of the test, so a token that arrived before a stop still counts as not
    // found.
    const auto seen = [&] { return Running() && CaptureHoldsToken(capture, token, rule); };
    changed.wait_until(guard, deadline, [&] { return !Running() || seen(); });
    const bool found = seen();
    capturing = 0;
    capture.clear();
    return found;
}

Capture ConsoleSession::SendAndCapture(std::string_view command, std::initializer_list<Token> tokens,
                                       std::chrono::milliseconds timeout)
{
    SendCapturing(command);
    return AwaitCapture(tokens, timeout);
}

Capture ConsoleSession::AwaitCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    Capture result;
    // The order of tokens decides, not their place in the text: when two are present the lower
    // index is returned, and -1 stands for none.
    const auto firstHeld = [&] {
        for (const Token& token : tokens)
            if (CaptureHoldsToken(capture, token.text, token.rule))
                return static_cast<int>(&token - tokens.begin());
        return -1;
    };
    std::unique_lock guard(lock);
    changed.wait_until(guard, deadline, [&] {
        result.found = firstHeld();
        // Unlike AwaitCapturedToken, a token already captured is reported even when the session
        // has stopped, and the text comes back in any case.
        return result.found >= 0 || !Running();
    });
    result.found = firstHeld();
    result.text = std::move(capture);
    // A string that was moved from has unspecified content, so it is cleared explicitly.
    capture.clear();
    capturing = 0;
    return result;
}

bool ConsoleSession::Running() const
{
    return link.portOpen && link.downloadRunning;
}

bool ConsoleSession::Pause(std::chrono::milliseconds duration)
{
    const Clock::time_point deadline = Clock::now() + duration;
    std::unique_lock guard(lock);
    // Reads ring the condition too; the test keeps them from cutting the pause short. False tells
    // the caller that the session was stopped.
    changed.wait_until(guard, deadline, [&] { return !Running(); });
    return Running();
}

void ConsoleSession::WatchReads(bool on)
{
    std::lock_guard guard(lock);
    watchingReads = on;
    // Cleared when starting and when stopping, so reads from before the watch are not examined.
    unseenReads.clear();
}

bool ConsoleSession::ExamineReadsUntil(Clock::time_point until)
{
    for (;;) {
        std::vector<std::string> reads;
        {
            std::unique_lock guard(lock);
            changed.wait_until(guard, until, [&] { return !unseenReads.empty() || !Running(); });
            // Takes the whole batch under the lock, so the examining and sending below leave the
            // reader free to store more.
            reads.swap(unseenReads);
        }
        // Each read on its own: a prompt split across two reads is not the prompt.
        for (const std::string& read : reads) {
            if (read.find(kBootMonitorPrompt) != std::string::npos)
                return true;
            // Reached only when this read lacks the prompt; the command goes out once for each
            // read that holds a '#'.
            if (read.find('#') != std::string::npos)
                Send(kRebootCommand);
        }
        // Tested after the batch, so reads that arrived just before the deadline are still
        // examined.
        if (!Running() || Clock::now() >= until)
            return false;
    }
}

// Repeats the interrupt at each interval until the prompt is seen. It returns nothing, so the
// caller must ask Running whether it ended because of a stop.
void ConsoleSession::WaitForBootMonitor()
{
    if (!link.portOpen)
        return;
    // Switched on before the first interrupt, so that the answer to it is not missed.
    WatchReads(true);
    struct StopWatching {
        ConsoleSession& console;
        // Runs on every way out, including a Send that throws; otherwise the reader would go on
        // filling unseenReads.
        ~StopWatching() { console.WatchReads(false); }
    } scope{*this};
    while (link.downloadRunning && link.portOpen) {
        Send(std::string_view(&kInterrupt, 1));
        if (ExamineReadsUntil(Clock::now() + kInterruptInterval))
            return;
    }
}

} // namespace ostrel

// The console's port and its reader, and command lines typed with echo checks.
#include "console/console_session.h"

#include <algorithm>

namespace ostrel {

namespace {
// U-Boot answers Ctrl-C at once: "<INTERRUPT>" and a fresh prompt.
constexpr std::chrono::milliseconds kPromptAfterInterrupt{500};
} // namespace

ConsoleSession::ConsoleSession(SerialLink& link, LogSink& log)
    : link(link), log(log), lock(link.signal.mutex), changed(link.signal.changed)
{
}

ConsoleSession::~ConsoleSession()
{
    CloseConsole();
    if (readerThread.joinable())
        readerThread.join();
}

void ConsoleSession::OpenConsole(int portNumber)
{
    OpenConsole(SerialPort::DeviceNameForPort(portNumber));
}

void ConsoleSession::OpenConsole(const std::string& devicePath)
{
    if (readerThread.joinable())
        readerThread.join(); // a reader that ended on a read failure
    try {
        link.port.OpenDevice(devicePath.c_str());
        link.port.SetImmediateReads();
        ReportOtherHolders(devicePath); // only a serial port gets this far
        {
            std::lock_guard guard(lock);
            readerRunning = true;
            pauseAsked = false;
        }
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
    // Once per process for each holder of a device, however often the console opens.
    static std::mutex reportedLock;
    static std::vector<std::string> reported;
    for (const std::string& holder : ProgramsHoldingDevice(devicePath)) {
        const std::string warning =
            "Warning: " + devicePath + " is also open in " + holder + ", which may take the router's output.";
        {
            std::lock_guard guard(reportedLock);
            if (std::find(reported.begin(), reported.end(), warning) != reported.end())
                continue;
            reported.push_back(warning);
        }
        log.ShowHint(warning);
    }
}

void ConsoleSession::CloseConsole()
{
    if (!link.portOpen)
        return;
    link.portOpen = 0;
    link.port.WakeWaiter();
    // The reader may be waiting for the window to take an append: keep serving it.
    std::unique_lock guard(lock);
    while (readerRunning) {
        guard.unlock();
        log.ServePending();
        guard.lock();
        changed.wait_for(guard, std::chrono::milliseconds(1), [&] { return !readerRunning; });
    }
    guard.unlock();
    if (readerThread.joinable())
        readerThread.join();
    link.port.Close();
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
            if (!link.portOpen || TransferOwnsInput())
                continue;
            char latest[512];
            const std::uint32_t got = link.port.Read(latest, 511);
            TakeRead(std::string(latest, got)); // zero bytes too: the log keeps every byte

        }
    } catch (const SerialError& e) {
        log.AppendToLog(std::string("\r\nSerial port read failed: ") + e.what() + "\r\n");
    }
    {
        std::lock_guard guard(lock);
        readerRunning = false;
    }
    changed.notify_all();
}

void ConsoleSession::TakeRead(const std::string& text)
{
    if (text.empty())
        return;
    {
        std::lock_guard guard(lock);
        lastReadAt = Clock::now();
        if (capturing)
            capture += text;
        if (watchingReads)
            unseenReads.push_back(text);
    }
    changed.notify_all();
    log.AppendToLog(text);
}

bool ConsoleSession::TransferOwnsInput() const
{
    std::lock_guard guard(lock);
    return pauseAsked || (transferActive && *transferActive);
}

bool ConsoleSession::ParkWhileTransferring()
{
    std::unique_lock guard(lock);
    const auto transferring = [&] { return pauseAsked || (transferActive && *transferActive); };
    if (!transferring())
        return false;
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

bool ConsoleSession::PauseReader()
{
    if (!link.portOpen)
        return false;
    {
        std::lock_guard guard(lock);
        pauseAsked = true;
    }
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

std::string ConsoleSession::ReadWhileParked(const std::function<bool(const std::string&)>& done,
                                            std::chrono::milliseconds budget, bool afterStop)
{
    constexpr std::uint32_t kPollMs = 50;
    const Clock::time_point deadline = Clock::now() + budget;
    std::string text;
    while ((afterStop ? link.portOpen != 0 : Running()) && !done(text) && Clock::now() < deadline) {
        char byte = 0;
        if (link.port.Read(&byte, 1) == 1)
            text += byte;
        else
            link.port.WaitReadable(kPollMs);
    }
    std::string shown = text;
    std::erase(shown, '\0');
    log.AppendToLog(shown);
    return text;
}

void ConsoleSession::Send(std::string_view bytes)
{
    link.port.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::chrono::milliseconds ConsoleSession::EchoBound(std::size_t length)
{
    // Ten bits a byte (8N1); the echo of each byte follows it, so the whole echo lags the
    // line by about one byte.
    const auto lineMicros = static_cast<long long>((length + 1) * 10 * 1000000ULL / kBaudRate);
    return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(lineMicros)) + kEchoMargin;
}

LineRun ConsoleSession::RunLine(std::string_view line, std::initializer_list<Token> tokens,
                                std::chrono::milliseconds timeout, const std::function<void()>& beforeEnter,
                                bool keepCapturing)
{
    for (int attempt = 1; attempt <= kTypingTries; ++attempt) {
        const LineFate fate = TypeLine(line);
        if (fate != LineFate::Typed)
            return {fate, {}};
        if (beforeEnter)
            beforeEnter();
        SendCapturing("\r");
        if (!EnterDamaged())
            return {fate, AwaitCapture(tokens, timeout, keepCapturing)};
        StopCapture();
        // The Enter came back as some other byte: the line stands unrun behind it.
        log.AppendToLog("\r\nThe router did not echo the Enter after \"" + std::string(line) +
                        "\": Ctrl-C drops the line.\r\n");
        if (!DropTypedLine())
            return {Running() ? LineFate::NoPrompt : LineFate::Stopped, {}};
    }
    return {LineFate::Damaged, {}};
}

bool ConsoleSession::EnterDamaged()
{
    // The Enter's echo is a line end, "\r\n". A line end in its first two bytes shows the Enter
    // was taken, though the line may have damaged the other one on its way back. Another byte
    // with no line end behind it is what the router made of a damaged Enter: the line stands
    // unrun. Nothing at all is no proof of either, so the wait goes on as before; a running
    // command is never interrupted on a guess.
    const auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
    std::unique_lock guard(lock);
    changed.wait_until(guard, Clock::now() + EchoBound(1) + kEnterEchoPatience,
                       [&] { return !Running() || !capture.empty(); });
    if (!Running() || capture.empty() || isLineEnd(capture[0]))
        return false;
    changed.wait_until(guard, Clock::now() + EchoBound(1), [&] { return !Running() || capture.size() > 1; });
    return Running() && !(capture.size() > 1 && isLineEnd(capture[1]));
}

LineFate ConsoleSession::TypeLine(std::string_view line)
{
    for (int attempt = 1; attempt <= kTypingTries; ++attempt) {
        if (!Running())
            return LineFate::Stopped;
        SendCapturing(line);
        const Echo echo = AwaitEcho(line);
        StopCapture();
        if (!Running())
            return LineFate::Stopped;
        if (echo == Echo::Whole)
            return LineFate::Typed;
        NoteDamagedEcho(line);
        if (!DropTypedLine())
            return Running() ? LineFate::NoPrompt : LineFate::Stopped;
    }
    return LineFate::Damaged;
}

ConsoleSession::Echo ConsoleSession::EchoOf(std::string_view line) const
{
    // Before the echo may come what the last wait left: the blank after the prompt it ended
    // on, or a late "<INTERRUPT>" and its prompt.
    std::size_t from = 0;
    if (const auto at = capture.rfind(prompt); !prompt.empty() && at != std::string::npos)
        from = at + prompt.size();
    from = std::min(capture.find_first_not_of(' ', from), capture.size());
    const std::string_view echo = std::string_view(capture).substr(from);
    if (echo.size() < line.size())
        return Echo::Partial;
    return echo == line ? Echo::Whole : Echo::Wrong;
}

ConsoleSession::Echo ConsoleSession::AwaitEcho(std::string_view line)
{
    const Clock::time_point deadline = Clock::now() + EchoBound(line.size());
    std::unique_lock guard(lock);
    changed.wait_until(guard, deadline, [&] { return !Running() || EchoOf(line) != Echo::Partial; });
    return EchoOf(line);
}

bool ConsoleSession::DropTypedLine()
{
    const std::string fresh = Prompt();
    for (int attempt = 0; attempt < kTypingTries && Running(); ++attempt)
        if (SendAndCapture(kInterruptByte, {{fresh}}, kPromptAfterInterrupt))
            return true;
    return false;
}

void ConsoleSession::NoteDamagedEcho(std::string_view line)
{
    log.AppendToLog("\r\nThe router's echo of \"" + std::string(line) +
                    "\" did not come back as typed: Ctrl-C drops the line before its Enter.\r\n");
    bool told = false;
    {
        std::lock_guard guard(lock);
        std::swap(told, toldGarbledEcho);
        toldGarbledEcho = true;
    }
    if (!told)
        log.AppendToLog("A garbled echo is a sign of a wrong baud rate or a poor serial line (ground wire, "
                        "cable length, adapter).\r\n");
}

bool ConsoleSession::Running() const
{
    return link.portOpen && link.downloadRunning;
}

} // namespace ostrel

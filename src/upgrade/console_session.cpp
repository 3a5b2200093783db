#include "upgrade/console_session.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {
constexpr char kInterrupt = 0x03;
constexpr char kBootMonitorPrompt[] = "ar7240>";
// The trailing zero byte goes out too: the router has always been sent these 11 bytes.
constexpr std::string_view kRebootCommand{"reboot -f\r", 11};

bool HoldsWholeLine(const std::string& text, std::string_view token)
{
    std::size_t lineStart = text.find_first_of("\r\n");
    while (lineStart != std::string::npos) {
        const std::size_t lineEnd = text.find_first_of("\r\n", lineStart + 1);
        if (lineEnd == std::string::npos)
            return false;
        std::string_view line(text.data() + lineStart + 1, lineEnd - lineStart - 1);
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
            if (line == token)
                return true;
        }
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
    return at != std::string::npos && at >= 1;
}

ConsoleSession::ConsoleSession(SerialLink& link, LogSink& log) : link(link), log(log) {}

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
        link.portOpen = 1;
        readerRunning = true;
        readerThread = std::thread(&ConsoleSession::ConsoleReaderThread, this);
    } catch (...) {
        // A closed console never keeps the device: other programs may want it.
        link.portOpen = 0;
        readerRunning = false;
        link.port.Close();
        throw;
    }
}

void ConsoleSession::CloseConsole()
{
    if (!link.portOpen)
        return;
    link.portOpen = 0;
    // The reader may be waiting for the window to take an append: keep serving it.
    while (readerRunning) {
        log.ServePending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    try {
        while (link.portOpen) {
            if (transferActive && *transferActive) {
                // The transmitter owns the input; look again very soon.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            char latest[512] = {};
            link.port.Read(latest, 511);
            const std::string text(latest); // a zero byte ends what is shown
            {
                std::lock_guard guard(lock);
                std::memcpy(chunk, latest, sizeof chunk);
                if (!text.empty() && capturing)
                    capture += text;
            }
            if (!text.empty())
                log.AppendToLog(text);
            PumpMessages(1);
        }
    } catch (const SerialError& e) {
        log.AppendToLog(std::string("\r\nSerial port read failed: ") + e.what() + "\r\n");
    }
    readerRunning = false;
}

void ConsoleSession::Send(std::string_view bytes)
{
    link.port.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void ConsoleSession::ArmCapture()
{
    std::lock_guard guard(lock);
    std::memset(chunk, 0, sizeof chunk);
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
    if (!token || !*token)
        return true;
    ArmCapture();
    return AwaitCapturedToken(token, timeoutMs, rule);
}

void ConsoleSession::SendCapturing(std::string_view command)
{
    ArmCapture();
    try {
        Send(command);
    } catch (...) {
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
    const std::uint32_t start = TickCount();
    if (link.portOpen) {
        while (link.downloadRunning) {
            {
                std::lock_guard guard(lock);
                if (CaptureHoldsToken(capture, token, rule)) {
                    capturing = 0;
                    capture.clear();
                    return true;
                }
            }
            if (static_cast<std::uint32_t>(TickCount() - start) > timeoutMs)
                break;
            PumpMessages(1);
            if (!link.portOpen)
                break;
        }
    }
    StopCapture();
    return false;
}

Capture ConsoleSession::SendAndCapture(std::string_view command, std::initializer_list<Token> tokens,
                                       std::chrono::milliseconds timeout)
{
    SendCapturing(command);
    return AwaitCapture(tokens, timeout);
}

Capture ConsoleSession::AwaitCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Capture result;
    for (;;) {
        {
            std::lock_guard guard(lock);
            for (const Token& token : tokens) {
                if (CaptureHoldsToken(capture, token.text, token.rule)) {
                    result.found = static_cast<int>(&token - tokens.begin());
                    break;
                }
            }
            if (result.found >= 0 || !Running() || std::chrono::steady_clock::now() > deadline) {
                result.text = std::move(capture);
                capture.clear();
                capturing = 0;
                return result;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ConsoleSession::Running() const
{
    return link.portOpen && link.downloadRunning;
}

bool ConsoleSession::Pause(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (Running()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    }
    return false;
}

std::string ConsoleSession::LatestRead()
{
    std::lock_guard guard(lock);
    return std::string(chunk);
}

void ConsoleSession::WaitForBootMonitor()
{
    if (!link.portOpen)
        return;
    for (;;) {
        if (!link.downloadRunning)
            return;
        Send(std::string_view(&kInterrupt, 1));
        const std::string latest = LatestRead();
        if (!latest.empty()) {
            if (latest.find(kBootMonitorPrompt) != std::string::npos)
                return;
            if (latest.find('#') != std::string::npos)
                Send(kRebootCommand);
        }
        PumpMessages(2);
        if (!link.portOpen)
            return;
    }
}

} // namespace ostrel

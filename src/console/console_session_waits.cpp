// Waits for tokens in what the router prints, and the catch of the boot monitor.
#include "console/console_session.h"

#include <regex>

namespace ostrel {

namespace {
// The banner kept for BootBanner: the tail of a longer output.
constexpr std::size_t kBannerLimit = 256 * 1024;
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

std::optional<SeenPrompt> FindMonitorPrompt(const std::string& read, const std::vector<std::string>& prompts,
                                            bool anyPrompt, bool startsLine)
{
    for (const std::string& prompt : prompts) {
        for (auto at = read.find(prompt); !prompt.empty() && at != std::string::npos; at = read.find(prompt, at + 1)) {
            const bool lineStart = at == 0 ? startsLine : read[at - 1] == '\n' || read[at - 1] == '\r';
            if (lineStart)
                return SeenPrompt{prompt, at + prompt.size()};
        }
    }
    if (!anyPrompt)
        return std::nullopt;
    static const std::regex afterInterrupt(R"(<INTERRUPT>[\r\n]+([A-Za-z][A-Za-z0-9_.-]*[>#]) )");
    std::smatch match;
    if (!std::regex_search(read, match, afterInterrupt))
        return std::nullopt;
    return SeenPrompt{match[1].str(), static_cast<std::size_t>(match.position(1) + match.length(1))};
}

bool CaptureHoldsToken(const std::string& capture, std::string_view token, TokenRule rule)
{
    if (rule == TokenRule::WholeLine)
        return HoldsWholeLine(capture, token);
    const std::size_t at = capture.find(token);
    return at != std::string::npos && at >= 1;
}

void ConsoleSession::ArmCapture()
{
    std::lock_guard guard(lock);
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

bool ConsoleSession::AwaitCapturedToken(const char* token, std::uint32_t timeoutMs, TokenRule rule)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock guard(lock);
    const auto seen = [&] { return Running() && CaptureHoldsToken(capture, token, rule); };
    changed.wait_until(guard, deadline, [&] { return !Running() || seen(); });
    const bool found = seen();
    capturing = 0;
    capture.clear();
    return found;
}

Capture ConsoleSession::SendAndCapture(std::string_view bytes, std::initializer_list<Token> tokens,
                                       std::chrono::milliseconds timeout)
{
    SendCapturing(bytes);
    return AwaitCapture(tokens, timeout);
}

Capture ConsoleSession::ContinueCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout,
                                        bool keepCapturing)
{
    {
        std::lock_guard guard(lock);
        if (!capturing)
            capturing = 1;
    }
    return AwaitCapture(tokens, timeout, keepCapturing);
}

void ConsoleSession::EndCapture()
{
    StopCapture();
}

Capture ConsoleSession::AwaitCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout,
                                     bool keepCapturing)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    Capture result;
    const auto firstHeld = [&] {
        for (const Token& token : tokens)
            if (CaptureHoldsToken(capture, token.text, token.rule))
                return static_cast<int>(&token - tokens.begin());
        return -1;
    };
    std::unique_lock guard(lock);
    changed.wait_until(guard, deadline, [&] {
        result.found = firstHeld();
        return result.found >= 0 || !Running();
    });
    result.found = firstHeld();
    result.text = std::move(capture);
    capture.clear();
    capturing = keepCapturing ? 1 : 0; // kept: what comes next waits for ContinueCapture
    return result;
}

bool ConsoleSession::Pause(std::chrono::milliseconds duration)
{
    const Clock::time_point deadline = Clock::now() + duration;
    std::unique_lock guard(lock);
    changed.wait_until(guard, deadline, [&] { return !Running(); });
    return Running();
}

void ConsoleSession::WatchReads(bool on)
{
    std::lock_guard guard(lock);
    watchingReads = on;
    unseenReads.clear();
}

bool ConsoleSession::ExamineReadsUntil(Clock::time_point until)
{
    for (;;) {
        std::vector<std::string> reads;
        {
            std::unique_lock guard(lock);
            changed.wait_until(guard, until, [&] { return !unseenReads.empty() || !Running(); });
            reads.swap(unseenReads);
        }
        // Each read on its own: a prompt split across two reads is not the prompt.
        for (const std::string& read : reads) {
            if (ShowsPrompt(read))
                return true;
            if (read.find('#') != std::string::npos)
                Send(kRebootCommand);
        }
        if (!Running() || Clock::now() >= until)
            return false;
    }
}

bool ConsoleSession::ShowsPrompt(const std::string& read)
{
    std::lock_guard guard(lock);
    const bool startsLine = lineEndBefore;
    lineEndBefore = read.back() == '\n' || read.back() == '\r'; // reads are never empty
    banner += read;
    const std::optional<SeenPrompt> seen = FindMonitorPrompt(read, prompts, anyPrompt, startsLine);
    if (seen) {
        prompt = seen->prompt;
        banner.resize(banner.size() - read.size() + seen->end);
    }
    if (banner.size() > kBannerLimit)
        banner.erase(0, banner.size() - kBannerLimit);
    return seen.has_value();
}

void ConsoleSession::SetPrompts(std::vector<std::string> recognised, bool anyWord)
{
    std::lock_guard guard(lock);
    prompt = recognised.empty() ? "" : recognised.front();
    prompts = std::move(recognised);
    anyPrompt = anyWord;
}

std::string ConsoleSession::Prompt() const
{
    std::lock_guard guard(lock);
    return prompt;
}

std::string ConsoleSession::BootBanner() const
{
    std::lock_guard guard(lock);
    return banner;
}

void ConsoleSession::WaitForBootMonitor()
{
    if (!link.portOpen)
        return;
    {
        std::lock_guard guard(lock);
        banner.clear();
        lineEndBefore = true;
        toldGarbledEcho = false;
    }
    WatchReads(true);
    struct StopWatching {
        ConsoleSession& console;
        ~StopWatching() { console.WatchReads(false); }
    } scope{*this};
    while (link.downloadRunning && link.portOpen) {
        Send(kInterruptByte);
        if (ExamineReadsUntil(Clock::now() + kInterruptInterval))
            return;
    }
}

} // namespace ostrel

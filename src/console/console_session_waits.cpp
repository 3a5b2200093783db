// Waits for tokens in what the router prints, and the catch of the boot monitor.
#include "console/console_session.h"

#include <algorithm>
#include <regex>
#include <utility>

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

struct ConsoleSession::CatchState {
    std::string recent;           // the tail of what came since the catch began
    bool recentStartsLine = true; // recent's first byte starts a line
    std::string answer;           // what came since the latest interrupt
    Clock::time_point sentAt;
    Clock::time_point lastReadAt; // of the latest byte since the catch began; none: epoch
    bool interruptNow = false;    // a read asks for one at once: a countdown, a router that speaks
    bool cameAlive = false;       // this round's reads broke a silence of kBootingWindow
    std::string shellPrompt;      // the shell prompt the previous answer ended on
    std::string foreign;          // the foreign prompt of the latest answers, and since when
    Clock::time_point foreignSince;
};

namespace {
constexpr std::size_t kRecentLimit = 4096;
// How far before a read the search for a prompt it completes begins.
constexpr std::size_t kPromptContext = 96;
// Of the countdown line: "Hit any key to stop autoboot:  1", "Autobooting in 1 seconds".
constexpr std::string_view kCountdownWord = "utoboot";

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

std::string_view TrimmedRight(std::string_view text)
{
    const std::size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// An answer that ends in a prompt of some kind ("> ", "# ") is whole.
bool EndsLikeAPrompt(const std::string& answer)
{
    const std::string_view trimmed = TrimmedRight(answer);
    return !trimmed.empty() && (trimmed.back() == '>' || trimmed.back() == '#');
}

// The shell prompt an answer ends on: a line of its own, printable, ending in "#".
std::string ShellPromptAtEnd(const std::string& answer)
{
    const std::size_t lineEnd = answer.find_last_of("\r\n");
    if (lineEnd == std::string::npos)
        return {};
    const std::string_view line = TrimmedRight(std::string_view(answer).substr(lineEnd + 1));
    const bool printable = std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return !line.empty() && line.back() == '#' && printable ? std::string(line) : std::string{};
}

std::string Trimmed(const std::string& prompt)
{
    return std::string(TrimmedRight(prompt));
}

// Whether the router reads what it is sent: it answers an interrupt, or stands at a prompt.
bool AnswersInterrupts(const std::string& answer)
{
    return answer.find("<INTERRUPT>") != std::string::npos || answer.find("^C") != std::string::npos ||
           EndsLikeAPrompt(answer);
}
} // namespace

ConsoleSession::Round ConsoleSession::AwaitAnswer(CatchState& state)
{
    const auto nextInterrupt = [&] {
        const Clock::time_point earliest = state.sentAt + kInterruptInterval;
        if (EndsLikeAPrompt(state.answer))
            return earliest;
        if (AnswersInterrupts(state.answer) || state.cameAlive)
            return std::max(earliest, std::min(state.lastReadAt + kAnswerQuiet, state.sentAt + kAnswerBound));
        return state.sentAt + kBootingInterval; // off or booting: more would pile up in its FIFO
    };
    for (;;) {
        std::vector<std::string> reads;
        {
            std::unique_lock guard(lock);
            changed.wait_until(guard, nextInterrupt(), [&] { return !unseenReads.empty() || !Running(); });
            reads.swap(unseenReads);
        }
        for (const std::string& read : reads) {
            // The first bytes after a silence: an answer ("<INTERRUPT>", "^C"), whose end the next
            // interrupt waits for, or a router whose UART is now up, which gets one at once.
            if (state.lastReadAt + kBootingWindow <= Clock::now() && !read.empty()) {
                state.cameAlive = true;
                state.interruptNow |= read.front() != '<' && read.front() != '^';
            }
            state.lastReadAt = Clock::now();
            state.answer += read;
            if (ShowsPrompt(state, read))
                return Round::Caught;
        }
        if (!Running())
            return Round::Stopped;
        if (std::exchange(state.interruptNow, false))
            return Round::Next;
        if (Clock::now() >= nextInterrupt())
            return Round::Next;
    }
}

bool ConsoleSession::ShowsPrompt(CatchState& state, const std::string& read)
{
    state.recent += read;
    if (state.recent.size() > kRecentLimit) {
        const std::size_t cut = state.recent.size() - kRecentLimit / 2;
        state.recentStartsLine = IsLineEnd(state.recent[cut - 1]);
        state.recent.erase(0, cut);
    }
    const std::size_t from = state.recent.size() - std::min(state.recent.size(), read.size() + kPromptContext);
    const bool startsLine = from == 0 ? state.recentStartsLine : IsLineEnd(state.recent[from - 1]);
    const std::string searched = state.recent.substr(from);
    if (const auto at = searched.rfind(kCountdownWord); at != std::string::npos)
        state.interruptNow |= at + kCountdownWord.size() > searched.size() - read.size();
    std::lock_guard guard(lock);
    banner += read;
    const std::optional<SeenPrompt> seen = FindMonitorPrompt(searched, prompts, anyPrompt, startsLine);
    if (seen) {
        prompt = seen->prompt;
        banner.resize(banner.size() - (searched.size() - seen->end));
    }
    if (banner.size() > kBannerLimit)
        banner.erase(0, banner.size() - kBannerLimit);
    return seen.has_value();
}

bool ConsoleSession::JudgeAnswer(CatchState& state)
{
    // Only a shell prompt that stands the same over two interrupts is a running system: a
    // damaged byte that looks like "#" is no reason to reboot anything.
    const bool monitorAnswered = state.answer.find("<INTERRUPT>") != std::string::npos;
    const std::string shell = monitorAnswered ? std::string{} : ShellPromptAtEnd(state.answer);
    if (!shell.empty() && shell == state.shellPrompt) {
        Send(kRebootCommand);
        state.shellPrompt.clear();
    } else {
        state.shellPrompt = shell;
    }
    bool anyWord;
    std::vector<std::string> known;
    {
        std::lock_guard guard(lock);
        anyWord = anyPrompt;
        known = prompts;
    }
    if (anyWord || state.answer.empty())
        return false; // a silent router may just be slow to answer
    const std::optional<SeenPrompt> other = FindMonitorPrompt(state.answer, {}, true);
    const bool inSet = other && std::any_of(known.begin(), known.end(), [&](const std::string& prompt) {
                           return Trimmed(prompt) == Trimmed(other->prompt);
                       });
    if (!other || inSet) {
        state.foreign.clear();
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (other->prompt != state.foreign) {
        state.foreign = other->prompt;
        state.foreignSince = now;
    }
    if (now - state.foreignSince < kForeignPromptSteady)
        return false;
    std::lock_guard guard(lock);
    foreignPrompt = state.foreign;
    return true;
}

bool ConsoleSession::WaitForQuietLine(std::chrono::milliseconds quiet, std::chrono::milliseconds budget)
{
    const Clock::time_point deadline = Clock::now() + budget;
    std::unique_lock guard(lock);
    for (;;) {
        const Clock::time_point quietAt = lastReadAt + quiet;
        const Clock::time_point now = Clock::now();
        if (!Running())
            return false;
        if (now >= quietAt)
            return true;
        if (now >= deadline)
            return false;
        changed.wait_until(guard, std::min(quietAt, deadline));
    }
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

std::optional<std::string> ConsoleSession::ForeignPrompt() const
{
    std::lock_guard guard(lock);
    return foreignPrompt;
}

void ConsoleSession::WaitForBootMonitor()
{
    if (!link.portOpen)
        return;
    {
        std::lock_guard guard(lock);
        banner.clear();
        foreignPrompt.reset();
        toldGarbledEcho = false;
    }
    WatchReads(true);
    struct StopWatching {
        ConsoleSession& console;
        ~StopWatching() { console.WatchReads(false); }
    } scope{*this};
    CatchState state;
    while (Running()) {
        state.answer.clear();
        state.cameAlive = false;
        Send(kInterruptByte);
        state.sentAt = Clock::now();
        const Round round = AwaitAnswer(state);
        if (round == Round::Stopped)
            return;
        if (round == Round::Caught) {
            WaitForQuietLine(kCaughtQuiet, kCaughtQuietBudget);
            return;
        }
        if (JudgeAnswer(state))
            return;
    }
}

} // namespace ostrel

#pragma once
#include "frontend/page_ui.h"
#include "serial/serial_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel {

// How WaitForToken recognises its token in the captured console output.
enum class TokenRule {
    AfterFirstCharacter, // the first occurrence, at position 1 or later
    WholeLine,           // a line of its own (between two line ends, blanks trimmed)
};

// One thing a wait looks for in the console output.
struct Token {
    std::string_view text;
    TokenRule rule = TokenRule::AfterFirstCharacter;
};

// What a wait found: the index of the first of its tokens that the output holds (-1: none
// before the time-out, a stop or a closed console), and everything captured until then.
struct Capture {
    int found = -1;
    std::string text;
    explicit operator bool() const { return found >= 0; }
};

// What became of a command line typed with TypeLine or RunLine.
enum class LineFate {
    Typed,    // the router echoed it byte for byte (RunLine: and Enter went out)
    Damaged,  // every try echoed otherwise, or not whole in time: Enter never went out
    Stopped,  // the download stopped or the console closed
    NoPrompt, // after Ctrl-C dropped a damaged try, the monitor printed no fresh prompt
};

// RunLine's answer: the line's fate and, when typed, what the router printed after Enter.
struct LineRun {
    LineFate fate = LineFate::Stopped;
    Capture output;
};

// The router's console on one page: the port, a reader thread that copies everything the
// router prints into the page's log (and, during a wait, into a capture), and the waits that
// the flashing sequences are built on. The reader blocks until the port has input; every
// wait sleeps until the reader has something new, a flag of the link changes, or its
// deadline passes.
class ConsoleSession {
public:
    using Clock = std::chrono::steady_clock;

    // The gap between two interrupt bytes while the router is caught.
    static constexpr std::chrono::milliseconds kInterruptInterval{10};
    // The prompt the catch recognises until SetPrompts names others.
    static constexpr char kDefaultPrompt[] = "ar7240>";
    // The port's rate (SerialPort), for the time a typed line and its echo take.
    static constexpr int kBaudRate = 115200;
    // Beyond the line's own time, how long an echo may take to come back whole.
    static constexpr std::chrono::milliseconds kEchoMargin{250};
    // Tries for each command line before its damage stops the upgrade.
    static constexpr int kTypingTries = 3;
    // How long past EchoBound(1) the Enter's echo is waited for on a slow or busy PC.
    static constexpr std::chrono::milliseconds kEnterEchoPatience{2000};
    // The longest PauseReader waits for the reader to leave a read.
    static constexpr std::chrono::milliseconds kPauseAcknowledgeLimit{2000};
    // An answer to 0x03 that has begun is in once the line is this quiet, or after the bound.
    static constexpr std::chrono::milliseconds kAnswerQuiet{20};
    static constexpr std::chrono::milliseconds kAnswerBound{250};
    // A router that is off, or booting (printing its banner, reading nothing), keeps what comes
    // once its UART is up in the UART's FIFO, to be answered once it reads: one interrupt this
    // often then, and one at once when it speaks after kBootingWindow of silence and when its
    // countdown shows.
    static constexpr std::chrono::milliseconds kBootingInterval{500};
    static constexpr std::chrono::milliseconds kBootingWindow{1000};
    // After the catch: the quiet that shows every answer is in, and the longest wait for it.
    static constexpr std::chrono::milliseconds kCaughtQuiet{50};
    static constexpr std::chrono::milliseconds kCaughtQuietBudget{1000};
    // How long a monitor prompt outside the set must stay the router's answer to end the catch.
    static constexpr std::chrono::milliseconds kForeignPromptSteady{3000};

    ConsoleSession(SerialLink& link, LogSink& log);
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Open the port (by number, or by device path), make reads immediate, start the reader.
    // Another program holding the device open is reported in the log; opening goes on.
    // Throws SerialError; the console then stays closed.
    void OpenConsole(int portNumber);
    void OpenConsole(const std::string& devicePath);
    // Stops the reader and closes the port; nothing when the console is not open.
    void CloseConsole();
    bool IsConsoleOpen() const;

    void AppendToLog(const std::string& text);
    // One write of exactly these bytes. Throws SerialError.
    void Send(std::string_view bytes);

    // Waits for token in the output that arrives from now on.
    bool WaitForToken(const char* token, std::uint32_t timeoutMs,
                      TokenRule rule = TokenRule::AfterFirstCharacter);
    // Starts capturing, writes the bytes, then waits for the first of the tokens, keeping what
    // the router printed meanwhile: no byte of the reply goes unsearched. For bytes that are
    // not a command line (Ctrl-C, nothing); a command line goes through RunLine.
    Capture SendAndCapture(std::string_view bytes, std::initializer_list<Token> tokens,
                           std::chrono::milliseconds timeout);
    // Types a command line (without its Enter) and reads its echo: only an echo equal to the
    // line byte for byte, whole within EchoBound, lets Enter go out. Otherwise Ctrl-C drops the
    // line, the monitor's fresh prompt is awaited, and the line is typed again, kTypingTries
    // times in all. Typed: Enter went out and output holds the reply up to the first token.
    // The Enter's own echo must be a line end: an Enter the line turned into another byte
    // leaves the line unrun, and it is dropped and typed again. beforeEnter
    // runs once the echo matched, just before each Enter.
    // keepCapturing: the capture goes on after the wait, for ContinueCapture.
    LineRun RunLine(std::string_view line, std::initializer_list<Token> tokens, std::chrono::milliseconds timeout,
                    const std::function<void()>& beforeEnter = {}, bool keepCapturing = false);
    // Waits for tokens in what came since the previous wait, which kept capturing: no byte
    // between the two goes unsearched. Ends the capture unless keepCapturing.
    Capture ContinueCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout,
                            bool keepCapturing = false);
    // Ends a capture a wait kept on.
    void EndCapture();
    // The same without the Enter, for a caller that must send it itself (loady's receiver
    // takes the port right after it). Typed: the line stands echoed at the prompt.
    LineFate TypeLine(std::string_view line);
    // How long the echo of a line of this many bytes may take to come back whole.
    static std::chrono::milliseconds EchoBound(std::size_t length);
    // Waits this long; false, at once, when the console closes or the download stops.
    bool Pause(std::chrono::milliseconds duration);
    // The prompts the catch recognises, each at a line start (default: kDefaultPrompt); anyPrompt
    // also takes a word followed by "> " or "# " at the start of the line after the monitor's
    // "<INTERRUPT>", so that a shell's "# " or "root@OpenWrt:/# " is never taken for one.
    void SetPrompts(std::vector<std::string> prompts, bool anyPrompt);
    // Sends 0x03 until the router's output shows one of the prompts, wherever the reads split
    // it; the next 0x03 goes once the answer to the last one is in (or kAnswerBound passed),
    // at most every kInterruptInterval. Answers a shell prompt that stands at a line start,
    // the same over two interrupts, with "reboot -f". Once caught, waits for a quiet line, so
    // that the answers still on their way are in before anything is typed. Without anyPrompt,
    // a monitor prompt none of the set has, steady for kForeignPromptSteady, ends the wait
    // too (ForeignPrompt). Returns early when the console closes or the download stops.
    void WaitForBootMonitor();
    // The monitor prompt outside the set that ended the latest catch, if one did.
    std::optional<std::string> ForeignPrompt() const;
    // Waits until the router has printed nothing for `quiet`, at most `budget`; false when the
    // line did not fall quiet, the console closed or the download stopped.
    bool WaitForQuietLine(std::chrono::milliseconds quiet, std::chrono::milliseconds budget);
    // The prompt the catch saw (before any catch, the first of the set): every later wait for
    // the monitor's prompt looks for this one.
    std::string Prompt() const;
    // Everything the router printed from the start of the catch's wait to its prompt: the
    // boot banner with its "DRAM:" and "Flash:" lines.
    std::string BootBanner() const;

    // The serial page's flag: while it is set the reader leaves the port's input alone. The
    // reader looks at it before each read; PauseReader is the acknowledged form.
    void PauseReaderWhile(const std::atomic<int>* flag) { transferActive = flag; }
    // Returns once the reader is parked outside any read (or has ended): from then on every
    // byte from the router stays in the port for whoever reads it next. False when the console
    // is not open or the reader did not park within kPauseAcknowledgeLimit.
    bool PauseReader();
    // Lets a parked reader read again.
    void ResumeReader();
    // While the reader is parked: the router's output, read one byte at a time so that nothing
    // after the end is taken, until done holds for what came, the budget has passed, the
    // console closes or (unless afterStop) the download stops. It goes to the log too.
    std::string ReadWhileParked(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds budget, bool afterStop = false);

    // The page lock: the page members its worker reads.
    std::mutex& PageLock() { return pageLock; }
    SerialLink& Link() { return link; }

private:
    // Ctrl-C: the catch's interrupt, and what drops a damaged line.
    static constexpr std::string_view kInterruptByte{"\x03", 1};

    void ConsoleReaderThread();
    // Parks the reader while a transfer owns the input; true when it parked.
    bool ParkWhileTransferring();
    bool TransferOwnsInput() const;
    void TakeRead(const std::string& text);
    void ReportOtherHolders(const std::string& devicePath);
    void ArmCapture();
    // Starts capturing, then writes: no byte of the reply goes unsearched.
    void SendCapturing(std::string_view command);
    bool AwaitCapturedToken(const char* token, std::uint32_t timeoutMs, TokenRule rule);
    Capture AwaitCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout,
                         bool keepCapturing = false);
    bool Running() const;
    void StopCapture();
    // Collects every read from now on for the catch; the second ends it.
    void WatchReads(bool on);
    struct CatchState;
    enum class Round { Caught, Next, Stopped };
    // One interrupt's round: what comes until the prompt shows or the answer is in.
    Round AwaitAnswer(CatchState& state);
    // Whether the text since the catch began, now with this read, shows one of the prompts
    // (stored as the one seen, with the banner).
    bool ShowsPrompt(CatchState& state, const std::string& read);
    // After each round: the shell's reboot, and the foreign prompt's watch; true when a
    // foreign prompt ends the catch.
    bool JudgeAnswer(CatchState& state);
    // What the echo of the line looks like in the capture so far.
    enum class Echo { Partial, Whole, Wrong };
    Echo EchoOf(std::string_view line) const;
    // Waits for the line's echo; Partial when it did not come whole in time.
    Echo AwaitEcho(std::string_view line);
    // Ctrl-C, then the fresh prompt (three times at most); false when none came.
    bool DropTypedLine();
    // After Enter: whether its echo came back as another byte than a line end.
    bool EnterDamaged();
    void NoteDamagedEcho(std::string_view line);

    SerialLink& link;
    LogSink& log;
    const std::atomic<int>* transferActive = nullptr;
    std::thread readerThread;
    std::mutex pageLock;

    // Guarded by link.signal.mutex; link.signal.changed announces every change.
    std::mutex& lock;
    std::condition_variable& changed;
    bool readerRunning = false;
    bool pauseAsked = false;
    bool readerParked = false;
    int capturing = 0;
    std::string capture;
    bool watchingReads = false;
    std::vector<std::string> unseenReads;
    std::vector<std::string> prompts{kDefaultPrompt};
    bool anyPrompt = false;
    std::string prompt = kDefaultPrompt;
    std::string banner;
    std::optional<std::string> foreignPrompt;
    Clock::time_point lastReadAt{}; // when the reader took its latest text
    bool toldGarbledEcho = false;
};

// A monitor prompt found in console output: which, and where it ends.
struct SeenPrompt {
    std::string prompt;
    std::size_t end = 0;
};
// The first of the prompts that starts a line of the read (startsLine: the read itself starts
// one), or with anyPrompt a word followed by "> " or "# " at the start of a line after
// "<INTERRUPT>".
std::optional<SeenPrompt> FindMonitorPrompt(const std::string& read, const std::vector<std::string>& prompts,
                                            bool anyPrompt, bool startsLine = true);

// Whether captured console text holds the token under the rule.
bool CaptureHoldsToken(const std::string& capture, std::string_view token, TokenRule rule);

} // namespace ostrel

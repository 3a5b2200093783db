#pragma once
#include "upgrade/page_ui.h"
#include "serial/serial_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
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
    // The longest PauseReader waits for the reader to leave a read.
    static constexpr std::chrono::milliseconds kPauseAcknowledgeLimit{2000};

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
    // Starts capturing, writes the command, then waits: no byte of the reply goes unsearched.
    bool SendAndWait(std::string_view command, const char* token, std::uint32_t timeoutMs,
                     TokenRule rule = TokenRule::AfterFirstCharacter);
    // The same for several tokens at once, keeping what the router printed meanwhile.
    Capture SendAndCapture(std::string_view command, std::initializer_list<Token> tokens,
                           std::chrono::milliseconds timeout);
    // Waits this long; false, at once, when the console closes or the download stops.
    bool Pause(std::chrono::milliseconds duration);
    // Sends 0x03 every 10 ms until a read shows "ar7240>", looking at every read on its own
    // as it arrives; answers a read that shows a shell's "#" with "reboot -f". Returns early
    // when the console closes or the download stops.
    void WaitForBootMonitor();

    // The prompts the catch recognises; anyPrompt also takes a word followed by "> " or "# ".
    void SetPrompts(std::vector<std::string> prompts, bool anyPrompt);
    // The prompt the latest catch saw.
    std::string Prompt() const;
    // What the router printed from the start of the latest catch to its prompt.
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
    // console closes or the download stops. It goes to the log too.
    std::string ReadWhileParked(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds budget);

    // The page lock: the page members its worker reads.
    std::mutex& PageLock() { return pageLock; }
    SerialLink& Link() { return link; }

private:
    void ConsoleReaderThread();
    // Parks the reader while a transfer owns the input; true when it parked.
    bool ParkWhileTransferring();
    bool TransferOwnsInput() const;
    void TakeRead(const char* latest);
    void ReportOtherHolders(const std::string& devicePath);
    void ArmCapture();
    // Starts capturing, then writes: no byte of the reply goes unsearched.
    void SendCapturing(std::string_view command);
    bool AwaitCapturedToken(const char* token, std::uint32_t timeoutMs, TokenRule rule);
    Capture AwaitCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout);
    bool Running() const;
    void StopCapture();
    // Collects every read from now on for ExamineReadsUntil; the second ends it.
    void WatchReads(bool on);
    // Waits until `until` for the reads that arrive, examining each; true on the prompt.
    bool ExamineReadsUntil(Clock::time_point until);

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
};

// Whether captured console text holds the token under the rule.
bool CaptureHoldsToken(const std::string& capture, std::string_view token, TokenRule rule);

} // namespace ostrel

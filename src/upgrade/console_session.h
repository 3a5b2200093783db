#pragma once
#include "upgrade/page_ui.h"
#include "serial/serial_port.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
// the flashing sequences are built on.
class ConsoleSession {
public:
    ConsoleSession(SerialLink& link, LogSink& log);
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Open the port (by number, or by device path), make reads immediate, start the reader.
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
    // Sends 0x03 about every 10 ms until one read shows "ar7240>"; answers a shell's "#" with
    // "reboot -f". Returns early when the console closes or the download stops.
    void WaitForBootMonitor();

    // The serial page's flag: while it is set the reader leaves the port's input alone.
    void PauseReaderWhile(const std::atomic<int>* flag) { transferActive = flag; }

    // The page lock: console data, and the page members its worker reads.
    std::mutex& PageLock() { return lock; }
    SerialLink& Link() { return link; }

private:
    void ConsoleReaderThread();
    void ArmCapture();
    // Starts capturing, then writes: no byte of the reply goes unsearched.
    void SendCapturing(std::string_view command);
    bool AwaitCapturedToken(const char* token, std::uint32_t timeoutMs, TokenRule rule);
    Capture AwaitCapture(std::initializer_list<Token> tokens, std::chrono::milliseconds timeout);
    bool Running() const;
    void StopCapture();
    std::string LatestRead();

    SerialLink& link;
    LogSink& log;
    const std::atomic<int>* transferActive = nullptr;
    std::thread readerThread;
    std::atomic<bool> readerRunning{false};

    std::mutex lock;
    char chunk[512] = {};
    int capturing = 0;
    std::string capture;
};

// Whether captured console text holds the token under the rule.
bool CaptureHoldsToken(const std::string& capture, std::string_view token, TokenRule rule);

} // namespace ostrel

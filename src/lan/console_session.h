#pragma once
#include "lan/page_ui.h"
#include "serial/serial_port.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// How WaitForToken recognises its token in the captured console output.
enum class TokenRule {
    AfterFirstCharacter, // the first occurrence, at position 1 or later
    WholeLine,           // a line of its own (between two line ends, blanks trimmed)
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
    // Throws CSerialException; the console then stays closed.
    void OpenConsole(int portNumber);
    void OpenConsole(const std::string& devicePath);
    // Stops the reader and closes the port; nothing when the console is not open.
    void CloseConsole();
    bool IsConsoleOpen() const;

    void AppendToLog(const std::string& text);
    // One write of exactly these bytes. Throws CSerialException.
    void Send(std::string_view bytes);

    // Waits for token in the output that arrives from now on.
    bool WaitForToken(const char* token, std::uint32_t timeoutMs,
                      TokenRule rule = TokenRule::AfterFirstCharacter);
    // Starts capturing, writes the command, then waits: no byte of the reply goes unsearched.
    bool SendAndWait(std::string_view command, const char* token, std::uint32_t timeoutMs,
                     TokenRule rule = TokenRule::AfterFirstCharacter);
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
    bool AwaitCapturedToken(const char* token, std::uint32_t timeoutMs, TokenRule rule);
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
bool CaptureHoldsToken(const std::string& capture, const char* token, TokenRule rule);

#pragma once
// The TFTP server thread, its stop flag, the start-up failure hook and the transfer observer.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Guarded by TftpStopLock. Cleared when the thread starts; once set, the loop ends at the
// end of its current pass. Set it through RequestTftpStop, which also wakes the loop.
extern bool TftpStopFlag;
extern std::mutex TftpStopLock;
void RequestTftpStop();

// The text of the latest start-up failure; written and read on the server thread.
extern std::string TftpMessage;

// Called on the server thread with the start-up failure's text (the socket layer, the socket,
// the bind). The front end shows it and ends the process. Without a hook, the text goes to
// standard error and the process ends at once with exit status 1. A hook that returns makes
// TftpServerThread return 0, everything released.
using TftpFatalExitHook = std::function<void(const std::string& message)>;
void SetTftpFatalExitHook(TftpFatalExitHook hook);

// What a transfer did, reported on the server thread. The texts are valid only during the call.
struct TftpTransferEvent {
    enum class Kind { Started, Progress, Finished, Failed };
    Kind kind;
    std::string_view client; // "address:port"
    std::string_view file;   // the joined path
    bool write;              // an upload to the server
    std::uint64_t fileSize;  // a read: the file's size; a write: the client's "tsize", or 0
    std::uint64_t bytesDone; // a read: bytes the client acknowledged; a write: bytes stored
    std::string_view error;  // the ERROR text of a failure
};
// Started: a request was accepted (also a repeated one). Progress: each accepted ACK or DATA.
// Finished: the last block acknowledged or stored. Failed: a refused request (without
// Started), an ERROR from or to the client that ends or breaks the transfer, or "Timeout".
using TftpObserver = std::function<void(const TftpTransferEvent&)>;
// Taken when the server thread starts; set it before TftpServer::Start.
void SetTftpObserver(TftpObserver observer);

// The thread entry: loads the settings, binds UDP port (0: any free port) and serves until
// TftpStopFlag is set; then returns 1 with every record, file and socket released.
// onListening gets the bound port before the loop starts. After a start-up failure it
// returns only when the fatal-exit hook returns, with 0.
int TftpServerThread(std::uint16_t port = 69,
                     const std::function<void(std::uint16_t)>& onListening = {});

// Owns the server thread. One server runs at a time in a process.
class TftpServer {
public:
    TftpServer() = default;
    ~TftpServer();
    TftpServer(const TftpServer&) = delete;
    TftpServer& operator=(const TftpServer&) = delete;

    // Starts the thread and returns once it listens: the bound port. Returns 0 when the
    // start failed and the fatal-exit hook returned, or when another server is running.
    // A running server returns its port.
    std::uint16_t Start(std::uint16_t port = 69);
    // Asks the loop to end, which it does at once, and joins the thread. Returns the
    // thread's result: 1 after a run, 0 when nothing ran.
    int Stop();
    bool Running() const { return thread.joinable(); }
    std::uint16_t Port() const { return boundPort; }

private:
    std::thread thread;
    std::uint16_t boundPort = 0;
    int result = 0;
};

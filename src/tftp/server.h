#pragma once
// The TFTP server thread, its stop flag, the log and the transfer observer.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ostrel {

// Guarded by TftpStopLock. Cleared when the thread starts; once set, the loop ends at the
// end of its current pass. Set it through RequestTftpStop, which also wakes the loop.
extern bool TftpStopFlag;
extern std::mutex TftpStopLock;
void RequestTftpStop();

// Where the server's log lines go (the settings file read, refusals worth knowing about);
// without a sink they go to standard error. Called on the server thread.
using TftpLogSink = std::function<void(const std::string& line)>;
void SetTftpLog(TftpLogSink sink);

// What a transfer did, reported on the server thread. The texts are valid only during the
// call; names and client texts come with their control bytes escaped.
struct TftpTransferEvent {
    enum class Kind { Started, Progress, Finished, Failed };
    Kind kind;
    std::string_view client; // "address:port"
    std::string_view file;   // the file's path
    bool write;              // an upload to the server
    std::uint64_t fileSize;  // a read: the file's size; a write: the client's "tsize", or 0
    std::uint64_t bytesDone; // a read: bytes acknowledged (sent, for a failure); a write: stored
    std::string_view error;  // the ERROR text of a failure
};
// Started: a request was accepted (also a repeated one). Progress: each accepted ACK or DATA.
// Finished: the last block acknowledged or stored. Failed: a refused request (without
// Started), an ERROR from or to the client that ends the transfer, or "Timeout".
using TftpObserver = std::function<void(const TftpTransferEvent&)>;
// Taken when the server thread starts; set it before TftpServer::Start.
void SetTftpObserver(TftpObserver observer);

// How a start went: the port bound, or the text that says why the server could not start.
struct TftpStartResult {
    std::uint16_t port = 0;
    std::string failure;
    explicit operator bool() const { return failure.empty(); }
};

// Owns the server thread. One server runs at a time in a process.
class TftpServer {
public:
    TftpServer() = default;
    ~TftpServer();
    TftpServer(const TftpServer&) = delete;
    TftpServer& operator=(const TftpServer&) = delete;

    // Loads the settings, binds UDP port (0: any free port) and returns once the thread
    // serves. A running server returns its port. On failure nothing runs.
    TftpStartResult Start(std::uint16_t port = 69);
    // Asks the loop to end, which it does at once, and joins the thread with every record,
    // file and socket released. Returns 1 after a run, 0 when nothing ran.
    int Stop();
    bool Running() const { return thread.joinable(); }
    std::uint16_t Port() const { return boundPort; }

private:
    std::thread thread;
    std::uint16_t boundPort = 0;
    int result = 0;
};

} // namespace ostrel

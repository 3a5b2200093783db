// The server's life: settings, socket and bind, the thread and its loop, the stop.
#include "tftp/server.h"

#include "tftp/log.h"
#include "tftp/loop.h"
#include "tftp/settings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

namespace ostrel {

bool TftpStopFlag = false;
std::mutex TftpStopLock;

namespace {

// Guards logSink and observerForNextStart, which other threads may replace while the server runs.
std::mutex hookLock;
TftpLogSink logSink;
TftpObserver observerForNextStart;
TftpSocket activeSocket = TftpInvalidSocket; // guarded by TftpStopLock
// Shared by all TftpServer objects: Start takes it, and a failed Start or Stop gives it back after
// the join.
std::atomic<bool> serverClaimed{false};

std::string AddressText(std::uint32_t address)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::string BindFailureText(const TftpBinding& binding, std::uint16_t port)
{
    const std::string portText = std::to_string(port);
    switch (binding.failure) {
    case TftpBindFailure::PortInUse:
        return "Error: Port " + portText + " already in use.";
    case TftpBindFailure::AddressNotHere:
        return "Error: " + AddressText(TftpListenAddress) + " (listen-on) is not an address of this host: " +
               binding.error.text + ".";
    case TftpBindFailure::NotPermitted:
        return BindNotPermittedText(port) + " (" + binding.error.text + ")";
    default:
        return "Error: cannot bind UDP port " + portText + " on " + AddressText(TftpListenAddress) + ": " +
               binding.error.text + ".";
    }
}

bool StopRequested()
{
    std::lock_guard<std::mutex> guard(TftpStopLock);
    return TftpStopFlag;
}

void SetActiveSocket(TftpSocket socket)
{
    std::lock_guard<std::mutex> guard(TftpStopLock);
    activeSocket = socket;
}

// Everything a run needs, made in order; the text of the first step that failed.
struct Listening {
    TftpServerLoop loop;
    std::uint16_t port = 0;
    bool socketLayer = false;
};

// Returns an empty text on success. After a failure run stays partly filled, and the caller hands
// it to Release.
std::string Listen(Listening& run, std::uint16_t port)
{
    // The result is kept in run so that Release gives the socket layer back only if it was
    // started.
    if (!(run.socketLayer = StartSocketLayer()))
        return "Error at WSAStartup()";
    SystemError error;
    run.loop.socket = OpenUdpSocket(&error);
    if (run.loop.socket == TftpInvalidSocket)
        return "Error at socket(): " + std::to_string(error.code) + " (" + error.text + ")";
    const TftpBinding binding = BindUdpSocket(run.loop.socket, TftpListenAddress, port);
    if (binding.failure != TftpBindFailure::None)
        return BindFailureText(binding, port);
    // Taken from the binding, since a requested port of 0 means the system picks one.
    run.port = binding.port;
    run.loop.askDestination = binding.needsDestination;
    return {};
}

// Undoes Listen in reverse: transfers first, then the socket, then the layer under it.
void Release(Listening& run)
{
    ReleaseTransfers(run.loop);
    CloseSocket(run.loop.socket);
    if (run.socketLayer)
        ReleaseSocketLayer();
}

// Even a stop that does not wake the receive comes within one longest wait. The wait is
// measured from the sweep just before it.
void ServeUntilStopped(TftpServerLoop& loop)
{
    // Half the interval, rounded up: 10 gives 5 s, 5 gives 3 s and 1 gives 1 s, so the wait is
    // never zero for an interval of at least 1.
    const std::chrono::milliseconds longest = std::chrono::seconds(TftpInterval - TftpInterval / 2);
    TftpTime swept = TftpNow();
    do {
        FollowEarliestDeadline(loop, longest, swept);
        TakeDatagram(loop);
        swept = SweepDeadlines(loop);
    } while (!StopRequested());
}

// The thread: settings, socket, loop. told gets the bound port or the failure's text.
int RunServer(std::uint16_t port, std::promise<TftpStartResult>& told)
{
    {
        // Cleared before the slower start steps, so a stop requested during them stays set and
        // ends the loop after its first pass.
        std::lock_guard<std::mutex> guard(TftpStopLock);
        TftpStopFlag = false;
    }
    // The settings file too is read with the user's rights.
    if (const std::string line = DropFileRightsToInvokingUser(); !line.empty())
        TftpLog(line);
    LoadTftpSettings();
    Listening run;
    if (std::string failure = Listen(run, port); !failure.empty()) {
        Release(run);
        // Reported only after Release, so the port is free again by the time Start returns the
        // failure.
        told.set_value({0, std::move(failure)});
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(hookLock);
        // The run keeps its own copy; a later SetTftpObserver takes effect at the next start.
        run.loop.observer = observerForNextStart;
    }
    // Published before the promise is fulfilled, so a Stop right after Start finds a socket to
    // wake.
    SetActiveSocket(run.loop.socket);
    told.set_value({run.port, {}});
    ServeUntilStopped(run.loop);
    // Withdrawn before Release closes the socket, or RequestTftpStop could try to wake one that is
    // already closed.
    SetActiveSocket(TftpInvalidSocket);
    Release(run);
    return 1;
}

} // namespace

void TftpLog(const std::string& line)
{
    TftpLogSink sink;
    {
        std::lock_guard<std::mutex> guard(hookLock);
        // The sink is copied and then called without the lock, so a sink may itself call
        // SetTftpLog without a deadlock.
        sink = logSink;
    }
    if (sink) {
        sink(line);
        return;
    }
    std::fprintf(stderr, "ostrel: %s\n", line.c_str());
}

void RequestTftpStop()
{
    std::lock_guard<std::mutex> guard(TftpStopLock);
    TftpStopFlag = true;
    if (activeSocket != TftpInvalidSocket)
        WakeReceiver(activeSocket);
}

void SetTftpLog(TftpLogSink sink)
{
    std::lock_guard<std::mutex> guard(hookLock);
    logSink = std::move(sink);
}

void SetTftpObserver(TftpObserver observer)
{
    std::lock_guard<std::mutex> guard(hookLock);
    observerForNextStart = std::move(observer);
}

TftpServer::~TftpServer()
{
    Stop();
}

TftpStartResult TftpServer::Start(std::uint16_t port)
{
    if (Running())
        return {boundPort, {}};
    bool expected = false;
    if (!serverClaimed.compare_exchange_strong(expected, true))
        return {0, "Error: another TFTP server already runs in this program."};
    std::promise<TftpStartResult> listening;
    std::future<TftpStartResult> started = listening.get_future();
    // The promise moves into the thread's lambda, which is mutable because RunServer fulfils it
    // through a non-const reference.
    thread = std::thread([this, port, listening = std::move(listening)]() mutable {
        result = RunServer(port, listening);
    });
    // Blocks until RunServer reports either the bound port or the failure.
    TftpStartResult outcome = started.get();
    boundPort = outcome.port;
    if (!outcome) {
        // Joining also makes thread no longer joinable, so Running() is false after a failed
        // start.
        thread.join();
        serverClaimed = false;
    }
    return outcome;
}

int TftpServer::Stop()
{
    if (!thread.joinable())
        return 0;
    RequestTftpStop();
    thread.join();
    boundPort = 0;
    // Given up only after the join: a new server clears TftpStopFlag, and the old loop could then
    // miss its stop.
    serverClaimed = false;
    return result;
}

} // namespace ostrel

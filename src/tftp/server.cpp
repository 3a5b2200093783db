#include "tftp/server.h"

#include "tftp/loop.h"
#include "tftp/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <optional>

bool TftpStopFlag = false;
std::mutex TftpStopLock;
std::string TftpMessage;

namespace {

using Kind = TftpTransferEvent::Kind;

std::mutex hookLock;
TftpFatalExitHook fatalExitHook;
TftpObserver observerForNextStart;
TftpWakeup* activeWakeup = nullptr; // guarded by TftpStopLock
std::atomic<bool> serverClaimed{false};

// What a datagram did to a transfer, for the observer.
struct Outcome {
    std::optional<Kind> kind;
    TftpTransfer* transfer = nullptr;
    std::uint64_t bytesDone = 0;
};

Outcome Reported(Kind kind, TftpTransfer& transfer, std::uint64_t bytesDone = 0)
{
    return Outcome{kind, &transfer, bytesDone};
}

void FormatClientKey(TftpTransfer& transfer)
{
    const auto* address = reinterpret_cast<const unsigned char*>(&transfer.ClientAddress.address);
    const auto* port = reinterpret_cast<const unsigned char*>(&transfer.ClientAddress.port);
    std::snprintf(transfer.ClientKey, sizeof transfer.ClientKey, "%u.%u.%u.%u:%u", address[0],
                  address[1], address[2], address[3], static_cast<unsigned>(port[0] << 8 | port[1]));
}

bool IsWrite(const TftpTransfer& transfer)
{
    const std::uint16_t opcode = PacketWord(transfer.LastPacket);
    return opcode == TftpWrq || opcode == TftpData;
}

std::uint64_t ReportedSizeOf(const TftpTransfer& transfer)
{
    if (IsWrite(transfer)) {
        const char* announced = FindRequestOption(transfer, "tsize");
        return announced ? std::strtoull(announced, nullptr, 10) : 0;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(transfer.FilePath, error);
    return error ? 0 : size;
}

void Report(const TftpServerLoop& loop, Kind kind, TftpTransfer& transfer, std::uint64_t bytesDone,
            std::string_view error)
{
    const int savedErrno = errno;
    if (kind == Kind::Started)
        transfer.ReportedSize = ReportedSizeOf(transfer);
    loop.observer(TftpTransferEvent{kind, transfer.ClientKey, transfer.FilePath, IsWrite(transfer),
                                    transfer.ReportedSize, bytesDone, error});
    errno = savedErrno;
}

// Bytes of the blocks the client has acknowledged, Block having just been raised past them.
std::uint64_t BytesAcknowledged(const TftpTransfer& transfer)
{
    const auto acknowledged = static_cast<std::uint16_t>(transfer.Block - 1);
    if (acknowledged == 0)
        return 0;
    std::uint32_t lastLength = static_cast<std::uint32_t>(transfer.BlockSize);
    if (PacketWord(transfer.DataA + 2) == acknowledged)
        lastLength = transfer.LengthA;
    else if (PacketWord(transfer.DataB + 2) == acknowledged)
        lastLength = transfer.LengthB;
    return static_cast<std::uint64_t>(acknowledged - 1) * static_cast<std::uint64_t>(transfer.BlockSize) +
           lastLength;
}

void CopyErrorPacket(const TftpTransfer& from, TftpTransfer& to)
{
    std::memcpy(to.ErrorPacket, from.ErrorPacket, sizeof to.ErrorPacket);
}

void CopyDatagram(const TftpTransfer& from, TftpTransfer& to)
{
    std::memcpy(to.LastPacket, from.LastPacket, static_cast<size_t>(from.ReceivedLength));
    to.ReceivedLength = from.ReceivedLength;
}

// A client's ERROR becomes the scratch ErrorPacket, cut to fit with its NUL.
void TakeClientError(TftpTransfer& scratch)
{
    const auto length = std::min<size_t>(static_cast<size_t>(scratch.ReceivedLength),
                                         sizeof scratch.ErrorPacket - 1);
    std::memcpy(scratch.ErrorPacket, scratch.LastPacket, length);
    scratch.ErrorPacket[sizeof scratch.ErrorPacket - 1] = 0;
}

Outcome RefuseNewClient(TftpTransfer& scratch)
{
    PrepareError(scratch, 3, "Disk full or allocation exceeded");
    return Reported(Kind::Failed, scratch);
}

// The scratch record, whose request was accepted, becomes a heap record in both tables.
Outcome StoreNewTransfer(TftpServerLoop& loop)
{
    TftpTransfer& scratch = *loop.scratch;
    std::unique_ptr<TftpTransfer> record(new (std::nothrow) TftpTransfer);
    if (!record)
        return RefuseNewClient(scratch);
    std::memcpy(record.get(), &scratch, sizeof scratch);
    TftpTransfer* stored = record.get();
    auto inTable = loop.clients.end();
    try {
        inTable = loop.clients.emplace(std::string(scratch.ClientKey), std::move(record)).first;
        loop.deadlines.emplace(static_cast<std::int32_t>(stored->Deadline), stored);
    } catch (const std::bad_alloc&) {
        if (inTable != loop.clients.end())
            loop.clients.erase(inTable);
        return RefuseNewClient(scratch);
    }
    scratch.File = nullptr; // the record owns it now
    return Reported(Kind::Started, *stored);
}

Outcome DispatchNewClient(TftpServerLoop& loop, std::uint16_t opcode)
{
    TftpTransfer& scratch = *loop.scratch;
    if (opcode == TftpRrq || opcode == TftpWrq) {
        if (HandleRequest(scratch, loop.socket) != 0)
            return Reported(Kind::Failed, scratch);
        return StoreNewTransfer(loop);
    }
    if (opcode == TftpError)
        TakeClientError(scratch);
    return {};
}

Outcome RestartTransfer(TftpServerLoop& loop, TftpTransfer& record)
{
    CloseTransferFile(record);
    std::memcpy(&record, loop.scratch.get(), sizeof record);
    if (HandleRequest(record, loop.socket) == 0)
        return Reported(Kind::Started, record);
    CopyErrorPacket(record, *loop.scratch);
    const int savedErrno = errno;
    CloseTransferFile(record);
    errno = savedErrno;
    return Reported(Kind::Failed, record);
}

Outcome AcceptData(TftpServerLoop& loop, TftpTransfer& record)
{
    const TftpTransfer& scratch = *loop.scratch;
    const std::uint16_t block = PacketWord(scratch.LastPacket + 2);
    // A finished transfer takes nothing more: its file is closed and its last ACK final.
    if (record.RetryCount == TftpFinished || block != static_cast<std::uint16_t>(record.Block + 1))
        return {};
    record.Block = block;
    record.RetryCount = 0;
    PutPacketWord(record.AnswerPacket, TftpAck);
    PutPacketWord(record.AnswerPacket + 2, record.Block);
    CopyDatagram(scratch, record);
    const std::uint64_t stored =
        static_cast<std::uint64_t>(block - 1) * static_cast<std::uint64_t>(record.BlockSize) +
        static_cast<std::uint64_t>(record.ReceivedLength - 4);
    if (ReceiveBlock(record, loop.socket) != 0) {
        CopyErrorPacket(record, *loop.scratch);
        return Reported(Kind::Failed, record, stored);
    }
    return Reported(record.RetryCount == TftpFinished ? Kind::Finished : Kind::Progress, record, stored);
}

Outcome AcceptAck(TftpServerLoop& loop, TftpTransfer& record)
{
    const TftpTransfer& scratch = *loop.scratch;
    if (record.RetryCount == TftpFinished || PacketWord(scratch.LastPacket + 2) != record.Block)
        return {};
    ++record.Block;
    record.RetryCount = 0;
    CopyDatagram(scratch, record);
    const std::uint64_t acknowledged = BytesAcknowledged(record);
    if (SendNextBlock(loop.socket, record) != 0) {
        CopyErrorPacket(record, *loop.scratch);
        return Reported(Kind::Failed, record, acknowledged);
    }
    return Reported(record.RetryCount == TftpFinished ? Kind::Finished : Kind::Progress, record,
                    acknowledged);
}

Outcome DispatchKnownClient(TftpServerLoop& loop, TftpTransfer& record, std::uint16_t opcode)
{
    TftpTransfer& scratch = *loop.scratch;
    switch (opcode) {
    case TftpRrq:
    case TftpWrq:
        return RestartTransfer(loop, record);
    case TftpData:
        return AcceptData(loop, record);
    case TftpAck:
        return AcceptAck(loop, record);
    case TftpError:
        TakeClientError(scratch);
        record.RetryCount = TftpFinished;
        return Reported(Kind::Failed, record);
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "Unexpected Option Code %u", static_cast<unsigned>(opcode));
        PrepareError(scratch, 0, text);
        return {};
    }
    }
}

// Sends the ERROR that the dispatch prepared, or the text of a pending errno.
void RunErrorTail(TftpServerLoop& loop)
{
    TftpTransfer& scratch = *loop.scratch;
    const int error = errno;
    if (!ErrorPending(scratch) && error == 0)
        return;
    CloseTransferFile(scratch);
    if (!ErrorPending(scratch))
        PrepareError(scratch, 0, std::strerror(error));
    SendPacket(loop.socket, scratch, scratch.ErrorPacket, ErrorPacketLength(scratch));
}

void RemoveTransfer(TftpServerLoop& loop, TftpDeadlineIndex::iterator entry)
{
    TftpTransfer& transfer = *entry->second;
    CloseTransferFile(transfer);
    if (transfer.RetryCount != TftpFinished) {
        PrepareError(transfer, 0, "Timeout");
        SendPacket(loop.socket, transfer, transfer.ErrorPacket, ErrorPacketLength(transfer));
        if (loop.observer)
            Report(loop, Kind::Failed, transfer, 0, ErrorText(transfer));
    }
    loop.deadlines.erase(entry);
    loop.clients.erase(loop.clients.find(std::string_view(transfer.ClientKey)));
}

void Retransmit(TftpServerLoop& loop, TftpTransfer& transfer, std::int64_t now)
{
    switch (PacketWord(transfer.LastPacket)) {
    case TftpRrq:
        CloseTransferFile(transfer);
        transfer.LastSendResult = 0;
        HandleRequest(transfer, loop.socket);
        break;
    case TftpWrq:
        // Nothing to repeat after a refused repeated request: no answer was built.
        if (const int length = AnswerLength(transfer); length > 0)
            SendPacket(loop.socket, transfer, transfer.AnswerPacket, length);
        break;
    case TftpData:
        SendPacket(loop.socket, transfer, transfer.AnswerPacket, 4);
        break;
    case TftpAck:
        SendNextBlock(loop.socket, transfer);
        break;
    default:
        break;
    }
    if (transfer.RetryCount != TftpFinished)
        ++transfer.RetryCount;
    transfer.Deadline = now + transfer.Interval;
}

int FailStart(const std::string& message)
{
    TftpMessage = message;
    TftpFatalExitHook hook;
    {
        std::lock_guard<std::mutex> guard(hookLock);
        hook = fatalExitHook;
    }
    if (hook) {
        hook(message);
        return 0;
    }
    std::fputs(message.c_str(), stderr);
    if (message.empty() || message.back() != '\n')
        std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

std::string SocketFailureText(long error)
{
    char text[64];
    std::snprintf(text, sizeof text, "Error at socket(): %ld\n", error);
    return text;
}

std::string BindFailureText(TftpBindResult result, std::uint16_t port)
{
    if (result == TftpBindResult::NotPermitted)
        return BindNotPermittedText(port);
    return "Error: Port " + std::to_string(port) + " already in use.";
}

bool StopRequested()
{
    std::lock_guard<std::mutex> guard(TftpStopLock);
    return TftpStopFlag;
}

void ServeUntilStopped(TftpServerLoop& loop, const TftpWakeup& wakeup)
{
    do {
        if (WaitReadable(loop.socket, wakeup, TftpInterval - TftpInterval / 2))
            TakeDatagram(loop);
        SweepDeadlines(loop);
    } while (!StopRequested());
}

} // namespace

void RequestTftpStop()
{
    std::lock_guard<std::mutex> guard(TftpStopLock);
    TftpStopFlag = true;
    if (activeWakeup)
        SignalWakeup(*activeWakeup);
}

void SetTftpFatalExitHook(TftpFatalExitHook hook)
{
    std::lock_guard<std::mutex> guard(hookLock);
    fatalExitHook = std::move(hook);
}

void SetTftpObserver(TftpObserver observer)
{
    std::lock_guard<std::mutex> guard(hookLock);
    observerForNextStart = std::move(observer);
}

void BeginDatagram(TftpServerLoop& loop)
{
    std::memset(loop.scratch.get(), 0, sizeof(TftpTransfer));
    errno = 0;
}

void TakeDatagram(TftpServerLoop& loop)
{
    BeginDatagram(loop);
    TftpTransfer& scratch = *loop.scratch;
    scratch.ReceivedLength = ReceiveDatagram(loop.socket, scratch.LastPacket,
                                             sizeof scratch.LastPacket, &scratch.ClientAddress);
    HandleDatagram(loop);
}

void HandleDatagram(TftpServerLoop& loop)
{
    TftpTransfer& scratch = *loop.scratch;
    if (scratch.ReceivedLength < 4)
        return;
    FormatClientKey(scratch);
    const auto found = loop.clients.find(std::string_view(scratch.ClientKey));
    const std::uint16_t opcode = PacketWord(scratch.LastPacket);
    const Outcome outcome = found == loop.clients.end()
                                ? DispatchNewClient(loop, opcode)
                                : DispatchKnownClient(loop, *found->second, opcode);
    RunErrorTail(loop);
    if (loop.observer && outcome.kind) {
        const std::string_view error =
            *outcome.kind == Kind::Failed ? ErrorText(scratch) : std::string_view();
        Report(loop, *outcome.kind, *outcome.transfer, outcome.bytesDone, error);
    }
}

void SweepDeadlines(TftpServerLoop& loop)
{
    const std::int64_t now = TftpNow();
    const auto nowKey = static_cast<std::int32_t>(now);
    auto entry = loop.deadlines.begin();
    while (entry != loop.deadlines.end() && entry->first <= nowKey) {
        TftpTransfer& transfer = *entry->second;
        const auto next = std::next(entry);
        if (transfer.Deadline > now) {
            // Progress since the entry was made: file it under the current deadline.
            auto node = loop.deadlines.extract(entry);
            node.key() = static_cast<std::int32_t>(transfer.Deadline);
            loop.deadlines.insert(std::move(node));
        } else if (transfer.Deadline < now) {
            if (transfer.RetryCount >= 3)
                RemoveTransfer(loop, entry);
            else
                Retransmit(loop, transfer, now);
        }
        entry = next;
    }
}

void ReleaseTransfers(TftpServerLoop& loop)
{
    for (auto& [key, transfer] : loop.clients)
        CloseTransferFile(*transfer);
    loop.deadlines.clear();
    loop.clients.clear();
}

int TftpServerThread(std::uint16_t port, const std::function<void(std::uint16_t)>& onListening)
{
    {
        std::lock_guard<std::mutex> guard(TftpStopLock);
        TftpStopFlag = false;
    }
    LoadTftpSettings();
    if (!StartSocketLayer())
        return FailStart("Error at WSAStartup()\n");

    TftpServerLoop loop;
    long error = 0;
    loop.socket = OpenUdpSocket(&error);
    if (loop.socket == TftpInvalidSocket) {
        ReleaseSocketLayer();
        return FailStart(SocketFailureText(error));
    }
    std::uint16_t boundPort = 0;
    const TftpBindResult bound = BindUdpSocket(loop.socket, TftpListenAddress, port, &boundPort);
    if (bound != TftpBindResult::Bound) {
        CloseSocket(loop.socket);
        ReleaseSocketLayer();
        return FailStart(BindFailureText(bound, port));
    }

    // Without a wake-up a stop still comes, within one loop wait.
    TftpWakeup wakeup;
    OpenWakeup(&wakeup);
    {
        std::lock_guard<std::mutex> guard(TftpStopLock);
        activeWakeup = &wakeup;
    }
    {
        std::lock_guard<std::mutex> guard(hookLock);
        loop.observer = observerForNextStart;
    }
    if (onListening)
        onListening(boundPort);

    ServeUntilStopped(loop, wakeup);

    {
        std::lock_guard<std::mutex> guard(TftpStopLock);
        activeWakeup = nullptr;
    }
    ReleaseTransfers(loop);
    CloseSocket(loop.socket);
    CloseWakeup(&wakeup);
    ReleaseSocketLayer();
    return 1;
}

TftpServer::~TftpServer()
{
    Stop();
}

std::uint16_t TftpServer::Start(std::uint16_t port)
{
    if (Running())
        return boundPort;
    bool expected = false;
    if (!serverClaimed.compare_exchange_strong(expected, true))
        return 0;
    std::promise<std::uint16_t> listening;
    std::future<std::uint16_t> listeningPort = listening.get_future();
    thread = std::thread([this, port, listening = std::move(listening)]() mutable {
        bool told = false;
        result = TftpServerThread(port, [&](std::uint16_t bound) {
            told = true;
            listening.set_value(bound);
        });
        if (!told)
            listening.set_value(0);
    });
    boundPort = listeningPort.get();
    if (boundPort == 0) {
        thread.join();
        serverClaimed = false;
    }
    return boundPort;
}

int TftpServer::Stop()
{
    if (!thread.joinable())
        return 0;
    RequestTftpStop();
    thread.join();
    boundPort = 0;
    serverClaimed = false;
    return result;
}

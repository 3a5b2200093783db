// Datagram dispatch: each datagram matched to its transfer and handled by opcode; the sweep
// of the deadlines.
#include "tftp/log.h"
#include "tftp/loop.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace ostrel {
namespace {

using Kind = TftpTransferEvent::Kind;

constexpr const char* ServerBusy = "Server busy: too many transfers at once, try again later";

// A burst of refusals ends when none has come for this long.
constexpr auto BurstQuiet = std::chrono::seconds(10);

// What a datagram did to a transfer, for the observer.
struct Outcome {
    std::optional<Kind> kind;
    TftpTransfer* transfer = nullptr;
    std::string error;
};

Outcome Reported(Kind kind, TftpTransfer& transfer, std::string error = {})
{
    return Outcome{kind, &transfer, std::move(error)};
}

// A request starts from an empty record: everything but the datagram itself is cleared.
void ClearAllButDatagram(TftpTransfer& scratch)
{
    const std::int32_t length = std::clamp(scratch.receivedLength, 0, static_cast<int>(TftpReceiveCapacity));
    const TftpSocketAddress client = scratch.clientAddress;
    const std::uint32_t local = scratch.localAddress;
    unsigned char datagram[TftpReceiveCapacity];
    std::memcpy(datagram, scratch.lastPacket, static_cast<std::size_t>(length));
    scratch = TftpTransfer{};
    std::memcpy(scratch.lastPacket, datagram, static_cast<std::size_t>(length));
    scratch.receivedLength = length;
    scratch.clientAddress = client;
    scratch.localAddress = local;
}

void FormatClientKey(TftpTransfer& transfer)
{
    const auto* address = reinterpret_cast<const unsigned char*>(&transfer.clientAddress.address);
    const auto* port = reinterpret_cast<const unsigned char*>(&transfer.clientAddress.port);
    std::snprintf(transfer.clientKey, sizeof transfer.clientKey, "%u.%u.%u.%u:%u", address[0],
                  address[1], address[2], address[3], static_cast<unsigned>(port[0] << 8 | port[1]));
}

// A transfer's path is looked at once, at its start; only one with control bytes is
// escaped again for each event.
void Report(const TftpServerLoop& loop, const Outcome& outcome)
{
    if (!loop.observer || !outcome.kind)
        return;
    TftpTransfer& transfer = *outcome.transfer;
    if (*outcome.kind == Kind::Started)
        transfer.plainFilePath = !HasControlBytes(transfer.filePath);
    const std::string escapedFile = transfer.plainFilePath ? std::string() : EscapeControlBytes(transfer.filePath);
    const std::string_view file = transfer.plainFilePath ? std::string_view(transfer.filePath) : escapedFile;
    const std::string error = EscapeControlBytes(outcome.error);
    // A failed read tells what went out; everything else what is done.
    const bool failedRead = *outcome.kind == Kind::Failed && !transfer.write;
    loop.observer(TftpTransferEvent{*outcome.kind, transfer.clientKey, file, transfer.write,
                                    transfer.reportedSize,
                                    failedRead ? transfer.bytesSent : transfer.bytesDone, error});
}

void Index(TftpServerLoop& loop, TftpTransfer& transfer)
{
    transfer.indexedAt = transfer.deadline;
    loop.deadlines.emplace(transfer.deadline, &transfer);
}

// ---------------------------------------------------------------- limits

// Transfers not yet finished whose key starts with prefix (all of them for "").
std::size_t OpenTransfers(const TftpServerLoop& loop, std::string_view prefix)
{
    std::size_t count = 0;
    for (auto at = loop.clients.lower_bound(prefix);
         at != loop.clients.end() && std::string_view(at->first).starts_with(prefix); ++at)
        count += at->second->finished ? 0 : 1;
    return count;
}

// Tells of a burst of requests beyond the caps once.
void NoteOverCap(TftpServerLoop& loop)
{
    loop.lastRefusal = TftpNow();
    if (loop.refusedInBurst++ == 0)
        TftpLog("TFTP: too many transfers (at most " + std::to_string(TftpMaxTransfers) + ", " +
                std::to_string(TftpMaxTransfersPerAddress) + " per address): the oldest never acknowledged "
                "give their places to new requests, the others are refused");
}

// The oldest open transfer under prefix that its client never acknowledged, or nullptr.
TftpTransfer* OldestUnacknowledged(const TftpServerLoop& loop, std::string_view prefix)
{
    TftpTransfer* oldest = nullptr;
    for (auto at = loop.clients.lower_bound(prefix);
         at != loop.clients.end() && std::string_view(at->first).starts_with(prefix); ++at) {
        TftpTransfer* record = at->second.get();
        if (!record->acknowledged && !record->finished && (!oldest || record->arrival < oldest->arrival))
            oldest = record;
    }
    return oldest;
}

void RemoveTransfer(TftpServerLoop& loop, TftpDeadlineIndex::iterator entry);

// The record gives its place to a new request; its client is told, as after a time-out.
void PushOut(TftpServerLoop& loop, TftpTransfer& record)
{
    auto [entry, end] = loop.deadlines.equal_range(record.indexedAt);
    while (entry != end && entry->second != &record)
        ++entry;
    if (entry == end)
        return;
    const TftpResult busy = TftpResult::Error(TftpErrorCode::NotDefined, ServerBusy);
    SendError(record, loop.socket, busy);
    CloseTransferFile(record);
    record.finished = true; // removed without "Timeout"
    Report(loop, Reported(Kind::Failed, record, busy.Text()));
    RemoveTransfer(loop, entry);
}

// A request beyond the caps (the table, or the address's share of it) takes the place of
// the oldest transfer never acknowledged, as a SYN flood is met; when every one in the way
// has been acknowledged, the request is refused. Finished transfers count only towards the
// table's own bound.
std::optional<TftpResult> MakeRoom(TftpServerLoop& loop)
{
    const std::string_view key = loop.scratch->clientKey;
    const std::string_view address = key.substr(0, key.find(':') + 1);
    const bool addressFull = OpenTransfers(loop, address) >= TftpMaxTransfersPerAddress;
    const bool full = loop.clients.size() >= TftpMaxRecords || OpenTransfers(loop, "") >= TftpMaxTransfers;
    if (!full && !addressFull)
        return std::nullopt;
    NoteOverCap(loop);
    // The address's own share first: a flood from one address pushes out its own.
    // One place is enough for the one request: the record pushed out is open and counted
    // in the table and, when that is full, in the address's share.
    if (TftpTransfer* oldest = OldestUnacknowledged(loop, addressFull ? address : "")) {
        PushOut(loop, *oldest);
        return std::nullopt;
    }
    return TftpResult::Error(TftpErrorCode::NotDefined,
                             full ? ServerBusy : "Too many transfers from this address, try again later");
}

// Logs the end of a burst of refusals once none has come for a while.
void EndBurstWhenQuiet(TftpServerLoop& loop, TftpTime now)
{
    if (loop.refusedInBurst == 0 || now - loop.lastRefusal < BurstQuiet)
        return;
    TftpLog("TFTP: accepting requests again; " + std::to_string(loop.refusedInBurst) +
            " came over the caps");
    loop.refusedInBurst = 0;
}

// ---------------------------------------------------------------- requests

TftpUploadQuery UploadQuery(const TftpServerLoop& loop)
{
    return [&loop](const char* path) {
        for (const auto& [key, record] : loop.clients)
            if (record->write && !record->finished && record->uploadPath[0] &&
                std::strcmp(record->filePath, path) == 0)
                return true;
        return false;
    };
}

// The request in transfer is handled; a refusal is sent and closes what it opened.
std::optional<TftpResult> RunRequest(TftpServerLoop& loop, TftpTransfer& transfer)
{
    TftpResult result = HandleRequest(transfer, loop.socket, UploadQuery(loop));
    if (result.Ok())
        return std::nullopt;
    CloseTransferFile(transfer);
    transfer.finished = true;
    SendError(transfer, loop.socket, result);
    return result;
}

// The scratch record, whose request was accepted, becomes a heap record in both tables.
Outcome StoreNewTransfer(TftpServerLoop& loop)
{
    TftpTransfer& scratch = *loop.scratch;
    std::unique_ptr<TftpTransfer> record(new (std::nothrow) TftpTransfer);
    if (!record) {
        CloseTransferFile(scratch);
        SendError(scratch, loop.socket, TftpResult::Error(TftpErrorCode::DiskFull, "Disk full or allocation exceeded"));
        return Reported(Kind::Failed, scratch, "Disk full or allocation exceeded");
    }
    std::memcpy(record.get(), &scratch, sizeof scratch);
    scratch.file = nullptr; // the record owns the file and its buffer now
    scratch.fileBuffer = nullptr;
    scratch.uploadPath[0] = 0;
    TftpTransfer* stored = record.get();
    stored->arrival = ++loop.requestsStored;
    loop.clients.emplace(std::string(stored->clientKey), std::move(record));
    loop.senders.emplace(TftpSenderKey(stored->clientAddress), stored);
    Index(loop, *stored);
    return Reported(Kind::Started, *stored);
}

Outcome DispatchNewClient(TftpServerLoop& loop, std::uint16_t opcode)
{
    TftpTransfer& scratch = *loop.scratch;
    if (opcode != TftpRrq && opcode != TftpWrq)
        return {}; // an ERROR is never answered; DATA and ACK of no transfer are dropped
    if (std::optional<TftpResult> refusal = MakeRoom(loop)) {
        SendError(scratch, loop.socket, *refusal);
        return {};
    }
    if (std::optional<TftpResult> refusal = RunRequest(loop, scratch))
        return Reported(Kind::Failed, scratch, refusal->Text());
    return StoreNewTransfer(loop);
}

// A request from the address and port of a transfer: the same upload asked again gets its
// first answer again; anything else starts the transfer anew.
Outcome RequestAgain(TftpServerLoop& loop, TftpTransfer& record)
{
    const TftpTransfer& scratch = *loop.scratch;
    if (record.write && !record.finished) {
        const bool same = record.block == 0 && record.receivedLength == scratch.receivedLength &&
                          std::memcmp(record.lastPacket, scratch.lastPacket,
                                      static_cast<std::size_t>(scratch.receivedLength)) == 0;
        if (same)
            AnswerRepeat(record, loop.socket);
        return {}; // a late copy once data flows
    }
    CloseTransferFile(record);
    std::memcpy(&record, loop.scratch.get(), sizeof record);
    record.arrival = ++loop.requestsStored; // a new transfer, the youngest
    if (std::optional<TftpResult> refusal = RunRequest(loop, record))
        return Reported(Kind::Failed, record, refusal->Text());
    return Reported(Kind::Started, record);
}

// ---------------------------------------------------------------- data and acknowledgements

std::uint16_t BlockOf(const TftpTransfer& scratch)
{
    return PacketWord(scratch.lastPacket + 2);
}

void CopyDatagram(const TftpTransfer& from, TftpTransfer& to)
{
    std::memcpy(to.lastPacket, from.lastPacket, static_cast<size_t>(from.receivedLength));
    to.receivedLength = from.receivedLength;
}

Outcome Progressed(TftpServerLoop& loop, TftpTransfer& record, const TftpResult& result)
{
    if (!result.Ok()) {
        SendError(record, loop.socket, result);
        return Reported(Kind::Failed, record, result.Text());
    }
    return Reported(record.finished ? Kind::Finished : Kind::Progress, record);
}

Outcome TakeData(TftpServerLoop& loop, TftpTransfer& record)
{
    if (!record.write)
        return {};
    const std::uint16_t block = BlockOf(*loop.scratch);
    if (block == record.block) { // the client did not get our ACK
        AnswerRepeat(record, loop.socket);
        return {};
    }
    if (record.finished || block != static_cast<std::uint16_t>(record.block + 1))
        return {};
    CopyDatagram(*loop.scratch, record);
    return Progressed(loop, record, AcceptData(record, loop.socket));
}

Outcome TakeAck(TftpServerLoop& loop, TftpTransfer& record)
{
    if (record.write || record.finished)
        return {};
    const std::uint16_t block = BlockOf(*loop.scratch);
    if (record.dataStarted && block == static_cast<std::uint16_t>(record.block - 1)) {
        AnswerRepeat(record, loop.socket); // the client did not get the DATA
        return {};
    }
    const bool ahead = record.sentAhead && block == static_cast<std::uint16_t>(record.block + 1);
    if (block != record.block && !ahead)
        return {};
    CopyDatagram(*loop.scratch, record);
    return Progressed(loop, record, AcceptAck(record, loop.socket, ahead));
}

// The client's ERROR ends its transfer without an answer.
Outcome TakeClientError(TftpServerLoop& loop, TftpTransfer& record)
{
    if (record.finished)
        return {};
    const TftpTransfer& scratch = *loop.scratch;
    const auto* text = reinterpret_cast<const char*>(scratch.lastPacket + 4);
    const std::string error(text, strnlen(text, static_cast<std::size_t>(scratch.receivedLength - 4)));
    CloseTransferFile(record);
    record.finished = true;
    return Reported(Kind::Failed, record, error);
}

Outcome DispatchKnownClient(TftpServerLoop& loop, TftpTransfer& record, std::uint16_t opcode)
{
    switch (opcode) {
    case TftpRrq:
    case TftpWrq:
        return RequestAgain(loop, record);
    case TftpData:
        return TakeData(loop, record);
    case TftpAck:
        return TakeAck(loop, record);
    case TftpError:
        return TakeClientError(loop, record);
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "Unexpected Option Code %u", static_cast<unsigned>(opcode));
        SendError(*loop.scratch, loop.socket, TftpResult::Error(TftpErrorCode::NotDefined, text));
        return {};
    }
    }
}

// ---------------------------------------------------------------- the sweep

void RemoveTransfer(TftpServerLoop& loop, TftpDeadlineIndex::iterator entry)
{
    TftpTransfer& transfer = *entry->second;
    CloseTransferFile(transfer);
    if (!transfer.finished) {
        const TftpResult timeout = TftpResult::Error(TftpErrorCode::NotDefined, "Timeout");
        SendError(transfer, loop.socket, timeout);
        Report(loop, Reported(Kind::Failed, transfer, timeout.Text()));
    }
    loop.deadlines.erase(entry);
    if (loop.lastSender == &transfer)
        loop.lastSender = nullptr;
    loop.senders.erase(TftpSenderKey(transfer.clientAddress));
    loop.clients.erase(loop.clients.find(std::string_view(transfer.clientKey)));
}

// The sender's transfer, or nullptr: the latest one found first, as a client that waits for
// each answer sends again before anyone else does.
TftpTransfer* FindSender(TftpServerLoop& loop, std::uint64_t key)
{
    if (loop.lastSender && loop.lastSenderKey == key)
        return loop.lastSender;
    const auto found = loop.senders.find(key);
    if (found == loop.senders.end())
        return nullptr;
    loop.lastSender = found->second;
    loop.lastSenderKey = key;
    return found->second;
}

void Reindex(TftpServerLoop& loop, TftpDeadlineIndex::iterator entry)
{
    auto node = loop.deadlines.extract(entry);
    TftpTransfer& transfer = *node.mapped();
    transfer.indexedAt = transfer.deadline;
    node.key() = transfer.deadline;
    loop.deadlines.insert(std::move(node));
}

// A deadline brought forward must not wait behind its old entry.
void FollowEarlierDeadline(TftpServerLoop& loop, TftpTransfer& transfer)
{
    if (transfer.deadline >= transfer.indexedAt)
        return;
    auto [entry, end] = loop.deadlines.equal_range(transfer.indexedAt);
    while (entry != end && entry->second != &transfer)
        ++entry;
    if (entry != end)
        Reindex(loop, entry);
}

} // namespace

void BeginDatagram(TftpServerLoop& loop)
{
    *loop.scratch = TftpTransfer{};
}

std::uint64_t TftpSenderKey(const TftpSocketAddress& sender)
{
    return static_cast<std::uint64_t>(sender.address) << 16 | sender.port;
}

// The scratch record is not cleared for each datagram: only a request reads more of it
// than the datagram, and a request clears it first.
void TakeDatagram(TftpServerLoop& loop)
{
    TftpTransfer& scratch = *loop.scratch;
    scratch.receivedLength = WaitForDatagram(loop.socket, scratch.lastPacket, sizeof scratch.lastPacket,
                                             &scratch.clientAddress,
                                             loop.askDestination ? &scratch.localAddress : nullptr);
    HandleDatagram(loop);
}

void HandleDatagram(TftpServerLoop& loop)
{
    TftpTransfer& scratch = *loop.scratch;
    if (scratch.receivedLength < 4)
        return;
    const std::uint16_t opcode = PacketWord(scratch.lastPacket);
    if (opcode == TftpRrq || opcode == TftpWrq) {
        ClearAllButDatagram(scratch);
        FormatClientKey(scratch);
    }
    TftpTransfer* known = FindSender(loop, TftpSenderKey(scratch.clientAddress));
    if (!known) {
        Report(loop, DispatchNewClient(loop, opcode));
        return;
    }
    const Outcome outcome = DispatchKnownClient(loop, *known, opcode);
    FollowEarlierDeadline(loop, *known);
    Report(loop, outcome);
}

TftpTime SweepDeadlines(TftpServerLoop& loop)
{
    const TftpTime now = TftpNow();
    const bool hadTransfers = !loop.clients.empty();
    auto entry = loop.deadlines.begin();
    while (entry != loop.deadlines.end() && entry->first <= now) {
        TftpTransfer& transfer = *entry->second;
        const auto next = std::next(entry);
        if (transfer.deadline > now) {
            Reindex(loop, entry); // progress since the entry was made
        } else if (transfer.finished || ResendsSpent(transfer)) {
            RemoveTransfer(loop, entry);
        } else {
            Retransmit(transfer, loop.socket);
            Reindex(loop, entry);
        }
        entry = next;
    }
    EndBurstWhenQuiet(loop, now);
    if (hadTransfers && loop.clients.empty())
        ReturnFreeMemory(); // the records of a burst do not stay with the process
    return now;
}

std::chrono::milliseconds LoopWait(const TftpServerLoop& loop, std::chrono::milliseconds longest, TftpTime now)
{
    if (loop.deadlines.empty())
        return longest;
    const auto due = loop.deadlines.begin()->first - now;
    // Rounded up: a wake-up just before the deadline would find nothing due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due);
    return std::clamp(wait, std::chrono::milliseconds(0), longest);
}

void FollowEarliestDeadline(TftpServerLoop& loop, std::chrono::milliseconds longest, TftpTime now)
{
    constexpr auto slack = std::chrono::milliseconds(20);
    const std::chrono::milliseconds wanted = std::max(LoopWait(loop, longest, now), std::chrono::milliseconds(1));
    const std::chrono::milliseconds set = loop.receiveTimeout;
    if (set.count() > 0 && set <= wanted + slack && set + slack >= wanted)
        return;
    SetReceiveTimeout(loop.socket, wanted);
    loop.receiveTimeout = wanted;
}

void ReleaseTransfers(TftpServerLoop& loop)
{
    for (auto& [key, transfer] : loop.clients)
        CloseTransferFile(*transfer);
    loop.deadlines.clear();
    loop.lastSender = nullptr;
    loop.senders.clear();
    loop.clients.clear();
}

} // namespace ostrel

#include "tftp/transfer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <cstring>
#include <new>
#include <utility>

namespace ostrel {
namespace {

std::atomic<TftpClockFunction> clockInUse{nullptr};

// A repeat that comes sooner after the answer is a copy of the same packet on the wire.
constexpr auto RepeatGap = std::chrono::milliseconds(100);
// The chance of a hole that the send-ahead may leave in the rest of a read, at most.
constexpr double HoleRisk = 0.01;
constexpr int MostUnansweredBeforeAhead = 4;

int DatagramLength(const TftpTransfer& transfer)
{
    return std::clamp(transfer.receivedLength, 0, static_cast<int>(TftpReceiveCapacity));
}

void BuildAck(TftpTransfer& transfer)
{
    PutPacketWord(transfer.answerPacket, TftpAck);
    PutPacketWord(transfer.answerPacket + 2, transfer.block);
}

void SendAnswer(TftpTransfer& transfer, TftpSocket socket)
{
    if (const int length = AnswerLength(transfer); length > 0)
        transfer.lastSendResult = SendPacket(socket, transfer, transfer.answerPacket, length);
    transfer.lastAnswered = TftpNow();
}

// now: a moment before the send, read once for all that a datagram does.
void SendCurrentBlock(TftpTransfer& transfer, TftpSocket socket, TftpTime now)
{
    const TftpDataBuffer& buffer = transfer.data[transfer.current];
    transfer.lastSendResult = SendPacket(socket, transfer, buffer.packet, static_cast<int>(4 + buffer.length));
    transfer.lastAnswered = now;
}

bool IsShort(const TftpTransfer& transfer, const TftpDataBuffer& buffer)
{
    return buffer.length < static_cast<std::uint32_t>(transfer.blockSize);
}

// RFC 6298's estimate from one round trip: the time from a packet sent once to the answer.
void MeasureRoundTrip(TftpTransfer& transfer, TftpClock::duration sample)
{
    if (transfer.smoothedRoundTrip == TftpClock::duration::zero()) {
        transfer.smoothedRoundTrip = std::max(sample, TftpClock::duration(1));
        transfer.roundTripVariation = sample / 2;
        return;
    }
    const TftpClock::duration error = transfer.smoothedRoundTrip - sample;
    transfer.roundTripVariation = (3 * transfer.roundTripVariation + (error < error.zero() ? -error : error)) / 4;
    transfer.smoothedRoundTrip = std::max((7 * transfer.smoothedRoundTrip + sample) / 8, TftpClock::duration(1));
}

TftpClock::duration MeasuredWait(const TftpTransfer& transfer)
{
    const TftpClock::duration estimate = transfer.smoothedRoundTrip + 4 * transfer.roundTripVariation;
    return std::clamp<TftpClock::duration>(estimate, TftpShortestWait, LongestWait(transfer));
}

// Progress: the round trip is measured unless the answer may belong to a resend, and the
// wait starts again from the estimate.
void Refresh(TftpTransfer& transfer, TftpTime now)
{
    if (!transfer.resentSinceProgress)
        MeasureRoundTrip(transfer, now - transfer.lastAnswered);
    if (transfer.smoothedRoundTrip != TftpClock::duration::zero())
        transfer.wait = MeasuredWait(transfer);
    ++transfer.answeredBlocks;
    transfer.resentBlocks += transfer.resentSinceProgress ? 1 : 0;
    transfer.retryCount = 0;
    transfer.probes = 0;
    transfer.sentAhead = false;
    transfer.resentSinceProgress = false;
    transfer.acknowledged = true;
    transfer.deadline = now + transfer.wait;
}

// A finished transfer stays for the client's copies of its last packet (a lost last ACK
// of an upload is answered again).
void KeepFinished(TftpTransfer& transfer, TftpTime now)
{
    transfer.finished = true;
    transfer.deadline = now + transfer.interval;
}

TftpResult FailWrite(TftpTransfer& transfer)
{
    CloseTransferFile(transfer);
    transfer.finished = true;
    return TftpResult::Error(TftpErrorCode::DiskFull, "Disk full or allocation exceeded");
}

// The last block is stored: the upload takes the requested name.
TftpResult CommitUpload(TftpTransfer& transfer, bool replace)
{
    std::FILE* file = std::exchange(transfer.file, nullptr);
    if (FinishFile(file).Failed())
        return FailWrite(transfer);
    SystemError error;
    const FileProblem problem = MoveIntoPlace(transfer.uploadPath, transfer.filePath, replace, &error);
    if (problem != FileProblem::None) {
        RemoveFile(transfer.uploadPath);
        transfer.uploadPath[0] = 0;
        transfer.finished = true;
        if (problem == FileProblem::Exists)
            return TftpResult::Error(TftpErrorCode::FileAlreadyExists, "File already exists");
        return TftpResult::Error(TftpErrorCode::AccessViolation, error.text);
    }
    transfer.uploadPath[0] = 0;
    KeepFinished(transfer, TftpNow());
    return TftpResult::Success();
}

// U-Boot 1.1.x's TFTP client ignores a DATA numbered like the last block it stored, without
// an ACK, and stores any other at (number - 1) * 512 and acknowledges it; its one 5 s timer is
// set again only when it stores a new block, and the eleventh expiry starts the whole fetch
// again. So when its ACK of block n is lost, the resends of n are ignored and only that timer
// ends the wait, while block n + 1 would be stored and acknowledged at once. The block after
// the one resent goes along once the resends went unanswered often enough that the ACK, not
// every copy of the DATA, is the likely loss; a client that lacks the block ignores the next
// one (RFC 1350) or keeps a hole, which the RAM check finds. Not after block 1: the client
// starts again when its first block is another.
bool HasSuccessor(const TftpTransfer& transfer)
{
    if (transfer.write || !transfer.dataStarted || transfer.block == 1)
        return false;
    const TftpDataBuffer& next = transfer.data[transfer.current ^ 1];
    return !IsShort(transfer, transfer.data[transfer.current]) &&
           PacketWord(next.packet + 2) == static_cast<std::uint16_t>(transfer.block + 1);
}

// The next resend of a block with a successor comes soon: the client may be waiting with the
// block already stored. None before a round trip is measured.
std::optional<TftpClock::duration> ProbeWait(const TftpTransfer& transfer)
{
    if (transfer.smoothedRoundTrip == TftpClock::duration::zero())
        return std::nullopt;
    const TftpClock::duration estimate = transfer.smoothedRoundTrip + 4 * transfer.roundTripVariation;
    return std::clamp<TftpClock::duration>(estimate, TftpShortestProbeWait, transfer.wait);
}

// The successor goes along after enough unanswered resends, and at the latest while the
// client's own time-out is still far (half of it).
bool AheadIsDue(const TftpTransfer& transfer, TftpTime now)
{
    const bool late = now + transfer.wait >= transfer.blockSentAt + transfer.clientTimeOut / 2;
    return transfer.retryCount >= UnansweredBeforeAhead(transfer) || late;
}

} // namespace

// The file's next block into buffer as DATA number; the file is closed after a short one.
TftpResult ReadBlockInto(TftpTransfer& transfer, TftpDataBuffer& buffer, std::uint16_t number)
{
    PutPacketWord(buffer.packet, TftpData);
    PutPacketWord(buffer.packet + 2, number);
    std::size_t got = 0;
    const SystemError error =
        ReadFromFile(transfer.file, buffer.packet + 4, static_cast<std::size_t>(transfer.blockSize), &got);
    buffer.length = static_cast<std::uint32_t>(got);
    if (error.Failed()) {
        // The client gets the error; a short block must never follow as if the file ended.
        CloseTransferFile(transfer);
        transfer.finished = true;
        return TftpResult::Error(TftpErrorCode::NotDefined, error.text);
    }
    if (IsShort(transfer, buffer))
        CloseTransferFile(transfer);
    return TftpResult::Success();
}

TftpResult AcceptAck(TftpTransfer& transfer, TftpSocket socket, bool ahead)
{
    const TftpTime now = TftpNow();
    Refresh(transfer, now);
    transfer.blockSentAt = now;
    if (!transfer.dataStarted) { // the OACK's ACK 0
        transfer.dataStarted = true;
        transfer.block = 1;
        SendCurrentBlock(transfer, socket, now);
        transfer.bytesSent = transfer.data[transfer.current].length;
        return TftpResult::Success();
    }
    if (ahead) {
        // Block is acknowledged with the one after it, which becomes the block acknowledged
        // below; its buffer's partner is refilled with the block that comes next.
        transfer.bytesDone += transfer.data[transfer.current].length;
        transfer.current ^= 1;
        ++transfer.block;
        transfer.bytesSent += transfer.data[transfer.current].length;
        if (transfer.file)
            if (TftpResult read = ReadBlockInto(transfer, transfer.data[transfer.current ^ 1],
                                                static_cast<std::uint16_t>(transfer.block + 1));
                !read.Ok())
                return read;
    }
    const TftpDataBuffer& acknowledged = transfer.data[transfer.current];
    transfer.bytesDone += acknowledged.length;
    if (IsShort(transfer, acknowledged)) {
        KeepFinished(transfer, now);
        return TftpResult::Success();
    }
    transfer.current ^= 1;
    ++transfer.block;
    SendCurrentBlock(transfer, socket, now);
    transfer.bytesSent += transfer.data[transfer.current].length;
    if (!transfer.file)
        return TftpResult::Success();
    return ReadBlockInto(transfer, transfer.data[transfer.current ^ 1],
                         static_cast<std::uint16_t>(transfer.block + 1));
}

TftpResult AcceptData(TftpTransfer& transfer, TftpSocket socket)
{
    Refresh(transfer, TftpNow());
    ++transfer.block;
    const int dataLength = DatagramLength(transfer) - 4;
    // The block is stored (and the upload committed after the last one) before the ACK goes
    // out, so a client is never told that data was kept which was not.
    if (WriteToFile(transfer.file, transfer.lastPacket + 4, static_cast<std::size_t>(dataLength)).Failed())
        return FailWrite(transfer);
    transfer.bytesDone += static_cast<std::uint64_t>(dataLength);
    if (dataLength < transfer.blockSize)
        if (TftpResult committed = CommitUpload(transfer, transfer.overwrite); !committed.Ok())
            return committed;
    BuildAck(transfer);
    SendAnswer(transfer, socket);
    return TftpResult::Success();
}

void AnswerRepeat(TftpTransfer& transfer, TftpSocket socket)
{
    const TftpTime now = TftpNow();
    if (now - transfer.lastAnswered < RepeatGap)
        return;
    transfer.resentSinceProgress = true;
    if (transfer.write)
        SendAnswer(transfer, socket);
    else
        SendCurrentBlock(transfer, socket, now);
}

void Retransmit(TftpTransfer& transfer, TftpSocket socket)
{
    const TftpTime now = TftpNow();
    const bool successor = HasSuccessor(transfer);
    const bool probing = successor && !transfer.sentAhead;
    if (!transfer.finished) {
        if (transfer.write || !transfer.dataStarted) {
            SendAnswer(transfer, socket);
        } else {
            SendCurrentBlock(transfer, socket, now);
            // Once gone along, the successor goes with every resend: it or its ACK may be lost.
            if (successor && (transfer.sentAhead || AheadIsDue(transfer, now))) {
                const TftpDataBuffer& next = transfer.data[transfer.current ^ 1];
                SendPacket(socket, transfer, next.packet, static_cast<int>(4 + next.length));
                transfer.sentAhead = true;
            }
        }
        ++transfer.retryCount;
        transfer.resentSinceProgress = true;
    }
    if (probing && !transfer.sentAhead && ProbeWait(transfer)) {
        transfer.wait = *ProbeWait(transfer);
        ++transfer.probes;
    } else {
        // The wait doubles: a client that answers only the first copy of a block and waits for
        // its own time-out (atftp and U-Boot, 5 s) gets to resend before the server gives up,
        // which it does the longest wait after its last resend.
        transfer.wait = std::min(2 * transfer.wait, LongestWait(transfer));
    }
    transfer.deadline = now + (ResendsSpent(transfer) ? LongestWait(transfer) : transfer.wait);
}

bool ResendsSpent(const TftpTransfer& transfer)
{
    return transfer.retryCount >= TftpRetransmissions + transfer.probes;
}

int UnansweredBeforeAhead(const TftpTransfer& transfer)
{
    // Loss each way: a block that needed a resend lost its DATA or its ACK. Until enough
    // blocks are counted, the estimate leans on a prior of one such block in twenty.
    const double loss = (transfer.resentBlocks + 1.0) / (2.0 * (transfer.answeredBlocks + 20.0));
    const std::uint64_t left = transfer.reportedSize > transfer.bytesDone ? transfer.reportedSize - transfer.bytesDone : 0;
    const double blocksLeft = static_cast<double>(left / static_cast<std::uint64_t>(transfer.blockSize) + 1);
    // A hole needs every copy of the block lost: the first, the unanswered resends, and the
    // resend that goes just before the block after it.
    int unanswered = 1;
    while (unanswered < MostUnansweredBeforeAhead && blocksLeft * std::pow(loss, unanswered + 2) > HoleRisk)
        ++unanswered;
    return unanswered;
}

void StartWaits(TftpTransfer& transfer, TftpClock::duration interval)
{
    transfer.interval = interval;
    transfer.smoothedRoundTrip = TftpClock::duration::zero();
    transfer.roundTripVariation = TftpClock::duration::zero();
    transfer.wait = std::min<TftpClock::duration>(TftpFirstWait, LongestWait(transfer));
    transfer.deadline = TftpNow() + transfer.wait;
}

TftpClock::duration LongestWait(const TftpTransfer& transfer)
{
    return 2 * transfer.interval;
}

void GiveReadBuffer(TftpTransfer& transfer)
{
    transfer.fileBuffer = new (std::nothrow) char[TftpReadBufferSize];
    if (transfer.fileBuffer)
        std::setvbuf(transfer.file, transfer.fileBuffer, _IOFBF, TftpReadBufferSize);
}

void CloseTransferFile(TftpTransfer& transfer)
{
    if (transfer.file) {
        std::fclose(transfer.file);
        transfer.file = nullptr;
    }
    delete[] std::exchange(transfer.fileBuffer, nullptr);
    if (transfer.uploadPath[0]) {
        RemoveFile(transfer.uploadPath);
        transfer.uploadPath[0] = 0;
    }
}

std::uint16_t PacketWord(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PutPacketWord(unsigned char* at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

void PrepareError(TftpTransfer& transfer, TftpErrorCode code, std::string_view text)
{
    PutPacketWord(transfer.errorPacket, TftpError);
    PutPacketWord(transfer.errorPacket + 2, static_cast<std::uint16_t>(code));
    const std::size_t length = std::min(text.size(), TftpShortPacketCapacity - 5);
    std::memcpy(transfer.errorPacket + 4, text.data(), length);
    transfer.errorPacket[4 + length] = 0;
}

const char* ErrorText(const TftpTransfer& transfer)
{
    return reinterpret_cast<const char*>(transfer.errorPacket + 4);
}

int ErrorPacketLength(const TftpTransfer& transfer)
{
    return static_cast<int>(4 + strnlen(ErrorText(transfer), TftpShortPacketCapacity - 5) + 1);
}

void SendError(TftpTransfer& transfer, TftpSocket socket, const TftpResult& error)
{
    PrepareError(transfer, error.Code(), error.Text());
    SendPacket(socket, transfer, transfer.errorPacket, ErrorPacketLength(transfer));
}

int AnswerLength(const TftpTransfer& transfer)
{
    const std::uint16_t opcode = PacketWord(transfer.answerPacket);
    if (opcode == TftpAck)
        return 4;
    if (opcode != TftpOack)
        return 0;
    const auto* text = reinterpret_cast<const char*>(transfer.answerPacket);
    std::size_t at = 2;
    for (int part = 0; at < TftpShortPacketCapacity - 1; ++part) {
        const std::size_t length = strnlen(text + at, TftpShortPacketCapacity - 1 - at);
        if (length == 0 && part % 2 == 0)
            break;
        at += length + 1;
    }
    return static_cast<int>(std::min(at, TftpShortPacketCapacity));
}

int SendPacket(TftpSocket socket, const TftpTransfer& transfer, const void* packet, int length)
{
    return SendDatagram(socket, packet, length, transfer.clientAddress, transfer.localAddress);
}

namespace {

bool ShownRaw(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f;
}

// The length of the well-formed UTF-8 character of two bytes or more at the start of text
// (none overlong, no surrogate, none past U+10FFFF, no C1 control), else 0.
std::size_t Utf8CharacterAt(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    const unsigned char second = byte(1);
    if ((lead == 0xC2 && second < 0xA0) || (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

} // namespace

bool HasControlBytes(std::string_view text)
{
    return EscapeControlBytes(text) != text;
}

std::string EscapeControlBytes(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (ShownRaw(c)) {
            shown += c;
            continue;
        }
        if (const std::size_t length = Utf8CharacterAt(text.substr(at))) { // a name in any script is text
            shown.append(text.substr(at, length));
            at += length - 1;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        static const char digits[] = "0123456789abcdef";
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 15];
    }
    return shown;
}

void SetTftpClock(TftpClockFunction clock)
{
    clockInUse = clock;
}

TftpTime TftpNow()
{
    const TftpClockFunction clock = clockInUse;
    return clock ? clock() : TftpClock::now();
}

} // namespace ostrel

#pragma once
// One TFTP transfer: its record, the packets built in it, and the operations that the
// server loop runs for it.
#include "tftp/platform.h"
#include "tftp/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr std::uint16_t TftpRrq = 1;
inline constexpr std::uint16_t TftpWrq = 2;
inline constexpr std::uint16_t TftpData = 3;
inline constexpr std::uint16_t TftpAck = 4;
inline constexpr std::uint16_t TftpError = 5;
inline constexpr std::uint16_t TftpOack = 6;

inline constexpr int TftpDefaultBlockSize = 512;
inline constexpr int TftpSmallestBlockSize = 8;
inline constexpr int TftpLargestBlockSize = 4096;
inline constexpr std::size_t TftpClientKeyCapacity = 22; // "255.255.255.255:65535" and NUL
inline constexpr std::size_t TftpFilePathCapacity = 1024;
inline constexpr std::size_t TftpDataPacketCapacity = 4 + TftpLargestBlockSize;
inline constexpr std::size_t TftpShortPacketCapacity = 512;
inline constexpr std::size_t TftpReceiveCapacity = 4 + TftpLargestBlockSize;
// Then "Timeout". Five: at 5% loss a client that never resends its ACK (curl, every 72 s)
// loses a 4 MiB transfer with three in about half of the runs.
inline constexpr int TftpRetransmissions = 5;
// The first wait before a retransmission, until a round trip has been measured.
inline constexpr std::chrono::milliseconds TftpFirstWait{1000};
// The shortest wait, however fast the round trips: a loaded link is not flooded with copies.
inline constexpr std::chrono::milliseconds TftpShortestWait{200};
// The shortest wait between the resends of a block after the first went unanswered, while the
// block after it has not gone along yet (see Retransmit).
inline constexpr std::chrono::milliseconds TftpShortestProbeWait{50};
// A client that asks for no "timeout": U-Boot's, which resends its ACK after 5 s.
inline constexpr std::chrono::seconds TftpClientTimeOut{5};
inline constexpr std::size_t TftpReadBufferSize = 64 * 1024; // a read's file buffer

using TftpClock = std::chrono::steady_clock;
using TftpTime = TftpClock::time_point;

// One DATA packet of a read, header included, and its data bytes.
struct TftpDataBuffer {
    std::uint32_t length;
    unsigned char packet[TftpDataPacketCapacity];
};

// One record per client address and port. Plain bytes: the loop zeroes and copies it whole.
struct TftpTransfer {
    char clientKey[TftpClientKeyCapacity]; // "%s:%u", address and port of the client
    TftpTime deadline;                     // when the transfer next times out
    TftpTime indexedAt;                    // the key of its entry in the loop's deadline index
    std::uint8_t retryCount;               // retransmissions since the last progress
    bool resentSinceProgress;              // the packet in flight went out more than once
    bool acknowledged;                     // the client has made progress at least once
    bool sentAhead;                        // a read: block + 1 went out with a resend of block
    std::uint8_t probes;                   // resends of block at the short pace (not counted to give up)
    std::uint32_t answeredBlocks;          // DATA or ACK that made progress
    std::uint32_t resentBlocks;            // of those, the ones whose packet went out more than once
    TftpTime blockSentAt;                  // a read: when DATA block first went out
    TftpClock::duration clientTimeOut;     // the client's own wait before it resends
    std::uint64_t arrival;                 // the loop's request counter at its start
    bool finished;                         // done: removed at its deadline, nothing sent
    bool write;                            // an upload to the server
    bool dataStarted;                      // a read: DATA 1 went out (after an OACK, at ACK 0)
    bool overwrite;                        // a write: the upload may replace the file
    char filePath[TftpFilePathCapacity];   // the file's real path once the request is accepted
    char uploadPath[TftpFilePathCapacity]; // an upload's temporary file, until it is renamed
    std::FILE* file;
    char* fileBuffer; // a read's buffer for file, allocated and freed with it
    std::int32_t fileName; // offsets inside lastPacket, set by request handling
    std::int32_t mode;
    std::int32_t blockSize;
    TftpClock::duration interval; // half the longest wait before a retransmission
    TftpClock::duration wait;     // the current wait: from the round trips, doubled per resend
    TftpClock::duration smoothedRoundTrip; // 0 until the first one is measured
    TftpClock::duration roundTripVariation;
    std::uint16_t block;          // block counter; wraps from 65535 to 0
    std::int32_t receivedLength;  // length of the datagram in lastPacket
    std::int32_t lastSendResult;
    TftpSocketAddress clientAddress;
    std::uint32_t localAddress; // where the client sent its request: replies leave from it
    std::uint8_t current;       // a read: data[current] holds DATA block
    TftpDataBuffer data[2];     // a read: the block being sent and the one after it
    TftpTime lastAnswered;      // when the latest DATA or ACK went out
    std::uint64_t bytesDone;    // a read: bytes acknowledged; a write: bytes stored
    std::uint64_t bytesSent;    // a read: data bytes sent so far
    // For observers only: the file's size (a read) or the client's "tsize" (a write), or 0.
    std::uint64_t reportedSize;
    bool plainFilePath; // for observers: filePath has no byte to escape (told at Started)
    unsigned char errorPacket[TftpShortPacketCapacity];
    unsigned char answerPacket[TftpShortPacketCapacity]; // the ACK or OACK last built
    unsigned char lastPacket[TftpReceiveCapacity];       // the latest datagram taken
};

// Whether an upload to that real path is under way; request handling refuses a second one.
using TftpUploadQuery = std::function<bool(const char* path)>;

// A request in lastPacket from clientAddress: parsed, its file resolved inside the home
// folder and opened, its options answered, and its first answer sent.
TftpResult HandleRequest(TftpTransfer& transfer, TftpSocket socket, const TftpUploadQuery& uploading);
// An ACK numbered block came (ahead: numbered block + 1, after a resend that sent that block
// along): the next DATA, or the end of a read.
TftpResult AcceptAck(TftpTransfer& transfer, TftpSocket socket, bool ahead = false);
// DATA numbered block + 1 is in lastPacket: stored and acknowledged; the last one commits
// the upload.
TftpResult AcceptData(TftpTransfer& transfer, TftpSocket socket);
// The client repeated its previous packet: the answer to it goes out again, once per
// repeat that comes at least a moment after that answer (copies of one packet are ignored).
void AnswerRepeat(TftpTransfer& transfer, TftpSocket socket);
// The file's next block into buffer as DATA number; the file is closed after a short one.
TftpResult ReadBlockInto(TftpTransfer& transfer, TftpDataBuffer& buffer, std::uint16_t number);
// The deadline came without progress: the last packet goes out again, and the wait until
// the next deadline doubles, up to the longest. A read's block that has a successor is resent
// at a short pace after the first resend, and the successor goes along, with this resend and
// every later one, once UnansweredBeforeAhead resends went unanswered.
void Retransmit(TftpTransfer& transfer, TftpSocket socket);
// Whether the sweep gives the transfer up: its resends since the last progress are spent.
bool ResendsSpent(const TftpTransfer& transfer);
// How many resends of a read's block go unanswered before the block after it goes along.
int UnansweredBeforeAhead(const TftpTransfer& transfer);
// A transfer's waits start again from interval (its longest wait is twice that), with no
// round trip measured yet; the deadline is one first wait from now.
void StartWaits(TftpTransfer& transfer, TftpClock::duration interval);
// The longest wait of a transfer before a retransmission or its "Timeout".
TftpClock::duration LongestWait(const TftpTransfer& transfer);
// The file of a read, just opened, gets a buffer of TftpReadBufferSize (when one can be had).
void GiveReadBuffer(TftpTransfer& transfer);
// Closes the file and frees its buffer; an upload not yet committed is removed.
void CloseTransferFile(TftpTransfer& transfer);

// 16-bit protocol fields in network byte order.
std::uint16_t PacketWord(const unsigned char* at);
void PutPacketWord(unsigned char* at, std::uint16_t value);

// ERROR packets in a record's errorPacket.
void PrepareError(TftpTransfer& transfer, TftpErrorCode code, std::string_view text);
const char* ErrorText(const TftpTransfer& transfer);
int ErrorPacketLength(const TftpTransfer& transfer);
void SendError(TftpTransfer& transfer, TftpSocket socket, const TftpResult& error);
// Bytes of the ACK or OACK in answerPacket; 0 when none was built.
int AnswerLength(const TftpTransfer& transfer);
int SendPacket(TftpSocket socket, const TftpTransfer& transfer, const void* packet, int length);

// The value text of a request option in lastPacket, or nullptr when the request has none.
const char* FindRequestOption(const TftpTransfer& transfer, const char* name);

// Text with its control bytes, and the bytes that are no well-formed UTF-8, shown as \xNN, for
// terminals and logs; a name in any script stays as it is.
std::string EscapeControlBytes(std::string_view text);
// Whether EscapeControlBytes would change text.
bool HasControlBytes(std::string_view text);

// The server's clock, steady. Tests replace it; nullptr restores the system's.
using TftpClockFunction = TftpTime (*)();
void SetTftpClock(TftpClockFunction clock);
TftpTime TftpNow();

} // namespace ostrel

#pragma once
// One TFTP transfer: its record, the packets built in it, and the three operations that the
// server loop runs for it.
#include "tftp/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint16_t TftpRrq = 1;
inline constexpr std::uint16_t TftpWrq = 2;
inline constexpr std::uint16_t TftpData = 3;
inline constexpr std::uint16_t TftpAck = 4;
inline constexpr std::uint16_t TftpError = 5;
inline constexpr std::uint16_t TftpOack = 6;

inline constexpr int TftpDefaultBlockSize = 512;
inline constexpr int TftpLargestBlockSize = 4096;
inline constexpr std::size_t TftpClientKeyCapacity = 22; // "255.255.255.255:65535" and NUL
inline constexpr std::size_t TftpFilePathCapacity = 1024;
inline constexpr std::size_t TftpDataPacketCapacity = 4 + TftpLargestBlockSize;
inline constexpr std::size_t TftpShortPacketCapacity = 512;
inline constexpr std::size_t TftpReceiveCapacity = 4 + TftpLargestBlockSize;
inline constexpr std::uint8_t TftpFinished = 255; // RetryCount of a finished transfer

// One record per client address and port. Plain bytes: the loop zeroes and copies it whole.
struct TftpTransfer {
    char ClientKey[TftpClientKeyCapacity]; // "%s:%u", address and port of the client
    std::int64_t Deadline;                 // seconds since 1970
    std::uint8_t RetryCount;               // 0 to 3, TftpFinished when done
    char FilePath[TftpFilePathCapacity];   // home folder and requested name
    std::FILE* File;
    std::int32_t FileName; // offsets inside LastPacket, set by request handling
    std::int32_t Mode;
    std::int32_t BlockSize;
    std::int32_t Interval; // retransmission time in seconds
    std::uint16_t Block;
    std::int32_t ReceivedLength; // length of the datagram in LastPacket
    std::uint32_t LengthA;       // data bytes in DataA
    std::uint32_t LengthB;       // data bytes in DataB
    std::int32_t LastSendResult;
    TftpSocketAddress ClientAddress;
    unsigned char DataA[TftpDataPacketCapacity];
    unsigned char DataB[TftpDataPacketCapacity];
    unsigned char ErrorPacket[TftpShortPacketCapacity]; // empty text: no error pending
    unsigned char AnswerPacket[TftpShortPacketCapacity];
    unsigned char LastPacket[TftpReceiveCapacity];
    // For observers only, never on the wire: the file's size at the request (a read) or
    // the size the client announced with "tsize" (a write), 0 when not known.
    std::uint64_t ReportedSize;
};

// Each returns 0, 1 when an ERROR was prepared in ErrorPacket, or the errno value of a
// failed file operation for which no ERROR was prepared.
// HandleRequest: the request is in LastPacket, its sender in ClientAddress.
int HandleRequest(TftpTransfer& transfer, TftpSocket socket);
// After an ACK raised Block, or again with Block unchanged for a retransmission.
int SendNextBlock(TftpSocket socket, TftpTransfer& transfer);
// After a DATA numbered Block (already raised) came into LastPacket; its ACK is in AnswerPacket.
int ReceiveBlock(TftpTransfer& transfer, TftpSocket socket);

// 16-bit protocol fields in network byte order.
std::uint16_t PacketWord(const unsigned char* at);
void PutPacketWord(unsigned char* at, std::uint16_t value);

// ERROR packets in a record's ErrorPacket.
void PrepareError(TftpTransfer& transfer, std::uint16_t code, const char* text);
const char* ErrorText(const TftpTransfer& transfer);
bool ErrorPending(const TftpTransfer& transfer);
int ErrorPacketLength(const TftpTransfer& transfer);
// Bytes of the ACK or OACK in AnswerPacket; 0 when none was built.
int AnswerLength(const TftpTransfer& transfer);
void CloseTransferFile(TftpTransfer& transfer);
int SendPacket(TftpSocket socket, const TftpTransfer& transfer, const void* packet, int length);

// The value text of a request option in LastPacket, or nullptr when the request has none.
const char* FindRequestOption(const TftpTransfer& transfer, const char* name);

// Seconds since 1970. Tests replace the clock; nullptr restores the system's.
using TftpClockFunction = std::int64_t (*)();
void SetTftpClock(TftpClockFunction clock);
std::int64_t TftpNow();

#pragma once
// The steps of the server loop, apart from the thread so that tests and the fuzzer can
// drive them one datagram at a time.
#include "tftp/server.h"
#include "tftp/transfer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// Keys compare as byte strings; lookups by string_view allocate nothing.
struct TftpKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};
using TftpClientTable = std::map<std::string, std::unique_ptr<TftpTransfer>, TftpKeyLess>;
// Low 32 bits of a deadline at insertion; equal keys keep their insertion order.
using TftpDeadlineIndex = std::multimap<std::int32_t, TftpTransfer*>;

struct TftpServerLoop {
    TftpSocket socket = TftpInvalidSocket;
    std::unique_ptr<TftpTransfer> scratch = std::make_unique<TftpTransfer>();
    TftpClientTable clients;
    TftpDeadlineIndex deadlines;
    TftpObserver observer;
};

// R1: zero the scratch record and errno.
void BeginDatagram(TftpServerLoop& loop);
// R2 to R5: receive one datagram into the scratch record and handle it.
void TakeDatagram(TftpServerLoop& loop);
// R3 to R5 for the datagram in the scratch record (LastPacket, ReceivedLength, ClientAddress).
void HandleDatagram(TftpServerLoop& loop);
// Retransmits, times out and removes the records that are due.
void SweepDeadlines(TftpServerLoop& loop);
// Closes every file and empties both tables.
void ReleaseTransfers(TftpServerLoop& loop);

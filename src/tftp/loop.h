#pragma once
// The steps of the server loop, apart from the thread so that tests and the fuzzer can
// drive them one datagram at a time.
#include "tftp/server.h"
#include "tftp/transfer.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel {

inline constexpr std::size_t TftpMaxTransfers = 64;
inline constexpr std::size_t TftpMaxTransfersPerAddress = 8;
inline constexpr std::size_t TftpMaxRecords = 4 * TftpMaxTransfers; // finished ones included

// Keys compare as byte strings; lookups by string_view allocate nothing.
struct TftpKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};
using TftpClientTable = std::map<std::string, std::unique_ptr<TftpTransfer>, TftpKeyLess>;
// A record's deadline when its entry was made; equal keys keep their insertion order. An
// entry may be earlier than its record's deadline: it is moved when it comes due. One that
// is later (progress after a retransmission's longer wait) is moved at once.
using TftpDeadlineIndex = std::multimap<TftpTime, TftpTransfer*>;
// The records again, by their client's address and port (TftpSenderKey).
using TftpSenderIndex = std::unordered_map<std::uint64_t, TftpTransfer*>;

std::uint64_t TftpSenderKey(const TftpSocketAddress& sender);

struct TftpServerLoop {
    TftpSocket socket = TftpInvalidSocket;
    bool askDestination = false; // each datagram's destination is asked for (bound to any)
    std::unique_ptr<TftpTransfer> scratch = std::make_unique<TftpTransfer>();
    TftpClientTable clients;
    TftpDeadlineIndex deadlines;
    TftpSenderIndex senders;
    TftpTransfer* lastSender = nullptr; // the record the latest datagram found, while it lives
    std::uint64_t lastSenderKey = 0;
    std::chrono::milliseconds receiveTimeout{0}; // as set on the socket, 0 before that
    TftpObserver observer;
    std::size_t refusedInBurst = 0; // requests over the caps in the current burst
    std::uint64_t requestsStored = 0; // numbers the transfers in their order of arrival
    TftpTime lastRefusal;
};

// Zeroes the scratch record.
void BeginDatagram(TftpServerLoop& loop);
// Waits up to the socket's receive time-out for one datagram and handles it.
void TakeDatagram(TftpServerLoop& loop);
// Handles the datagram in the scratch record (lastPacket, receivedLength, clientAddress).
void HandleDatagram(TftpServerLoop& loop);
// Retransmits, times out and removes the records that are due; returns the time it swept at.
TftpTime SweepDeadlines(TftpServerLoop& loop);
// How long the loop may wait for a datagram from now: until the earliest deadline, at most
// longest.
std::chrono::milliseconds LoopWait(const TftpServerLoop& loop, std::chrono::milliseconds longest, TftpTime now);
// Keeps the socket's receive time-out at LoopWait: set again only when the one set would end
// a wait more than a moment early or late, so a running transfer seldom pays for it.
void FollowEarliestDeadline(TftpServerLoop& loop, std::chrono::milliseconds longest, TftpTime now);
// Closes every file and empties both tables.
void ReleaseTransfers(TftpServerLoop& loop);

} // namespace ostrel

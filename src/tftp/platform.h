#pragma once
// What the TFTP server needs from the host: sockets, the executable's path, the folder
// separator. One .cpp per host implements it (platform_posix.cpp here).
#include <cstdint>
#include <string>

using TftpSocket = std::intptr_t;
inline constexpr TftpSocket TftpInvalidSocket = -1;

// An IPv4 socket address; port and address in network byte order.
struct TftpSocketAddress {
    std::uint32_t address;
    std::uint16_t port;
};

// Lets another thread cut a socket wait short.
struct TftpWakeup {
    TftpSocket readEnd = TftpInvalidSocket;
    TftpSocket writeEnd = TftpInvalidSocket;
};

enum class TftpBindResult { Bound, Refused, NotPermitted };

// Start and release of the socket layer; a host without one does nothing and succeeds.
bool StartSocketLayer();
void ReleaseSocketLayer();

// A new IPv4 UDP socket; TftpInvalidSocket with the layer's error code in *error on failure.
TftpSocket OpenUdpSocket(long* error);
// Binds to address:port (port 0: any free port) and reports the port actually bound.
TftpBindResult BindUdpSocket(TftpSocket socket, std::uint32_t address, std::uint16_t port,
                             std::uint16_t* boundPort);
void CloseSocket(TftpSocket socket);

// Waits up to seconds until the socket or the wake-up is readable; true when the socket is.
bool WaitReadable(TftpSocket socket, const TftpWakeup& wakeup, int seconds);
// One datagram into buffer: its length, or -1 when the receive failed or the datagram was
// larger than capacity.
int ReceiveDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender);
// Bytes sent, or -1. A failed send leaves errno as it was: it is not a file error.
int SendDatagram(TftpSocket socket, const void* data, int length, const TftpSocketAddress& to);

bool OpenWakeup(TftpWakeup* wakeup);
void SignalWakeup(const TftpWakeup& wakeup);
void CloseWakeup(TftpWakeup* wakeup);

// A dotted IPv4 address in network byte order, or 0xFFFFFFFF when the text is not one.
std::uint32_t ParseIpv4Address(const char* text);

// The full path of the running executable; empty when the host cannot tell.
std::string ExecutablePath();
char FolderSeparator();

// The message for a bind refused for lack of privilege, with the host's remedy.
std::string BindNotPermittedText(std::uint16_t port);

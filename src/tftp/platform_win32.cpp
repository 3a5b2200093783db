// Windows Sockets 2 and GetModuleFileNameA.
#include "tftp/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <vector>

namespace {

SOCKET Handle(TftpSocket socket)
{
    return static_cast<SOCKET>(socket);
}

sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = port;
    result.sin_addr.s_addr = address;
    return result;
}

// Reads and sends never block the loop: it waits in select and nowhere else.
void MakeNonBlocking(SOCKET socket)
{
    u_long on = 1;
    ::ioctlsocket(socket, FIONBIO, &on);
}

} // namespace

bool StartSocketLayer()
{
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void ReleaseSocketLayer()
{
    ::WSACleanup();
}

TftpSocket OpenUdpSocket(long* error)
{
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket == INVALID_SOCKET) {
        *error = ::WSAGetLastError();
        return TftpInvalidSocket;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    MakeNonBlocking(socket);
    return static_cast<TftpSocket>(socket);
}

TftpBindResult BindUdpSocket(TftpSocket socket, std::uint32_t address, std::uint16_t port,
                             std::uint16_t* boundPort)
{
    // Windows asks no privilege for a low port: every refusal is a port in use (or an
    // address the host does not have).
    const sockaddr_in local = ToSockaddr(address, ::htons(port));
    if (::bind(Handle(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return TftpBindResult::Refused;
    sockaddr_in bound{};
    int length = sizeof bound;
    ::getsockname(Handle(socket), reinterpret_cast<sockaddr*>(&bound), &length);
    *boundPort = ::ntohs(bound.sin_port);
    return TftpBindResult::Bound;
}

void CloseSocket(TftpSocket socket)
{
    if (socket != TftpInvalidSocket)
        ::closesocket(Handle(socket));
}

bool WaitReadable(TftpSocket socket, const TftpWakeup& wakeup, int seconds)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Handle(socket), &readable);
    if (wakeup.readEnd != TftpInvalidSocket)
        FD_SET(Handle(wakeup.readEnd), &readable);
    timeval wait{seconds, 0};
    const int count = ::select(0, &readable, nullptr, nullptr, &wait);
    return count > 0 && FD_ISSET(Handle(socket), &readable);
}

int ReceiveDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender)
{
    // A datagram larger than the buffer fails with WSAEMSGSIZE and is gone: dropped.
    sockaddr_in from{};
    int length = sizeof from;
    const int received = ::recvfrom(Handle(socket), static_cast<char*>(buffer), capacity, 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
    if (received == SOCKET_ERROR)
        return -1;
    sender->address = from.sin_addr.s_addr;
    sender->port = from.sin_port;
    return received;
}

int SendDatagram(TftpSocket socket, const void* data, int length, const TftpSocketAddress& to)
{
    const sockaddr_in peer = ToSockaddr(to.address, to.port);
    const int sent = ::sendto(Handle(socket), static_cast<const char*>(data), length, 0,
                              reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return sent == SOCKET_ERROR ? -1 : sent;
}

// select() takes sockets only: the wake-up is a datagram to a socket of its own on loopback.
bool OpenWakeup(TftpWakeup* wakeup)
{
    long error = 0;
    const TftpSocket readEnd = OpenUdpSocket(&error);
    const TftpSocket writeEnd = OpenUdpSocket(&error);
    std::uint16_t port = 0;
    const std::uint32_t loopback = ::htonl(INADDR_LOOPBACK);
    bool ready = readEnd != TftpInvalidSocket && writeEnd != TftpInvalidSocket &&
                 BindUdpSocket(readEnd, loopback, 0, &port) == TftpBindResult::Bound;
    if (ready) {
        const sockaddr_in target = ToSockaddr(loopback, ::htons(port));
        ready = ::connect(Handle(writeEnd), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    }
    if (!ready) {
        CloseSocket(readEnd);
        CloseSocket(writeEnd);
        return false;
    }
    wakeup->readEnd = readEnd;
    wakeup->writeEnd = writeEnd;
    return true;
}

void SignalWakeup(const TftpWakeup& wakeup)
{
    if (wakeup.writeEnd != TftpInvalidSocket)
        ::send(Handle(wakeup.writeEnd), "", 1, 0);
}

void CloseWakeup(TftpWakeup* wakeup)
{
    CloseSocket(wakeup->readEnd);
    CloseSocket(wakeup->writeEnd);
    *wakeup = TftpWakeup{};
}

std::uint32_t ParseIpv4Address(const char* text)
{
    return ::inet_addr(text);
}

std::string ExecutablePath()
{
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size())
            return std::string(path.data(), length);
        path.resize(path.size() * 2); // cut short: try a larger buffer
    }
}

char FolderSeparator()
{
    return '\\';
}

std::string BindNotPermittedText(std::uint16_t port)
{
    return "Error: Port " + std::to_string(port) + " already in use.";
}

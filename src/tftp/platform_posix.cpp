// BSD sockets and /proc/self/exe.
#include "tftp/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int Fd(TftpSocket socket)
{
    return static_cast<int>(socket);
}

sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = port;
    result.sin_addr.s_addr = address;
    return result;
}

} // namespace

bool StartSocketLayer()
{
    return true;
}

void ReleaseSocketLayer() {}

TftpSocket OpenUdpSocket(long* error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return TftpInvalidSocket;
    }
    return fd;
}

TftpBindResult BindUdpSocket(TftpSocket socket, std::uint32_t address, std::uint16_t port,
                             std::uint16_t* boundPort)
{
    const sockaddr_in local = ToSockaddr(address, htons(port));
    if (::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return errno == EACCES || errno == EPERM ? TftpBindResult::NotPermitted
                                                 : TftpBindResult::Refused;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&bound), &length);
    *boundPort = ntohs(bound.sin_port);
    return TftpBindResult::Bound;
}

void CloseSocket(TftpSocket socket)
{
    if (socket != TftpInvalidSocket)
        ::close(Fd(socket));
}

bool WaitReadable(TftpSocket socket, const TftpWakeup& wakeup, int seconds)
{
    pollfd watched[2] = {{Fd(socket), POLLIN, 0}, {Fd(wakeup.readEnd), POLLIN, 0}};
    const int saved = errno;
    const int count = ::poll(watched, 2, seconds * 1000);
    errno = saved;
    return count > 0 && (watched[0].revents & POLLIN) != 0;
}

int ReceiveDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender)
{
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int saved = errno;
    // MSG_TRUNC reports a datagram's real length, so one too large for the buffer is seen.
    const ssize_t received = ::recvfrom(Fd(socket), buffer, static_cast<size_t>(capacity),
                                        MSG_TRUNC | MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &length);
    errno = saved;
    if (received < 0 || received > capacity)
        return -1;
    sender->address = from.sin_addr.s_addr;
    sender->port = from.sin_port;
    return static_cast<int>(received);
}

int SendDatagram(TftpSocket socket, const void* data, int length, const TftpSocketAddress& to)
{
    const sockaddr_in peer = ToSockaddr(to.address, to.port);
    const int saved = errno;
    const ssize_t sent = ::sendto(Fd(socket), data, static_cast<size_t>(length), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    errno = saved;
    return sent < 0 ? -1 : static_cast<int>(sent);
}

bool OpenWakeup(TftpWakeup* wakeup)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    wakeup->readEnd = ends[0];
    wakeup->writeEnd = ends[1];
    return true;
}

void SignalWakeup(const TftpWakeup& wakeup)
{
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(Fd(wakeup.writeEnd), &byte, 1);
    errno = saved;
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
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof path))
        return {};
    return std::string(path, static_cast<size_t>(length));
}

char FolderSeparator()
{
    return '/';
}

std::string BindNotPermittedText(std::uint16_t port)
{
    std::string executable = ExecutablePath();
    if (executable.empty())
        executable = "<program>";
    return "Error: Port " + std::to_string(port) +
           " needs privileges: binding a port below 1024 needs root or the "
           "CAP_NET_BIND_SERVICE capability. Run as root, or give the program the capability: "
           "setcap cap_net_bind_service=+ep " + executable;
}

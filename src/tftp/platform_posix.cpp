// BSD sockets, POSIX files and /proc/self/exe.
#include "tftp/platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace ostrel {
namespace {

// Implements the host layer of the TFTP server with BSD sockets and POSIX file calls. Both ways of
// receiving run through one routine and differ only in a flag; sending builds the same control
// record, so the local address read from a request can go back out as the source of the reply. The
// file functions fit the order create, write, finish, move into place. A failure is read from
// errno close to the call that caused it and travels on as a value, so callers need not look at
// errno themselves.
int Fd(TftpSocket socket)
{
    return static_cast<int>(socket);
}

// Stores both values unchanged, so they must already be in network byte order. BindUdpSocket
// converts its port first; SendDatagram passes on what a receive stored.
sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = port;
    result.sin_addr.s_addr = address;
    return result;
}

SystemError LastError()
{
    // Copied first, since building the text may itself change errno.
    const int code = errno;
    return {code, std::strerror(code)};
}

// Sorts error numbers into the few cases callers tell apart. ENOTDIR counts as not found because a
// path such as a/b cannot exist when a is a plain file. Numbers without a case, a full disk for
// example, become Other.
FileProblem ProblemOf(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return FileProblem::NotFound;
    case EACCES:
    case EPERM:
    case ELOOP:
        return FileProblem::Denied;
    case EEXIST:
        return FileProblem::Exists;
    default:
        return FileProblem::Other;
    }
}

FileOpening Failed(SystemError error)
{
    const FileProblem problem = ProblemOf(error.code);
    return {nullptr, problem, std::move(error)};
}

// Takes over the descriptor: on success the stream owns it and fclose closes it, on failure it is
// closed here. Callers must not close it in either case.
FileOpening AsStream(int fd, const char* mode)
{
    std::FILE* file = ::fdopen(fd, mode);
    if (!file) {
        // Read before the close, which could overwrite errno.
        SystemError error = LastError();
        ::close(fd);
        return Failed(std::move(error));
    }
    return {file, FileProblem::None, {}};
}

// A number from the environment, or -1.
long EnvironmentNumber(const char* name)
{
    const char* text = std::getenv(name);
    // An empty value must stop here: strtol would turn it into 0, which is root's id.
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text has to be a number: "1000" gives 1000, while "1000x" and "-5" give -1.
    return *end == 0 && value >= 0 ? value : -1;
}

} // namespace

bool StartSocketLayer()
{
    return true;
}

void ReleaseSocketLayer() {}

TftpSocket OpenUdpSocket(SystemError* error)
{
    // SOCK_CLOEXEC keeps the socket out of programs started through exec.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = LastError();
        return TftpInvalidSocket;
    }
    return fd;
}

TftpBinding BindUdpSocket(TftpSocket socket, std::uint32_t address, std::uint16_t port)
{
    // The port arrives in host order, the address already in network order, so only the port is
    // converted.
    const sockaddr_in local = ToSockaddr(address, htons(port));
    if (::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        SystemError error = LastError();
        switch (error.code) {
        case EADDRINUSE:
            return {TftpBindFailure::PortInUse, std::move(error)};
        case EADDRNOTAVAIL:
            return {TftpBindFailure::AddressNotHere, std::move(error)};
        case EACCES:
        case EPERM:
            return {TftpBindFailure::NotPermitted, std::move(error)};
        default:
            return {TftpBindFailure::Other, std::move(error)};
        }
    }
    // Bound to one address, every datagram was sent to it and every reply leaves from it.
    const int on = 1;
    const bool any = address == INADDR_ANY;
    if (any)
        ::setsockopt(Fd(socket), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Asks the system for the port, because a request for port 0 lets the kernel choose one and
    // only the bound socket knows which.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&bound), &length);
    return {TftpBindFailure::None, {}, ntohs(bound.sin_port), any};
}

void CloseSocket(TftpSocket socket)
{
    if (socket != TftpInvalidSocket)
        ::close(Fd(socket));
}

namespace {

// MSG_TRUNC reports a datagram's real length, so one too large for the buffer is seen.
int ReceivePlain(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender, int flags)
{
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // With a capacity of 516, a datagram of 600 bytes returns 600 here and is then refused,
    // instead of passing as a complete one of 516.
    const ssize_t received = ::recvfrom(Fd(socket), buffer, static_cast<size_t>(capacity), MSG_TRUNC | flags,
                                        reinterpret_cast<sockaddr*>(&from), &length);
    // On this path *sender is left as it was, so callers may read it only after a result of 0 or
    // more.
    if (received < 0 || received > capacity)
        return -1;
    sender->address = from.sin_addr.s_addr;
    sender->port = from.sin_port;
    return static_cast<int>(received);
}

// Room for one IP_PKTINFO record beside a datagram.
struct PacketInfoControl {
    // The CMSG macros read headers in place, hence the alignment; CMSG_SPACE counts the header and
    // the padding as well as the data.
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// One datagram to or from peer, with its IP_PKTINFO record in control.
msghdr MessageOf(sockaddr_in& peer, iovec& part, PacketInfoControl& control)
{
    // The result only points at peer, part and control, so all three must outlive its use. On a
    // receive the kernel fills peer; on a send it names the destination.
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    return message;
}

int Receive(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender,
            std::uint32_t* localAddress, int flags)
{
    if (!localAddress)
        return ReceivePlain(socket, buffer, capacity, sender, flags);
    sockaddr_in from{};
    iovec part{buffer, static_cast<size_t>(capacity)};
    PacketInfoControl control;
    msghdr message = MessageOf(from, part, control);
    const ssize_t received = ::recvmsg(Fd(socket), &message, MSG_TRUNC | flags);
    if (received < 0 || received > capacity)
        return -1;
    *localAddress = 0;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item))
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out because CMSG_DATA need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            *localAddress = info.ipi_spec_dst.s_addr; // ours, also for a broadcast request
        }
    sender->address = from.sin_addr.s_addr;
    sender->port = from.sin_port;
    return static_cast<int>(received);
}

} // namespace

int ReceiveDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender,
                    std::uint32_t* localAddress)
{
    // With MSG_DONTWAIT an empty queue gives -1 at once, whatever time-out the socket has.
    return Receive(socket, buffer, capacity, sender, localAddress, MSG_DONTWAIT);
}

int WaitForDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender,
                    std::uint32_t* localAddress)
{
    // Without the flag the call blocks, and the time-out from SetReceiveTimeout is what bounds it.
    return Receive(socket, buffer, capacity, sender, localAddress, 0);
}

void SetReceiveTimeout(TftpSocket socket, std::chrono::milliseconds timeout)
{
    // A zero timeval means no time-out at all, so 0 or less is raised to 1 ms; otherwise the wait
    // could last forever.
    const auto milliseconds = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
    // Splits into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and 500000 µs.
    const timeval wait{static_cast<time_t>(milliseconds / 1000),
                       static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// Shutting the receiving side down wakes a blocked receive; it and every later one return 0.
void WakeReceiver(TftpSocket socket)
{
    ::shutdown(Fd(socket), SHUT_RD);
}

int SendDatagram(TftpSocket socket, const void* data, int length, const TftpSocketAddress& to,
                 std::uint32_t from)
{
    sockaddr_in peer = ToSockaddr(to.address, to.port);
    // Starts as failed, so that a from of 0 goes straight to the plain send below.
    ssize_t sent = -1;
    if (from != 0) {
        // iovec has no const form; sendmsg only reads the data.
        iovec part{const_cast<void*>(data), static_cast<size_t>(length)};
        PacketInfoControl control{};
        msghdr message = MessageOf(peer, part, control);
        cmsghdr* item = CMSG_FIRSTHDR(&message);
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        // The record's own length leaves out the trailing padding that the buffer size includes.
        item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = from;
        std::memcpy(CMSG_DATA(item), &info, sizeof info);
        sent = ::sendmsg(Fd(socket), &message, MSG_DONTWAIT);
    }
    if (sent < 0) // no source asked, or the address may have gone: the host picks one
        sent = ::sendto(Fd(socket), data, static_cast<size_t>(length), MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

std::uint32_t ParseIpv4Address(const char* text)
{
    // inet_addr answers in network byte order and returns INADDR_NONE, all bits set, for text it
    // cannot parse.
    return ::inet_addr(text);
}

std::string ExecutablePath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and counts as unknown.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof path))
        return {};
    // The length is passed because readlink writes no terminating zero.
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

// The text flag goes unused, since POSIX streams treat text and binary alike.
FileOpening OpenRegularFile(const char* path, bool)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Failed(LastError());
    struct stat status{};
    // Checks the open descriptor and not the path, so the file tested is the very one that will be
    // read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return {nullptr, FileProblem::NotRegular, {ENODEV, "not a regular file"}};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return AsStream(fd, "rb");
}

FileOpening CreateNewFile(const char* path, bool)
{
    // O_EXCL makes the test and the creation one step: a name already taken, even by a dangling
    // link, fails with EEXIST, which becomes Exists. The umask narrows the 0666.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return Failed(LastError());
    return AsStream(fd, "wb");
}

PathKind KindOfPath(const char* path)
{
    // lstat looks at the link itself, so a dangling link is reported as Link and not as Missing.
    struct stat status{};
    if (::lstat(path, &status) != 0)
        return PathKind::Missing;
    if (S_ISLNK(status.st_mode))
        return PathKind::Link;
    return S_ISREG(status.st_mode) ? PathKind::Regular : PathKind::Other;
}

SystemError ReadFromFile(std::FILE* file, void* buffer, std::size_t size, std::size_t* got)
{
    // Cleared so that a number left by an earlier call is not taken for this read's error. If the
    // read sets none, EIO stands in, because a code of 0 would count as success.
    errno = 0;
    *got = std::fread(buffer, 1, size, file);
    // A short count alone may just be the end of the file; only ferror marks a failure. At the
    // end, *got is below size and the result is empty.
    if (std::ferror(file))
        return errno != 0 ? LastError() : SystemError{EIO, std::strerror(EIO)};
    return {};
}

SystemError WriteToFile(std::FILE* file, const void* data, std::size_t size)
{
    // Size 0 is handled apart because fwrite then returns 0, which would look like a failure. The
    // block is written as one item, so 1 means that all of it was accepted, perhaps only into the
    // buffer; a full disk may not show until FinishFile.
    if (size == 0 || std::fwrite(data, size, 1, file) == 1)
        return {};
    return errno != 0 ? LastError() : SystemError{EIO, std::strerror(EIO)};
}

SystemError FinishFile(std::FILE* file)
{
    SystemError error;
    // The order matters: fflush hands the stream's buffer to the kernel, and only then can fsync
    // bring it to the disk.
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)
        error = LastError();
    // Runs after a failure too, so the stream is gone in every case and must not be used again.
    // The first error is kept, as it is nearer the cause.
    if (std::fclose(file) != 0 && !error.Failed())
        error = LastError();
    return error;
}

FileProblem MoveIntoPlace(const char* from, const char* to, bool replace, SystemError* error)
{
    if (replace) {
        // rename swaps the name in one step, so a reader of to finds either the old file or the
        // new one.
        if (::rename(from, to) == 0)
            return FileProblem::None;
        *error = LastError();
        return ProblemOf(error->code);
    }
    // A hard link never replaces what is there; the temporary name goes afterwards. A file
    // system without hard links gets the rename after a look.
    if (::link(from, to) == 0) {
        ::unlink(from);
        return FileProblem::None;
    }
    *error = LastError();
    if (error->code == EEXIST || KindOfPath(to) != PathKind::Missing)
        return FileProblem::Exists;
    // Reached when link failed although nothing was seen at to. If this rename succeeds, *error
    // still holds the number from link, so callers must go by the returned problem.
    if (::rename(from, to) == 0)
        return FileProblem::None;
    *error = LastError();
    return ProblemOf(error->code);
}

void RemoveFile(const char* path)
{
    ::unlink(path);
}

void ReturnFreeMemory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

std::string DropFileRightsToInvokingUser()
{
    // Without root there are no rights to drop, and nothing to log.
    if (::geteuid() != 0)
        return {};
    const long user = EnvironmentNumber("SUDO_UID");
    const long group = EnvironmentNumber("SUDO_GID");
    // Both ids are needed; if either is missing or malformed, the thread's rights stay as they are
    // and the log line says so.
    if (user < 0 || group < 0)
        return "TFTP: running as root, files are served with root's rights; "
               "prefer giving the program the capability to bind port 69 "
               "(setcap cap_net_bind_service=+ep) and running it as yourself";
    // Per thread on Linux: only this thread's file accesses change.
    ::setfsgid(static_cast<gid_t>(group));
    ::setfsuid(static_cast<uid_t>(user));
    return "TFTP: files are opened with the rights of user " + std::to_string(user) +
           " (from sudo)";
}

} // namespace ostrel

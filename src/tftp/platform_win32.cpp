// Windows Sockets 2, the C runtime's files and GetModuleFileNameA.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600 // WSASendMsg
#endif
#include "tftp/platform.h"

#include <algorithm>

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <vector>

namespace ostrel {
namespace {

SOCKET Handle(TftpSocket socket)
{
    return static_cast<SOCKET>(socket);
}

// Both values are stored as given, so they must already be in network byte order: BindUdpSocket
// runs its port through htons first, while SendDatagram passes back the raw fields that
// WaitForDatagram stored.
sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = port;
    result.sin_addr.s_addr = address;
    return result;
}

// FormatMessageA allocates the text itself, hence the pointer's address in the call and the
// LocalFree after it. System messages end in a full stop and a line break, which are stripped so
// the text can stand inside a longer line. A code without a message, say 12345, gives "error
// 12345".
std::string SystemText(DWORD code)
{
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length ? std::string(text, length) : "error " + std::to_string(code);
    ::LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
        result.pop_back();
    return result;
}

// Call this straight after the failing Winsock call, because a later call can overwrite the
// thread's last error.
SystemError LastSocketError()
{
    const int code = ::WSAGetLastError();
    return {code, SystemText(static_cast<DWORD>(code))};
}

SystemError LastCrtError()
{
    // Callers clear errno before their file calls, so 0 here means the runtime failed without
    // giving a cause; EIO keeps the code non-zero.
    const int code = errno != 0 ? errno : EIO;
    return {code, std::strerror(code)};
}

// Takes errno values only. MoveIntoPlace sorts its Windows codes itself, since the same number can
// mean different things in the two sets: 13 is EACCES here but ERROR_INVALID_DATA there.
FileProblem ProblemOf(int code)
{
    switch (code) {
    case ENOENT:
        return FileProblem::NotFound;
    case EACCES:
    case EPERM:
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

// Takes over fd: on success the stream owns it and fclose closes it, on failure it is closed here,
// so the caller must not close it again. The mode has to agree with the flags fd was opened with.
FileOpening AsStream(int fd, const char* mode)
{
    std::FILE* file = ::_fdopen(fd, mode);
    if (!file) {
        // Captured before _close, which may change errno.
        SystemError error = LastCrtError();
        ::_close(fd);
        return Failed(std::move(error));
    }
    return {file, FileProblem::None, {}};
}

// The message only points at peer, part and control, so all three must outlive the call that uses
// it.
WSAMSG MessageOf(sockaddr_in* peer, WSABUF* part, char* control, ULONG controlSize)
{
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(peer);
    message.namelen = sizeof *peer;
    message.lpBuffers = part;
    message.dwBufferCount = 1;
    message.Control = WSABUF{controlSize, control};
    return message;
}

// WSARecvMsg is an extension function whose address has to be requested through an open socket. A
// null result makes WaitForDatagram fall back to recvfrom.
LPFN_WSARECVMSG ReceiveMessageFunction(SOCKET socket)
{
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD bytes = 0;
    if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                   &bytes, nullptr, nullptr) != 0)
        return nullptr;
    return function;
}

} // namespace

// Winsock counts successful starts, so each one needs its own ReleaseSocketLayer.
bool StartSocketLayer()
{
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void ReleaseSocketLayer()
{
    ::WSACleanup();
}

TftpSocket OpenUdpSocket(SystemError* error)
{
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket == INVALID_SOCKET) {
        *error = LastSocketError();
        return TftpInvalidSocket;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    // Asks the stack to report each datagram's destination address, which WaitForDatagram reads
    // from the control data. If no address is reported, it stays 0 and SendDatagram lets the stack
    // choose the source.
    DWORD on = 1;
    ::setsockopt(socket, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<TftpSocket>(socket);
}

// The address comes in network byte order, the port in host order. Port 0 lets the system choose,
// which is why the result carries the port read back from the socket and not the argument.
TftpBinding BindUdpSocket(TftpSocket socket, std::uint32_t address, std::uint16_t port)
{
    // Windows asks no privilege for a low port.
    const sockaddr_in local = ToSockaddr(address, ::htons(port));
    if (::bind(Handle(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        SystemError error = LastSocketError();
        // Windows reports WSAEACCES when another socket holds the port exclusively, so it counts
        // as a port in use.
        const TftpBindFailure failure = error.code == WSAEADDRINUSE || error.code == WSAEACCES
                                            ? TftpBindFailure::PortInUse
                                        : error.code == WSAEADDRNOTAVAIL ? TftpBindFailure::AddressNotHere
                                                                         : TftpBindFailure::Other;
        return {failure, std::move(error)};
    }
    sockaddr_in bound{};
    int length = sizeof bound;
    ::getsockname(Handle(socket), reinterpret_cast<sockaddr*>(&bound), &length);
    return {TftpBindFailure::None, {}, ::ntohs(bound.sin_port), address == INADDR_ANY};
}

void CloseSocket(TftpSocket socket)
{
    if (socket != TftpInvalidSocket)
        ::closesocket(Handle(socket));
}

// Sockets block: a receive waits up to the socket's time-out (SO_RCVTIMEO).
int WaitForDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender,
                    std::uint32_t* localAddress)
{
    // A datagram larger than the buffer fails with WSAEMSGSIZE and is gone: dropped.
    static const LPFN_WSARECVMSG receiveMessage = ReceiveMessageFunction(Handle(socket));
    sockaddr_in from{};
    // The plain path serves callers that need no local address and stacks without WSARecvMsg; the
    // address is then reported as 0, for unknown.
    if (!receiveMessage || !localAddress) {
        if (localAddress)
            *localAddress = 0;
        int length = sizeof from;
        const int received = ::recvfrom(Handle(socket), static_cast<char*>(buffer), capacity, 0,
                                        reinterpret_cast<sockaddr*>(&from), &length);
        if (received == SOCKET_ERROR)
            return -1;
        sender->address = from.sin_addr.s_addr;
        sender->port = from.sin_port;
        return received;
    }
    WSABUF part{static_cast<ULONG>(capacity), static_cast<char*>(buffer)};
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    // The address is cleared before the receive, so a failure or a datagram without packet
    // information cannot leave an old one behind.
    WSAMSG message = MessageOf(&from, &part, control, sizeof control);
    *localAddress = 0;
    DWORD received = 0;
    if (receiveMessage(Handle(socket), &message, &received, nullptr, nullptr) != 0)
        return -1;
    for (WSACMSGHDR* item = WSA_CMSG_FIRSTHDR(&message); item; item = WSA_CMSG_NXTHDR(&message, item))
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(item), sizeof info);
            *localAddress = info.ipi_addr.s_addr;
        }
    sender->address = from.sin_addr.s_addr;
    sender->port = from.sin_port;
    // 0 is a valid result, an empty datagram such as the one WakeReceiver sends; -1 is a failure
    // or a time-out.
    return static_cast<int>(received);
}

// A non-zero from sets the source address, so that a host with several addresses can answer from
// the one the peer wrote to. Returns the bytes sent, or -1.
int SendDatagram(TftpSocket socket, const void* data, int length, const TftpSocketAddress& to,
                 std::uint32_t from)
{
    sockaddr_in peer = ToSockaddr(to.address, to.port);
    if (from != 0) {
        WSABUF part{static_cast<ULONG>(length), static_cast<char*>(const_cast<void*>(data))};
        char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
        WSAMSG message = MessageOf(&peer, &part, control, sizeof control);
        WSACMSGHDR* item = WSA_CMSG_FIRSTHDR(&message);
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        // The header's length leaves out the trailing padding (WSA_CMSG_LEN), while the buffer has
        // to include it (WSA_CMSG_SPACE).
        item->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
        IN_PKTINFO info{};
        info.ipi_addr.s_addr = from;
        std::memcpy(WSA_CMSG_DATA(item), &info, sizeof info);
        DWORD sent = 0;
        if (::WSASendMsg(Handle(socket), &message, 0, &sent, nullptr, nullptr) == 0)
            return static_cast<int>(sent);
        // A stack that refuses the source address still gets the reply out.
    }
    const int sent = ::sendto(Handle(socket), static_cast<const char*>(data), length, 0,
                              reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return sent == SOCKET_ERROR ? -1 : sent;
}

// Polls instead of waiting: the zero time-out makes select return at once, so -1 also means that
// nothing had arrived.
int ReceiveDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender,
                    std::uint32_t* localAddress)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Handle(socket), &readable);
    timeval now{0, 0};
    if (::select(0, &readable, nullptr, nullptr, &now) != 1)
        return -1;
    return WaitForDatagram(socket, buffer, capacity, sender, localAddress);
}

void SetReceiveTimeout(TftpSocket socket, std::chrono::milliseconds timeout)
{
    // Winsock reads a time-out of 0 as wait for ever, so anything below 1 ms is raised: -5 and 0
    // become 1, 1500 stays 1500.
    const DWORD milliseconds = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    ::setsockopt(Handle(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                 sizeof milliseconds);
}

// Winsock has no shutdown that wakes a receive: an empty datagram to the socket's own address.
void WakeReceiver(TftpSocket socket)
{
    sockaddr_in self{};
    int length = sizeof self;
    if (::getsockname(Handle(socket), reinterpret_cast<sockaddr*>(&self), &length) != 0)
        return;
    if (self.sin_addr.s_addr == INADDR_ANY)
        self.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::sendto(Handle(socket), "", 0, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
}

// The result is in network byte order, as BindUdpSocket takes it. Text that is no address gives
// INADDR_NONE, the same value as 255.255.255.255.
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
        // A path that was cut short returns the full buffer size, so only a smaller length is
        // complete: with 260 bytes, 259 is accepted and 260 leads to a retry with 520.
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

FileOpening OpenRegularFile(const char* path, bool text)
{
    errno = 0;
    const int fd = ::_open(path, _O_RDONLY | (text ? _O_TEXT : _O_BINARY) | _O_NOINHERIT);
    if (fd < 0)
        return Failed(LastCrtError());
    struct _stat64 status{};
    // The test looks at the open descriptor, not the path, so it concerns the very file that will
    // be read. A device can pass _open and is turned away here.
    if (::_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        ::_close(fd);
        return {nullptr, FileProblem::NotRegular, {ENODEV, "not a regular file"}};
    }
    return AsStream(fd, text ? "rt" : "rb");
}

FileOpening CreateNewFile(const char* path, bool text)
{
    errno = 0;
    // _O_EXCL makes the existence test and the creation one step. An existing file gives EEXIST
    // and so FileProblem::Exists, which tells the caller to try another name.
    const int fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | (text ? _O_TEXT : _O_BINARY) | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return Failed(LastCrtError());
    return AsStream(fd, text ? "wt" : "wb");
}

PathKind KindOfPath(const char* path)
{
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::Missing;
    // Tested before the directory flag, because a link to a folder carries both. The attributes
    // are those of the link, not of its target.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PathKind::Link;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::Other : PathKind::Regular;
}

SystemError ReadFromFile(std::FILE* file, void* buffer, std::size_t size, std::size_t* got)
{
    errno = 0;
    *got = std::fread(buffer, 1, size, file);
    // A short count at the end of the file is no error; only the stream's error flag decides.
    return std::ferror(file) ? LastCrtError() : SystemError{};
}

SystemError WriteToFile(std::FILE* file, const void* data, std::size_t size)
{
    errno = 0;
    // The data goes out as one element, so fwrite returns 1 only when all of it was taken. Size 0
    // is settled first because fwrite would return 0 for it, which looks like a failure.
    if (size == 0 || std::fwrite(data, size, 1, file) == 1)
        return {};
    return LastCrtError();
}

// The order matters: fflush hands the runtime's buffer to the system, and only then can _commit
// push it to the disk. The stream is closed whatever happens and must not be used afterwards; the
// first error is the one returned.
SystemError FinishFile(std::FILE* file)
{
    SystemError error;
    errno = 0;
    if (std::fflush(file) != 0 || ::_commit(::_fileno(file)) != 0)
        error = LastCrtError();
    if (std::fclose(file) != 0 && !error.Failed())
        error = LastCrtError();
    return error;
}

FileProblem MoveIntoPlace(const char* from, const char* to, bool replace, SystemError* error)
{
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    if (::MoveFileExA(from, to, replace ? MOVEFILE_REPLACE_EXISTING : 0))
        return FileProblem::None;
    // Saved before SystemText runs, whose own system calls may change the last error.
    const DWORD code = ::GetLastError();
    *error = {static_cast<int>(code), SystemText(code)};
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return FileProblem::Exists;
    return code == ERROR_ACCESS_DENIED ? FileProblem::Denied : FileProblem::Other;
}

void RemoveFile(const char* path)
{
    ::DeleteFileA(path);
}

void ReturnFreeMemory() {}

std::string DropFileRightsToInvokingUser()
{
    return {};
}

} // namespace ostrel

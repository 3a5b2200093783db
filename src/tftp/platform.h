#pragma once
// What the TFTP server needs from the host: sockets, files, the executable's path, the folder
// separator. One .cpp per host implements it; the system's error numbers are read only there.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ostrel {

using TftpSocket = std::intptr_t;
inline constexpr TftpSocket TftpInvalidSocket = -1;

// An IPv4 socket address; port and address in network byte order.
struct TftpSocketAddress {
    std::uint32_t address;
    std::uint16_t port;
};

// A failed system call: the system's error number and its text.
struct SystemError {
    int code = 0;
    std::string text;
    bool Failed() const { return code != 0; }
};

enum class TftpBindFailure { None, PortInUse, AddressNotHere, NotPermitted, Other };
struct TftpBinding {
    TftpBindFailure failure = TftpBindFailure::None;
    SystemError error;
    std::uint16_t port = 0; // the port actually bound
    // Bound to any address: a reply must name the address its request was sent to.
    bool needsDestination = false;
};

// Start and release of the socket layer; a host without one does nothing and succeeds.
bool StartSocketLayer();
void ReleaseSocketLayer();

// A new IPv4 UDP socket; TftpInvalidSocket and the error on failure.
TftpSocket OpenUdpSocket(SystemError* error);
// Binds to address:port (port 0: any free port). A socket bound to any address can report
// each datagram's destination address; one bound to an address need not (it is that one).
TftpBinding BindUdpSocket(TftpSocket socket, std::uint32_t address, std::uint16_t port);
void CloseSocket(TftpSocket socket);

// One datagram into buffer if one is waiting: its length, or -1 when none was, the receive
// failed or the datagram was larger than capacity. *localAddress: the address it was sent
// to, 0 when unknown; without localAddress a plain receive that asks for none.
int ReceiveDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender,
                    std::uint32_t* localAddress);
// The same, waiting for a datagram up to the socket's receive time-out; -1 also when the
// time-out passed. After WakeReceiver it may return 0 at once.
int WaitForDatagram(TftpSocket socket, void* buffer, int capacity, TftpSocketAddress* sender,
                    std::uint32_t* localAddress);
// The longest WaitForDatagram waits on the socket (at least a millisecond).
void SetReceiveTimeout(TftpSocket socket, std::chrono::milliseconds timeout);
// From another thread: ends the socket's WaitForDatagram under way, or the next one, at once.
void WakeReceiver(TftpSocket socket);
// Bytes sent, or -1. from: the source address (0: the host picks one, a plain send).
int SendDatagram(TftpSocket socket, const void* data, int length, const TftpSocketAddress& to,
                 std::uint32_t from);

// A dotted IPv4 address in network byte order, or 0xFFFFFFFF when the text is not one.
std::uint32_t ParseIpv4Address(const char* text);

// The full path of the running executable; empty when the host cannot tell.
std::string ExecutablePath();
char FolderSeparator();

// The message for a bind refused for lack of privilege, with the host's remedy.
std::string BindNotPermittedText(std::uint16_t port);

// Files of transfers. Each failure gives the system's error.
enum class FileProblem { None, NotFound, Denied, NotRegular, Exists, Other };
struct FileOpening {
    std::FILE* file = nullptr;
    FileProblem problem = FileProblem::None;
    SystemError error;
};
// Opens an existing regular file for reading without blocking on a FIFO or a device.
FileOpening OpenRegularFile(const char* path, bool text);
// Creates a new file; never follows a link and never opens a file that exists.
FileOpening CreateNewFile(const char* path, bool text);

enum class PathKind { Missing, Regular, Link, Other };
// What the path itself names, a link not followed.
PathKind KindOfPath(const char* path);

SystemError ReadFromFile(std::FILE* file, void* buffer, std::size_t size, std::size_t* got);
SystemError WriteToFile(std::FILE* file, const void* data, std::size_t size);
// Writes what is buffered through to the disk and closes the file, also on failure.
SystemError FinishFile(std::FILE* file);
// Renames from to to. Without replace, a file at to stays and the problem is Exists.
FileProblem MoveIntoPlace(const char* from, const char* to, bool replace, SystemError* error);
void RemoveFile(const char* path);

// Gives the memory freed since to the host, where the allocator keeps it otherwise.
void ReturnFreeMemory();

// Run as root for a user through sudo: the calling thread opens files with that user's
// rights from now on. Returns the line for the log, empty when there is nothing to say.
std::string DropFileRightsToInvokingUser();

} // namespace ostrel

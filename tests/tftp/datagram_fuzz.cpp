// libFuzzer target: datagrams from a few clients through the scratch record and the dispatch,
// with the clock moving and the sweep running, against a temporary home folder.
//
// Input: a settings byte, then records of [client and clock byte][length byte][datagram].
#include "tftp/loop.h"
#include "tftp/settings.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace ostrel;

namespace {

// Moves only by what the inputs say, so time-outs do not depend on how fast the fuzzer runs. It is
// not set back between inputs.
std::int64_t fuzzNow = 1700000000; // seconds

TftpTime FuzzClock()
{
    return TftpTime(std::chrono::seconds(fuzzNow));
}

std::string homeFolder;
TftpSocket serverSocket = TftpInvalidSocket;
TftpSocket clientSockets[3] = {TftpInvalidSocket, TftpInvalidSocket, TftpInvalidSocket};
std::uint16_t clientPorts[3];

// Port 0 lets the system choose a free one, which is returned through port. A failure aborts, as
// the target can do nothing without its sockets.
TftpSocket BoundLoopbackSocket(std::uint16_t* port)
{
    SystemError error;
    const TftpSocket socket = OpenUdpSocket(&error);
    if (socket == TftpInvalidSocket)
        std::abort();
    const TftpBinding bound = BindUdpSocket(socket, htonl(INADDR_LOOPBACK), 0);
    if (bound.failure != TftpBindFailure::None)
        std::abort();
    *port = bound.port;
    return socket;
}

// The name is appended directly, so homeFolder must end in a slash. Each byte is i * 7 + 3 cut to
// 8 bits: at i = 40, 283 becomes 27.
void WriteHomeFile(const char* name, std::size_t size)
{
    const std::string path = homeFolder + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    for (std::size_t i = 0; i < size; ++i)
        std::fputc(static_cast<int>(i * 7 + 3), file);
    std::fclose(file);
}

// Every record is in both tables, once.
void CheckTables(const TftpServerLoop& loop)
{
    // A trap ends the process, which makes libFuzzer report and keep the input that led to it.
    if (loop.clients.size() != loop.deadlines.size())
        __builtin_trap();
    for (const auto& [key, transfer] : loop.deadlines)
        if (loop.clients.find(std::string_view(transfer->clientKey)) == loop.clients.end())
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* given = std::getenv("OSTREL_FUZZ_HOME");
    if (given && *given) {
        homeFolder = std::string(given) + "/";
    } else {
        char pattern[] = "/tmp/ostrel-fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        homeFolder = std::string(pattern) + "/";
    }
    SetTftpHomeFolder(homeFolder);
    // In blocks of 512 these are an empty file, one of two blocks and one of ten. One-letter names
    // are easy for mutated requests to hit.
    WriteHomeFile("a", 0);
    WriteHomeFile("b", 700);
    WriteHomeFile("c", 5000);
    SetTftpLog([](const std::string&) {});
    SetTftpClock(&FuzzClock);
    std::uint16_t serverPort = 0;
    serverSocket = BoundLoopbackSocket(&serverPort);
    for (int i = 0; i < 3; ++i)
        clientSockets[i] = BoundLoopbackSocket(&clientPorts[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // One byte sets all three: bit 0 the overwrite rule, the upper seven bits a block size from
    // 512 to 4068, the upper four an interval from 1 to 16. For 0xFF these are overwrite, 4068 and
    // 16.
    TftpOverwrite = (data[0] & 1) != 0;
    TftpMaxBlockSize = static_cast<std::uint16_t>(512 + (data[0] >> 1) * 28);
    TftpInterval = static_cast<std::uint16_t>(1 + (data[0] >> 4));

    TftpServerLoop loop;
    loop.socket = serverSocket;
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t control = data[at];
        // Bits 4 and 5 of control become bits 8 and 9 of the length: control 0x10 with a length
        // byte of 5 gives 261. The cut below keeps the copy inside the input.
        std::size_t length = data[at + 1] | (control & 0x30u) << 4; // up to 1023 bytes
        at += 2;
        length = std::min(length, size - at);
        BeginDatagram(loop);
        // The datagram is put straight into the scratch record, as if it had just been received,
        // so nothing has to be sent to the server's socket.
        TftpTransfer& scratch = *loop.scratch;
        std::memcpy(scratch.lastPacket, data + at, length);
        scratch.receivedLength = static_cast<std::int32_t>(length);
        // Three clients for four values: 3 wraps round to client 0.
        scratch.clientAddress = {htonl(INADDR_LOOPBACK), htons(clientPorts[(control & 3u) % 3])};
        at += length;
        HandleDatagram(loop);
        // The top two bits move the clock by 0 to 3 seconds; the sweep runs unless bits 2 and 3
        // are both zero.
        fuzzNow += control >> 6;
        if (control & 0x0Cu)
            SweepDeadlines(loop);
        CheckTables(loop);
    }
    // Moves the clock far ahead for one last sweep, then releases what remains before the loop
    // object goes away.
    fuzzNow += 100;
    SweepDeadlines(loop);
    CheckTables(loop);
    ReleaseTransfers(loop);
    // Drop what was sent to the clients so their buffers never fill.
    char sink[8192];
    // The client sockets live as long as the process, so answers left unread would pile up from
    // input to input.
    for (TftpSocket socket : clientSockets) {
        TftpSocketAddress from{};
        std::uint32_t local = 0;
        while (ReceiveDatagram(socket, sink, sizeof sink, &from, &local) >= 0) {
        }
    }
    return 0;
}

// The practical limit of a stop-and-wait TFTP server on this host, for the benchmark: one file
// read whole at start, one recvfrom and one sendto per packet, nothing else (no time-outs,
// no log, no files opened per transfer); a client's ERROR ends its transfer. Reads only;
// loopback only.
//
//   bench_tftp_reference PORT FILE   serves FILE under its own name on 127.0.0.1:PORT
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// Packets begin with one of these opcodes as a big-endian 16-bit word, which Word reads and
// PutWord writes.
constexpr std::uint16_t Rrq = 1;
constexpr std::uint16_t Data = 3;
constexpr std::uint16_t Ack = 4;
constexpr std::uint16_t Error = 5;
constexpr std::uint16_t Oack = 6;
// The ceiling for a requested block size; with the 4-byte header it also sets the size of the
// shared packet buffer.
constexpr std::size_t LargestBlock = 65464;
constexpr std::size_t MaxTransfers = 64;

// One client's download, found by its address and port. A slot whose active is false is free for
// reuse. Progress is kept only in sent, from which SendBlock works out the file offset.
struct Transfer {
    sockaddr_in peer{};
    std::size_t blockSize = 512;
    // Wider than the 16-bit number on the wire, so offsets stay right past 65535 blocks: block
    // 65536 goes out as number 0.
    std::uint32_t sent = 0; // the last block sent, 0 for the OACK
    std::uint32_t last = 0; // the final block, shorter than blockSize (maybe empty)
    bool active = false;
};

struct Server {
    int fd = -1;
    std::string name;
    std::vector<char> file;
    Transfer transfers[MaxTransfers];
    unsigned char packet[4 + LargestBlock];
};

std::uint16_t Word(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PutWord(unsigned char* at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

bool SamePeer(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void Send(const Server& server, const void* data, std::size_t length, const sockaddr_in& to)
{
    ::sendto(server.fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends the block numbered sent, which must be at least 1. It changes no transfer state, so
// calling it again repeats the block. It overwrites server.packet, so whatever is needed from the
// received datagram must be read before the call.
void SendBlock(Server& server, const Transfer& transfer)
{
    const std::size_t offset = static_cast<std::size_t>(transfer.sent - 1) * transfer.blockSize;
    // With blocks of 512, a file of 1000 bytes gives block 2 the offset 512 and 488 bytes; a file
    // of 1024 bytes gives block 3 the offset 1024 and no data.
    const std::size_t length =
        offset >= server.file.size() ? 0 : std::min(transfer.blockSize, server.file.size() - offset);
    PutWord(server.packet, Data);
    PutWord(server.packet + 2, static_cast<std::uint16_t>(transfer.sent));
    std::memcpy(server.packet + 4, server.file.data() + offset, length);
    Send(server, server.packet, 4 + length, transfer.peer);
}

void SendError(const Server& server, const sockaddr_in& to, std::uint16_t code, const char* text)
{
    unsigned char packet[128] = {};
    PutWord(packet, Error);
    PutWord(packet + 2, code);
    std::snprintf(reinterpret_cast<char*>(packet + 4), sizeof packet - 4, "%s", text);
    // Four header bytes, the text and its NUL; a text of up to 123 characters fits the packet.
    Send(server, packet, 5 + std::strlen(text), to);
}

Transfer* Find(Server& server, const sockaddr_in& peer)
{
    for (Transfer& transfer : server.transfers)
        if (transfer.active && SamePeer(transfer.peer, peer))
            return &transfer;
    return nullptr;
}

Transfer* FreeSlot(Server& server)
{
    for (Transfer& transfer : server.transfers)
        if (!transfer.active)
            return &transfer;
    return nullptr;
}

// A read request: the texts end inside length (the buffer has a NUL after the datagram).
void Request(Server& server, std::size_t length, const sockaddr_in& peer)
{
    const char* text = reinterpret_cast<const char*>(server.packet);
    const char* end = text + length;
    const char* name = text + 2;
    const char* mode = name + std::strlen(name) + 1;
    if (mode >= end || server.name != name) {
        SendError(server, peer, 1, "File not found");
        return;
    }
    // A client that repeats its request gets its own slot back, restarted from the beginning,
    // instead of taking a second one.
    Transfer* transfer = Find(server, peer);
    if (!transfer)
        transfer = FreeSlot(server);
    if (!transfer) {
        SendError(server, peer, 0, "Busy");
        return;
    }
    *transfer = Transfer{};
    transfer->peer = peer;
    // Built apart from server.packet, because the options still to be read lie there.
    unsigned char answer[128];
    std::size_t answerLength = 2;
    PutWord(answer, Oack);
    for (const char* option = mode + std::strlen(mode) + 1; option < end;) {
        const char* value = option + std::strlen(option) + 1;
        // Ends at an option without a value, or once more than 80 of the 128 bytes are used: the
        // 48 left are enough for either option, as each writes at most 40.
        if (value >= end || answerLength > sizeof answer - 48)
            break;
        if (strcasecmp(option, "blksize") == 0) {
            const long asked = std::strtol(value, nullptr, 10);
            transfer->blockSize = static_cast<std::size_t>(
                std::clamp<long>(asked, 8, static_cast<long>(LargestBlock)));
            // The %c puts a NUL between name and value, and the + 1 counts the closing NUL that
            // snprintf leaves out: blksize with 1428 adds 7 + 1 + 4 + 1 = 13 bytes.
            answerLength += static_cast<std::size_t>(
                std::snprintf(reinterpret_cast<char*>(answer + answerLength), 32, "blksize%c%zu",
                              0, transfer->blockSize)) + 1;
        } else if (strcasecmp(option, "tsize") == 0) {
            answerLength += static_cast<std::size_t>(
                std::snprintf(reinterpret_cast<char*>(answer + answerLength), 40, "tsize%c%zu", 0,
                              server.file.size())) + 1;
        }
        option = value + std::strlen(value) + 1;
    }
    // Follows the option loop because it needs the agreed blockSize. The + 1 gives a file of exact
    // multiple length its empty final block.
    transfer->last = static_cast<std::uint32_t>(server.file.size() / transfer->blockSize + 1);
    transfer->active = true;
    // After an OACK sent stays 0, and the client's ACK of block 0 makes Acknowledge send block 1.
    // With no known option in the request, block 1 goes out at once.
    if (answerLength > 2) {
        Send(server, answer, answerLength, peer);
        return;
    }
    transfer->sent = 1;
    SendBlock(server, *transfer);
}

void Acknowledge(Server& server, std::uint16_t block, const sockaddr_in& peer)
{
    Transfer* transfer = Find(server, peer);
    if (!transfer)
        return;
    // Compared in 16 bits, since the client sees only the wrapped number.
    if (block == static_cast<std::uint16_t>(transfer->sent)) {
        if (transfer->sent == transfer->last) {
            transfer->active = false;
            return;
        }
        ++transfer->sent;
    } else if (block != static_cast<std::uint16_t>(transfer->sent - 1)) {
        return; // a duplicate of an older ACK
    }
    // Sends the next block after a current ACK, or the same block again when the client repeats
    // the ACK before it; that repeat is what replaces a lost block.
    SendBlock(server, *transfer);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_tftp_reference PORT FILE\n");
        return 2;
    }
    static Server server;
    std::ifstream in(argv[2], std::ios::binary);
    server.file.assign(std::istreambuf_iterator<char>(in), {});
    const std::string path = argv[2];
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the name.
    server.name = path.substr(path.find_last_of('/') + 1);
    server.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (!in || server.fd < 0 ||
        ::bind(server.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bench_tftp_reference");
        return 1;
    }
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        // One byte is held back for the NUL that Request relies on to end its texts.
        const ssize_t received = ::recvfrom(server.fd, server.packet, sizeof server.packet - 1, 0,
                                            reinterpret_cast<sockaddr*>(&peer), &peerLength);
        // Also skips a failed receive, which returns -1.
        if (received < 4)
            continue;
        server.packet[received] = 0;
        const std::uint16_t opcode = Word(server.packet);
        if (opcode == Rrq)
            Request(server, static_cast<std::size_t>(received), peer);
        else if (opcode == Ack)
            Acknowledge(server, Word(server.packet + 2), peer);
        else if (Transfer* ended = opcode == Error ? Find(server, peer) : nullptr)
            ended->active = false;
    }
}

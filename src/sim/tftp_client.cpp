/*
 * Fetches a file by TFTP into the simulated RAM, with the messages and habits of U-Boot's client.
 * Fetch resolves the server once and gives each attempt a fresh socket and a Transfer, whose Run
 * waits on console and socket together until an Outcome is set. The exchange goes in lock-step:
 * each new block is answered with an ACK, kept in lastPacket, which is also what a time-out sends
 * again. One NetLoss serves the whole fetch, so a restarted attempt goes on in the same random
 * sequence.
 */
#include "sim/tftp_client.h"

#include "sim/console.h"
#include "sim/diag.h"
#include "sim/memory.h"
#include "sim/options.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <random>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace routersim {
namespace {

constexpr std::uint16_t kRrq = 1;
constexpr std::uint16_t kData = 3;
constexpr std::uint16_t kAck = 4;
constexpr std::uint16_t kError = 5;
constexpr std::uint16_t kOack = 6;
constexpr std::uint32_t kBlockSize = 512;
constexpr std::uint32_t kNewerBlockSize = 1468;  // U-Boot 2023's default "blksize"
constexpr int kRequestedTimeoutSeconds = 5;
constexpr std::uint32_t kHashesPerLine = 65;
constexpr std::uint8_t kCtrlC = 0x03;

// TFTP sends the high byte first: the bytes 02 01 give 0x0201, which is 513. The caller must have
// checked that both bytes are there.
std::uint16_t Get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void Put16(std::string& packet, std::uint16_t value)
{
    packet += static_cast<char>(value >> 8);
    packet += static_cast<char>(value & 0xFF);
}

void PutText(std::string& packet, const std::string& text)
{
    packet += text;
    packet += '\0';
}

std::string AckPacket(std::uint16_t block)
{
    std::string packet;
    Put16(packet, kAck);
    Put16(packet, block);
    return packet;
}

std::string ErrorPacket(std::uint16_t code, const std::string& text)
{
    std::string packet;
    Put16(packet, kError);
    Put16(packet, code);
    PutText(packet, text);
    return packet;
}

// The NUL-ended texts of a packet from offset on; an unended last text is dropped.
std::vector<std::string> Texts(const std::uint8_t* packet, std::size_t length, std::size_t offset)
{
    std::vector<std::string> texts;
    const char* p = reinterpret_cast<const char*>(packet);
    while (offset < length) {
        // strnlen stops at the packet's end, so a text without its NUL gives end == length and is
        // left out. For an OACK the result alternates between names and values, such as "blksize",
        // "1468".
        const std::size_t end = offset + strnlen(p + offset, length - offset);
        if (end == length)
            break;
        texts.emplace_back(p + offset, end - offset);
        offset = end + 1;
    }
    return texts;
}

class UdpSocket {
public:
    UdpSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int Fd() const { return fd; }

private:
    int fd;
};

// How one attempt of a fetch ended.
enum class Outcome { Done, StartAgain, Aborted, Failed };

// The block size the client asks for, or none for the plain 1.1.x request.
std::optional<std::uint32_t> AskedBlockSize(const Options& options)
{
    if (options.tftpBlockSize)
        return options.tftpBlockSize;
    if (options.tftpNewer)
        return kNewerBlockSize;
    return std::nullopt;
}

}  // namespace

// The network's losses, drawn for each datagram sent and received.
class NetLoss {
public:
    NetLoss(const Options& options, const Diag& diag) : rate(options.netLoss)
    {
        static std::uint64_t fetches = 0;  // each fetch of a run draws its own losses
        // With a seed of 7 the first fetch of the process draws from 7 and the second from 8. The
        // log shows the seed before this addition, so passing it as the option gives each fetch
        // its sequence again.
        const std::uint64_t seed = options.netLossSeed ? *options.netLossSeed : std::random_device{}();
        if (rate > 0)
            diag.Log("net loss: rate %g, seed %llu", rate, static_cast<unsigned long long>(seed));
        random.seed(seed + fetches++);
    }
    // The draws lie from 0 up to but not including 1, so a rate of 1 loses everything, and a rate
    // of 0 draws nothing.
    bool Drop() { return rate > 0 && std::uniform_real_distribution<double>(0, 1)(random) < rate; }

private:
    double rate;
    std::mt19937_64 random;
};

namespace {

// One read request from start to end, on its own socket (a new local port each attempt).
class Transfer {
public:
    Transfer(Console& console, Memory& memory, const Options& options, const Diag& diag, NetLoss& loss, int fd,
             const sockaddr_in& server, std::uint32_t loadAddress)
        : console(console), memory(memory), options(options), diag(diag), loss(loss), fd(fd), server(server),
          loadAddress(loadAddress), blockSize(kBlockSize)
    {
    }

    // Being in the destructor, the summary also comes when an exception such as PowerLost leaves
    // Run.
    ~Transfer()
    {
        if (options.netLoss > 0)
            diag.Log("tftp: %d time-outs; the network lost %u of the packets sent and %u of the DATA received",
                     timeouts, lostSent, lostData);
    }

    std::uint32_t Bytes() const { return bytes; }

    Outcome Run(const std::string& fileName)
    {
        SendRequest(fileName);
        Deadline deadline(options.tftpTimeoutMs);
        // Ctrl-C ends the attempt without a word to the server; other keys are read and dropped
        // while the deadline runs on. Only a datagram for which Receive returns true restarts it,
        // so stray packets and repeated blocks cannot put off the time-out.
        while (!outcome) {
            switch (console.Wait(fd, deadline.RemainingMs())) {
            case Console::Ready::Input:
                if (console.Get(0) == kCtrlC)
                    return Outcome::Aborted;
                break;
            case Console::Ready::Timeout:
                TimedOut();
                deadline = Deadline(options.tftpTimeoutMs);
                break;
            case Console::Ready::Other:
                if (Receive())
                    deadline = Deadline(options.tftpTimeoutMs);
                break;
            }
        }
        return *outcome;
    }

private:
    enum class State { Request, OptionAck, Data };

    void SendRequest(const std::string& fileName)
    {
        Put16(lastPacket, kRrq);
        PutText(lastPacket, fileName);
        PutText(lastPacket, "octet");
        if (options.tftpNewer) {
            PutText(lastPacket, "timeout");
            PutText(lastPacket, std::to_string(kRequestedTimeoutSeconds));
            PutText(lastPacket, "tsize");
            PutText(lastPacket, "0");
            PutText(lastPacket, "blksize");
            // The value is there in this branch, since tftpNewer gives the default when no size
            // was set.
            PutText(lastPacket, std::to_string(*AskedBlockSize(options)));
        } else if (options.tftpBlockSize) {
            PutText(lastPacket, "blksize");
            PutText(lastPacket, std::to_string(*options.tftpBlockSize));
            PutText(lastPacket, "tsize");
            PutText(lastPacket, "0");
        } else {
            PutText(lastPacket, "timeout");
            PutText(lastPacket, std::to_string(kRequestedTimeoutSeconds));
        }
        char address[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &server.sin_addr, address, sizeof address);
        diag.Log("tftp: RRQ '%s' to %s:%u", fileName.c_str(), address, ntohs(server.sin_port));
        SendLast();
    }

    // The count of time-outs runs over the whole fetch, as in U-Boot 1.1.4.
    void TimedOut()
    {
        // With 10 retries the first 10 time-outs each print a T and send again, and the 11th ends
        // the attempt. A restarted attempt is a new Transfer and counts from 0.
        if (++timeouts > options.tftpRetries) {
            console.Print("\nRetry count exceeded; starting again\n");
            diag.Log("tftp: %d time-outs, starting again", options.tftpRetries);
            outcome = Outcome::StartAgain;
            return;
        }
        console.Print("T ");
        diag.Log("tftp: time-out, sending the last packet again");
        SendLast();
    }

    void SendLast()
    {
        // The client goes on as if the packet had left, so the loss shows only through a missing
        // answer and the time-out. A sendto that fails takes the same path.
        if (loss.Drop()) {
            ++lostSent;
            return;
        }
        ::sendto(fd, lastPacket.data(), lastPacket.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof server);
    }

    void SendNew(std::string packet)
    {
        lastPacket = std::move(packet);
        SendLast();
    }

    void Fail(const std::string& consoleText, std::uint16_t code, const std::string& errorText)
    {
        console.Print(consoleText);
        diag.Log("tftp: %s", errorText.c_str());
        // The outcome set next ends Run's loop, so this packet goes out at most once and no
        // time-out repeats it. Failed also keeps Fetch from starting again.
        SendNew(ErrorPacket(code, errorText));
        outcome = Outcome::Failed;
    }

    // Takes one datagram; true when it restarts the time-out.
    bool Receive()
    {
        std::uint8_t packet[65536];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Get16 needs the two bytes of the opcode. Datagrams from other hosts go before the loss
        // is drawn, so they do not shift the random sequence.
        if (n < 2 || from.sin_addr.s_addr != server.sin_addr.s_addr)
            return false;
        if (loss.Drop()) {
            lostData += Get16(packet) == kData;
            return false;
        }
        // A TFTP server answers from a port of its own choosing, so the first OACK or DATA may
        // come from any port; after it, a different port means a different transfer.
        if (state != State::Request && from.sin_port != server.sin_port) {
            diag.Log("tftp: ignored a packet from port %u", ntohs(from.sin_port));
            return false;
        }
        const std::size_t length = static_cast<std::size_t>(n);
        switch (Get16(packet)) {
        case kOack:
            TakeOptionAck(packet, length, from);
            return false;
        case kData:
            // The header is opcode and block number, four bytes; a packet of exactly four is an
            // empty block, which can end a file.
            return length >= 4 && TakeData(packet, length, from);
        case kError: {
            if (length < 4)
                return false;
            const auto texts = Texts(packet, length, 4);
            const std::string text = texts.empty() ? "" : texts[0];
            console.Print(Format("\nTFTP error: '%s' (%u)\nStarting again\n\n", text.c_str(), Get16(packet + 2)));
            diag.Log("tftp: ERROR %u '%s' from the server", Get16(packet + 2), text.c_str());
            outcome = Outcome::StartAgain;
            return true;
        }
        default:
            return false;
        }
    }

    void TakeOptionAck(const std::uint8_t* packet, std::size_t length, const sockaddr_in& from)
    {
        state = State::OptionAck;
        server.sin_port = from.sin_port;
        if (const std::optional<std::uint32_t> asked = AskedBlockSize(options)) {
            const auto texts = Texts(packet, length, 2);
            // The step of 2 goes from name to name, and an odd text at the end is ignored. An OACK
            // without blksize leaves the 512, while a value that is no number gives 0 and is
            // refused below.
            for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
                if (strcasecmp(texts[i].c_str(), "blksize") == 0)
                    blockSize = static_cast<std::uint32_t>(std::strtoul(texts[i + 1].c_str(), nullptr, 10));
            if (blockSize < 8 || blockSize > *asked) {
                Fail(Format("\nTFTP error: the server offers blksize %u\n", blockSize), 8, "blksize not acceptable");
                return;
            }
        }
        diag.Log("tftp: OACK, block size %u", blockSize);
        // When the OACK answers the request lastBlock is still 0, and ACK 0 is what asks for block
        // 1.
        SendNew(AckPacket(lastBlock));
    }

    // One hash stands for 10 blocks and comes at blocks 1, 11, 21 and so on; block 650 ends a line
    // of 65. Number 0 means that the 16-bit count has wrapped: with blocks of 512, 512 * 65536 =
    // 33554432 is added to wrapOffset and 32 MB is printed.
    void Mark(std::uint16_t block)
    {
        if (block == 0) {
            wrapOffset += blockSize * 65536u;
            console.Print(Format("\n\t %u MB received\n\t ", wrapOffset >> 20));
        } else if ((block - 1) % 10 == 0) {
            console.Print("#");
        } else if (block % (10 * kHashesPerLine) == 0) {
            console.Print("\n\t ");
        }
    }

    bool TakeData(const std::uint8_t* packet, std::size_t length, const sockaddr_in& from)
    {
        const std::uint16_t block = Get16(packet + 2);
        Mark(block);
        // The first DATA fixes the server's port, whether or not an OACK came before it. A
        // lastBlock of 0 lets block 1 pass the test for repeats below.
        if (state != State::Data) {
            state = State::Data;
            server.sin_port = from.sin_port;
            lastBlock = 0;
            wrapOffset = 0;
            if (block != 1) {
                console.Print(Format("\nTFTP error: First block is not block 1 (%u)\nStarting again\n\n", block));
                diag.Log("tftp: first block is not block 1");
                outcome = Outcome::StartAgain;
                return true;
            }
        }
        if (block == lastBlock) {
            // The same block again: 1.1.x waits for its time-out to send the ACK again; the
            // newer client sends it at once, once per block.
            if (options.tftpNewer && reacknowledged != block) {
                // lastPacket still holds the ACK of this block, so sending it again is enough.
                reacknowledged = block;
                diag.Log("tftp: DATA %u again, acknowledged again", block);
                SendLast();
            }
            return false;
        }
        lastBlock = block;
        const std::size_t size = length - 4;
        // Blocks count from 1, so block 2 of 512 bytes belongs at 512. For block 0 after a wrap
        // the product is -512 in unsigned arithmetic, and with a wrapOffset of 33554432 the sum is
        // 33553920 = 65535 * 512; block 1 then follows at 33554432.
        const std::uint64_t offset = std::uint64_t(block - 1) * blockSize + wrapOffset;
        // Repeats have returned above and are not counted. With a value of 5 the sixth new block
        // calls Hang before it is stored or acknowledged.
        if (options.stallAfter && ++blocks > static_cast<std::uint32_t>(options.stallAfter))
            console.Hang(Format("fault --stall-after %d: tftp stalls", options.stallAfter));
        std::uint8_t* target = memory.Ram(static_cast<std::uint32_t>(loadAddress + offset), size);
        // InRam checks the whole span from the load address to the end of this block. An empty
        // block has nothing to store, so a null target is accepted for it.
        if (!Memory::InRam(loadAddress, offset + size) || (size > 0 && !target)) {
            Fail(Format("\nError: the file does not fit into RAM at 0x%08x\n", loadAddress), 3,
                 "Disk full or allocation exceeded");
            return true;
        }
        if (size > 0)
            std::memcpy(target, packet + 4, size);
        bytes = std::max(bytes, static_cast<std::uint32_t>(offset + size));
        SendNew(AckPacket(block));
        // A block shorter than the agreed size is the last one: 1024 bytes in blocks of 512 take
        // two full blocks and an empty third.
        if (size < blockSize) {
            console.Print("\ndone\n");
            diag.Log("tftp: %u bytes loaded at 0x%08x", bytes, loadAddress);
            outcome = Outcome::Done;
        }
        return true;
    }

    Console& console;
    Memory& memory;
    const Options& options;
    const Diag& diag;
    NetLoss& loss;
    int fd;
    // A copy whose port changes to the one the server answers from; Fetch keeps the original port
    // for the next attempt's request.
    sockaddr_in server;
    std::uint32_t loadAddress;
    std::uint32_t blockSize;
    std::string lastPacket;
    State state = State::Request;
    int timeouts = 0;
    std::uint16_t lastBlock = 0;
    std::optional<std::uint16_t> reacknowledged;  // the newer client's one repeat per block
    unsigned lostSent = 0;  // requests and ACKs
    unsigned lostData = 0;
    std::uint32_t wrapOffset = 0;
    std::uint32_t blocks = 0;
    std::uint32_t bytes = 0;
    std::optional<Outcome> outcome;
};

}  // namespace

TftpClient::TftpClient(Console& console, Memory& memory, const Options& options, const Diag& diag)
    : console(console), memory(memory), options(options), diag(diag)
{
}

std::optional<std::uint32_t> TftpClient::Fetch(const std::string& serverIp, const std::string& ourIp,
                                               const std::string& fileName, std::uint32_t loadAddress,
                                               bool startAgain)
{
    const std::string host = options.tftpHost.empty() ? serverIp : options.tftpHost;
    addrinfo hints{};
    // Asking for IPv4 alone makes ai_addr a sockaddr_in, so the fixed-size copy below fits.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        console.Print("*** ERROR: cannot reach " + host + "\n");
        diag.Log("tftp: cannot resolve '%s'", host.c_str());
        return std::nullopt;
    }
    sockaddr_in server{};
    std::memcpy(&server, found->ai_addr, sizeof server);
    ::freeaddrinfo(found);
    server.sin_port = htons(options.tftpPort.value_or(69));

    NetLoss loss(options, diag);
    for (;;) {
        UdpSocket socket;
        // The port stays 0, so bind lets the system choose one; a zero address, left when no
        // source is set, means any local address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (!options.tftpSource.empty() && ::inet_pton(AF_INET, options.tftpSource.c_str(), &local.sin_addr) != 1) {
            console.Print("*** ERROR: network not ready\n");
            diag.Log("tftp: --tftp-source '%s' is no IPv4 address", options.tftpSource.c_str());
            return std::nullopt;
        }
        if (socket.Fd() < 0 || ::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            console.Print("*** ERROR: network not ready\n");
            diag.Log("tftp: no UDP socket: %s", std::strerror(errno));
            return std::nullopt;
        }
        console.Print(Format("Using eth0 device\nTFTP from server %s; our IP address is %s\nFilename '%s'.\n"
                             "Load address: 0x%x\nLoading: *\b",
                             serverIp.c_str(), ourIp.c_str(), fileName.c_str(), loadAddress));
        Transfer transfer(console, memory, options, diag, loss, socket.Fd(), server, loadAddress);
        switch (transfer.Run(fileName)) {
        case Outcome::Done:
            // An empty file prints no byte count but still returns 0, which a caller can tell from
            // the empty result of a failed fetch.
            if (transfer.Bytes() > 0)
                console.Print(Format("Bytes transferred = %u (%x hex)\n", transfer.Bytes(), transfer.Bytes()));
            return transfer.Bytes();
        case Outcome::Failed:
            return std::nullopt;
        case Outcome::Aborted:
            // This break leaves the switch for the Abort message after it, while the continue
            // below goes on to the next attempt.
            break;
        case Outcome::StartAgain:
            if (!startAgain) {
                diag.Log("tftp: netretry says no, the fetch ends");
                return std::nullopt;
            }
            if (PauseBeforeRestart() == Restart::Continue)
                continue;
            break;
        }
        console.Print("\nAbort\n");
        diag.Log("tftp: aborted with Ctrl-C");
        return std::nullopt;
    }
}

// U-Boot waits before it starts again; Ctrl-C ends the wait and the fetch.
TftpClient::Restart TftpClient::PauseBeforeRestart()
{
    diag.Log("tftp: starting again in %d ms", options.tftpRestartMs);
    const Deadline deadline(options.tftpRestartMs);
    // The -1 stands in for a socket, as there is none to watch here. The deadline is set once, so
    // other keys are swallowed without making the pause longer.
    while (console.Wait(-1, deadline.RemainingMs()) == Console::Ready::Input)
        if (console.Get(0) == kCtrlC)
            return Restart::Aborted;
    return Restart::Continue;
}

}  // namespace routersim

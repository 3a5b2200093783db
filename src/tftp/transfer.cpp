#include "tftp/transfer.h"

#include "tftp/settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::atomic<TftpClockFunction> clockInUse{nullptr};

int DatagramLength(const TftpTransfer& transfer)
{
    return std::clamp(transfer.ReceivedLength, 0, static_cast<int>(TftpReceiveCapacity));
}

// Offset of the NUL that ends the text starting at start, or -1 when the datagram ends first.
int TextEnd(const TftpTransfer& transfer, int start)
{
    const int length = DatagramLength(transfer);
    if (start >= length)
        return -1;
    const void* nul = std::memchr(transfer.LastPacket + start, 0, static_cast<size_t>(length - start));
    return nul ? static_cast<int>(static_cast<const unsigned char*>(nul) - transfer.LastPacket) : -1;
}

const char* TextAt(const TftpTransfer& transfer, int offset)
{
    return reinterpret_cast<const char*>(transfer.LastPacket + offset);
}

// Calls visit(name, value) for each option pair from start until an empty name or the end
// of the datagram. False when a name or a value is not ended by a NUL inside the datagram.
template <typename Visit>
bool ForEachOption(const TftpTransfer& transfer, int start, Visit visit)
{
    int at = start;
    while (at < DatagramLength(transfer) && transfer.LastPacket[at] != 0) {
        const int nameEnd = TextEnd(transfer, at);
        const int valueEnd = nameEnd < 0 ? -1 : TextEnd(transfer, nameEnd + 1);
        if (valueEnd < 0)
            return false;
        visit(TextAt(transfer, at), TextAt(transfer, nameEnd + 1));
        at = valueEnd + 1;
    }
    return true;
}

// Where the mode and the options of the request in LastPacket start; false when the
// request is not well formed.
bool LocateRequestParts(const TftpTransfer& transfer, int* mode, int* options)
{
    const int nameEnd = TextEnd(transfer, 2);
    const int modeEnd = nameEnd < 0 ? -1 : TextEnd(transfer, nameEnd + 1);
    if (modeEnd < 0)
        return false;
    *mode = nameEnd + 1;
    *options = modeEnd + 1;
    return ForEachOption(transfer, *options, [](const char*, const char*) {});
}

// FilePath becomes the home folder and the requested name with the host's separators;
// false when that does not fit.
bool JoinFilePath(TftpTransfer& transfer)
{
    char home[TftpHomeFolderCapacity];
    const std::size_t homeLength = CopyTftpHomeFolder(home);
    const char* name = TextAt(transfer, transfer.FileName);
    const std::size_t nameLength = std::strlen(name);
    if (homeLength + nameLength >= TftpFilePathCapacity)
        return false;
    std::memcpy(transfer.FilePath, home, homeLength);
    std::memcpy(transfer.FilePath + homeLength, name, nameLength + 1);

    const char separator = FolderSeparator();
    const char other = separator == '/' ? '\\' : '/';
    std::replace(transfer.FilePath, transfer.FilePath + homeLength + nameLength, other, separator);
    return true;
}

bool HasParentStep(const char* path)
{
    const char step[] = {'.', '.', FolderSeparator(), 0};
    return std::strstr(path, step) != nullptr;
}

int ErrnoOr(int fallback)
{
    return errno != 0 ? errno : fallback;
}

// The OACK built in AnswerPacket; the last byte stays 0 so its end can be found again.
class OptionAnswer {
public:
    explicit OptionAnswer(TftpTransfer& transfer) : transfer(transfer)
    {
        PutPacketWord(transfer.AnswerPacket, TftpOack);
    }

    bool Fits(const char* name, long long value) const
    {
        return length + static_cast<int>(std::strlen(name)) + 1 + Digits(value) + 1 <
               static_cast<int>(TftpShortPacketCapacity);
    }

    void Append(const char* name, long long value)
    {
        char* at = reinterpret_cast<char*>(transfer.AnswerPacket) + length;
        const int written = std::snprintf(at, TftpShortPacketCapacity - static_cast<size_t>(length),
                                          "%s%c%lld", name, 0, value);
        length += written + 1;
    }

    int Length() const { return length; }

private:
    static int Digits(long long value) { return std::snprintf(nullptr, 0, "%lld", value); }

    TftpTransfer& transfer;
    int length = 2;
};

long long FileSizeByPositioning(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return 0;
    const long size = std::ftell(file);
    return size < 0 ? 0 : size;
}

void AnswerOptions(TftpTransfer& transfer, TftpSocket socket, int optionsStart, std::int64_t now)
{
    OptionAnswer answer(transfer);
    ForEachOption(transfer, optionsStart, [&](const char* name, const char* value) {
        const long asked = std::strtol(value, nullptr, 10);
        if (CompareNoCase(name, "blksize") == 0) {
            const bool granted = asked >= 513 && asked <= TftpMaxBlockSize;
            const int size = granted ? static_cast<int>(asked) : transfer.BlockSize;
            if (answer.Fits(name, size)) {
                transfer.BlockSize = size;
                answer.Append(name, size);
            }
        } else if (CompareNoCase(name, "tsize") == 0) {
            const long long size = FileSizeByPositioning(transfer.File);
            if (answer.Fits(name, size))
                answer.Append(name, size);
        } else if (CompareNoCase(name, "interval") == 0) {
            const bool granted = asked >= 1 && asked <= 100;
            const int interval = granted ? static_cast<int>(asked - asked / 2) : transfer.Interval;
            if (answer.Fits(name, interval)) {
                transfer.Interval = interval;
                if (granted)
                    transfer.Deadline = now + interval;
                answer.Append(name, interval);
            }
        }
    });
    transfer.LastSendResult = SendPacket(socket, transfer, transfer.AnswerPacket, answer.Length());
}

// Opens FilePath for the request; 0, or 1 with the refusal prepared.
int OpenRequestedFile(TftpTransfer& transfer, bool write, bool text)
{
    if (!write) {
        errno = 0;
        transfer.File = std::fopen(transfer.FilePath, text ? "r" : "rb");
        if (!transfer.File || errno != 0) {
            PrepareError(transfer, 1, "File Not Found");
            return 1;
        }
        return 0;
    }
    if (!TftpOverwrite) {
        transfer.File = std::fopen(transfer.FilePath, "rb");
        if (transfer.File) {
            PrepareError(transfer, 6, "File already exists");
            return 1;
        }
    }
    errno = 0;
    transfer.File = std::fopen(transfer.FilePath, text ? "w" : "wb");
    if (!transfer.File || errno != 0) {
        PrepareError(transfer, 2, "Invalid Path");
        return 1;
    }
    return 0;
}

void BuildDataHeader(unsigned char* packet, std::uint16_t block)
{
    PutPacketWord(packet, TftpData);
    PutPacketWord(packet + 2, block);
}

// Reads the next block of File into packet; false after a read error.
bool ReadBlock(TftpTransfer& transfer, unsigned char* packet, std::uint32_t* length)
{
    *length = static_cast<std::uint32_t>(
        std::fread(packet + 4, 1, static_cast<size_t>(transfer.BlockSize), transfer.File));
    return std::ferror(transfer.File) == 0;
}

// Fills DataA with block 1 and, when that is full, DataB with block 2.
int ReadFirstBlocks(TftpTransfer& transfer)
{
    if (std::ftell(transfer.File) != 0 && std::fseek(transfer.File, 0, SEEK_SET) != 0)
        return ErrnoOr(EIO);
    BuildDataHeader(transfer.DataA, 1);
    if (!ReadBlock(transfer, transfer.DataA, &transfer.LengthA) || errno != 0)
        return ErrnoOr(EIO);
    if (transfer.LengthA < static_cast<std::uint32_t>(transfer.BlockSize)) {
        CloseTransferFile(transfer);
        return 0;
    }
    BuildDataHeader(transfer.DataB, 2);
    // A failed read-ahead must not pass for the end of the file.
    if (!ReadBlock(transfer, transfer.DataB, &transfer.LengthB))
        return ErrnoOr(EIO);
    if (transfer.LengthB < static_cast<std::uint32_t>(transfer.BlockSize))
        CloseTransferFile(transfer);
    return 0;
}

// Sends the buffer holding Block and reads the next block into the other one, unless the
// other already holds a later block (a retransmission).
int SendAndReadAhead(TftpSocket socket, TftpTransfer& transfer, unsigned char* sent,
                     std::uint32_t sentLength, unsigned char* other, std::uint32_t* otherLength)
{
    transfer.LastSendResult = SendPacket(socket, transfer, sent, static_cast<int>(4 + sentLength));
    if (errno != 0)
        return errno;
    if (!transfer.File || PacketWord(other + 2) >= PacketWord(sent + 2))
        return 0;
    BuildDataHeader(other, static_cast<std::uint16_t>(transfer.Block + 1));
    if (!ReadBlock(transfer, other, otherLength)) {
        // The client gets the error; a short block must never follow as if the file ended.
        const int error = ErrnoOr(EIO);
        CloseTransferFile(transfer);
        transfer.RetryCount = TftpFinished;
        return error;
    }
    if (*otherLength < static_cast<std::uint32_t>(transfer.BlockSize))
        CloseTransferFile(transfer);
    return 0;
}

int FailWrite(TftpTransfer& transfer)
{
    CloseTransferFile(transfer);
    transfer.RetryCount = TftpFinished;
    PrepareError(transfer, 3, "Disk full or allocation exceeded");
    return 1;
}

} // namespace

std::uint16_t PacketWord(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PutPacketWord(unsigned char* at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

void PrepareError(TftpTransfer& transfer, std::uint16_t code, const char* text)
{
    PutPacketWord(transfer.ErrorPacket, TftpError);
    PutPacketWord(transfer.ErrorPacket + 2, code);
    std::snprintf(reinterpret_cast<char*>(transfer.ErrorPacket + 4), TftpShortPacketCapacity - 4,
                  "%s", text);
}

const char* ErrorText(const TftpTransfer& transfer)
{
    return reinterpret_cast<const char*>(transfer.ErrorPacket + 4);
}

bool ErrorPending(const TftpTransfer& transfer)
{
    return transfer.ErrorPacket[4] != 0;
}

int ErrorPacketLength(const TftpTransfer& transfer)
{
    return static_cast<int>(4 + strnlen(ErrorText(transfer), TftpShortPacketCapacity - 5) + 1);
}

int AnswerLength(const TftpTransfer& transfer)
{
    const std::uint16_t opcode = PacketWord(transfer.AnswerPacket);
    if (opcode == TftpAck)
        return 4;
    if (opcode != TftpOack)
        return 0;
    const auto* text = reinterpret_cast<const char*>(transfer.AnswerPacket);
    std::size_t at = 2;
    for (int part = 0; at < TftpShortPacketCapacity - 1; ++part) {
        const std::size_t length = strnlen(text + at, TftpShortPacketCapacity - 1 - at);
        if (length == 0 && part % 2 == 0)
            break;
        at += length + 1;
    }
    return static_cast<int>(std::min(at, TftpShortPacketCapacity));
}

void CloseTransferFile(TftpTransfer& transfer)
{
    if (transfer.File) {
        std::fclose(transfer.File);
        transfer.File = nullptr;
    }
}

int SendPacket(TftpSocket socket, const TftpTransfer& transfer, const void* packet, int length)
{
    return SendDatagram(socket, packet, length, transfer.ClientAddress);
}

const char* FindRequestOption(const TftpTransfer& transfer, const char* name)
{
    int mode = 0;
    int options = 0;
    if (!LocateRequestParts(transfer, &mode, &options))
        return nullptr;
    const char* found = nullptr;
    ForEachOption(transfer, options, [&](const char* option, const char* value) {
        if (CompareNoCase(option, name) == 0)
            found = value;
    });
    return found;
}

void SetTftpClock(TftpClockFunction clock)
{
    clockInUse = clock;
}

std::int64_t TftpNow()
{
    const TftpClockFunction clock = clockInUse;
    return clock ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

int HandleRequest(TftpTransfer& transfer, TftpSocket socket)
{
    const std::int64_t now = TftpNow();
    transfer.Block = 0;
    transfer.LastSendResult = 0;
    transfer.BlockSize = TftpDefaultBlockSize;
    transfer.Interval = TftpInterval - TftpInterval / 2;
    transfer.Deadline = now + transfer.Interval;

    int options = 0;
    transfer.FileName = 2;
    if (!LocateRequestParts(transfer, &transfer.Mode, &options)) {
        PrepareError(transfer, 4, "Illegal TFTP operation");
        return 1;
    }
    if (!JoinFilePath(transfer) || HasParentStep(transfer.FilePath)) {
        PrepareError(transfer, 2, "Access violation");
        return 1;
    }
    const bool write = PacketWord(transfer.LastPacket) == TftpWrq;
    const bool text = CompareNoCase(TextAt(transfer, transfer.Mode), "netascii") == 0;
    if (OpenRequestedFile(transfer, write, text) != 0)
        return 1;

    if (options < DatagramLength(transfer) && transfer.LastPacket[options] != 0) {
        AnswerOptions(transfer, socket, options, now);
    } else if (write) {
        PutPacketWord(transfer.AnswerPacket, TftpAck);
        PutPacketWord(transfer.AnswerPacket + 2, 0);
        transfer.LastSendResult = SendPacket(socket, transfer, transfer.AnswerPacket, 4);
    }
    if (errno != 0)
        return errno;
    if (write)
        return 0;

    if (const int error = ReadFirstBlocks(transfer); error != 0)
        return error;
    if (transfer.LastSendResult == 0) {
        transfer.LastSendResult =
            SendPacket(socket, transfer, transfer.DataA, static_cast<int>(4 + transfer.LengthA));
        transfer.Block = 1;
    }
    return 0;
}

int SendNextBlock(TftpSocket socket, TftpTransfer& transfer)
{
    errno = 0;
    transfer.Deadline = TftpNow() + transfer.Interval;
    if (transfer.Block == 65535) {
        PrepareError(transfer, 3, "File Too Large");
        transfer.RetryCount = TftpFinished;
        return 1;
    }
    const std::uint16_t blockA = PacketWord(transfer.DataA + 2);
    const std::uint16_t blockB = PacketWord(transfer.DataB + 2);
    if (blockA == transfer.Block)
        return SendAndReadAhead(socket, transfer, transfer.DataA, transfer.LengthA, transfer.DataB,
                                &transfer.LengthB);
    if (blockB == transfer.Block)
        return SendAndReadAhead(socket, transfer, transfer.DataB, transfer.LengthB, transfer.DataA,
                                &transfer.LengthA);
    if (blockA < transfer.Block && blockB < transfer.Block)
        transfer.RetryCount = TftpFinished;
    return 0;
}

int ReceiveBlock(TftpTransfer& transfer, TftpSocket socket)
{
    errno = 0;
    transfer.Deadline = TftpNow() + transfer.Interval;
    if (transfer.Block == 65535) {
        transfer.RetryCount = TftpFinished;
        PrepareError(transfer, 3, "File Too Large");
        return 1;
    }
    if (!transfer.File)
        return 0;
    // The block is stored (and the file closed after the last one) before the ACK goes out,
    // so a client is never told that data was kept which was not.
    const int dataLength = DatagramLength(transfer) - 4;
    if (dataLength > 0 &&
        std::fwrite(transfer.LastPacket + 4, static_cast<size_t>(dataLength), 1, transfer.File) != 1)
        return FailWrite(transfer);
    if (dataLength < transfer.BlockSize) {
        const int closed = std::fclose(transfer.File);
        transfer.File = nullptr;
        if (closed != 0)
            return FailWrite(transfer);
        transfer.RetryCount = TftpFinished;
    }
    SendPacket(socket, transfer, transfer.AnswerPacket, 4);
    return 0;
}

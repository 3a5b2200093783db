// A read or write request: parse, resolve and open its file, answer its options, start.
#include "tftp/log.h"
#include "tftp/served_files.h"
#include "tftp/settings.h"
#include "tftp/transfer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Bounds the search in OpenForWriting for a temporary name that is still free; when all are taken,
// the upload is refused.
constexpr int UploadNameAttempts = 100;

// Offsets into lastPacket. For a read of "a.bin" in mode "octet" the name fills bytes 2 to 6 and
// its NUL is byte 7, so mode is 8, the mode's NUL is byte 13 and options is 14. options may equal
// the datagram's length, which means that no options follow.
struct RequestParts {
    int mode = 0;
    int options = 0;
};

TftpResult Refuse(TftpErrorCode code, std::string text)
{
    return TftpResult::Error(code, std::move(text));
}

TftpResult AccessViolation()
{
    return Refuse(TftpErrorCode::AccessViolation, "Access violation");
}

// Bounds the other reads of lastPacket: a negative receivedLength counts as an empty datagram, and
// a length above the buffer's capacity is cut to it.
int DatagramLength(const TftpTransfer& transfer)
{
    return std::clamp(transfer.receivedLength, 0, static_cast<int>(TftpReceiveCapacity));
}

// Offset of the NUL that ends the text starting at start, or -1 when the datagram ends first.
int TextEnd(const TftpTransfer& transfer, int start)
{
    const int length = DatagramLength(transfer);
    // Callers pass the offset just past a NUL, which may be the end of the datagram. Returning
    // here keeps the length given to memchr above zero.
    if (start >= length)
        return -1;
    const void* nul = std::memchr(transfer.lastPacket + start, 0, static_cast<size_t>(length - start));
    return nul ? static_cast<int>(static_cast<const unsigned char*>(nul) - transfer.lastPacket) : -1;
}

// The offset must start a text whose NUL was already found by TextEnd, because callers treat the
// result as a C string.
const char* TextAt(const TftpTransfer& transfer, int offset)
{
    return reinterpret_cast<const char*>(transfer.lastPacket + offset);
}

// Calls visit(name, value) for each option pair from start until an empty name or the end
// of the datagram. False when a name or a value is not ended by a NUL inside the datagram.
template <typename Visit>
bool ForEachOption(const TftpTransfer& transfer, int start, Visit visit)
{
    int at = start;
    while (at < DatagramLength(transfer) && transfer.lastPacket[at] != 0) {
        const int nameEnd = TextEnd(transfer, at);
        // A name without a NUL gives -1 here without a search for its value, so one test below
        // covers both broken cases.
        const int valueEnd = nameEnd < 0 ? -1 : TextEnd(transfer, nameEnd + 1);
        if (valueEnd < 0)
            return false;
        // Pairs are visited as they are found, before later ones are checked, so a visitor may
        // have run when the result is false. LocateRequestParts therefore walks the options once
        // with an empty visitor, and later walks over the same datagram need not check the result.
        visit(TextAt(transfer, at), TextAt(transfer, nameEnd + 1));
        at = valueEnd + 1;
    }
    return true;
}

// Checks the form of the whole request at once: name, mode and each option pair must end inside
// the datagram, else there is no result. The search starts at 2, behind the opcode. An empty name
// or mode passes here, since only the NULs matter.
std::optional<RequestParts> LocateRequestParts(const TftpTransfer& transfer)
{
    const int nameEnd = TextEnd(transfer, 2);
    const int modeEnd = nameEnd < 0 ? -1 : TextEnd(transfer, nameEnd + 1);
    if (modeEnd < 0 || !ForEachOption(transfer, modeEnd + 1, [](const char*, const char*) {}))
        return std::nullopt;
    return RequestParts{nameEnd + 1, modeEnd + 1};
}

// A decimal option value; nullopt when it is no number or does not fit (it is then refused
// like any value out of range).
std::optional<long long> OptionNumber(const char* text)
{
    // from_chars takes neither leading blanks nor a plus sign, so both are skipped first. It does
    // take a minus sign, so callers must check the lower bound themselves.
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text == '+')
        ++text;
    long long value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // Digits that overflow long long give an error here. Text after the digits is ignored: "1024x"
    // yields 1024.
    if (error != std::errc() || stop == text)
        return std::nullopt;
    return value;
}

// ---------------------------------------------------------------- parse

TftpResult ParseRequest(TftpTransfer& transfer, RequestParts* parts)
{
    transfer.block = 0;
    transfer.lastSendResult = 0;
    transfer.blockSize = TftpDefaultBlockSize;
    // Half the setting, rounded up: 5 gives 5 - 2 = 3, and 1 gives 1 rather than 0. An interval
    // option may replace it in AnswerOptions.
    StartWaits(transfer, std::chrono::seconds(TftpInterval - TftpInterval / 2));
    transfer.write = PacketWord(transfer.lastPacket) == TftpWrq;
    transfer.overwrite = TftpOverwrite;
    transfer.fileName = 2;
    // Nothing may use the name, the mode or an option before this succeeds; it is what proves that
    // their NULs exist.
    const std::optional<RequestParts> located = LocateRequestParts(transfer);
    if (!located)
        return Refuse(TftpErrorCode::IllegalOperation, "Illegal TFTP operation");
    *parts = *located;
    transfer.mode = parts->mode;
    const char* timeout = FindRequestOption(transfer, "timeout");
    const std::optional<long long> seconds = timeout ? OptionNumber(timeout) : std::nullopt;
    // Only 1 to 255 seconds are taken from the client. A missing, unreadable or out-of-range value
    // falls back to the setting and does not refuse the request.
    transfer.clientTimeOut = seconds && *seconds >= 1 && *seconds <= 255 ? std::chrono::seconds(*seconds)
                                                                         : std::chrono::seconds(TftpClientTimeOut);
    // Comes after the form check, so a malformed write request is answered as an illegal operation
    // even when the server is read-only.
    if (transfer.write && TftpReadOnly)
        return AccessViolation();
    return TftpResult::Success();
}

// ---------------------------------------------------------------- resolve

// The folder a request resolves in: a read of a served name in that name's folder, every
// other request in the home folder. Returns the folder's length.
std::size_t RequestFolder(const TftpTransfer& transfer, char (&folder)[TftpHomeFolderCapacity])
{
    // A length of 0 means that the name is not a served one, and the read falls through to the
    // home folder.
    if (!transfer.write)
        if (const std::size_t length = CopyServedTftpFolder(TextAt(transfer, transfer.fileName), folder))
            return length;
    return CopyTftpHomeFolder(folder);
}

// filePath becomes the folder and the requested name with the host's separators; false when
// that does not fit.
bool JoinFilePath(TftpTransfer& transfer, const char* folder, std::size_t folderLength)
{
    const char* name = TextAt(transfer, transfer.fileName);
    const std::size_t nameLength = std::strlen(name);
    // The sum must stay below the capacity, as the copy below also writes the name's NUL. No
    // separator is inserted between the two parts, so the folder has to end with its own unless
    // the name begins with one.
    if (folderLength + nameLength >= TftpFilePathCapacity)
        return false;
    std::memcpy(transfer.filePath, folder, folderLength);
    std::memcpy(transfer.filePath + folderLength, name, nameLength + 1);

    const char separator = FolderSeparator();
    const char other = separator == '/' ? '\\' : '/';
    // Runs over the folder and the name alike. On a host that uses '/', "sub\boot.bin" becomes
    // "sub/boot.bin". HasParentStep relies on this, because it looks for the host's separator
    // only.
    std::replace(transfer.filePath, transfer.filePath + folderLength + nameLength, other, separator);
    return true;
}

// Looks for two dots and a separator anywhere in the joined path, the folder's part included. A
// folder whose name merely ends in two dots, as in "a../b", is refused as well.
bool HasParentStep(const char* path)
{
    const char step[] = {'.', '.', FolderSeparator(), 0};
    return std::strstr(path, step) != nullptr;
}

// Compares whole path components, not characters: with the folder /srv/tftp, the path /srv/tftp2/a
// differs at "tftp2" and is outside, though its text begins the same. Both paths should have their
// links resolved, and the folder must have no trailing separator, whose empty last component would
// not match. The folder itself counts as inside.
bool IsInside(const fs::path& path, const fs::path& folder)
{
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// canonical fails for a path that does not exist, so a result also proves existence. That is why a
// write resolves its parent folder and not the target, which may be new.
std::optional<fs::path> RealPath(const fs::path& path)
{
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return real;
}

// a must already be canonical. weakly_canonical also accepts a b that does not exist yet, so an
// upload cannot create a settings file at a candidate's place either. An empty b matches nothing.
bool SameFile(const fs::path& a, const std::string& b)
{
    std::error_code error;
    return !b.empty() && fs::weakly_canonical(b, error) == a && !error;
}

// Puts the checked path in place of the requested one, so the later open uses exactly what was
// checked. When the path does not fit, filePath stays as it was.
bool StorePath(TftpTransfer& transfer, const fs::path& path)
{
    const std::string text = path.string();
    if (text.size() >= TftpFilePathCapacity)
        return false;
    std::memcpy(transfer.filePath, text.c_str(), text.size() + 1);
    return true;
}

// A read: the file's real path, all links resolved, lies inside the home folder's.
TftpResult ResolveReadPath(TftpTransfer& transfer, const fs::path& home)
{
    const std::optional<fs::path> real = RealPath(transfer.filePath);
    if (!real)
        return Refuse(TftpErrorCode::FileNotFound, "File Not Found");
    if (!IsInside(*real, home) || !StorePath(transfer, *real))
        return AccessViolation();
    return TftpResult::Success();
}

// A write: the folder's real path lies inside home and is not the program's own; the name
// is no link, no special file and no settings file.
TftpResult ResolveWritePath(TftpTransfer& transfer, const fs::path& home)
{
    const fs::path requested(transfer.filePath);
    const std::optional<fs::path> folder = RealPath(requested.parent_path());
    // The parent folder must exist, as none is created for an upload. The file name is empty when
    // the request ends in a separator.
    if (!folder || requested.filename().empty())
        return Refuse(TftpErrorCode::AccessViolation, "Invalid Path");
    // The last component is joined on unresolved, so that KindOfPath can still tell a link from a
    // regular file.
    const fs::path target = *folder / requested.filename();
    const std::optional<fs::path> program = RealPath(TftpProgramFolder());
    // Only the program's folder itself is barred, by equality, so a home folder below it still
    // works. When the program's folder cannot be resolved, this part of the test is skipped.
    if (!IsInside(target, home) || (program && *folder == *program))
        return AccessViolation();
    for (const std::string& settings : TftpSettingsCandidates())
        if (SameFile(target, settings))
            return AccessViolation();
    if (!StorePath(transfer, target))
        return AccessViolation();
    // Overwriting applies to regular files alone; a link or special file is refused whatever the
    // setting. An accepted existing file is not touched yet, since the upload first goes to a
    // temporary file.
    switch (KindOfPath(transfer.filePath)) {
    case PathKind::Missing:
        return TftpResult::Success();
    case PathKind::Regular:
        if (transfer.overwrite)
            return TftpResult::Success();
        return Refuse(TftpErrorCode::FileAlreadyExists, "File already exists");
    default:
        return AccessViolation();
    }
}

TftpResult ResolvePath(TftpTransfer& transfer)
{
    char folder[TftpHomeFolderCapacity];
    const std::size_t folderLength = RequestFolder(transfer, folder);
    // The text check needs the joined path with its separators made uniform, so JoinFilePath has
    // to run first.
    if (!JoinFilePath(transfer, folder, folderLength) || HasParentStep(transfer.filePath))
        return AccessViolation();
    // The limit for the real path is the folder chosen above. For a read of a served name that is
    // the name's own folder, not the home folder.
    const std::optional<fs::path> home = RealPath(folder);
    if (!home)
        return transfer.write ? Refuse(TftpErrorCode::AccessViolation, "Invalid Path")
                              : Refuse(TftpErrorCode::FileNotFound, "File Not Found");
    return transfer.write ? ResolveWritePath(transfer, *home) : ResolveReadPath(transfer, *home);
}

// ---------------------------------------------------------------- open

TftpResult OpenForReading(TftpTransfer& transfer, bool text)
{
    FileOpening opened = OpenRegularFile(transfer.filePath, text);
    transfer.file = opened.file;
    switch (opened.problem) {
    case FileProblem::None: {
        GiveReadBuffer(transfer);
        std::error_code error;
        const auto size = fs::file_size(transfer.filePath, error);
        // A size that cannot be read is reported as 0 and does not stop the read. AnsweredSize
        // gives this value for tsize.
        transfer.reportedSize = error ? 0 : size;
        return TftpResult::Success();
    }
    case FileProblem::NotRegular:
        TftpLog("TFTP: refused " + EscapeControlBytes(transfer.filePath) + ": not a regular file");
        return AccessViolation();
    case FileProblem::Denied:
        return AccessViolation();
    default:
        return Refuse(TftpErrorCode::FileNotFound, "File Not Found");
    }
}

// An upload goes to a new temporary file beside its target, renamed at its end.
TftpResult OpenForWriting(TftpTransfer& transfer, bool text)
{
    const fs::path target(transfer.filePath);
    for (int attempt = 0; attempt < UploadNameAttempts; ++attempt) {
        // The number runs on across uploads, so each try has a new name, such as
        // ".boot.bin.upload-7" for "boot.bin". The counter has no lock, so uploads must be opened
        // from one thread at a time. Using the target's folder keeps the later rename within one
        // file system.
        static unsigned serial = 0;
        std::string uploadText = target.parent_path().string();
        uploadText += FolderSeparator();
        uploadText += '.';
        uploadText += target.filename().string();
        uploadText += ".upload-";
        uploadText += std::to_string(++serial);
        // A later number would not make the name shorter, so a name that is too long ends the
        // search at once.
        if (uploadText.size() >= TftpFilePathCapacity)
            break;
        FileOpening created = CreateNewFile(uploadText.c_str(), text);
        // Only a name already taken, such as a leftover from an earlier run, is worth another try;
        // any other problem would recur with the next number.
        if (created.problem == FileProblem::Exists)
            continue;
        if (created.problem != FileProblem::None)
            break;
        transfer.file = created.file;
        std::memcpy(transfer.uploadPath, uploadText.c_str(), uploadText.size() + 1);
        const char* announced = FindRequestOption(transfer, "tsize");
        const std::optional<long long> size = announced ? OptionNumber(announced) : std::nullopt;
        // The size the client announced; 0 when it sent none, or one that is unreadable or
        // negative.
        transfer.reportedSize = size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
        return TftpResult::Success();
    }
    return Refuse(TftpErrorCode::AccessViolation, "Invalid Path");
}

TftpResult OpenRequestedFile(TftpTransfer& transfer)
{
    // Only netascii, in any letter case, opens the file as text. Any other mode is treated as
    // binary.
    const bool text = CompareNoCase(TextAt(transfer, transfer.mode), "netascii") == 0;
    return transfer.write ? OpenForWriting(transfer, text) : OpenForReading(transfer, text);
}

// ---------------------------------------------------------------- answer options

// The OACK built in answerPacket; the last byte stays 0 so its end can be found again.
class OptionAnswer {
public:
    explicit OptionAnswer(TftpTransfer& transfer) : transfer(transfer)
    {
        PutPacketWord(transfer.answerPacket, TftpOack);
    }

    // Must be true before Append is called, which does no check of its own. Counts the name, its
    // NUL, the digits and their NUL; the strict comparison keeps the last byte free.
    bool Fits(const char* name, long long value) const
    {
        return length + static_cast<int>(std::strlen(name)) + 1 + Digits(value) + 1 <
               static_cast<int>(TftpShortPacketCapacity);
    }

    void Append(const char* name, long long value)
    {
        char* at = reinterpret_cast<char*>(transfer.answerPacket) + length;
        // The %c writes the NUL between name and value, and snprintf counts it but not the closing
        // one, hence the + 1 below. "blksize" with 1428 writes 7 + 1 + 4 = 12, so length goes from
        // 2 to 15.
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

// blksize: 8 to the setting's maximum is granted; a larger value, or one that is no number,
// is answered with 512; 0 to 7 refuse the request.
std::optional<int> GrantedBlockSize(const char* value)
{
    const std::optional<long long> asked = OptionNumber(value);
    // A negative number is not in the refused range and falls through to the default of 512, like
    // text that is no number.
    if (asked && *asked >= 0 && *asked < TftpSmallestBlockSize)
        return std::nullopt;
    if (asked && *asked >= TftpSmallestBlockSize && *asked <= TftpMaxBlockSize)
        return static_cast<int>(*asked);
    return TftpDefaultBlockSize;
}

long long AnsweredSize(const TftpTransfer& transfer)
{
    return transfer.write ? 0 : static_cast<long long>(transfer.reportedSize);
}

TftpResult AnswerOptions(TftpTransfer& transfer, TftpSocket socket, int optionsStart)
{
    OptionAnswer answer(transfer);
    // A refusal is only noted while the options are walked. The test after the walk returns before
    // SendPacket, so no OACK goes out for a refused block size.
    bool refused = false;
    ForEachOption(transfer, optionsStart, [&](const char* name, const char* value) {
        if (CompareNoCase(name, "blksize") == 0) {
            const std::optional<int> size = GrantedBlockSize(value);
            refused = refused || !size;
            // The block size changes only together with its answer: if the pair does not fit, the
            // client is not told and the default stays. If blksize is repeated, the last one
            // granted counts. It must be settled before StartTransfer reads the first blocks.
            if (size && answer.Fits(name, *size)) {
                transfer.blockSize = *size;
                answer.Append(name, *size);
            }
        } else if (CompareNoCase(name, "tsize") == 0) {
            if (answer.Fits(name, AnsweredSize(transfer)))
                answer.Append(name, AnsweredSize(transfer));
        } else if (CompareNoCase(name, "interval") == 0) {
            const std::optional<long long> asked = OptionNumber(value);
            const bool granted = asked && *asked >= 1 && *asked <= 100;
            // The client is answered with the halved value, rounded up: 5 is answered with 3, and
            // 1 with 1. A value outside 1 to 100 is answered with the interval already in force.
            const auto interval = granted ? std::chrono::seconds(*asked - *asked / 2)
                                          : std::chrono::duration_cast<std::chrono::seconds>(transfer.interval);
            if (answer.Fits(name, interval.count())) {
                StartWaits(transfer, interval);
                answer.Append(name, interval.count());
            }
        }
    });
    if (refused)
        return Refuse(TftpErrorCode::OptionRefused, "Block size below 8 refused");
    transfer.lastSendResult = SendPacket(socket, transfer, transfer.answerPacket, answer.Length());
    transfer.lastAnswered = TftpNow();
    return TftpResult::Success();
}

// ---------------------------------------------------------------- start

TftpResult ReadFirstBlocks(TftpTransfer& transfer)
{
    std::fseek(transfer.file, 0, SEEK_SET);
    // Fills data[0] with block 1 and data[1] with block 2. The file is tested before each read, so
    // a read that leaves it null ends the loop early.
    for (std::uint8_t index = 0; index < 2 && transfer.file; ++index)
        if (TftpResult read = ReadBlockInto(transfer, transfer.data[index], index + 1); !read.Ok())
            return read;
    return TftpResult::Success();
}

// Sends the first packet where no OACK has gone out: ACK 0 for a write, DATA 1 for a read. After
// an OACK a write sends nothing more here, since the OACK takes the place of ACK 0, and a read
// only loads its first blocks.
TftpResult StartTransfer(TftpTransfer& transfer, TftpSocket socket, bool optionsAnswered)
{
    if (transfer.write) {
        if (!optionsAnswered) {
            PutPacketWord(transfer.answerPacket, TftpAck);
            PutPacketWord(transfer.answerPacket + 2, 0);
            transfer.lastSendResult = SendPacket(socket, transfer, transfer.answerPacket, 4);
            transfer.lastAnswered = TftpNow();
        }
        return TftpResult::Success();
    }
    // Happens in both cases of a read, so after an OACK the data is ready when ACK 0 arrives. A
    // read error can therefore be returned after the OACK was sent.
    if (TftpResult read = ReadFirstBlocks(transfer); !read.Ok())
        return read;
    transfer.current = 0;
    if (optionsAnswered)
        return TftpResult::Success(); // DATA 1 goes out at ACK 0
    transfer.dataStarted = true;
    transfer.block = 1;
    const TftpDataBuffer& first = transfer.data[0];
    // The 4 is the header, opcode and block number. A block without data still goes out as these
    // four bytes.
    transfer.lastSendResult = SendPacket(socket, transfer, first.packet, static_cast<int>(4 + first.length));
    transfer.lastAnswered = TftpNow();
    transfer.bytesSent = first.length;
    return TftpResult::Success();
}

} // namespace

// The steps build on each other: parsing proves the texts, resolving turns filePath into a checked
// path, and only then is a file opened. On an error after the open, the file stays in the record
// and the caller has to release it.
TftpResult HandleRequest(TftpTransfer& transfer, TftpSocket socket, const TftpUploadQuery& uploading)
{
    RequestParts parts;
    if (TftpResult parsed = ParseRequest(transfer, &parts); !parsed.Ok())
        return parsed;
    if (TftpResult resolved = ResolvePath(transfer); !resolved.Ok())
        return resolved;
    // Asked only now because it needs the resolved target, so that two spellings of one path are
    // seen as the same file, and before the open so that no temporary file is left behind by the
    // refusal. An empty query skips the check.
    if (transfer.write && uploading && uploading(transfer.filePath))
        return Refuse(TftpErrorCode::NotDefined, "File is being written by another upload");
    if (TftpResult opened = OpenRequestedFile(transfer); !opened.Ok())
        return opened;
    // An empty first name counts as no options, just as it ends the walk in ForEachOption.
    const bool hasOptions = parts.options < DatagramLength(transfer) && transfer.lastPacket[parts.options] != 0;
    if (hasOptions)
        if (TftpResult answered = AnswerOptions(transfer, socket, parts.options); !answered.Ok())
            return answered;
    return StartTransfer(transfer, socket, hasOptions);
}

// Returns a pointer into lastPacket, valid only while that datagram is kept. Names match in any
// letter case and the last of several wins. nullptr means absent or malformed, while an option
// with an empty value gives an empty string.
const char* FindRequestOption(const TftpTransfer& transfer, const char* name)
{
    const std::optional<RequestParts> parts = LocateRequestParts(transfer);
    if (!parts)
        return nullptr;
    const char* found = nullptr;
    ForEachOption(transfer, parts->options, [&](const char* option, const char* value) {
        if (CompareNoCase(option, name) == 0)
            found = value;
    });
    return found;
}

} // namespace ostrel

#include "console/flash_reader.h"

#include "console/router_replies.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace ostrel {

namespace {
// A chunk whose CRC-32 differs is searched by halves down to parts of this size, which are
// read again: asking for a CRC-32 costs far less than reading the bytes again.
constexpr std::uint32_t kSmallestPiece = 256;
// More damaged lines than this in a chunk: reading it whole again is as quick.
constexpr std::size_t kLinesWorthRepairing = 8;
// What a reply holds beside the md lines or the CRC line: the echoed command, the prompt.
constexpr std::size_t kReplyFrame = 80;
constexpr std::uint64_t kMib = 1u << 20;

std::string Hex(std::uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string RangeText(FlashRange range)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x ... %08x", range.address, range.address + range.length - 1);
    return text;
}

MdForm FormFor(FlashRange range)
{
    return range.address % 4 == 0 && range.length % 4 == 0 ? MdForm::Longs : MdForm::Bytes;
}
} // namespace

std::uint32_t Crc32Of(const std::vector<std::uint8_t>& bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < bytes.size();) { // zlib takes at most a uInt at once
        const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        crc = crc32(crc, bytes.data() + at, piece);
        at += piece;
    }
    return static_cast<std::uint32_t>(crc);
}

FlashReader::FlashReader(ConsoleSession& console) : console(console), promptAfterLineEnd(console.Prompt())
{
    promptAfterLineEnd.insert(promptAfterLineEnd.begin(), '\n'); // not "\n" + ...: GCC 12's -Wrestrict
}

FlashRead FlashReader::Read(FlashRange range)
{
    FlashRead read;
    repairs = {};
    try {
        if (!routerCrc) {
            read.bytes = ReadRange(range, read.detail);
            read.crc = Crc32Of(read.bytes);
            read.detail.clear();
            return read;
        }
        for (int attempt = 0; attempt < rangeTries; ++attempt) {
            if (attempt > 0)
                ++repairs.rangesReread;
            std::vector<std::uint8_t> bytes = ReadRange(range, read.detail);
            const std::uint32_t ours = Crc32Of(bytes);
            std::optional<std::uint32_t> theirs;
            for (int ask = 0; ask < chunkTries && !theirs; ++ask)
                theirs = RouterCrc(range);
            if (theirs && *theirs == ours) {
                read.bytes = std::move(bytes);
                read.crc = ours;
                read.detail.clear();
                return read;
            }
            char why[120];
            std::snprintf(why, sizeof why, "the router's CRC-32 of %s is %s, the bytes read give %08x",
                          RangeText(range).c_str(), theirs ? ("0x" + Hex(*theirs)).c_str() : "not known", ours);
            read.detail = why;
            Note(read.detail + "; reading the range again");
        }
        read.failure = ReadFailure::Mismatch;
    } catch (const Aborted& aborted) {
        if (aborted.failure == ReadFailure::NoCrc32 && routerCrc) {
            routerCrc = false;
            Note("the boot monitor has no crc32: each chunk is read twice and kept only when both reads agree");
            return Read(range);
        }
        read.failure = aborted.failure;
        read.detail = aborted.detail;
    }
    return read;
}

FlashRead FlashReader::ReadOnce(FlashRange range)
{
    FlashRead read;
    repairs = {};
    try {
        const MdForm form = FormFor(range);
        for (std::uint32_t done = 0; done < range.length;) {
            const FlashRange chunk{range.address + done, std::min(chunkBytes, range.length - done)};
            std::optional<std::vector<std::uint8_t>> piece;
            for (int attempt = 0; attempt < chunkTries && !piece; ++attempt)
                piece = DumpChunk(chunk, form, read.detail);
            if (!piece)
                throw Aborted{DumpFailure(), read.detail};
            read.bytes.insert(read.bytes.end(), piece->begin(), piece->end());
            done += chunk.length;
        }
        read.detail.clear();
    } catch (const Aborted& aborted) {
        read.failure = aborted.failure;
        read.detail = aborted.detail;
        read.bytes.clear();
    }
    return read;
}

std::vector<std::uint8_t> FlashReader::ReadRange(FlashRange range, std::string& fault)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(range.length);
    const MdForm form = FormFor(range);
    Report(0, range.length);
    for (std::uint32_t done = 0; done < range.length;) {
        const FlashRange chunk{range.address + done, std::min(chunkBytes, range.length - done)};
        std::optional<std::vector<std::uint8_t>> piece = ReadChunk(chunk, form, fault);
        if (!piece)
            throw Aborted{DumpFailure(), fault};
        bytes.insert(bytes.end(), piece->begin(), piece->end());
        done += chunk.length;
        Report(done, range.length);
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> FlashReader::DumpChunk(FlashRange chunk, MdForm form, std::string& fault,
                                                                 ByteOrder* shown)
{
    MdDump dump = Dump(chunk, form, order);
    const bool orderUnknown = std::any_of(dump.faults.begin(), dump.faults.end(), [](const MdLineFault& f) {
        return f.kind == MdFaultKind::OrderUnknown;
    });
    if (orderUnknown) { // md.b shows every byte in memory order, whatever the CPU's
        form = MdForm::Bytes;
        dump = Dump(chunk, form, order);
    }
    if (!RepairLines(dump, chunk, form)) {
        fault = "md " + dump.faults.front().reason;
        lastFaultKind = dump.faults.front().kind;
        return std::nullopt;
    }
    if (shown)
        *shown = dump.order;
    return std::move(dump.bytes);
}

ReadFailure FlashReader::DumpFailure() const
{
    return !formSeen && lastFaultKind == MdFaultKind::UnknownFormat ? ReadFailure::UnknownFormat : ReadFailure::Damaged;
}

std::optional<std::vector<std::uint8_t>> FlashReader::ReadChunkTwice(FlashRange chunk, MdForm form, std::string& fault)
{
    std::optional<std::vector<std::uint8_t>> previous;
    for (int attempt = 0; attempt <= chunkTries; ++attempt) {
        ByteOrder shown = ByteOrder::Unknown;
        std::optional<std::vector<std::uint8_t>> bytes = DumpChunk(chunk, form, fault, &shown);
        if (!bytes)
            continue;
        if (previous == bytes) {
            if (shown != ByteOrder::Unknown)
                order = shown; // a chunk a second read confirms
            return bytes;
        }
        if (previous) {
            ++repairs.chunksReread;
            fault = "two reads of " + RangeText(chunk) + " differ";
            Note(fault + "; reading it again");
        }
        previous = std::move(bytes);
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> FlashReader::ReadChunk(FlashRange chunk, MdForm form, std::string& fault)
{
    if (!routerCrc)
        return ReadChunkTwice(chunk, form, fault);
    for (int attempt = 0; attempt < chunkTries; ++attempt) {
        if (attempt > 0) {
            ++repairs.chunksReread;
            Note(fault + "; reading " + RangeText(chunk) + " again");
        }
        const std::optional<std::uint32_t> crc = RouterCrc(chunk);
        if (!crc) {
            fault = "no CRC-32 of " + RangeText(chunk) + " came back whole";
            continue;
        }
        ByteOrder shown = ByteOrder::Unknown;
        std::optional<std::vector<std::uint8_t>> bytes = DumpChunk(chunk, form, fault, &shown);
        if (!bytes)
            continue;
        if (Crc32Of(*bytes) != *crc) {
            fault = "the lines of " + RangeText(chunk) + " do not give the router's CRC-32";
            if (chunk.length <= kSmallestPiece)
                continue;
            Note(fault + "; asking for the CRC-32 of its parts");
            if (!MendParts(chunk, *bytes, form, fault) || Crc32Of(*bytes) != *crc)
                continue;
        }
        if (shown != ByteOrder::Unknown)
            order = shown; // a chunk its CRC-32 confirms
        return bytes;
    }
    return std::nullopt;
}

bool FlashReader::MendParts(FlashRange piece, std::vector<std::uint8_t>& bytes, MdForm form, std::string& fault)
{
    const std::uint32_t half = (piece.length / 2 + 15) / 16 * 16; // whole md lines
    for (const FlashRange part :
         {FlashRange{piece.address, half}, FlashRange{piece.address + half, piece.length - half}}) {
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(part.address - piece.address);
        std::vector<std::uint8_t> ours(begin, begin + part.length);
        std::optional<std::uint32_t> crc;
        for (int ask = 0; ask < chunkTries && !crc; ++ask)
            crc = RouterCrc(part);
        if (!crc) {
            fault = "no CRC-32 of " + RangeText(part) + " came back whole";
            return false;
        }
        if (Crc32Of(ours) == *crc)
            continue;
        if (part.length > kSmallestPiece) {
            if (!MendParts(part, ours, form, fault))
                return false;
        } else {
            ++repairs.partsReread;
            std::optional<std::vector<std::uint8_t>> again = ReadChunk(part, form, fault);
            if (!again)
                return false;
            ours = std::move(*again);
        }
        std::copy(ours.begin(), ours.end(), begin);
    }
    return true;
}

bool FlashReader::RepairLines(MdDump& dump, FlashRange chunk, MdForm form)
{
    if (dump.faults.size() > kLinesWorthRepairing)
        return false;
    std::vector<MdLineFault> left;
    for (const MdLineFault& fault : dump.faults) {
        Note("md " + fault.reason + "; reading it again");
        const FlashRange line{fault.address, fault.length};
        const MdForm lineForm = fault.kind == MdFaultKind::OrderUnknown ? MdForm::Bytes : form;
        ++repairs.linesReread;
        MdDump again = Dump(line, lineForm, dump.order);
        for (int attempt = 1; attempt < lineTries && !again.Complete(); ++attempt) {
            ++repairs.linesReread;
            again = Dump(line, lineForm, dump.order);
        }
        if (!again.Complete()) {
            left.push_back(again.faults.front());
            continue;
        }
        std::copy(again.bytes.begin(), again.bytes.end(),
                  dump.bytes.begin() + static_cast<std::ptrdiff_t>(fault.address - chunk.address));
    }
    dump.faults = std::move(left);
    return dump.Complete();
}

MdDump FlashReader::Dump(FlashRange range, MdForm form, ByteOrder known)
{
    const std::string command =
        std::string(MdCommand(form)) + " " + Hex(range.address) + " " + Hex(range.length / ItemBytes(form));
    const Capture reply = TypeLine(command, LineTime(MdDumpCharacters(form, range.length) + kReplyFrame));
    if (LacksCommand(reply.text, MdCommand(form)))
        throw Aborted{ReadFailure::NoMd, "the boot monitor has no md command"};
    if (!reply)
        return ParseMdDump({}, form, range.address, range.length); // every line missing
    const std::string_view text = reply.text;
    const std::size_t echoEnd = text.find('\n');
    const std::size_t promptAt = text.rfind(promptAfterLineEnd);
    if (echoEnd == std::string_view::npos || promptAt < echoEnd)
        return ParseMdDump({}, form, range.address, range.length);
    MdDump dump = ParseMdDump(text.substr(echoEnd + 1, promptAt - echoEnd), form, range.address, range.length, known,
                              formSeen);
    formSeen = formSeen || dump.formRead;
    return dump;
}

std::optional<std::uint32_t> FlashReader::RouterCrc(FlashRange range)
{
    // Reading flash takes the monitor about a second a MiB at worst.
    const auto budget = LineTime(kReplyFrame) + std::chrono::milliseconds(1000 * (range.length / kMib + 1));
    const Capture reply = TypeLine("crc32 " + Hex(range.address) + " " + Hex(range.length), budget);
    if (LacksCrc32(reply.text))
        throw Aborted{ReadFailure::NoCrc32, "the boot monitor has no crc32 command"};
    return Crc32Reply(reply.text, range.address, range.length);
}

Capture FlashReader::TypeLine(const std::string& line, std::chrono::milliseconds timeout)
{
    LineRun run = console.RunLine(line, {Token{promptAfterLineEnd}}, timeout);
    if (run.fate == LineFate::Stopped || !console.IsConsoleOpen() || !console.Link().downloadRunning)
        throw Aborted{ReadFailure::Stopped, "stopped"};
    if (run.fate != LineFate::Typed)
        return {}; // never run: the piece it asks for counts as unanswered and is asked for again
    return std::move(run.output);
}

std::chrono::milliseconds FlashReader::LineTime(std::size_t characters) const
{
    // Twice the time the characters take on the line, and a second for the rest.
    return std::chrono::milliseconds(2000 * characters / lineBytesPerSecond + 1000);
}

void FlashReader::Note(const std::string& text)
{
    if (notes)
        notes->AppendToLog(text);
    else
        console.AppendToLog("\r\nostrel: " + text + "\r\n");
}

void FlashReader::Report(std::uint64_t done, std::uint64_t total)
{
    if (progress)
        progress->Progress(done, total);
}

std::string ReadFailureText(const FlashRead& read)
{
    switch (read.failure) {
    case ReadFailure::None: return "";
    case ReadFailure::Stopped: return "The backup was stopped.";
    case ReadFailure::NoCrc32: // Read reads again without
    case ReadFailure::NoMd:
        return "The boot monitor has no md command, so its flash cannot be read: no backup was kept.";
    case ReadFailure::Damaged:
        return "The serial line damaged the flash's contents on every try (" + read.detail +
               "): no backup was kept. Check the ground wire, the cable length, the adapter and the baud rate.";
    case ReadFailure::UnknownFormat:
        return "The boot monitor prints md in a form ostrel does not read (" + read.detail +
               "), so nothing was read: no backup was kept.";
    case ReadFailure::Mismatch:
        return "What was read does not match the router's CRC-32 (" + read.detail + "): no backup was kept.";
    }
    return "";
}

} // namespace ostrel

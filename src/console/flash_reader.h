#pragma once
#include "console/console_session.h"
#include "console/md_dump.h"
#include "frontend/page_ui.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// A range of the router's address space: its flash from 0x9f000000 on these boards.
struct FlashRange {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

enum class ReadFailure {
    None,
    Stopped,  // the run was stopped or the console closed
    NoCrc32,  // the monitor has no crc32 (Read then reads again, checking each chunk by a second read)
    NoMd,     // the monitor has no md: nothing can be read
    Damaged,  // a piece of the range came damaged, or unanswered, on every try
    UnknownFormat, // the monitor prints md in a form this reader does not know
    Mismatch, // the whole range's CRC-32 differed from the router's on every try
};

// What reading a range gave: its bytes, checked against the router's CRC-32 of the range, or
// why there are none.
struct FlashRead {
    ReadFailure failure = ReadFailure::None;
    std::string detail;              // the last fault seen, in words
    std::vector<std::uint8_t> bytes; // the whole range; empty on a failure
    std::uint32_t crc = 0;           // the CRC-32 both sides agree on
    explicit operator bool() const { return failure == ReadFailure::None; }
};

// How much reading again a read took.
struct ReadRepairs {
    int linesReread = 0;  // damaged md lines read on their own
    int partsReread = 0;  // parts of a chunk whose CRC-32 differed, read again
    int chunksReread = 0; // chunks read whole again (too damaged, or still differing)
    int rangesReread = 0; // whole ranges read again after the final CRC-32 differed
};

// Reads the router's memory over its console with md, at the boot monitor's prompt. The range
// goes in chunks, each checked against the monitor's crc32 of that chunk (without crc32: against
// a second read of it); a damaged md line is
// read again on its own; in a chunk whose CRC-32 still differs the wrong part is found with the
// crc32 of its halves and read again. The result is checked
// once more against the crc32 of the whole range. md.l prints the fewest characters a byte
// (about 4.2, against 4.4 for md.w and 4.9 for md.b); a range not on a 4-byte boundary is read
// with md.b, and so is a chunk whose words' byte order neither the text columns nor an earlier
// chunk told.
class FlashReader {
public:
    // Made once the monitor is caught: the prompt the catch saw ends every reply, at a line's start.
    explicit FlashReader(ConsoleSession& console);

    // Bytes done of the range, after each chunk (back to 0 when the range is read again).
    void SetProgress(ProgressSink* sink) { progress = sink; }
    // Where the notes on damaged lines and reads again go; the console's log when none.
    void SetNotes(LogSink* sink) { notes = sink; }
    FlashRead Read(FlashRange range);
    // The range as md shows it, its damaged lines read again, checked by nothing else: for a
    // caller that compares it with what the range should hold. Fails Damaged or Stopped.
    FlashRead ReadOnce(FlashRange range);
    const ReadRepairs& Repairs() const { return repairs; }

    // false, for a monitor without crc32: each chunk counts once two reads of it agree, and
    // the range's CRC-32 is the host's. Read sets it when the monitor turns out to have none.
    bool routerCrc = true;

    static constexpr std::uint32_t kDefaultChunkBytes = 2048;
    std::uint32_t chunkBytes = kDefaultChunkBytes;
    int chunkTries = 6;
    int lineTries = 4;
    int rangeTries = 3;
    // The router's output rate the waits are measured against: 115200 baud, 10 bits a byte.
    std::uint32_t lineBytesPerSecond = 11520;

private:
    struct Aborted {
        ReadFailure failure;
        std::string detail;
    };

    std::vector<std::uint8_t> ReadRange(FlashRange range, std::string& fault);
    std::optional<std::vector<std::uint8_t>> ReadChunk(FlashRange chunk, MdForm form, std::string& fault);
    // md alone: the chunk's lines, damaged ones read again, or none when they stay damaged.
    // shown: the byte order its words showed, for a caller that confirms the bytes.
    std::optional<std::vector<std::uint8_t>> DumpChunk(FlashRange chunk, MdForm form, std::string& fault,
                                                       ByteOrder* shown = nullptr);
    // Damaged, or UnknownFormat when no md line so far came in a form the monitor prints.
    ReadFailure DumpFailure() const;
    std::optional<std::vector<std::uint8_t>> ReadChunkTwice(FlashRange chunk, MdForm form, std::string& fault);
    bool RepairLines(MdDump& dump, FlashRange chunk, MdForm form);
    // Finds the parts of piece (its bytes as read) that differ from the router's CRC-32 of them,
    // by halves, and reads those again.
    bool MendParts(FlashRange piece, std::vector<std::uint8_t>& bytes, MdForm form, std::string& fault);
    // One md command's lines, their words taken in the known byte order (or the one they show).
    MdDump Dump(FlashRange range, MdForm form, ByteOrder known);
    std::optional<std::uint32_t> RouterCrc(FlashRange range);
    // The one place where this reader types a command line: checked against its echo before
    // Enter; what the monitor printed until its prompt came back after a line end.
    Capture TypeLine(const std::string& line, std::chrono::milliseconds timeout);
    std::chrono::milliseconds LineTime(std::size_t characters) const;
    void Note(const std::string& text);
    void Report(std::uint64_t done, std::uint64_t total);

    ConsoleSession& console;
    std::string promptAfterLineEnd;
    ByteOrder order = ByteOrder::Unknown; // the CPU's, once a checked chunk showed it
    bool formSeen = false;                // some md line came in a form the monitor prints
    MdFaultKind lastFaultKind = MdFaultKind::Missing;
    ProgressSink* progress = nullptr;
    LogSink* notes = nullptr;
    ReadRepairs repairs;
};

// The failure in words, for a box or a line on the terminal.
std::string ReadFailureText(const FlashRead& read);

// The host's CRC-32 of bytes, as the monitor's crc32 computes it.
std::uint32_t Crc32Of(const std::vector<std::uint8_t>& bytes);

} // namespace ostrel

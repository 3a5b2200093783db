#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// What the boot monitor's answers mean, read from the console text they came in.

// The CRC of "crc32 ADDRESS LENGTH": "CRC32 for 81000000 ... 8103ffff ==> 1a2b3c4d" (newer
// monitors write "crc32"), for exactly that range; none when the text holds no such line.
std::optional<std::uint32_t> Crc32Reply(const std::string& text, std::uint32_t address, std::uint32_t length);
// "Unknown command 'crc32' - try 'help'": a monitor built without the command.
bool LacksCrc32(const std::string& text);
// The same for the command word typed ("cmp.b").
bool LacksCommand(const std::string& text, const std::string& word);

// What "cmp.b A B COUNT" printed: "Total of N bytes were the same" (newer monitors: "byte(s)"),
// after the first difference "byte at 0x81000021 (0x5a) != byte at 0x9f000021 (0xff)".
struct CmpAnswer {
    std::uint64_t same = 0;
    std::string difference; // the difference's line, when there is one
};
std::optional<CmpAnswer> CmpReply(const std::string& text);

// "Bytes transferred = N (hex)" after tftp.
std::optional<std::uint64_t> TftpBytesTransferred(const std::string& text);
// "## Total Size      = 0x... = N Bytes" after loady.
std::optional<std::uint64_t> YmodemTotalSize(const std::string& text);

// The lines of a flash command's output that report a failure ("Error: ...", "Bad address
// format", "Can't write to protected Flash sectors", ...), blanks trimmed.
std::vector<std::string> FlashFailureLines(const std::string& text);

// What stopped a fetch: "TFTP error: 'TEXT' (N)", or "Retry count exceeded".
struct FetchFailure {
    bool retriesExceeded = false;
    std::string serverError; // "'File not found' (1)", when the server answered with an error
};
std::optional<FetchFailure> FetchFailureIn(const std::string& text);

// Why the receiver of loady rejected a load ("## Binary (ymodem) download aborted", "CRC/checksum
// error", a CAN), as the lines the router printed; empty when it printed none of them.
std::vector<std::string> LoadAbortLines(const std::string& text);

// The text's lines without control characters, blanks trimmed, empty ones left out.
std::vector<std::string> ConsoleLines(const std::string& text);
// Lines of the router's for a box: each indented, at most the last maxLines.
std::string QuotedLines(const std::vector<std::string>& lines, std::size_t maxLines = 6);

} // namespace ostrel

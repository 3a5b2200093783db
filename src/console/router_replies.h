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

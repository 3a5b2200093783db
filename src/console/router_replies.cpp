#include "console/router_replies.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace ostrel {

namespace {
constexpr char kCan = 0x18;

std::string Trimmed(std::string line)
{
    std::erase_if(line, [](unsigned char c) { return c < ' ' || c == 0x7f; });
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

} // namespace

std::vector<std::string> ConsoleLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        if (std::string line = Trimmed(text.substr(at, end - at)); !line.empty())
            lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

namespace {

std::vector<std::string> LinesHolding(const std::string& text, std::initializer_list<const char*> marks)
{
    std::vector<std::string> found;
    for (const std::string& line : ConsoleLines(text))
        if (std::any_of(marks.begin(), marks.end(), [&](const char* mark) { return line.find(mark) != std::string::npos; }))
            found.push_back(line);
    return found;
}

std::optional<std::uint64_t> Number(const std::string& text, const std::regex& pattern)
{
    std::smatch match;
    if (!std::regex_search(text, match, pattern))
        return std::nullopt;
    return std::strtoull(match[1].str().c_str(), nullptr, 10);
}
} // namespace

std::optional<std::uint32_t> Crc32Reply(const std::string& text, std::uint32_t address, std::uint32_t length)
{
    static const std::regex line(R"([Cc][Rr][Cc]32 for ([0-9a-fA-F]+) \.\.\. ([0-9a-fA-F]+) ==> ([0-9a-fA-F]{8}))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const auto from = std::strtoull((*it)[1].str().c_str(), nullptr, 16);
        const auto to = std::strtoull((*it)[2].str().c_str(), nullptr, 16);
        if (from == address && to == std::uint64_t(address) + length - 1)
            return static_cast<std::uint32_t>(std::strtoul((*it)[3].str().c_str(), nullptr, 16));
    }
    return std::nullopt;
}

bool LacksCrc32(const std::string& text)
{
    return LacksCommand(text, "crc32");
}

bool LacksCommand(const std::string& text, const std::string& word)
{
    return text.find("Unknown command '" + word + "'") != std::string::npos;
}

std::optional<CmpAnswer> CmpReply(const std::string& text)
{
    static const std::regex total(R"(Total of ([0-9]+) byte)");
    const std::optional<std::uint64_t> same = Number(text, total);
    if (!same)
        return std::nullopt;
    CmpAnswer answer{*same, ""};
    if (const std::vector<std::string> lines = LinesHolding(text, {" != "}); !lines.empty())
        answer.difference = lines.front();
    return answer;
}

std::optional<std::uint64_t> TftpBytesTransferred(const std::string& text)
{
    static const std::regex line(R"(Bytes transferred = ([0-9]+))");
    return Number(text, line);
}

std::optional<std::uint64_t> YmodemTotalSize(const std::string& text)
{
    static const std::regex line(R"(## Total Size += 0x[0-9a-fA-F]+ = ([0-9]+) Bytes)");
    return Number(text, line);
}

std::vector<std::string> FlashFailureLines(const std::string& text)
{
    return LinesHolding(text, {"Error: ", "Bad address format", "Can't write to protected Flash sectors",
                               "Flash not Erased", "Timeout writing to Flash", "Outside available Flash"});
}

std::optional<FetchFailure> FetchFailureIn(const std::string& text)
{
    static const std::regex serverError(R"(TFTP error: ('[^'\r\n]*' \([0-9]+\)))");
    std::smatch match;
    if (std::regex_search(text, match, serverError))
        return FetchFailure{false, match[1].str()};
    if (text.find("TFTP error: ") != std::string::npos)
        return FetchFailure{false, "(no text)"};
    if (text.find("Retry count exceeded") != std::string::npos)
        return FetchFailure{true, ""};
    return std::nullopt;
}

std::vector<std::string> LoadAbortLines(const std::string& text)
{
    std::vector<std::string> lines = LinesHolding(text, {"download aborted", "CRC/checksum error"});
    if (lines.empty() && text.find(kCan) != std::string::npos)
        lines.push_back("(the receiver cancelled the transfer)");
    return lines;
}

std::string QuotedLines(const std::vector<std::string>& lines, std::size_t maxLines)
{
    std::string quoted;
    const std::size_t first = lines.size() > maxLines ? lines.size() - maxLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i)
        quoted.append(quoted.empty() ? "  " : "\n  ").append(lines[i]);
    return quoted;
}

} // namespace ostrel

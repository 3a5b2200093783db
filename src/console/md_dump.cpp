#include "console/md_dump.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace ostrel {

namespace {
constexpr std::uint32_t kLineBytes = 16;
constexpr std::size_t kOldGap = 4; // U-Boot 1.1.x: four blanks before the text column
constexpr std::size_t kNewGap = 2; // 2023: two, after the padding of a short line

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f') // the monitor prints lower case only
        return c - 'a' + 10;
    return -1;
}

// The hex number of exactly `digits` digits at text[at], or none.
std::optional<std::uint32_t> HexAt(std::string_view text, std::size_t at, unsigned digits)
{
    if (at + digits > text.size())
        return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[at + i]);
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

char ShownAs(std::uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
}

// Which byte orders a word's text column agrees with.
struct WordFit {
    bool big = false, little = false;
    bool Matters() const { return big != little; }
};

// One printed line as read: its items' bytes as printed (most significant first) and what
// their text column says of the byte order.
struct Line {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> printed;
    std::vector<WordFit> fits;
    bool Symmetric(std::size_t word, unsigned width) const
    {
        for (unsigned b = 0; b < width / 2; ++b)
            if (printed[word * width + b] != printed[word * width + width - 1 - b])
                return false;
        return true;
    }
    std::vector<std::uint8_t> Bytes(ByteOrder order, unsigned width) const
    {
        std::vector<std::uint8_t> bytes = printed;
        if (order == ByteOrder::LittleEndian)
            for (std::size_t at = 0; at < bytes.size(); at += width)
                std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + width));
        return bytes;
    }
};

bool FitsText(const std::uint8_t* bytes, unsigned width, bool reversed, std::string_view text)
{
    for (unsigned b = 0; b < width; ++b)
        if (text[b] != ShownAs(bytes[reversed ? width - 1 - b : b]))
            return false;
    return true;
}

// One printed line on its own in either layout, or none when it is not what the form prints.
std::optional<Line> ParseLine(std::string_view text, MdForm form)
{
    const unsigned width = ItemBytes(form);
    const std::size_t itemsPerLine = kLineBytes / width;
    const std::optional<std::uint32_t> address = HexAt(text, 0, 8);
    if (!address || text.size() < 9 || text[8] != ':')
        return std::nullopt;
    Line line{*address, {}, {}};
    std::size_t at = 9;
    while (at + 1 < text.size() && text[at] == ' ' && HexDigit(text[at + 1]) >= 0) {
        const std::optional<std::uint32_t> item = HexAt(text, at + 1, width * 2);
        if (!item || line.printed.size() + width > kLineBytes)
            return std::nullopt;
        for (unsigned b = width; b-- > 0;)
            line.printed.push_back(static_cast<std::uint8_t>(*item >> (8 * b)));
        at += 1 + width * 2;
    }
    const std::size_t count = line.printed.size();
    if (count == 0 || text.size() < at + count)
        return std::nullopt;
    const std::size_t textAt = text.size() - count, gap = textAt - at;
    const std::size_t padding = (itemsPerLine - count / width) * (width * 2 + 1);
    if ((gap != kOldGap && gap != padding + kNewGap) ||
        text.substr(at, gap).find_first_not_of(' ') != std::string_view::npos)
        return std::nullopt;
    const std::string_view shown = text.substr(textAt);
    for (std::size_t word = 0; word < count; word += width)
        line.fits.push_back({FitsText(&line.printed[word], width, false, shown.substr(word)),
                             FitsText(&line.printed[word], width, true, shown.substr(word))});
    return line;
}

std::string Hex8(std::uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The printed line as a reason quotes it: control bytes as '?', at most 40 characters.
std::string Quoted(std::string_view line)
{
    std::string shown(line.substr(0, 40));
    std::replace_if(shown.begin(), shown.end(), [](char c) { return c < 0x20 || c > 0x7e; }, '?');
    return "\"" + shown + (line.size() > 40 ? "...\"" : "\"");
}

// The expected lines of a dump, and what became of each.
class Slots {
public:
    Slots(std::uint32_t address, std::uint32_t length)
        : address(address), length(length), count((length + kLineBytes - 1) / kLineBytes), reasons(count),
          kinds(count, MdFaultKind::Missing), taken(count, false)
    {
        dump.bytes.assign(length, 0);
    }

    std::size_t Count() const { return count; }
    std::uint32_t AddressOf(std::size_t slot) const { return address + static_cast<std::uint32_t>(slot) * kLineBytes; }
    std::uint32_t BytesOf(std::size_t slot) const
    {
        return std::min<std::uint32_t>(kLineBytes, length - static_cast<std::uint32_t>(slot) * kLineBytes);
    }
    // The slot a well-formed line belongs to by its address and size, or none.
    std::optional<std::size_t> SlotFor(const Line& line) const
    {
        const std::uint32_t offset = line.address - address;
        if (line.address < address || offset % kLineBytes != 0 || offset / kLineBytes >= count)
            return std::nullopt;
        const std::size_t slot = offset / kLineBytes;
        if (line.printed.size() != BytesOf(slot))
            return std::nullopt;
        return slot;
    }
    bool Taken(std::size_t slot) const { return taken[slot]; }
    void Take(std::size_t slot, const std::vector<std::uint8_t>& bytes)
    {
        std::copy(bytes.begin(), bytes.end(), dump.bytes.begin() + static_cast<std::ptrdiff_t>(slot * kLineBytes));
        taken[slot] = true;
        reasons[slot].clear();
    }
    void Fault(std::size_t slot, const std::string& reason, MdFaultKind kind)
    {
        taken[slot] = false;
        if (reasons[slot].empty())
            reasons[slot] = reason, kinds[slot] = kind;
    }
    MdDump& Result() { return dump; }

    MdDump Finish()
    {
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (taken[slot])
                continue;
            const std::uint32_t at = AddressOf(slot);
            std::fill_n(dump.bytes.begin() + static_cast<std::ptrdiff_t>(slot * kLineBytes), BytesOf(slot), 0);
            const std::string reason = reasons[slot].empty() ? "line " + Hex8(at) + " missing" : reasons[slot];
            dump.faults.push_back({at, BytesOf(slot), reason, reasons[slot].empty() ? MdFaultKind::Missing : kinds[slot]});
        }
        return std::move(dump);
    }

private:
    std::uint32_t address, length;
    std::size_t count;
    std::vector<std::string> reasons;
    std::vector<MdFaultKind> kinds;
    std::vector<bool> taken;
    MdDump dump;
};

std::vector<std::string_view> PrintedLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}
} // namespace

const char* MdCommand(MdForm form)
{
    switch (form) {
    case MdForm::Bytes: return "md.b";
    case MdForm::Words: return "md.w";
    case MdForm::Longs: return "md.l";
    }
    return "md.b";
}

unsigned ItemBytes(MdForm form)
{
    return static_cast<unsigned>(form);
}

std::size_t MdDumpCharacters(MdForm form, std::uint32_t bytes)
{
    // "%08x:", a blank and 2 digits a byte's share of each group, the gap, the text, "\r\n";
    // 2023 pads a short last line to a whole one's width.
    const std::size_t lines = (bytes + kLineBytes - 1) / kLineBytes;
    const std::size_t groups = bytes / ItemBytes(form);
    const std::size_t shortBy = lines * kLineBytes - bytes;
    const std::size_t padding = shortBy / ItemBytes(form) * (ItemBytes(form) * 2 + 1);
    const std::size_t newGap = padding + kNewGap;
    return lines * (9 + kOldGap + 2) + groups + bytes * 2 + bytes + (newGap > kOldGap ? newGap - kOldGap : 0);
}

namespace {

// The order most words' text columns show, when none was given.
ByteOrder OrderOf(const std::vector<std::optional<Line>>& lines, ByteOrder given)
{
    if (given != ByteOrder::Unknown)
        return given;
    std::size_t big = 0, little = 0;
    for (const std::optional<Line>& line : lines)
        for (const WordFit& fit : line ? line->fits : std::vector<WordFit>{})
            if (fit.Matters())
                ++(fit.big ? big : little);
    return big > little ? ByteOrder::BigEndian : little > big ? ByteOrder::LittleEndian : ByteOrder::Unknown;
}

// A byte no md line holds: the line itself came damaged.
bool HoldsForeignByte(std::string_view printed)
{
    return std::any_of(printed.begin(), printed.end(), [](char c) { return c < 0x20 || c > 0x7e; });
}

// Why a well-formed line's words cannot be taken in this order, or none.
std::optional<std::pair<MdFaultKind, std::string>> WordFault(const Line& line, unsigned width, ByteOrder order)
{
    for (std::size_t word = 0; word < line.fits.size(); ++word) {
        const WordFit& fit = line.fits[word];
        if (!fit.big && !fit.little)
            return std::pair{MdFaultKind::Damaged, std::string(" damaged: its text column and its digits differ, ")};
        if (order == ByteOrder::Unknown && !line.Symmetric(word, width))
            return std::pair{MdFaultKind::OrderUnknown, std::string(": the byte order of its words is unknown, ")};
        if ((order == ByteOrder::BigEndian && !fit.big) || (order == ByteOrder::LittleEndian && !fit.little))
            return std::pair{MdFaultKind::Damaged, std::string(" damaged: a word in the other byte order, ")};
    }
    return std::nullopt;
}

} // namespace

MdDump ParseMdDump(std::string_view text, MdForm form, std::uint32_t address, std::uint32_t length, ByteOrder given,
                   bool formSeen)
{
    Slots slots(address, length);
    const std::vector<std::string_view> printedLines = PrintedLines(text);
    std::vector<std::optional<Line>> lines;
    for (const std::string_view printed : printedLines)
        lines.push_back(ParseLine(printed, form));
    const ByteOrder order = OrderOf(lines, given);
    const bool formRead = std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line.has_value(); });
    slots.Result().order = order;
    slots.Result().formRead = formRead;
    if (slots.Count() == 0)
        return slots.Finish();
    std::size_t next = 0; // the slot the next line should fill
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view printed = printedLines[i];
        const std::optional<Line>& line = lines[i];
        const std::optional<std::size_t> slot = line ? slots.SlotFor(*line) : std::nullopt;
        const std::size_t blamed = std::min(next, slots.Count() - 1);
        const std::string name = "line " + Hex8(slots.AddressOf(blamed));
        if (!slot) {
            if (line)
                slots.Fault(blamed, name + ": another address or size, " + Quoted(printed), MdFaultKind::Damaged);
            else if (formRead || formSeen || HoldsForeignByte(printed))
                slots.Fault(blamed, name + " damaged: " + Quoted(printed), MdFaultKind::Damaged);
            else
                slots.Fault(blamed, name + " is in a form ostrel does not read: " + Quoted(printed),
                            MdFaultKind::UnknownFormat);
            ++next;
            continue;
        }
        const std::size_t at = slot.value_or(0);
        const std::string own = "line " + Hex8(slots.AddressOf(at));
        if (slots.Taken(at) && at < next) {
            slots.Fault(at, own + " printed twice", MdFaultKind::Damaged);
            continue;
        }
        for (std::size_t skipped = next; skipped < at; ++skipped)
            slots.Fault(skipped, "line " + Hex8(slots.AddressOf(skipped)) + " missing", MdFaultKind::Missing);
        next = std::max(next, at + 1);
        if (const auto fault = WordFault(*line, ItemBytes(form), order))
            slots.Fault(at, own + fault->second + Quoted(printed), fault->first);
        else
            slots.Take(at, line->Bytes(order, ItemBytes(form)));
    }
    return slots.Finish();
}

} // namespace ostrel

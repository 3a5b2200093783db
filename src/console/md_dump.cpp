#include "console/md_dump.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace ostrel {

namespace {
constexpr std::uint32_t kLineBytes = 16;
constexpr std::string_view kTextGap = "    ";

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

struct Line {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// One printed line on its own, or none when it is not exactly what the form prints.
std::optional<Line> ParseLine(std::string_view text, MdForm form)
{
    const unsigned width = ItemBytes(form);
    const std::optional<std::uint32_t> address = HexAt(text, 0, 8);
    if (!address || text.size() < 9 || text[8] != ':')
        return std::nullopt;
    Line line{*address, {}};
    std::size_t at = 9;
    while (at + 1 < text.size() && text[at] == ' ' && HexDigit(text[at + 1]) >= 0) {
        const std::optional<std::uint32_t> item = HexAt(text, at + 1, width * 2);
        if (!item || line.bytes.size() + width > kLineBytes)
            return std::nullopt;
        for (unsigned b = width; b-- > 0;)
            line.bytes.push_back(static_cast<std::uint8_t>(*item >> (8 * b)));
        at += 1 + width * 2;
    }
    if (line.bytes.empty() || text.substr(at, kTextGap.size()) != kTextGap)
        return std::nullopt;
    const std::string_view shown = text.substr(at + kTextGap.size());
    if (shown.size() != line.bytes.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i] != ShownAs(line.bytes[i]))
            return std::nullopt;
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
          taken(count, false)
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
        if (line.bytes.size() != BytesOf(slot))
            return std::nullopt;
        return slot;
    }
    bool Taken(std::size_t slot) const { return taken[slot]; }
    void Take(std::size_t slot, const Line& line)
    {
        std::copy(line.bytes.begin(), line.bytes.end(),
                  dump.bytes.begin() + static_cast<std::ptrdiff_t>(slot * kLineBytes));
        taken[slot] = true;
        reasons[slot].clear();
    }
    void Fault(std::size_t slot, const std::string& reason)
    {
        taken[slot] = false;
        if (reasons[slot].empty())
            reasons[slot] = reason;
    }

    MdDump Finish()
    {
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (taken[slot])
                continue;
            const std::uint32_t at = AddressOf(slot);
            std::fill_n(dump.bytes.begin() + static_cast<std::ptrdiff_t>(slot * kLineBytes), BytesOf(slot), 0);
            const std::string reason = reasons[slot].empty() ? "line " + Hex8(at) + " missing" : reasons[slot];
            dump.faults.push_back({at, BytesOf(slot), reason});
        }
        return std::move(dump);
    }

private:
    std::uint32_t address, length;
    std::size_t count;
    std::vector<std::string> reasons;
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
    // "%08x:", a blank and 2 digits a byte's share of each group, the gap, the text, "\r\n".
    const std::size_t lines = (bytes + kLineBytes - 1) / kLineBytes;
    const std::size_t groups = bytes / ItemBytes(form);
    return lines * (9 + kTextGap.size() + 2) + groups + bytes * 2 + bytes;
}

MdDump ParseMdDump(std::string_view text, MdForm form, std::uint32_t address, std::uint32_t length)
{
    Slots slots(address, length);
    if (slots.Count() == 0)
        return slots.Finish();
    std::size_t next = 0; // the slot the next line should fill
    for (const std::string_view printed : PrintedLines(text)) {
        const std::optional<Line> line = ParseLine(printed, form);
        const std::optional<std::size_t> slot = line ? slots.SlotFor(*line) : std::nullopt;
        const std::size_t blamed = std::min(next, slots.Count() - 1);
        if (!slot) {
            slots.Fault(blamed,
                        line ? "line " + Hex8(slots.AddressOf(blamed)) + ": another address or size, " + Quoted(printed)
                             : "line " + Hex8(slots.AddressOf(blamed)) + " damaged: " + Quoted(printed));
            ++next;
        } else if (*slot >= next) {
            for (std::size_t skipped = next; skipped < *slot; ++skipped)
                slots.Fault(skipped, "line " + Hex8(slots.AddressOf(skipped)) + " missing");
            slots.Take(*slot, *line);
            next = *slot + 1;
        } else if (!slots.Taken(*slot)) {
            slots.Take(*slot, *line); // a line taken for a damaged piece before it
        } else {
            slots.Fault(*slot, "line " + Hex8(slots.AddressOf(*slot)) + " printed twice");
        }
    }
    return slots.Finish();
}

} // namespace ostrel

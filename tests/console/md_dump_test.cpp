#include "console/md_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrel;

namespace {
// Two lines of md.l at 9f000000, as U-Boot 1.1.x prints them.
const std::string kLine0 = "9f000000: 27051956 4cf1e2a0 7e414242 00ff0a20    '..VL...~ABB... \r\n";
const std::string kLine1 = "9f000010: 30313233 34353637 38396162 63646566    0123456789abcdef\r\n";
const std::vector<std::uint8_t> kBytes0 = {0x27, 0x05, 0x19, 0x56, 0x4c, 0xf1, 0xe2, 0xa0,
                                           0x7e, 0x41, 0x42, 0x42, 0x00, 0xff, 0x0a, 0x20};
const std::vector<std::uint8_t> kBytes1 = {'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

std::vector<std::uint8_t> Joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

struct DumpCase {
    const char* name;
    std::string text;
    MdForm form;
    std::uint32_t address, length;
    std::vector<std::uint32_t> faultyLines; // their addresses
    std::string reason;                     // in the first fault's reason
};
} // namespace

TEST(MdDump, GoodDumpsGiveEveryByte)
{
    struct Good {
        const char* name;
        std::string text;
        MdForm form;
        std::uint32_t address, length;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Good> cases = {
        {"two md.l lines", kLine0 + kLine1, MdForm::Longs, 0x9f000000, 32, Joined(kBytes0, kBytes1)},
        {"bare line ends and blank lines",
         std::string("\n").append(Replaced(kLine0, "\r\n", "\n")).append("\r\n").append(kLine1), MdForm::Longs,
         0x9f000000, 32, Joined(kBytes0, kBytes1)},
        {"md.w", "9f000010: 3031 3233 3435 3637 3839 6162 6364 6566    0123456789abcdef\r\n", MdForm::Words,
         0x9f000010, 16, kBytes1},
        {"md.b, a short last line", "80000003: 41 42 00 ff 7e    AB..~\r\n", MdForm::Bytes, 0x80000003, 5,
         {0x41, 0x42, 0x00, 0xff, 0x7e}},
        {"md.l, a short last line", "9f000010: 30313233 34353637    01234567\r\n", MdForm::Longs, 0x9f000010, 8,
         {'0', '1', '2', '3', '4', '5', '6', '7'}},
        {"a text column of blanks and colons", "00000000: 20202020 3a3a3a3a        ::::\r\n", MdForm::Longs, 0, 8,
         {' ', ' ', ' ', ' ', ':', ':', ':', ':'}},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.name);
        const MdDump dump = ParseMdDump(c.text, c.form, c.address, c.length);
        EXPECT_TRUE(dump.Complete()) << (dump.faults.empty() ? "" : dump.faults.front().reason);
        EXPECT_EQ(c.bytes, dump.bytes);
    }
}

TEST(MdDump, DamagedLinesAreNamedAndTheRestKept)
{
    const std::string two = kLine0 + kLine1;
    const std::string line2 = "9f000020: 30313233 34353637 38396162 63646566    0123456789abcdef\r\n";
    const std::vector<DumpCase> cases = {
        {"a hex digit that is no digit", Replaced(two, "27051956", "2705195g"), MdForm::Longs, 0x9f000000, 32,
         {0x9f000000}, "9f000000 damaged"},
        {"a digit changed that the text column shows", Replaced(two, "30313233", "30313333"), MdForm::Longs,
         0x9f000000, 32, {0x9f000010}, "damaged"},
        {"upper-case digits the monitor never prints", Replaced(two, "4cf1e2a0", "4CF1E2A0"), MdForm::Longs,
         0x9f000000, 32, {0x9f000000}, "damaged"},
        {"a byte of the text column lost", Replaced(two, "0123456789abcdef", "012345689abcdef"), MdForm::Longs,
         0x9f000000, 32, {0x9f000010}, "damaged"},
        {"the gap before the text column damaged", Replaced(two, "63646566    0", "63646566  \x10 0"),
         MdForm::Longs, 0x9f000000, 32, {0x9f000010}, "damaged"},
        {"a line missing", kLine0 + line2, MdForm::Longs, 0x9f000000, 48, {0x9f000010}, "9f000010 missing"},
        {"the last line missing", kLine0, MdForm::Longs, 0x9f000000, 32, {0x9f000010}, "missing"},
        {"nothing printed", "", MdForm::Longs, 0x9f000000, 32, {0x9f000000, 0x9f000010}, "missing"},
        {"an address flipped to a later line's", Replaced(two, "9f000010:", "9f000020:") + line2, MdForm::Longs,
         0x9f000000, 48, {0x9f000010, 0x9f000020}, "missing"},
        {"an address flipped out of the range", Replaced(two, "9f000010:", "9f000090:"), MdForm::Longs, 0x9f000000,
         32, {0x9f000010}, "another address"},
        {"two lines run together (a line end lost)", Replaced(two, "\r\n9f000010", "\r\x08" "9f000010"),
         MdForm::Longs, 0x9f000000, 32, {0x9f000000, 0x9f000010}, "damaged"},
        {"one line split in two (a byte became a line end)", Replaced(two, "4cf1e2a0", "4cf1\n2a0") + line2,
         MdForm::Longs, 0x9f000000, 48, {0x9f000000}, "damaged"},
        {"a line past the range", two + line2, MdForm::Longs, 0x9f000000, 32, {0x9f000010}, "another address"},
        {"md.w lines read as md.l", "9f000010: 3031 3233 3435 3637 3839 6162 6364 6566    0123456789abcdef\r\n",
         MdForm::Longs, 0x9f000010, 16, {0x9f000010}, "in a form ostrel does not read"},
        {"a short line where a whole one belongs", "9f000010: 30313233 34353637    01234567\r\n", MdForm::Longs,
         0x9f000010, 16, {0x9f000010}, "another address or size"},
        {"a line printed twice", two + kLine1, MdForm::Longs, 0x9f000000, 32, {0x9f000010}, "printed twice"},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MdDump dump = ParseMdDump(c.text, c.form, c.address, c.length);
        std::vector<std::uint32_t> faulty;
        for (const MdLineFault& fault : dump.faults)
            faulty.push_back(fault.address);
        EXPECT_EQ(c.faultyLines, faulty);
        ASSERT_FALSE(dump.faults.empty());
        EXPECT_NE(std::string::npos, dump.faults.front().reason.find(c.reason)) << dump.faults.front().reason;
        ASSERT_EQ(c.length, dump.bytes.size());
        // A line that came whole is kept, whatever happened to the others.
        for (std::uint32_t line = 0; line * 16 < c.length; ++line) {
            const std::uint32_t at = c.address + line * 16;
            if (std::find(faulty.begin(), faulty.end(), at) != faulty.end())
                continue;
            const std::vector<std::uint8_t>& want = at == 0x9f000000 ? kBytes0 : kBytes1;
            const auto from = dump.bytes.begin() + line * 16;
            EXPECT_EQ(want, std::vector<std::uint8_t>(from, from + 16)) << std::hex << at;
        }
    }
}

// U-Boot 2023 on a little-endian CPU: two blanks, each word as the CPU reads it, the text in
// memory order, a short last line padded (as a stock U-Boot 2023.01 prints them).
TEST(MdDump, BothLayoutsAndBothByteOrders)
{
    struct Good {
        const char* name;
        std::string text;
        MdForm form;
        std::uint32_t length;
        ByteOrder given;
        std::vector<std::uint8_t> bytes;
        ByteOrder order; // as the dump gives it back
    };
    const std::vector<std::uint8_t> arm = {0xb8, 0x00, 0x00, 0xea, 0x14, 0xf0, 0x9f, 0xe5, 0x14, 0xf0,
                                           0x9f, 0xe5, 0x14, 0xf0, 0x9f, 0xe5, 0x14, 0xf0, 0x9f};
    const auto first = [&](std::size_t n) { return std::vector<std::uint8_t>(arm.begin(), arm.begin() + n); };
    const std::vector<Good> cases = {
        {"the issue's line", "00000000: 72d92011 089119a6 d92fa9bd b0d1ecc8  . .r....../.....\r\n", MdForm::Longs, 16,
         ByteOrder::Unknown,
         {0x11, 0x20, 0xd9, 0x72, 0xa6, 0x19, 0x91, 0x08, 0xbd, 0xa9, 0x2f, 0xd9, 0xc8, 0xec, 0xd1, 0xb0},
         ByteOrder::LittleEndian},
        {"md.l: the last line's text tells the order of the rest",
         "00000000: ea0000b8 e59ff014 e59ff014 e59ff014  ................\r\n"
         "00000010: e59ff014 e59ff014 e59ff014 e59ff014  ................\r\n"
         "00000020: 00000060                             `...\r\n",
         MdForm::Longs, 36, ByteOrder::Unknown,
         Joined(Joined(first(16), {0x14, 0xf0, 0x9f, 0xe5, 0x14, 0xf0, 0x9f, 0xe5, 0x14, 0xf0, 0x9f, 0xe5, 0x14, 0xf0, 0x9f,
                                   0xe5}),
                {0x60, 0, 0, 0}),
         ByteOrder::LittleEndian},
        {"md.b, 2023, padded", "00000000: b8 00 00 ea 14 f0 9f e5 14 f0 9f e5 14 f0 9f e5  ................\r\n"
                               "00000010: 14 f0 9f                                         ...\r\n",
         MdForm::Bytes, 19, ByteOrder::Unknown, arm, ByteOrder::Unknown},
        {"md.w, 2023, its order known", "00000000: 00b8 ea00 f014 e59f f014                 ..........\r\n", MdForm::Words,
         10, ByteOrder::LittleEndian, first(10), ByteOrder::LittleEndian},
        {"1.1.x, its text tells big-endian", kLine0, MdForm::Longs, 16, ByteOrder::Unknown, kBytes0,
         ByteOrder::BigEndian},
        {"erased flash in either order", "9f000000: ffffffff ffffffff ffffffff ffffffff  ................\r\n",
         MdForm::Longs, 16, ByteOrder::Unknown, std::vector<std::uint8_t>(16, 0xff), ByteOrder::Unknown},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t address = c.text[0] == '9' ? 0x9f000000 : 0;
        const MdDump dump = ParseMdDump(c.text, c.form, address, c.length, c.given);
        EXPECT_TRUE(dump.Complete()) << (dump.faults.empty() ? "" : dump.faults.front().reason);
        EXPECT_EQ(c.bytes, dump.bytes);
        EXPECT_EQ(c.order, dump.order);
        EXPECT_TRUE(dump.formRead);
    }
}

// A line whose words' order nothing tells is not guessed; a form no monitor of ours prints is
// named as such, never as damage; a damaged line among good ones is damage.
TEST(MdDump, UnknownOrderAndUnknownFormAreNotDamage)
{
    struct Case {
        const char* name;
        std::string text;
        MdForm form;
        ByteOrder given;
        MdFaultKind kind;
        const char* reason;
    };
    const std::string arm = "00000000: ea0000b8 e59ff014 e59ff014 e59ff014  ................\r\n";
    const std::string perfect = "9f000000: 30313233 34353637 38396162 63646566  0123456789abcdef\r\n";
    const std::vector<Case> cases = {
        {"no text column tells the order", arm, MdForm::Longs, ByteOrder::Unknown, MdFaultKind::OrderUnknown,
         "byte order of its words is unknown"},
        {"a word in the other order", perfect, MdForm::Longs, ByteOrder::LittleEndian, MdFaultKind::Damaged,
         "other byte order"},
        {"three blanks before the text", Replaced(perfect, "  0", "   0"), MdForm::Longs, ByteOrder::Unknown,
         MdFaultKind::UnknownFormat, "in a form ostrel does not read"},
        {"every line in a foreign form", Replaced(perfect, "  0", "|0") + Replaced(perfect, "  0", "|0"), MdForm::Longs,
         ByteOrder::Unknown, MdFaultKind::UnknownFormat, "in a form ostrel does not read"},
        {"digits without leading zeros (a tiny printf)", "9f000000: 30313233 0 38396162 63646566  0123....89abcdef\r\n",
         MdForm::Longs, ByteOrder::Unknown, MdFaultKind::UnknownFormat, "in a form ostrel does not read"},
        {"a control byte in the line", Replaced(perfect, "34353637", "3435\x01" "637"), MdForm::Longs, ByteOrder::Unknown,
         MdFaultKind::Damaged, "damaged"},
        {"a digit that disagrees with its text", Replaced(perfect, "34353637", "34353638"), MdForm::Longs,
         ByteOrder::Unknown, MdFaultKind::Damaged, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t address = c.text[0] == '9' ? 0x9f000000 : 0;
        const MdDump dump = ParseMdDump(c.text, c.form, address, 16, c.given);
        ASSERT_FALSE(dump.faults.empty());
        EXPECT_EQ(c.kind, dump.faults.front().kind);
        EXPECT_NE(std::string::npos, dump.faults.front().reason.find(c.reason)) << dump.faults.front().reason;
    }
    // The same foreign line beside one that reads is damage.
    const MdDump mixed = ParseMdDump(perfect + Replaced(Replaced(perfect, "9f000000", "9f000010"), "  0", "   0"),
                                     MdForm::Longs, 0x9f000000, 32);
    ASSERT_EQ(1u, mixed.faults.size());
    EXPECT_EQ(MdFaultKind::Damaged, mixed.faults.front().kind);
}

TEST(MdDump, CharactersPerByteOfEachForm)
{
    // One whole line: "9f000000:", the groups, four blanks, 16 text bytes, "\r\n".
    EXPECT_EQ(kLine0.size(), MdDumpCharacters(MdForm::Longs, 16));
    EXPECT_EQ(9 + 8 * 5 + 4 + 16 + 2u, MdDumpCharacters(MdForm::Words, 16));
    EXPECT_EQ(9 + 16 * 3 + 4 + 16 + 2u, MdDumpCharacters(MdForm::Bytes, 16));
    // 2023 pads a short last line: "00000020: 00000060", 29 blanks, 4 text bytes, "\r\n".
    EXPECT_EQ(9u + 9 + 29 + 4 + 2, MdDumpCharacters(MdForm::Longs, 4));
}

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
         MdForm::Longs, 0x9f000010, 16, {0x9f000010}, "damaged"},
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

TEST(MdDump, CharactersPerByteOfEachForm)
{
    // One whole line: "9f000000:", the groups, four blanks, 16 text bytes, "\r\n".
    EXPECT_EQ(kLine0.size(), MdDumpCharacters(MdForm::Longs, 16));
    EXPECT_EQ(9 + 8 * 5 + 4 + 16 + 2u, MdDumpCharacters(MdForm::Words, 16));
    EXPECT_EQ(9 + 16 * 3 + 4 + 16 + 2u, MdDumpCharacters(MdForm::Bytes, 16));
}

/*
 * Reads flash through a boot monitor's md output and compares the result with the bytes known to
 * be there. One group of tests runs against the simulated router, whose flash file is filled
 * before it starts; the other against a small monitor in this process that can spoil chosen lines
 * or checksums. In both, a console is first brought to the monitor's prompt and a FlashReader then
 * works over it. Besides the bytes, the tests check the reader's repair counters, its log and the
 * commands it sent, since a right result may still have come by the wrong route.
 */
#include "support/pty_pair.h"
#include "support/scripted_monitor.h"
#include "support/upgrade_fixture.h"
#include "console/flash_reader.h"
#include "board/layout.h"

#include <atomic>
#include <mutex>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>

using namespace ostrel;
using namespace std::chrono_literals;

namespace {
// The address at which the monitor shows the flash's first byte; taking it off an address gives
// the index into the test's copy.
constexpr std::uint32_t kFlashBase = 0x9f000000;
constexpr std::size_t kFlashSize = 16u << 20;
constexpr std::uint32_t kControlBytes = 0x9f200000;

// Each byte is the low end of one generator draw, so the same size and seed give the same bytes on
// each run.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// A console on the far end of a port, caught at the boot monitor's prompt.
struct CaughtConsole {
    explicit CaughtConsole(const std::string& device, LogSink& log) : console(link, log)
    {
        console.OpenConsole(device);
        // Set before the wait for the boot monitor and cleared again before the console closes.
        link.downloadRunning = 1;
        console.WaitForBootMonitor();
        console.Send("\x03");
        // A late prompt would otherwise mix with the answer to the first command.
        console.Pause(100ms); // the prompts the interrupts bring die down
    }
    ~CaughtConsole()
    {
        link.downloadRunning = 0;
        console.CloseConsole();
    }
    // The console is built on the link, so the link is declared first and destroyed last.
    SerialLink link;
    ConsoleSession console;
};

class FlashReaderRun : public UpgradeFixture {
protected:
    // A router whose flash holds random bytes (with a run of 0xFF and some text, as real ones do,
    // and words of control bytes whose order no text column tells).
    void StartFilledRouter(std::vector<std::string> extra = {})
    {
        flash = RandomBytes(kFlashSize, 5);
        std::fill_n(flash.begin() + 0x40000, 0x8000, 0xFF);
        // The bytes 01 02 03 04 over and over. All four print as dots, so the text column looks
        // the same whether a word is shown as 01020304 or 04030201.
        for (std::uint32_t at = 0; at < 0x1000; ++at)
            flash[kControlBytes - kFlashBase + at] = static_cast<std::uint8_t>(at % 4 + 1);
        const std::string text = "bootcmd=bootm 0x9f050000\nar7240> ";
        std::copy(text.begin(), text.end(), flash.begin() + 0x40010);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the router starts.
        std::ofstream(flashFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        extra.push_back("--no-boot-os");
        StartRouter(extra);
    }
    std::vector<std::uint8_t> FlashAt(FlashRange range) const
    {
        // For 0x9f123457 the copy is read from index 0x123457. The range must lie within the
        // flash, as nothing is checked here.
        const auto from = flash.begin() + (range.address - kFlashBase);
        return {from, from + range.length};
    }

    std::vector<std::uint8_t> flash;
};
} // namespace

TEST_F(FlashReaderRun, EachAreaReadsAsTheFlashHoldsIt)
{
    StartFilledRouter();
    CaughtConsole caught(router->SlavePath(), ui);
    FlashReader reader(caught.console);
    // One reader serves all the areas, so its repair counters add up and must still be zero after
    // the last.
    const struct {
        const char* name;
        FlashRange range;
    } areas[] = {
        {"boot loader", {0x9f000000, 0x40000}},
        {"environment (0xFF and text, the prompt among it)", {0x9f040000, 0x10000}},
        {"calibration, the flash's last sector", {0x9fff0000, 0x10000}},
        {"off a 4-byte boundary (md.b)", {0x9f123457, 0x1003}},
        {"less than a line", {0x9f000100, 12}},
    };
    for (const auto& area : areas) {
        SCOPED_TRACE(area.name);
        const FlashRead read = reader.Read(area.range);
        ASSERT_TRUE(read) << ReadFailureText(read);
        EXPECT_TRUE(read.bytes == FlashAt(area.range));
        EXPECT_EQ(0, reader.Repairs().linesReread + reader.Repairs().chunksReread + reader.Repairs().rangesReread);
    }
    EXPECT_EQ(std::string::npos, ui.Log().find("ostrel: ")) << "no fault on a clean line";
}

// A little-endian monitor of 2023 (two blanks, each word as the CPU reads it): the byte order
// comes from the text columns, and a chunk whose text tells nothing is read with md.b.
TEST_F(FlashReaderRun, ALittleEndianMonitorReadsAsTheFlashHoldsIt)
{
    StartFilledRouter({"--md-style", "2023"});
    const FlashRange control{kControlBytes, 0x1000};
    CaughtConsole caught(router->SlavePath(), ui);
    FlashReader reader(caught.console);
    // The control bytes are read twice: first when no text has yet told the byte order, then after
    // a range of random bytes whose text can tell it.
    for (const FlashRange range : {control, FlashRange{0x9f000000, 0x10000}, control, FlashRange{0x9f040000, 0x2000}}) {
        const FlashRead read = reader.Read(range);
        ASSERT_TRUE(read) << ReadFailureText(read);
        EXPECT_TRUE(read.bytes == FlashAt(range)) << std::hex << range.address;
    }
    EXPECT_EQ(std::string::npos, ui.Log().find("ostrel: ")) << "no fault on a clean line";
}

TEST_F(FlashReaderRun, WholeFlash)
{
    StartFilledRouter();
    CaughtConsole caught(router->SlavePath(), ui);
    FlashReader reader(caught.console);
    const FlashRead read = reader.Read({kFlashBase, static_cast<std::uint32_t>(kFlashSize)});
    ASSERT_TRUE(read) << ReadFailureText(read);
    EXPECT_TRUE(read.bytes == flash);
}

TEST_F(FlashReaderRun, NoisyLineReadsAgainUntilTheBytesAreRight)
{
    for (const char* style : {"1.1", "2023"}) {
        SCOPED_TRACE(style);
        // Noise is tried on both md forms, as a damaged line has to be told from a line of another
        // form in each.
        StartFilledRouter({"--line-noise", "2e-5:11", "--md-style", style});
        CaughtConsole caught(router->SlavePath(), ui);
        FlashReader reader(caught.console);
        const FlashRange area{0x9f000000, 0x20000};
        const FlashRead read = reader.Read(area);
        ASSERT_TRUE(read) << ReadFailureText(read);
        EXPECT_TRUE(read.bytes == FlashAt(area));
        // Without a repair the test would pass on a line that happened to stay clean and prove
        // nothing.
        EXPECT_GT(reader.Repairs().linesReread + reader.Repairs().chunksReread, 0) << "the noise damaged nothing";
        EXPECT_EQ(std::string::npos, ui.Log().find("form ostrel does not read")) << ui.Log();
        // The next pass rewrites the flash file and starts another router, so this one has to be
        // gone.
        router.reset();
    }
}

// A monitor whose crc32 turns out missing: the read goes on, each chunk against a second read;
// one without md keeps nothing.
TEST_F(FlashReaderRun, MonitorWithoutCrc32OrMd)
{
    StartFilledRouter({"--no-crc32"});
    {
        CaughtConsole caught(router->SlavePath(), ui);
        FlashReader reader(caught.console);
        const FlashRead read = reader.Read({0x9f000000, 0x1000});
        ASSERT_TRUE(read) << ReadFailureText(read);
        EXPECT_TRUE(read.bytes == FlashAt({0x9f000000, 0x1000}));
        // The reader itself has cleared this after the monitor failed to answer crc32.
        EXPECT_FALSE(reader.routerCrc);
        EXPECT_NE(std::string::npos, ui.Log().find("no crc32: each chunk is read twice"));
    }
    router.reset();
    StartFilledRouter({"--without", "crc32,md"});
    CaughtConsole caught(router->SlavePath(), ui);
    FlashReader reader(caught.console);
    const FlashRead read = reader.Read({0x9f000000, 0x1000});
    EXPECT_EQ(ReadFailure::NoMd, read.failure);
    EXPECT_TRUE(read.bytes.empty());
    EXPECT_NE(std::string::npos, ReadFailureText(read).find("no md command"));
}

// Without crc32 a chunk counts once two reads of it agree: on a noisy line too, the bytes are
// the flash's.
TEST_F(FlashReaderRun, WithoutCrc32TwoReadsThatAgreeAreKept)
{
    StartFilledRouter({"--no-crc32", "--line-noise", "2e-5:11"});
    CaughtConsole caught(router->SlavePath(), ui);
    FlashReader reader(caught.console);
    // Set by hand, so the reader compares two reads from its first chunk on.
    reader.routerCrc = false;
    const FlashRange area{0x9f000000, 0x10000};
    const FlashRead read = reader.Read(area);
    ASSERT_TRUE(read) << ReadFailureText(read);
    EXPECT_TRUE(read.bytes == FlashAt(area));
    // With no CRC-32 from the router, the reader still reports the one of the bytes it kept.
    EXPECT_EQ(Crc32Of(FlashAt(area)), read.crc);
    EXPECT_GT(reader.Repairs().linesReread + reader.Repairs().chunksReread, 0) << "the noise damaged nothing";
}

namespace {
// A monitor on a pty that answers md.l and crc32 from memory it holds; `damage` may change a
// line of md's output before it goes out (the line's address, what it would print).
class MemoryMonitor {
public:
    using Damage = std::function<std::string(std::uint32_t lineAddress, std::string line)>;
    // The monitor member is declared last, so the memory, the damage and the lock that its
    // callback uses exist before it starts and outlive it.
    MemoryMonitor(std::vector<std::uint8_t> bytes, std::uint32_t base, Damage damage)
        : bytes(std::move(bytes)), base(base), damage(std::move(damage)),
          monitor(pty, [this](const std::string& line) { return Answer(line); })
    {
    }
    PtyPair pty;
    std::string Commands() { return monitor.Commands(); }
    // Set by the test while the monitor's thread answers.
    std::atomic<std::uint32_t> crcOffset{0}; // added to the CRC of ranges longer than crcOffsetAbove bytes
    // The default is the largest 32-bit value, which no count exceeds, so the CRC-32 stays right
    // until a test lowers it.
    std::atomic<std::uint32_t> crcOffsetAbove{0xFFFFFFFF};
    // Lines printed with their first byte changed, as a well-formed line: how often yet.
    void SetQuietlyWrong(std::uint32_t lineAddress, int times)
    {
        std::lock_guard guard(wrongLock);
        quietlyWrong[lineAddress] = times;
    }

private:
    // The test sets the entries while the monitor's thread counts them down.
    std::mutex wrongLock;
    std::map<std::uint32_t, int> quietlyWrong; // under wrongLock

    std::string Answer(const std::string& line)
    {
        unsigned address = 0, count = 0;
        const std::string echo = "\r\n"; // the Enter's own: the line was echoed as it was typed
        // md.l counts 32-bit words: "md.l 9f000830 4" asks for 16 bytes, which is one line.
        if (std::sscanf(line.c_str(), "md.l %x %x", &address, &count) == 2)
            return echo + Md(address, count * 4) + "ar7240> ";
        if (std::sscanf(line.c_str(), "crc32 %x %x", &address, &count) == 2) {
            std::uint32_t crc = static_cast<std::uint32_t>(
                crc32(0, bytes.data() + (address - base), static_cast<uInt>(count)));
            // Strictly longer: with the limit at 0x800 a chunk of 0x800 bytes keeps its right
            // CRC-32 and only a longer range gets a wrong one.
            if (count > crcOffsetAbove)
                crc += crcOffset;
            char reply[96];
            std::snprintf(reply, sizeof reply, "CRC32 for %08x ... %08x ==> %08x\r\n", address, address + count - 1,
                          crc);
            return echo + reply + "ar7240> ";
        }
        return echo + "Unknown command\r\nar7240> ";
    }
    std::string Md(std::uint32_t address, std::uint32_t length)
    {
        std::string out;
        for (std::uint32_t at = address; at < address + length; at += 16) {
            char text[96];
            int used = std::snprintf(text, sizeof text, "%08x:", at);
            std::string shown;
            bool wrong;
            {
                std::lock_guard guard(wrongLock);
                // Counts down only while above zero: an entry of 1 spoils the line once and the
                // next read of it is right. An address not yet in the map is added with 0 and
                // prints as it is.
                wrong = quietlyWrong[at] > 0 && quietlyWrong[at]--;
            }
            for (std::uint32_t i = 0; i < 16 && at + i < address + length; ++i) {
                // The changed byte goes into the hex digits and the text column alike, so the line
                // agrees with itself and only a checksum or a second read can tell.
                const std::uint8_t byte = bytes[at + i - base] ^ (wrong && i == 0 ? 0x01 : 0x00);
                if (i % 4 == 0)
                    used += std::snprintf(text + used, sizeof text - used, " ");
                used += std::snprintf(text + used, sizeof text - used, "%02x", byte);
                shown += byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
            }
            out += damage(at, std::string(text) + "    " + shown + "\r\n");
        }
        return out;
    }

    std::vector<std::uint8_t> bytes;
    std::uint32_t base;
    Damage damage;
    ScriptedMonitor monitor;
};

// The line at `address` with one hex digit turned into a 'g', the first `times` times.
MemoryMonitor::Damage DamageLine(std::uint32_t address, int times)
{
    // std::function copies the lambda, and the copies have to share one count. A negative count
    // never reaches zero by counting down, so -1 damages the line every time; 0 leaves it alone.
    auto left = std::make_shared<int>(times);
    return [address, left](std::uint32_t at, std::string line) {
        if (at == address && *left != 0) {
            --*left;
            // After "9f000830: " the digits start at index 10, so index 12 is the third digit of
            // the first word.
            line[12] = 'g';
        }
        return line;
    };
}
} // namespace

TEST(FlashReaderFaults, DamagedLineIsReadAgainOnItsOwn)
{
    const std::vector<std::uint8_t> memory = RandomBytes(0x2000, 3);
    MemoryMonitor monitor(memory, kFlashBase, DamageLine(0x9f000830, 1));
    TestPageUi ui;
    CaughtConsole caught(monitor.pty.SlavePath(), ui);
    FlashReader reader(caught.console);
    const FlashRead read = reader.Read({kFlashBase, 0x2000});
    ASSERT_TRUE(read) << ReadFailureText(read);
    EXPECT_TRUE(read.bytes == memory);
    EXPECT_EQ(1, reader.Repairs().linesReread);
    EXPECT_EQ(0, reader.Repairs().chunksReread);
    // Four words are the one damaged line; the rest of its chunk is not asked for again.
    EXPECT_NE(std::string::npos, monitor.Commands().find("md.l 9f000830 4\n"));
    EXPECT_NE(std::string::npos, ui.Log().find("ostrel: md line 9f000830 damaged: \"9f000830: ")) << ui.Log();
}

TEST(FlashReaderFaults, NamedFailuresKeepNothing)
{
    struct Case {
        const char* name;
        int damagedTimes;          // the line at 9f000830
        std::uint32_t crcOffsetAbove; // the monitor's CRC-32 is wrong for ranges longer than this
        ReadFailure failure;
        const char* detail;
    };
    // The first case never gets a good line and fails on the line itself. In the second the lines
    // are clean and each 0x800-byte chunk passes its CRC-32, but the check of all 0x2000 bytes is
    // off by one each time.
    const Case cases[] = {
        {"a line damaged every time", -1, 0xFFFFFFFF, ReadFailure::Damaged, "md line 9f000830 damaged"},
        {"the whole range's CRC-32 wrong every time", 0, 0x800, ReadFailure::Mismatch,
         "the router's CRC-32 of 9f000000 ... 9f001fff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> memory = RandomBytes(0x2000, 4);
        MemoryMonitor monitor(memory, kFlashBase, DamageLine(0x9f000830, c.damagedTimes));
        // Has no effect in the first case, whose limit no range exceeds.
        monitor.crcOffset = 1;
        monitor.crcOffsetAbove = c.crcOffsetAbove;
        TestPageUi ui;
        CaughtConsole caught(monitor.pty.SlavePath(), ui);
        FlashReader reader(caught.console);
        const FlashRead read = reader.Read({kFlashBase, 0x2000});
        EXPECT_EQ(c.failure, read.failure);
        EXPECT_TRUE(read.bytes.empty());
        EXPECT_NE(std::string::npos, ReadFailureText(read).find(c.detail)) << ReadFailureText(read);
        if (c.failure == ReadFailure::Mismatch) {
            // The first try is not a repair, so the count is one below the tries allowed.
            EXPECT_EQ(reader.rangeTries - 1, reader.Repairs().rangesReread);
        }
    }
}

// A monitor whose md no form of ours fits is named as such: the serial line is not blamed.
TEST(FlashReaderFaults, AForeignMdFormIsNotCalledDamage)
{
    const std::vector<std::uint8_t> memory = RandomBytes(0x800, 8);
    // The words are one blank apart, so the first run of four blanks is the gap before the text
    // column. Replacing it changes every line in the same way, unlike noise.
    MemoryMonitor monitor(memory, kFlashBase, [](std::uint32_t, std::string line) {
        line.replace(line.find("    "), 4, " | ");
        return line;
    });
    TestPageUi ui;
    CaughtConsole caught(monitor.pty.SlavePath(), ui);
    FlashReader reader(caught.console);
    const FlashRead read = reader.Read({kFlashBase, 0x800});
    EXPECT_EQ(ReadFailure::UnknownFormat, read.failure);
    EXPECT_NE(std::string::npos, ReadFailureText(read).find("prints md in a form ostrel does not read")) << ReadFailureText(read);
    // Advice about the wiring would send the user after the wrong cause.
    EXPECT_EQ(std::string::npos, ReadFailureText(read).find("ground wire"));
    EXPECT_EQ(std::string::npos, ui.Log().find("damaged")) << ui.Log();
}

TEST(FlashReaderFaults, WellFormedWrongLineIsFoundByTheCrcOfItsParts)
{
    const std::vector<std::uint8_t> memory = RandomBytes(0x2000, 6);
    // A count of 0 means no visible damage; the only fault is the quiet one set next.
    MemoryMonitor monitor(memory, kFlashBase, DamageLine(0, 0));
    monitor.SetQuietlyWrong(0x9f000a40, 1);
    TestPageUi ui;
    CaughtConsole caught(monitor.pty.SlavePath(), ui);
    FlashReader reader(caught.console);
    const FlashRead read = reader.Read({kFlashBase, 0x2000});
    ASSERT_TRUE(read) << ReadFailureText(read);
    EXPECT_TRUE(read.bytes == memory);
    EXPECT_EQ(1, reader.Repairs().partsReread);
    EXPECT_EQ(0, reader.Repairs().chunksReread);
    // The chunk 9f000800 ... 9f000fff by halves down to the 256 bytes that hold the line.
    const std::string commands = monitor.Commands();
    // The first 0x400 bytes disagree, their first 0x200 agree, so the fault is in the half from
    // 9f000a00. Its first 0x100 bytes disagree and hold 9f000a40, and 0x40 words read just those
    // 256 bytes again.
    for (const char* asked : {"crc32 9f000800 400\n", "crc32 9f000800 200\n", "crc32 9f000a00 100\n",
                              "md.l 9f000a00 40\n"})
        EXPECT_NE(std::string::npos, commands.find(asked)) << asked;
    // 0x200 words would be the whole 0x800-byte chunk. The search starts at the first CRC-32 of a
    // part, because the chunk's ordinary first read comes before it.
    EXPECT_EQ(std::string::npos, commands.find("md.l 9f000800 200\n", commands.find("crc32 9f000800 400")))
        << "the chunk is not read whole again";
}

TEST_F(FlashReaderRun, EveryAreaOfEveryBoardReadsAsItsFlashHoldsIt)
{
    const LayoutCatalog catalog = LoadLayoutsFrom({OSTREL_SOURCE_LAYOUTS});
    ASSERT_TRUE(catalog.errors.empty()) << catalog.errors.front().Text();
    // A layout added to or taken from the source directory has to be matched here, so that none
    // drops out of the loop unnoticed.
    ASSERT_EQ(5u, catalog.layouts.size());
    for (const Layout& layout : catalog.layouts) {
        SCOPED_TRACE(layout.name);
        flash = RandomBytes(layout.flashSize, static_cast<unsigned>(layout.flashSize + layout.flashBase));
        std::ofstream(flashFile, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        StartRouter({"--board", layout.name, "--no-boot-os"});
        SerialLink link;
        ConsoleSession console(link, ui);
        // Each board has prompts of its own, and they must be known before the wait for the boot
        // monitor; this is the step that CaughtConsole does not have.
        console.SetPrompts(layout.prompts, false);
        console.OpenConsole(router->SlavePath());
        link.downloadRunning = 1;
        console.WaitForBootMonitor();
        console.Send("\x03");
        console.Pause(100ms);
        FlashReader reader(console);
        // A copy, to which the boot loader and the start of the firmware are added; the catalog
        // stays as loaded.
        std::vector<FlashArea> areas = layout.protectedAreas;
        areas.push_back(layout.bootloader);
        areas.push_back({"the firmware's first 64 KiB", layout.firmware.start, 0x10000});
        for (const FlashArea& area : areas) {
            SCOPED_TRACE(area.name);
            const FlashRead read = reader.Read({area.start, area.size});
            ASSERT_TRUE(read) << ReadFailureText(read);
            // Counted from this layout's own base, where FlashAt would take the fixed kFlashBase.
            const auto from = flash.begin() + (area.start - layout.flashBase);
            EXPECT_TRUE(read.bytes == std::vector<std::uint8_t>(from, from + area.size));
        }
        link.downloadRunning = 0;
        console.CloseConsole();
        // Ends this board's router before the next pass writes another flash image to the same
        // file.
        router.reset();
    }
}

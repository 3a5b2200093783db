// The monitor's memory and flash commands: protect, erase, cp, crc32, cmp, md, mw.
#include "sim/console.h"
#include "sim/crc.h"
#include "sim/diag.h"
#include "sim/memory.h"
#include "sim/monitor.h"
#include "sim/options.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace routersim {
namespace {

constexpr std::uint32_t kProgramChunk = 64u << 10;
constexpr std::uint64_t kMib = 1u << 20;
constexpr std::uint32_t kDisplayLine = 16;

// An item of `width` bytes as the CPU reads it from memory: big-endian, or little-endian (the
// CPU of --md-style 2023).
std::uint32_t CpuItem(const std::uint8_t* bytes, unsigned width, bool little)
{
    // The bytes 12 34 56 78 give 0x12345678, or 0x78563412 when little.
    std::uint32_t value = 0;
    for (unsigned b = 0; b < width; ++b)
        value = value << 8 | bytes[little ? width - 1 - b : b];
    return value;
}

// Byte `at` of an item as the CPU stores it.
std::uint8_t CpuByte(std::uint32_t value, unsigned width, unsigned at, bool little)
{
    // Bytes of value above width are cut off: 0x12345678 at width 2 stores 56 78, or 78 56 when
    // little.
    return static_cast<std::uint8_t>(value >> (8 * (little ? at : width - 1 - at)));
}

// simple_strtoul(text, &end, 16) that must take the whole text, as addr_spec() wants it.
std::optional<std::uint32_t> WholeHex(const std::string& text)
{
    // A lone "0x" keeps start at 0 and then fails on its 'x'; an empty text fails the next test.
    const std::size_t start = text.rfind("0x", 0) == 0 && text.size() > 2 ? 2 : 0;
    if (text.size() == start)
        return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    return LenientHex(text);
}

// The last address of "START END" or "START +LEN", as U-Boot reads it.
std::uint64_t LastAddress(const std::string& start, const std::string& second)
{
    if (!second.empty() && second[0] == '+')
        return std::uint64_t(LenientHex(start)) + LenientHex(second.substr(1)) - 1;
    return LenientHex(second);
}

}  // namespace

// Answers whether the --flash-fail fault keeps a sector's old content, which it does to the first
// sector of a range. Once lasts until CopyToFlash calls CountCopyToFlash, so the erases before the
// first copy and that copy itself fail, and later ones work.
bool Monitor::KeepsOldBytes(int sector, int firstOfRange) const
{
    if (sector != firstOfRange)
        return false;
    return options.flashFail == Options::FlashFail::Always ||
           (options.flashFail == Options::FlashFail::Once && memory.CopiesToFlash() == 0);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Monitor::AddressRange(const std::string& first,
                                                                             const std::string& second)
{
    const bool plus = !second.empty() && second[0] == '+';
    const auto start = WholeHex(first);
    const auto end = WholeHex(plus ? second.substr(1) : second);
    if (!start || !end)
        return std::nullopt;
    if (!plus)
        return std::make_pair(*start, *end);
    // With flash at 0x9f000000, "9f000000 +12345" ends at 0x9f012344 and is rounded up to the end
    // of its sector, 0x9f01ffff. A length of 0 ends one byte before the start.
    const std::uint32_t last = *start + *end - 1;  // 32 bits, as U-Boot adds them
    if (!memory.InFlash(last, 1)) {
        console.Print(Format("Error: end address (0x%08x) not in flash!\n", last));
        return std::nullopt;
    }
    return std::make_pair(*start, memory.SectorAddress(memory.SectorOf(last)) + Memory::kSectorSize - 1);
}

// Turns two addresses into sector numbers, both included. With 4 MiB of flash at 0x9f000000,
// 0x9f010000 to 0x9f02ffff gives 1 and 2; an end of 0x9f02fffe matches no sector's last byte and
// is refused.
std::optional<std::pair<int, int>> Monitor::SectorRange(std::uint32_t first, std::uint32_t last)
{
    const std::uint32_t bankEnd = memory.FlashBase() + memory.FlashSize() - 1;
    int firstSector = -1;
    int lastSector = -1;
    for (int s = 0; s < memory.Sectors(); ++s) {
        const std::uint32_t start = memory.SectorAddress(s);
        const std::uint32_t end = start + Memory::kSectorSize - 1;
        if (first > end || last < start)
            continue;
        if (first == start)
            firstSector = s;
        if (last == end)
            lastSector = s;
    }
    // -1 here means that first is not the start of a sector; the message depends on whether it
    // lies within the flash at all.
    if (firstSector < 0) {
        if (first >= memory.FlashBase() && first < bankEnd) {
            console.Print("Error: start address not on sector boundary\n");
            return std::nullopt;
        }
        console.Print("Error: start and/or end address not on sector boundary\n");
        return std::nullopt;
    }
    if (lastSector < 0) {
        if (last <= bankEnd) {
            console.Print("Error: end address not on sector boundary\n");
            return std::nullopt;
        }
        lastSector = memory.Sectors() - 1;  // a range past the end of the flash ends with it
    }
    return std::make_pair(firstSector, lastSector);
}

// "START END" or "START +LEN" of erase and protect, as U-Boot reads them.
std::optional<std::pair<int, int>> Monitor::SectorsOf(const Args& args, const std::string& first,
                                                      const std::string& second)
{
    const auto range = AddressRange(first, second);
    if (!range) {
        console.Print("Bad address format\n");
        return std::nullopt;
    }
    // Catches a reversed range, and a length of +0 whose end came out below the start.
    if (range->first >= range->second) {
        Usage(args);
        return std::nullopt;
    }
    return SectorRange(range->first, range->second);
}

int Monitor::DoProtect(const Args& args)
{
    if (args.size() < 3 || (args[1] != "on" && args[1] != "off"))
        return Usage(args);
    const bool on = args[1] == "on";
    // Comes before the addresses are examined, so the fault answers bad ones in the same way and
    // no sector changes.
    if (options.flashErrorText) {
        const std::uint64_t last =
            args.size() == 4 ? LastAddress(args[2], args[3]) : memory.FlashBase() + memory.FlashSize() - 1;
        console.Print(Format("Error: end address (0x%08llx) not in flash!\n", static_cast<unsigned long long>(last)));
        diag.Log("fault --flash-error-text: protect changed nothing");
        return 1;
    }
    std::pair<int, int> sectors{0, memory.Sectors() - 1};
    if (args[2] == "all") {
        console.Print(Format("%sProtect Flash Bank # 1\n", on ? "" : "Un-"));
    } else {
        if (args.size() != 4)
            return Usage(args);
        const auto range = SectorsOf(args, args[2], args[3]);
        if (!range)
            return 1;
        sectors = *range;
        console.Print(Format("%sProtected %d sectors\n", on ? "" : "Un-", sectors.second - sectors.first + 1));
    }
    for (int s = sectors.first; s <= sectors.second; ++s)
        memory.SetProtected(s, on);
    diag.Log("flash: protect %s sectors %d..%d", on ? "on" : "off", sectors.first, sectors.second);
    return 0;
}

int Monitor::DoErase(const Args& args)
{
    // Three arguments mean a range; "erase all" has two and runs as usual under this fault.
    if (options.flashErrorText && args.size() == 3) {
        console.Print("Bad address format\n");
        diag.Log("fault --flash-error-text: erase changed nothing");
        return 1;
    }
    if (args.size() < 2)
        return Usage(args);
    std::pair<int, int> sectors{0, memory.Sectors() - 1};
    if (args[1] != "all") {
        if (args.size() != 3)
            return Usage(args);
        const auto range = SectorsOf(args, args[1], args[2]);
        if (!range)
            return 1;
        sectors = *range;
    }
    int protectedCount = 0;
    for (int s = sectors.first; s <= sectors.second; ++s)
        protectedCount += memory.Protected(s) ? 1 : 0;
    console.Print(Format("\nFirst %#x last %#x sector size %#x\n", sectors.first, sectors.second, Memory::kSectorSize));
    if (protectedCount)
        console.Print(Format("- Warning: %d protected sectors will not be erased!\n", protectedCount));
    int erased = 0;
    for (int s = sectors.first; s <= sectors.second; ++s) {
        if (memory.Protected(s))
            continue;
        // Four backspaces and a number four wide overwrite the previous sector's number in place.
        console.Print(Format("\b\b\b\b%4d", s));
        // The pause comes before the change, so a power event during it leaves this sector as it
        // was and the earlier ones erased.
        console.Pause(options.eraseMsPerSector);
        // A failed sector still counts as erased in the printed total, so just the content and the
        // log tell. When the range's first sector is protected, the fault hits none.
        if (KeepsOldBytes(s, sectors.first))
            diag.Log("fault --flash-fail: sector %d is not erased", s);
        else
            memory.EraseSector(s);
        ++erased;
    }
    console.Print(Format("\nErased %d sectors\n", erased));
    // Sectors 1 to 2 are logged as 0x010000 ... 0x02ffff. The temporary string lives until Log
    // returns, so its c_str() stays valid.
    diag.Log("flash: erased %d sectors, offsets 0x%06x ... 0x%06x%s", erased,
             static_cast<unsigned>(sectors.first) * Memory::kSectorSize,
             static_cast<unsigned>(sectors.second + 1) * Memory::kSectorSize - 1,
             protectedCount ? Format(", %d protected ones left alone", protectedCount).c_str() : "");
    return 0;
}

int Monitor::DoCopy(const Args& args)
{
    if (args.size() != 4)
        return Usage(args);
    const auto itemSize = ItemSize(args[0]);
    if (!itemSize)
        return 1;
    const std::uint32_t source = LenientHex(args[1]);
    const std::uint32_t target = LenientHex(args[2]);
    // Multiplied in 64 bits: 0x40000000 words are 0x100000000 bytes and would be 0 in 32.
    const std::uint64_t length = std::uint64_t(LenientHex(args[3])) * *itemSize;
    if (length == 0) {
        console.Print("Zero length ???\n");
        return 1;
    }
    // The first target byte decides: a copy that begins in the monitor's flash is programmed,
    // anything else goes through Memory::Write, even where it runs into the flash window.
    if (memory.InFlash(target, 1))
        return CopyToFlash(source, target, length);
    return CopyMemory(source, target, length, *itemSize);
}

// Item by item from the first on, as the CPU copies: a target a little above its source
// repeats the source's first bytes.
int Monitor::CopyMemory(std::uint32_t source, std::uint32_t target, std::uint64_t length, unsigned itemSize)
{
    const std::uint64_t gap = std::uint64_t(target) - source;
    const bool overlaps = target > source && gap < length;
    // A step is the largest run of whole items whose source the run itself does not overwrite,
    // with one item as the minimum. With an item size of 1, a gap of 1 and the bytes AA BB CC DD,
    // each step copies one byte and the target becomes AA AA AA AA. Without such an overlap one
    // step takes the whole range.
    const std::uint64_t step = overlaps ? std::max<std::uint64_t>(itemSize, gap / itemSize * itemSize) : length;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t done = 0; done < length; done += step) {
        const std::uint64_t piece = std::min(step, length - done);
        if (!memory.Read(static_cast<std::uint32_t>(source + done), piece, bytes))
            return OutsideMemory(source, length);
        if (!memory.Write(static_cast<std::uint32_t>(target + done), bytes.data(), piece))
            return OutsideMemory(target, length);
    }
    if (Memory::TouchesFlashWindow(target, length))
        diag.Log("cp: 0x%08x -> 0x%08x, 0x%llx bytes; the flash window takes no writes", source, target,
                 static_cast<unsigned long long>(length));
    else
        diag.Log("cp: 0x%08x -> 0x%08x, 0x%llx bytes in RAM", source, target, static_cast<unsigned long long>(length));
    return 0;
}

// flash_write(): the whole range in the flash, no protected sector in it.
int Monitor::CopyToFlash(std::uint32_t source, std::uint32_t target, std::uint64_t length)
{
    console.Print("Copy to Flash... ");
    if (options.flashErrorText) {
        console.Print(*options.flashErrorText + "\n");
        diag.Log("fault --flash-error-text: the copy to 0x%08x changed nothing", target);
        return 1;
    }
    // DoCopy has already found target in the flash, so this tests the other end; last < target
    // means that the sum wrapped around.
    const std::uint32_t last = static_cast<std::uint32_t>(target + length - 1);
    if (!memory.InFlash(last, 1) || last < target) {
        console.Print("Outside available Flash\n");
        diag.Log("flash: copy to 0x%08x refused, 0x%08x is outside the flash", target, last);
        return 1;
    }
    const auto size = static_cast<std::uint32_t>(length);
    // Checked over the whole range before anything is programmed, so a refusal leaves the flash
    // untouched.
    for (int s = memory.SectorOf(target); s <= memory.SectorOf(last); ++s) {
        if (memory.Protected(s)) {
            console.Print("Can't write to protected Flash sectors\n");
            diag.Log("flash: copy to 0x%08x refused, sector %d is protected", target, s);
            return 1;
        }
    }
    std::vector<std::uint8_t> data;  // the source may be flash itself
    if (!memory.Read(source, size, data))
        return OutsideMemory(source, length);
    console.Print(Format("write addr: %x\n", target));
    if (options.flashHang)
        console.Hang("fault --flash-hang: the flash write never ends");
    const int first = memory.SectorOf(target);
    if (KeepsOldBytes(first, first)) {  // programming 0xFF leaves a byte as it was
        // The part of the copy in the first sector: a target 0x10 bytes before its end with size
        // 0x100 fills 0x10 bytes and programs the other 0xf0.
        const std::uint32_t end = std::min(size, memory.SectorAddress(first + 1) - target);
        std::fill(data.begin(), data.begin() + end, 0xFF);
        diag.Log("fault --flash-fail: 0x%x bytes at 0x%08x keep their old content", end, target);
    }
    // Has to follow KeepsOldBytes, which tests for a count of 0: counted earlier, the Once fault
    // would miss this copy.
    memory.CountCopyToFlash();
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t chunk = std::min(kProgramChunk, size - done);
        // Each chunk is programmed before its pause, so a power event leaves the flash written up
        // to the current chunk. Program only clears bits: 0x0f over an old 0xf0 gives 0x00, and
        // the "done" below is printed all the same.
        memory.Program(target + done, data.data() + done, chunk);
        done += chunk;
        // Rounded up to whole milliseconds: at 1 ms per KiB a last chunk of 100 bytes takes (100 +
        // 1023) / 1024 = 1 ms and not 0.
        console.Pause(static_cast<int>((std::uint64_t(options.writeMsPerKib) * chunk + 1023) / 1024));
    }
    console.Print("done\n");
    diag.Log("flash: wrote 0x%x bytes at offset 0x%06x from 0x%08x", size, target - memory.FlashBase(), source);
    return 0;
}

int Monitor::DoCrc32(const Args& args)
{
    if (args.size() < 3 || args.size() > 4)
        return Usage(args);
    const std::uint32_t address = LenientHex(args[1]);
    const std::uint32_t length = LenientHex(args[2]);
    std::vector<std::uint8_t> data;
    if (!memory.Read(address, length, data))
        return OutsideMemory(address, length);
    // Judged by the first byte and rounded down: at 100 ms per MiB, 0x50000 bytes of flash take 31
    // ms.
    if (!Memory::InRam(address, 1))
        console.Pause(static_cast<int>(std::uint64_t(options.flashReadMsPerMib) * length / kMib));
    // An empty range has CRC 0 without a call on an empty vector, whose data() may be null.
    const std::uint32_t crc = length ? routersim::Crc32(0, data.data(), length) : 0;
    console.Print(Format("%s for %08x ... %08x ==> %08x\n", options.crc32LowerCase ? "crc32" : "CRC32", address,
                         address + length - 1, crc));
    diag.Log("crc32: 0x%08x, 0x%x bytes: %08x", address, length, crc);
    if (args.size() == 4) {  // the CRC is stored as the CPU stores a word
        std::uint8_t word[4];
        for (unsigned at = 0; at < 4; ++at)
            word[at] = CpuByte(crc, 4, at, options.mdNewer);
        // A target in the flash window passes and stores nothing; one in the monitor's own RAM
        // makes Write throw MonitorOverwritten through this method.
        if (!memory.Write(LenientHex(args[3]), word, 4))
            return OutsideMemory(LenientHex(args[3]), 4);
    }
    return 0;
}

// do_mem_cmp(): item by item up to the first difference, then the number of equal items.
int Monitor::DoCompare(const Args& args)
{
    if (args.size() != 4)
        return Usage(args);
    const auto itemSize = ItemSize(args[0]);
    if (!itemSize)
        return 1;
    const unsigned width = *itemSize;
    const std::uint32_t first = LenientHex(args[1]);
    const std::uint32_t second = LenientHex(args[2]);
    const std::uint32_t count = LenientHex(args[3]);
    const std::uint64_t length = std::uint64_t(count) * width;
    std::vector<std::uint8_t> one, two;
    if (!memory.Read(first, length, one))
        return OutsideMemory(first, length);
    if (!memory.Read(second, length, two))
        return OutsideMemory(second, length);
    const char* type = width == 4 ? "word" : width == 2 ? "halfword" : "byte";
    std::uint32_t same = 0;
    int result = 0;
    for (; same < count; ++same) {
        const std::uint32_t a = CpuItem(&one[same * width], width, options.mdNewer);
        const std::uint32_t b = CpuItem(&two[same * width], width, options.mdNewer);
        if (a != b) {
            console.Print(Format("%s at 0x%08x (0x%0*x) != %s at 0x%08x (0x%0*x)\n", type, first + same * width,
                                 static_cast<int>(width * 2), a, type, second + same * width,
                                 static_cast<int>(width * 2), b));
            result = 1;
            break;
        }
    }
    // The time is that of the full range even when a difference ended the loop early; Pause also
    // sends the mismatch line.
    if (!Memory::InRam(first, 1) || !Memory::InRam(second, 1))
        console.Pause(static_cast<int>(std::uint64_t(options.flashReadMsPerMib) * length / kMib));
    console.Print(Format("Total of %u %s%s were the same\n", same, type, same == 1 ? "" : "s"));
    diag.Log("cmp: 0x%08x, 0x%08x, %u items: %u the same", first, second, count, same);
    return result;
}

// do_mem_md(): the count is in items and stays for the next md; an empty line goes on
// where the last one ended, with its size and count.
int Monitor::DoMemoryDisplay(const Args& args)
{
    if (args.size() < 2)
        return Usage(args);
    // A repeat skips the arguments and goes on with display as the last call left it. A new md
    // without a count keeps the former count, and a refused item size returns before display
    // changes.
    if (!repeating) {
        const auto itemSize = ItemSize(args[0]);
        if (!itemSize)
            return 1;
        display.itemSize = *itemSize;
        display.address = LenientHex(args[1]);
        if (args.size() > 2)
            display.count = LenientHex(args[2]);
    }
    const unsigned width = display.itemSize;
    std::uint32_t left = display.count * width;  // 32 bits, as U-Boot multiplies them
    std::vector<std::uint8_t> data;
    // The body runs at least once, so a count of 0, or a product that wraps to 0 such as
    // 0x40000000 words, still passes through with 0 bytes.
    do {
        // 16 is a multiple of the widths 1, 2 and 4, and left is a multiple of width, so no item
        // is split between lines.
        const std::uint32_t count = std::min(kDisplayLine, left);
        if (!memory.Read(display.address, count, data))
            return OutsideMemory(display.address, count);
        // With --md-style 2023, 4 bytes shown as one word are followed by (16 - 4) / 4 * 9 = 27
        // blanks of padding and two more, which keeps the text column aligned.
        std::string text = Format("%08x:", display.address);
        for (std::uint32_t i = 0; i < count; i += width)
            text += Format(" %0*x", static_cast<int>(width * 2), CpuItem(&data[i], width, options.mdNewer));
        // print_buffer() of 2023 pads a short line to a whole one and puts two blanks before
        // the text; 1.1.x's own loop four, unpadded.
        if (options.mdNewer)
            text += std::string((kDisplayLine - count) / width * (width * 2 + 1), ' ') + "  ";
        else
            text += "    ";
        for (std::uint32_t i = 0; i < count; ++i)
            text += data[i] >= 0x20 && data[i] <= 0x7e ? static_cast<char>(data[i]) : '.';
        console.Print(text + "\n");
        // Moved on before CtrlC is asked, so that a repeat after an interrupt starts with the next
        // line.
        display.address += count;
        left -= count;
        if (CtrlC())
            return 1;
    } while (left > 0);
    return 0;
}

int Monitor::DoMemoryWrite(const Args& args)
{
    if (args.size() < 3 || args.size() > 4)
        return Usage(args);
    const auto itemSize = ItemSize(args[0]);
    if (!itemSize)
        return 1;
    const unsigned width = *itemSize;
    const std::uint32_t address = LenientHex(args[1]);
    const std::uint32_t value = LenientHex(args[2]);
    const std::uint64_t length = std::uint64_t(args.size() > 3 ? LenientHex(args[3]) : 1) * width;
    std::vector<std::uint8_t> data(length);
    // The item repeats over the range: value 0x1234 with width 2 and count 2 stores 12 34 12 34,
    // or 34 12 34 12 with mdNewer.
    for (std::uint64_t i = 0; i < length; ++i)
        data[i] = CpuByte(value, width, static_cast<unsigned>(i % width), options.mdNewer);
    if (!memory.Write(address, data.data(), length))
        return OutsideMemory(address, length);
    if (Memory::TouchesFlashWindow(address, length))
        diag.Log("mw: 0x%08x, 0x%llx bytes; the flash window takes no writes", address,
                 static_cast<unsigned long long>(length));
    return 0;
}

}  // namespace routersim

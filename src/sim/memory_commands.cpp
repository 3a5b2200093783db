// The monitor's memory and flash commands: protect, erase, cp, crc32, md, mw.
#include "sim/console.h"
#include "sim/crc.h"
#include "sim/diag.h"
#include "sim/memory.h"
#include "sim/monitor.h"
#include "sim/options.h"

#include <algorithm>
#include <cstring>

namespace routersim {
namespace {

constexpr std::uint32_t kProgramChunk = 64u << 10;
constexpr std::uint64_t kMib = 1u << 20;

// The last address of "START END" or "START +LEN", as U-Boot reads it.
std::uint64_t LastAddress(const std::string& start, const std::string& second)
{
    if (!second.empty() && second[0] == '+')
        return std::uint64_t(LenientHex(start)) + LenientHex(second.substr(1)) - 1;
    return LenientHex(second);
}

}  // namespace

bool Monitor::KeepsOldBytes(int sector, int firstOfRange) const
{
    return options.flashFail && sector == firstOfRange;
}

std::optional<std::pair<int, int>> Monitor::SectorRange(const Args& args, const std::string& first,
                                                        const std::string& second)
{
    const bool plus = !second.empty() && second[0] == '+';
    const auto start = StrictHex(first);
    const auto end = StrictHex(plus ? second.substr(1) : second);
    if (!start || !end) {
        Usage(args);
        return std::nullopt;
    }
    std::uint64_t last = plus ? std::uint64_t(*start) + *end - 1 : *end;
    if (!Memory::InFlash(*start, 1) || last < *start || !Memory::InFlash(static_cast<std::uint32_t>(last), 1)) {
        console.Print(Format("Error: 0x%08x ... 0x%08llx is not in the flash (9f000000 ... 9fffffff)\n", *start,
                             static_cast<unsigned long long>(last)));
        return std::nullopt;
    }
    if (plus)  // "+LEN" reaches to the end of the sector that holds its last byte
        last = Memory::SectorAddress(Memory::SectorOf(static_cast<std::uint32_t>(last))) + Memory::kSectorSize - 1;
    if ((*start - Memory::kFlashBase) % Memory::kSectorSize != 0 || (last + 1) % Memory::kSectorSize != 0) {
        console.Print("Error: start and/or end address not on sector boundary\n");
        return std::nullopt;
    }
    return std::make_pair(Memory::SectorOf(*start), Memory::SectorOf(static_cast<std::uint32_t>(last)));
}

int Monitor::DoProtect(const Args& args)
{
    if ((args.size() != 3 && args.size() != 4) || (args[1] != "on" && args[1] != "off"))
        return Usage(args);
    const bool on = args[1] == "on";
    if (options.flashErrorText) {
        const std::uint64_t last = args.size() == 4 ? LastAddress(args[2], args[3]) : 0x9fffffff;
        console.Print(Format("Error: end address (0x%08llx) not in flash!\n", static_cast<unsigned long long>(last)));
        diag.Log("fault --flash-error-text: protect changed nothing");
        return 1;
    }
    std::pair<int, int> sectors{0, Memory::kSectors - 1};
    if (args.size() == 3) {
        if (args[2] != "all")
            return Usage(args);
        console.Print(Format("%sProtect Flash Bank # 1\n", on ? "" : "Un-"));
    } else {
        const auto range = SectorRange(args, args[2], args[3]);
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
    if (options.flashErrorText && args.size() == 3) {
        console.Print("Bad address format\n");
        diag.Log("fault --flash-error-text: erase changed nothing");
        return 1;
    }
    std::pair<int, int> sectors{0, Memory::kSectors - 1};
    if (args.size() == 3) {
        const auto range = SectorRange(args, args[1], args[2]);
        if (!range)
            return 1;
        sectors = *range;
    } else if (args.size() != 2 || args[1] != "all") {
        return Usage(args);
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
        console.Print(Format("\b\b\b\b%4d", s));
        console.Pause(options.eraseMsPerSector);
        if (KeepsOldBytes(s, sectors.first))
            diag.Log("fault --flash-fail: sector %d is not erased", s);
        else
            memory.EraseSector(s);
        ++erased;
    }
    console.Print(Format("\nErased %d sectors\n", erased));
    diag.Log("flash: erased %d sectors, offsets 0x%06x ... 0x%06x%s", erased,
             static_cast<unsigned>(sectors.first) * Memory::kSectorSize,
             static_cast<unsigned>(sectors.second + 1) * Memory::kSectorSize - 1,
             protectedCount ? Format(", %d protected ones left alone", protectedCount).c_str() : "");
    return 0;
}

int Monitor::DoCopy(const Args& args)
{
    const auto itemSize = ItemSize(args[0]);
    if (args.size() != 4 || !itemSize)
        return Usage(args);
    const std::uint32_t source = LenientHex(args[1]);
    const std::uint32_t target = LenientHex(args[2]);
    const std::uint64_t length = std::uint64_t(LenientHex(args[3])) * *itemSize;
    if (length == 0) {
        console.Print("Zero length ???\n");
        return 1;
    }
    if (Memory::InFlash(target, 1))
        return CopyToFlash(source, target, length);
    const std::uint8_t* from = memory.Read(source, length);
    if (!from)
        return OutsideMemory(source, length);
    std::uint8_t* to = memory.Ram(target, length);
    if (!to)
        return OutsideMemory(target, length);
    std::memmove(to, from, length);
    diag.Log("cp: 0x%08x -> 0x%08x, 0x%llx bytes in RAM", source, target, static_cast<unsigned long long>(length));
    return 0;
}

int Monitor::CopyToFlash(std::uint32_t source, std::uint32_t target, std::uint64_t length)
{
    console.Print("Copy to Flash... ");
    if (options.flashErrorText) {
        console.Print(*options.flashErrorText + "\n");
        diag.Log("fault --flash-error-text: the copy to 0x%08x changed nothing", target);
        return 1;
    }
    if (!Memory::InFlash(target, length)) {
        console.Print("Outside available Flash\n");
        return 1;
    }
    const std::uint8_t* from = memory.Read(source, length);
    if (!from)
        return OutsideMemory(source, length);
    const auto size = static_cast<std::uint32_t>(length);
    for (int s = Memory::SectorOf(target); s <= Memory::SectorOf(target + size - 1); ++s) {
        if (memory.Protected(s)) {
            console.Print("Can't write to protected Flash sectors\n");
            diag.Log("flash: copy to 0x%08x refused, sector %d is protected", target, s);
            return 1;
        }
    }
    console.Print(Format("write addr: %x\n", target));
    if (options.flashHang)
        console.Hang("fault --flash-hang: the flash write never ends");
    std::vector<std::uint8_t> data(from, from + size);  // the source may be flash itself
    if (options.flashFail) {  // programming 0xFF leaves a byte as it was
        const int kept = Memory::SectorOf(target);
        const std::uint32_t end = std::min(size, Memory::SectorAddress(kept + 1) - target);
        std::fill(data.begin(), data.begin() + end, 0xFF);
        diag.Log("fault --flash-fail: 0x%x bytes at 0x%08x keep their old content", end, target);
    }
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t chunk = std::min(kProgramChunk, size - done);
        memory.Program(target + done, data.data() + done, chunk);
        done += chunk;
        console.Pause(static_cast<int>((std::uint64_t(options.writeMsPerKib) * chunk + 1023) / 1024));
    }
    console.Print("done\n");
    diag.Log("flash: wrote 0x%x bytes at offset 0x%06x from 0x%08x", size, target - Memory::kFlashBase, source);
    return 0;
}

int Monitor::DoCrc32(const Args& args)
{
    if (args.size() < 3 || args.size() > 4)
        return Usage(args);
    const std::uint32_t address = LenientHex(args[1]);
    const std::uint32_t length = LenientHex(args[2]);
    const std::uint8_t* data = memory.Read(address, length);
    if (!data && length > 0)
        return OutsideMemory(address, length);
    if (Memory::InFlash(address, 1))
        console.Pause(static_cast<int>(std::uint64_t(options.flashReadMsPerMib) * length / kMib));
    const std::uint32_t crc = length ? routersim::Crc32(0, data, length) : 0;
    console.Print(Format("%s for %08x ... %08x ==> %08x\n", options.crc32LowerCase ? "crc32" : "CRC32", address,
                         address + length - 1, crc));
    diag.Log("crc32: 0x%08x, 0x%x bytes: %08x", address, length, crc);
    if (args.size() == 4) {  // the CRC is stored as the CPU stores a word
        std::uint8_t* at = memory.Ram(LenientHex(args[3]), 4);
        if (!at)
            return OutsideMemory(LenientHex(args[3]), 4);
        for (int i = 0; i < 4; ++i)
            at[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    return 0;
}

int Monitor::DoMemoryDisplay(const Args& args)
{
    const auto itemSize = ItemSize(args[0]);
    if (args.size() < 2 || !itemSize)
        return Usage(args);
    const unsigned width = *itemSize;
    const std::uint32_t address = LenientHex(args[1]);
    const std::uint64_t length = std::uint64_t(args.size() > 2 ? LenientHex(args[2]) : 64) * width;
    const std::uint8_t* data = memory.Read(address, length);
    if (!data)
        return OutsideMemory(address, length);
    for (std::uint64_t line = 0; line < length; line += 16) {
        const std::uint64_t count = std::min<std::uint64_t>(16, length - line);
        std::string text = Format("%08llx:", static_cast<unsigned long long>(address + line));
        for (std::uint64_t i = 0; i < count; i += width) {
            std::uint32_t value = 0;
            for (unsigned b = 0; b < width; ++b)  // the CPU is big-endian
                value = value << 8 | data[line + i + b];
            text += Format(" %0*x", static_cast<int>(width * 2), value);
        }
        text += "    ";
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t c = data[line + i];
            text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        console.Print(text + "\n");
    }
    return 0;
}

int Monitor::DoMemoryWrite(const Args& args)
{
    const auto itemSize = ItemSize(args[0]);
    if (args.size() < 3 || args.size() > 4 || !itemSize)
        return Usage(args);
    const unsigned width = *itemSize;
    const std::uint32_t address = LenientHex(args[1]);
    const std::uint32_t value = LenientHex(args[2]);
    const std::uint64_t length = std::uint64_t(args.size() > 3 ? LenientHex(args[3]) : 1) * width;
    std::uint8_t* data = memory.Ram(address, length);
    if (!data)
        return OutsideMemory(address, length);  // writing the flash takes erase and cp
    for (std::uint64_t i = 0; i < length; ++i)  // big-endian, as the CPU stores it
        data[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i % width)));
    return 0;
}

}  // namespace routersim

/*
 * Simulates the RAM and flash behind a router CPU's address map. Locate turns a CPU address into a
 * kind of memory, an offset and a run length, and Read and Write walk a range with it run by run,
 * after a first pass that checks the whole range. EraseSector and Program change the flash array,
 * then Store copies the same bytes to the flash file, if there is one. Neither looks at the
 * protection flags, so callers must test Protected beforehand.
 */
#include "sim/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace routersim {
namespace {

constexpr std::uint32_t kPhysicalMask = 0x1fffffff;
constexpr std::uint32_t kRamWindow = 0x10000000;
constexpr std::uint32_t kFlashWindow = 0x1f000000;
constexpr std::uint64_t kFlashWindowEnd = 0x20000000;

std::runtime_error FileError(const std::string& what, const std::string& path)
{
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Runs a pread or pwrite until all bytes are done.
template <typename Operation>
void WholeFile(Operation operation, std::size_t length, const char* what, const std::string& path)
{
    off_t offset = 0;
    while (length > 0) {
        const ssize_t n = operation(offset, length);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes done counts as a failure too, since length would not shrink and the loop
        // would not end.
        if (n <= 0)
            throw FileError(what, path);
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t length, off_t start, const std::string& path)
{
    WholeFile([&](off_t done, std::size_t left) { return ::pwrite(fd, data + done, left, start + done); }, length,
              "cannot write the flash file", path);
}

void ReadAll(int fd, std::uint8_t* data, std::size_t length, const std::string& path)
{
    WholeFile([&](off_t done, std::size_t left) { return ::pread(fd, data + done, left, done); }, length,
              "cannot read the flash file", path);
}

bool InKseg01(std::uint32_t address)
{
    return address >= 0x80000000u && address < 0xc0000000u;
}

// Where an address lands: RAM or flash, the offset there, and how many bytes from it on
// stay in one piece of that memory.
struct Place {
    enum class Kind { Ram, Flash, None } kind = Kind::None;
    std::uint32_t offset = 0;
    std::uint64_t run = 0;
};

// The flash chip repeats through its window, with its first byte at the board's base.
Place Locate(std::uint32_t address, std::uint32_t ramSize, std::uint32_t flashBase, std::uint32_t flashSize)
{
    if (!InKseg01(address))
        return {};
    const std::uint32_t physical = address & kPhysicalMask;
    // A run must stop at the end of its segment: after 0x9fffffff comes 0xa0000000, whose physical
    // address starts again at 0.
    const std::uint64_t segmentLeft = (address < 0xa0000000u ? 0xa0000000ull : 0xc0000000ull) - address;
    if (physical < kRamWindow) {
        const std::uint32_t offset = physical % ramSize;
        return {Place::Kind::Ram, offset, std::min<std::uint64_t>({segmentLeft, kRamWindow - physical, ramSize - offset})};
    }
    if (physical >= kFlashWindow) {
        // For an address below the base the subtraction wraps modulo 2^32, which the remainder
        // absorbs as long as the flash size is a power of two. With a 4 MiB flash at 0x9f000000,
        // address 0xbf400010 gives 0x400010 and so offset 0x10.
        const std::uint32_t offset = (physical - (flashBase & kPhysicalMask)) % flashSize;
        return {Place::Kind::Flash, offset,
                std::min<std::uint64_t>({segmentLeft, kFlashWindowEnd - physical, flashSize - offset})};
    }
    return {};
}

}  // namespace

// protection takes its length from flash, so flash must stay declared before it in the class.
// Flash starts out erased, and without a file it stays in memory alone. A bootLoaderKib of 128
// gives 2 boot sectors.
Memory::Memory(const Board& board, const std::string& flashFile)
    : flashBase(board.flashBase), bootSectors(static_cast<int>(board.bootLoaderKib * 1024 / kSectorSize)),
      ramSize(board.dramMib << 20),
      monitorOffset(ReservedRam(board.dramMib).stackPointer - kStackInUse - 0x80000000u), ram(ramSize, 0),
      flash(std::size_t(board.flashMib) << 20, 0xFF),
      protection(flash.size() / kSectorSize, false), flashPath(flashFile)
{
    if (!flashFile.empty())
        OpenFlashFile(flashFile);
    PowerUp();
}

Memory::~Memory()
{
    if (flashFd >= 0)
        ::close(flashFd);
}

void Memory::OpenFlashFile(const std::string& path)
{
    flashFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (flashFd < 0)
        throw FileError("cannot open the flash file", path);
    struct stat info {};
    // When the constructor throws, no destructor runs, so a failure from here on must close the
    // descriptor before it goes up.
    try {
        if (::fstat(flashFd, &info) != 0)
            throw FileError("cannot examine the flash file", path);
        // A missing file has just been created with size 0, so it takes this branch too and is
        // filled with the erased flash.
        if (info.st_size == 0)
            WriteAll(flashFd, flash.data(), flash.size(), 0, path);
        else if (info.st_size == static_cast<off_t>(flash.size()))
            ReadAll(flashFd, flash.data(), flash.size(), path);
        else
            throw std::runtime_error("the flash file " + path + " has " + std::to_string(info.st_size) +
                                     " bytes; it must be empty, missing or hold " + std::to_string(flash.size()) +
                                     " bytes, the board's flash");
    } catch (...) {
        ::close(flashFd);
        flashFd = -1;
        throw;
    }
}

bool Memory::InRam(std::uint32_t address, std::uint64_t length)
{
    // The bound is the RAM window, not the RAM size, so an address in a repeated copy of the RAM
    // passes too.
    const std::uint32_t physical = address & kPhysicalMask;
    return InKseg01(address) && physical < kRamWindow && physical + length <= kRamWindow;
}

// Accepts only addresses counted from flashBase. The same flash seen through the other segment is
// out of range here, though Read reaches it.
bool Memory::InFlash(std::uint32_t address, std::uint64_t length) const
{
    return address >= flashBase && std::uint64_t(address) + length <= std::uint64_t(flashBase) + flash.size();
}

// The address must not lie below flashBase, or the unsigned difference wraps. With a base of
// 0x9f000000, 0x9f02abcd is in sector 2.
int Memory::SectorOf(std::uint32_t address) const
{
    return static_cast<int>((address - flashBase) / kSectorSize);
}

std::uint32_t Memory::SectorAddress(int sector) const
{
    return flashBase + static_cast<std::uint32_t>(sector) * kSectorSize;
}

// On false, bytes keeps its old content. A length of 0 succeeds for any address and leaves bytes
// empty.
bool Memory::Read(std::uint32_t address, std::uint64_t length, std::vector<std::uint8_t>& bytes) const
{
    for (std::uint64_t done = 0; done < length;) {  // checked before anything is taken
        const Place place = Locate(static_cast<std::uint32_t>(address + done), ramSize, flashBase, FlashSize());
        if (place.kind == Place::Kind::None)
            return false;
        done += std::min(place.run, length - done);
    }
    bytes.resize(length);
    for (std::uint64_t done = 0; done < length;) {
        const Place place = Locate(static_cast<std::uint32_t>(address + done), ramSize, flashBase, FlashSize());
        const std::uint64_t run = std::min(place.run, length - done);
        const std::uint8_t* from = (place.kind == Place::Kind::Ram ? ram.data() : flash.data()) + place.offset;
        std::memcpy(bytes.data() + done, from, run);
        done += run;
    }
    return true;
}

bool Memory::Write(std::uint32_t address, const std::uint8_t* data, std::uint64_t length)
{
    std::vector<std::pair<Place, std::uint64_t>> pieces;  // checked first: all or nothing
    for (std::uint64_t done = 0; done < length;) {
        const Place place = Locate(static_cast<std::uint32_t>(address + done), ramSize, flashBase, FlashSize());
        if (place.kind == Place::Kind::None)
            return false;
        // GuardMonitor throws during this first pass, so a range that reaches the monitor's RAM
        // changes nothing either.
        if (place.kind == Place::Kind::Ram)
            GuardMonitor(address, place.offset, std::min(place.run, length - done));
        pieces.emplace_back(place, done);
        done += std::min(place.run, length - done);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& [place, at] = pieces[i];
        // A piece ends where the next one begins, and the last one ends at length. Flash pieces
        // are in the list to mark these ends and are not copied.
        const std::uint64_t end = i + 1 < pieces.size() ? pieces[i + 1].second : length;
        if (place.kind == Place::Kind::Ram)
            std::memmove(ram.data() + place.offset, data + at, end - at);
    }
    return true;
}

bool Memory::TouchesFlashWindow(std::uint32_t address, std::uint64_t length)
{
    // A length of 0 is treated as one byte. Address 0x9effffff with length 2 gives 0x9f000000, the
    // first byte of the window, so it counts.
    const std::uint64_t last = address + (length ? length - 1 : 0);
    for (const std::uint64_t window : {0x9f000000ull, 0xbf000000ull})
        if (address < window + 0x01000000 && last >= window)
            return true;
    return false;
}

std::uint8_t* Memory::Ram(std::uint32_t address, std::uint64_t length)
{
    if (!InRam(address, length))
        return nullptr;
    const std::uint32_t offset = (address & kPhysicalMask) % ramSize;
    GuardMonitor(address, offset, length);  // a range that wraps passes the monitor first
    return ram.data() + offset;
}

void Memory::GuardMonitor(std::uint32_t address, std::uint32_t offset, std::uint64_t length) const
{
    // A length of 0 passes wherever it points. The reserved part runs up to the end of RAM, so it
    // is enough to compare the end of the range with its start.
    if (length > 0 && offset + length > monitorOffset)
        throw MonitorOverwritten{address, 0x80000000u + monitorOffset};
}

void Memory::PowerUp()
{
    std::fill(ram.begin(), ram.end(), 0);
    ResetProtection();
}

void Memory::ResetProtection()
{
    for (int s = 0; s < Sectors(); ++s)
        protection[static_cast<std::size_t>(s)] = s < bootSectors;
}

bool Memory::Protected(int sector) const
{
    return protection[static_cast<std::size_t>(sector)];
}

void Memory::SetProtected(int sector, bool on)
{
    protection[static_cast<std::size_t>(sector)] = on;
}

void Memory::EraseSector(int sector)
{
    const std::uint32_t offset = static_cast<std::uint32_t>(sector) * kSectorSize;
    std::memset(flash.data() + offset, 0xFF, kSectorSize);
    Store(offset, kSectorSize);
}

void Memory::Program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    const std::uint32_t offset = address - flashBase;
    // Old 0xF0 and new 0x3C give 0x30, so a sector must be erased first to take arbitrary data.
    for (std::uint32_t i = 0; i < length; ++i)
        flash[offset + i] &= data[i];
    Store(offset, length);
}

void Memory::Store(std::uint32_t offset, std::uint32_t length)
{
    // The offset in the file equals the offset in the array, so the file is a plain image of the
    // flash.
    if (flashFd >= 0)
        WriteAll(flashFd, flash.data() + offset, length, offset, flashPath);
}

}  // namespace routersim

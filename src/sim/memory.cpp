#include "sim/memory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace routersim {
namespace {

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

}  // namespace

Memory::Memory(const std::string& flashFile)
    : ram(kRamSize, 0), flash(kFlashSize, 0xFF), protection(kSectors, false), flashPath(flashFile)
{
    if (!flashFile.empty()) {
        flashFd = ::open(flashFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (flashFd < 0)
            throw FileError("cannot open the flash file", flashFile);
        struct stat info {};
        if (::fstat(flashFd, &info) != 0) {
            ::close(flashFd);
            throw FileError("cannot examine the flash file", flashFile);
        }
        try {
            if (info.st_size == 0)
                WriteAll(flashFd, flash.data(), flash.size(), 0, flashFile);
            else if (info.st_size == static_cast<off_t>(kFlashSize))
                ReadAll(flashFd, flash.data(), flash.size(), flashFile);
            else
                throw std::runtime_error("the flash file " + flashFile + " has " + std::to_string(info.st_size) +
                                         " bytes; it must be empty, missing or hold 16777216 bytes");
        } catch (...) {
            ::close(flashFd);
            throw;
        }
    }
    PowerUp();
}

Memory::~Memory()
{
    if (flashFd >= 0)
        ::close(flashFd);
}

bool Memory::InRam(std::uint32_t address, std::uint64_t length)
{
    return address >= kRamBase && std::uint64_t(address) + length <= std::uint64_t(kRamBase) + kRamSize;
}

bool Memory::InFlash(std::uint32_t address, std::uint64_t length)
{
    return address >= kFlashBase && std::uint64_t(address) + length <= std::uint64_t(kFlashBase) + kFlashSize;
}

int Memory::SectorOf(std::uint32_t address)
{
    return static_cast<int>((address - kFlashBase) / kSectorSize);
}

std::uint32_t Memory::SectorAddress(int sector)
{
    return kFlashBase + static_cast<std::uint32_t>(sector) * kSectorSize;
}

const std::uint8_t* Memory::Read(std::uint32_t address, std::uint64_t length) const
{
    if (InRam(address, length))
        return ram.data() + (address - kRamBase);
    if (InFlash(address, length))
        return flash.data() + (address - kFlashBase);
    return nullptr;
}

std::uint8_t* Memory::Ram(std::uint32_t address, std::uint64_t length)
{
    return InRam(address, length) ? ram.data() + (address - kRamBase) : nullptr;
}

void Memory::PowerUp()
{
    std::memset(ram.data(), 0, ram.size());
    ResetProtection();
}

void Memory::ResetProtection()
{
    for (int s = 0; s < kSectors; ++s)
        protection[static_cast<std::size_t>(s)] = s < kBootSectors;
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
    const std::uint32_t offset = address - kFlashBase;
    for (std::uint32_t i = 0; i < length; ++i)
        flash[offset + i] &= data[i];
    Store(offset, length);
}

void Memory::Store(std::uint32_t offset, std::uint32_t length)
{
    if (flashFd >= 0)
        WriteAll(flashFd, flash.data() + offset, length, offset, flashPath);
}

}  // namespace routersim

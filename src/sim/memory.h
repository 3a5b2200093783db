#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"

namespace routersim {

// The router's address space as its CPU sees it. KSEG0 (from 0x80000000, cached) and KSEG1
// (from 0xa0000000, uncached) show the same 512 MB of physical space: the RAM window in its
// first 256 MB, where the RAM repeats modulo its size (the upper address lines go nowhere),
// and the 16 MiB flash window at 0x1f000000, where the flash repeats modulo its size.
// The monitor's flash is the one at the board's base, in 64 KiB sectors: erasing sets a
// sector to 0xFF, programming only clears bits. With a flash file the flash content lives in
// that file, which is written on every change.
// A store into the monitor's own RAM (its stack, its data and its code at the top of RAM)
// crashes the monitor.
struct MonitorOverwritten {
    std::uint32_t address;  // where the store began
    std::uint32_t monitorFrom;
};

class Memory {
public:
    // The stack the monitor uses below its initial stack pointer.
    static constexpr std::uint32_t kStackInUse = 16u << 10;

    static constexpr std::uint32_t kSectorSize = 64u << 10;

    // Throws std::runtime_error when the flash file cannot be made or has the wrong size.
    Memory(const Board& board, const std::string& flashFile);
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // Whether the whole range lies in the RAM window of KSEG0 or of KSEG1.
    static bool InRam(std::uint32_t address, std::uint64_t length);
    // Whether the whole range lies in the monitor's flash.
    bool InFlash(std::uint32_t address, std::uint64_t length) const;
    std::uint32_t FlashBase() const { return flashBase; }
    std::uint32_t FlashSize() const { return static_cast<std::uint32_t>(flash.size()); }
    int Sectors() const { return static_cast<int>(flash.size() / kSectorSize); }
    int SectorOf(std::uint32_t address) const;
    std::uint32_t SectorAddress(int sector) const;

    // Reads a range of RAM or of the flash window; false when part of it is neither.
    bool Read(std::uint32_t address, std::uint64_t length, std::vector<std::uint8_t>& bytes) const;
    // Writes a range as the CPU stores bytes: RAM takes them, the flash window ignores them.
    // False, with nothing written, when part of it is neither. Throws MonitorOverwritten for a
    // range that reaches the monitor's own RAM.
    bool Write(std::uint32_t address, const std::uint8_t* data, std::uint64_t length);
    // Whether some of the range lies in the flash window, where writes change nothing.
    static bool TouchesFlashWindow(std::uint32_t address, std::uint64_t length);
    // The bytes of a range of RAM to write; nullptr for a range outside RAM. Throws
    // MonitorOverwritten as Write does.
    std::uint8_t* Ram(std::uint32_t address, std::uint64_t length);

    void PowerUp();          // RAM content is lost; ResetProtection
    void ResetProtection();  // only the boot loader's sectors are protected, as after a reset
    bool Protected(int sector) const;
    void SetProtected(int sector, bool on);
    void EraseSector(int sector);
    // Programs a range inside the flash: each byte becomes old AND new.
    void Program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);

    // How many copies into flash have begun since the simulator started.
    int CopiesToFlash() const { return copies; }
    void CountCopyToFlash() { ++copies; }

private:
    void GuardMonitor(std::uint32_t address, std::uint32_t offset, std::uint64_t length) const;
    void Store(std::uint32_t offset, std::uint32_t length);
    void OpenFlashFile(const std::string& path);

    std::uint32_t flashBase;
    int bootSectors;
    std::uint32_t ramSize;
    std::uint32_t monitorOffset;  // where the monitor's own RAM begins
    std::vector<std::uint8_t> ram;
    std::vector<std::uint8_t> flash;
    std::vector<bool> protection;
    std::string flashPath;
    int flashFd = -1;
    int copies = 0;
};

}  // namespace routersim

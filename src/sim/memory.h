#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace routersim {

// The router's address space as its boot monitor sees it: 64 MiB of RAM from 0x80000000 and
// 16 MiB of NOR flash at 0x9f000000 in 64 KiB sectors. Erasing sets a sector to 0xFF,
// programming only clears bits. With a flash file the flash content lives in that file,
// which is written on every change.
class Memory {
public:
    static constexpr std::uint32_t kRamBase = 0x80000000;
    static constexpr std::uint32_t kRamSize = 64u << 20;
    static constexpr std::uint32_t kFlashBase = 0x9f000000;
    static constexpr std::uint32_t kFlashSize = 16u << 20;
    static constexpr std::uint32_t kSectorSize = 64u << 10;
    static constexpr int kSectors = static_cast<int>(kFlashSize / kSectorSize);
    static constexpr int kBootSectors = 4;  // the boot loader's 256 KiB, protected at start-up

    // Throws std::runtime_error when the flash file cannot be made or has the wrong size.
    explicit Memory(const std::string& flashFile);
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    static bool InRam(std::uint32_t address, std::uint64_t length);
    static bool InFlash(std::uint32_t address, std::uint64_t length);
    static int SectorOf(std::uint32_t address);
    static std::uint32_t SectorAddress(int sector);

    // The bytes of a range inside RAM or inside the flash; nullptr for any other range.
    const std::uint8_t* Read(std::uint32_t address, std::uint64_t length) const;
    // The bytes of a range inside RAM; nullptr for any other range.
    std::uint8_t* Ram(std::uint32_t address, std::uint64_t length);

    void PowerUp();          // RAM content is lost; ResetProtection
    void ResetProtection();  // only the boot loader's sectors are protected, as after a reset
    bool Protected(int sector) const;
    void SetProtected(int sector, bool on);
    void EraseSector(int sector);
    // Programs a range inside the flash: each byte becomes old AND new.
    void Program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);

private:
    void Store(std::uint32_t offset, std::uint32_t length);

    std::vector<std::uint8_t> ram;
    std::vector<std::uint8_t> flash;
    std::vector<bool> protection;
    std::string flashPath;
    int flashFd = -1;
};

}  // namespace routersim

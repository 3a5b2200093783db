#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace routersim {

// One router of the family: what its boot monitor prints and the memory it has.
struct Board {
    std::string name;
    std::string prompt;
    std::string cpuLine;         // the banner's first line after the version
    std::string netLine;         // the banner's "Net:" line
    std::uint32_t flashBase = 0x9f000000;
    std::uint32_t flashMib = 16;
    std::uint32_t dramMib = 64;
    std::uint32_t bootLoaderKib = 256;  // protected at power-on
    std::string bootargs;        // empty: none
    std::string bootcmd;
};

const std::vector<Board>& Boards();
const Board* FindBoard(const std::string& name);
std::string BoardNames();  // "a, b, c"

// The addresses the monitor reserves for itself below the top of its RAM, as its banner
// prints them.
struct ReservedRam {
    explicit ReservedRam(std::uint32_t dramMib);
    std::uint32_t top;
    std::uint32_t monitor;
    std::uint32_t malloc;
    std::uint32_t boardInfo;
    std::uint32_t globalData;
    std::uint32_t bootParams;
    std::uint32_t stackPointer;
};

// The banner from "DRAM:" to "Flash:", both included; newer: as U-Boot 2023 prints it.
std::string MemoryBanner(const Board& board, bool newer = false);

}  // namespace routersim

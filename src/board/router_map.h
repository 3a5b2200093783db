#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One partition of a Linux "mtdparts" definition, by offset from the flash's start.
struct Partition {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool readOnly = false;
    std::uint64_t End() const { return std::uint64_t{offset} + size; }
};

// "<mtd-id>:<size>[@<offset>](<name>)[ro],..." of one flash; "-" takes the rest.
struct Mtdparts {
    std::string mtdId;
    std::vector<Partition> partitions;
};
struct ParsedMtdparts {
    std::optional<Mtdparts> parts;
    std::string error; // why the text is no mtdparts definition
};
// flashSize bounds the partitions and gives "-" its size; none: "-" is an error.
ParsedMtdparts ParseMtdparts(std::string_view text, std::optional<std::uint32_t> flashSize);

// What the boot monitor's banner says of the board.
struct Banner {
    std::optional<std::uint32_t> flashSize; // "Flash:  8 MB"
    std::optional<std::uint32_t> dramSize;  // "DRAM:  32 MB"
    // The lowest address the monitor keeps for itself ("Reserving ... at: 81f77fb0",
    // "Stack Pointer at: 81f77f98"); a load must end below it.
    std::optional<std::uint32_t> monitorLow;
    bool stackReported = false; // monitorLow is the stack pointer, which grows down
};
Banner ParseBanner(const std::string& text);

// "name=value" lines of printenv's output.
std::map<std::string, std::string> ParsePrintenv(const std::string& text);

// Names of partitions that no image carries and no write may cross: calibration, the
// monitor's environment, the board's configuration.
bool IsProtectedName(const std::string& name);
// Names a boot loader partition goes by.
bool IsBootloaderName(const std::string& name);

// The router's own account of its flash and memory.
struct RouterMap {
    Banner banner;
    std::string prompt;                  // the one the catch saw
    std::optional<Mtdparts> mtdparts;    // none: the router shows no map
    std::string mapSource;               // "bootargs", "the mtdparts variable"
    std::string mapError;                // mtdparts given but malformed
    std::optional<std::uint32_t> bootAddress; // "bootcmd=bootm 0x9f020000"
    bool HasMap() const { return mtdparts.has_value(); }
    // The flash's start address: where bootcmd boots from, cut to the flash's size.
    std::optional<std::uint32_t> FlashBase() const;
};
RouterMap ReadRouterMap(const std::string& banner, const std::string& printenv, const std::string& prompt);

// The map as a table for the log and the boxes, with where it came from.
std::string MapTable(const RouterMap& map);

} // namespace ostrel

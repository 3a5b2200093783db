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
ParsedMtdparts ParseMtdparts(std::string_view text, std::optional<std::uint64_t> flashSize);

// A fact of the router's as it shows it: the value, or why what it shows cannot be read;
// neither when it does not show the fact at all.
template <typename T>
struct Fact {
    std::optional<T> value;
    std::string unreadable;
    bool Shown() const { return value.has_value() || !unreadable.empty(); }
};

// A size as U-Boot's print_size writes it, blanks before it allowed: "16 MB", " 8 MB",
// "512 kB" (1.1.x), "64 MiB", "2 GiB", "512 KiB", "100 Bytes" (2023), "8MB". A rounded size
// ("1.5 GiB") or anything after the unit is unreadable.
Fact<std::uint64_t> ParseBannerSize(std::string_view text);

// What the boot monitor's banner says of the board.
struct Banner {
    bool seen = false; // the text holds a boot banner at all (ShowsBootBanner)
    // "Flash:  8 MB", "Flash: 64 MiB" and 1.1.x's "flash size 8MB, sector count = 128"
    Fact<std::uint64_t> flashSize;
    Fact<std::uint64_t> dramSize; // "DRAM:  32 MB", "DRAM:  2 GiB", "DRAM:  4 GiB (effective 3.5 GiB)"
    // The lowest address the monitor keeps for itself ("Reserving ... at: 81f77fb0",
    // "Stack Pointer at: 81f77f98"); a load must end below it.
    Fact<std::uint32_t> monitorLow;
    bool stackReported = false; // monitorLow is the stack pointer, which grows down
};
Banner ParseBanner(const std::string& text);
// The lines that show a boot banner: the "U-Boot " version line, "DRAM:", the autoboot countdown.
inline constexpr const char* kBootBannerLines[] = {"U-Boot ", "DRAM:", "Hit any key to stop autoboot"};
// Whether console text holds a boot banner: one of kBootBannerLines at a line's start.
bool ShowsBootBanner(const std::string& text);

// "name=value" lines of printenv's output.
std::map<std::string, std::string> ParsePrintenv(const std::string& text);

// Names of partitions that no image carries and no write may cross: calibration, the
// monitor's environment, the board's configuration.
bool IsProtectedName(const std::string& name);
// Names a boot loader partition goes by.
bool IsBootloaderName(const std::string& name);

// Where bootcmd boots from: the addresses of its bootm commands, through `run` of other
// variables and $name, ${name} or $(name) references; not shown when it runs no bootm with an
// address (or there is no bootcmd); unreadable when a name it needs is not in printenv.
Fact<std::vector<std::uint32_t>> BootAddresses(const std::map<std::string, std::string>& variables);

// The router's own account of its flash and memory.
struct RouterMap {
    Banner banner;
    std::string prompt;                  // the one the catch saw
    std::optional<Mtdparts> mtdparts;    // none: the router shows no map, or it cannot be read
    std::string mapSource;               // "bootargs", "the mtdparts variable"
    std::string mapError;                // mtdparts given but malformed
    std::optional<std::string> mtdpartsText; // the definition as given, for a flash size the banner lacks
    Fact<std::vector<std::uint32_t>> bootAddresses; // "bootcmd=bootm 0x9f020000"
    bool HasMap() const { return mtdparts.has_value(); }
    // The flash's start address: where bootcmd boots from, cut to a flash of flashSize.
    Fact<std::uint32_t> FlashBase(std::uint64_t flashSize) const;
    // The same with the flash size the banner shows.
    Fact<std::uint32_t> FlashBase() const;
    // Whether other holds what this map reads of printenv, as it reads it.
    bool SameEnvironment(const RouterMap& other) const;
};
RouterMap ReadRouterMap(const std::string& banner, const std::string& printenv, const std::string& prompt);

// The map as a table for the log and the boxes, with where it came from.
std::string MapTable(const RouterMap& map);

} // namespace ostrel

#pragma once
#include "board/image_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// A range of flash by absolute address.
struct FlashArea {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    std::uint64_t End() const { return std::uint64_t{start} + size; }
    bool Overlaps(std::uint64_t from, std::uint64_t to) const { return from < End() && start < to; }
};

// Image sizes a kind accepts, both ends included.
struct SizeRange {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    bool Holds(std::uint64_t size) const { return size >= min && size <= max; }
};

// How many bytes the flash line copies from RAM: the whole area (the boot loader line always
// does), or the image's own length.
enum class CopyLength { WholeArea, Image };

// One board's facts: what the catch waits for, where images are loaded and written, and what
// must never be written over.
struct Layout {
    std::string name;
    std::string description;
    std::string source = "built in"; // or the file it came from, or the router's map
    bool checked = true;             // checked against a real router's map
    std::vector<std::string> prompts{"ar7240>"};
    std::uint32_t loadAddress = 0x81000000;
    std::uint32_t flashBase = 0x9f000000;
    std::uint32_t flashSize = 0x1000000;
    FlashArea bootloader{"boot loader", 0x9f000000, 0x40000};
    FlashArea firmware{"firmware", 0x9f050000, 0xFB0000};
    std::vector<FlashArea> protectedAreas; // calibration, environment, configuration
    // Bytes of one unit inside the boot loader area that no image carries (its MAC address, model,
    // WPS PIN): a write over them keeps the router's own.
    std::vector<FlashArea> unitData;
    SizeRange bootloaderSizes{0x10001, 0x40000};
    SizeRange firmwareSizes{0xFB0000, 0xFB0000};
    CopyLength firmwareCopy = CopyLength::WholeArea;
    // {flash} {flash-size} {start} {erase} {copy} {load}: addresses in lower-case hex, lengths
    // in upper-case hex, none with 0x.
    std::string flashLine = "protect off {flash} +{flash-size};erase {start} +{erase};cp.b {load} {start} {copy}";

    const FlashArea& Area(ImageKind kind) const { return kind == Bootloader ? bootloader : firmware; }
    const SizeRange& Sizes(ImageKind kind) const { return kind == Bootloader ? bootloaderSizes : firmwareSizes; }
};

inline constexpr char kBuiltInLayoutName[] = "ar7240-16m";
inline constexpr char kAutoLayoutName[] = "auto";

// The board ostrel has always known: 16 MiB at 0x9f000000, prompt "ar7240>".
const Layout& BuiltInLayout();

// A layout file that cannot be used, and why.
struct LayoutError {
    std::string file;
    int line = 0; // 0: the file as a whole
    std::string reason;
    std::string Text() const;
};

// Parses one layout file; every error refuses the whole file.
struct ParsedLayout {
    std::optional<Layout> layout;
    std::optional<LayoutError> error;
};
ParsedLayout ParseLayoutFile(const std::string& text, const std::string& fileName);

// Checks that the areas lie in the flash, in order and apart; the reason when they do not.
std::optional<std::string> LayoutFault(const Layout& layout);

// The folders layout files are read from, first found first: OSTREL_LAYOUT_PATH (':'-separated,
// ';' on Windows), the "layouts" folder beside the program, the user's and the system's
// configuration folders, the folder installed with the program.
std::vector<std::string> LayoutFolders();

// A layout file whose name another layout found before it has: it is not used.
struct LayoutShadow {
    std::string name;
    std::string file;     // the file left out
    std::string servedBy; // where the layout that serves the name comes from
};

// Every layout: the built-in one first, then each *.layout file of the folders (a name seen
// before is left out and listed among the shadowed, unless its file says the same), and the
// files refused.
struct LayoutCatalog {
    std::vector<Layout> layouts;
    std::vector<LayoutError> errors;
    std::vector<LayoutShadow> shadowed;
    // By name, or by the path a layout file was chosen with (LoadLayoutsFor).
    const Layout* Find(const std::string& name) const;
};
LayoutCatalog LoadLayouts();
LayoutCatalog LoadLayoutsFrom(const std::vector<std::string>& folders);

// Whether a layout choice names a file ("./my.layout", "/srv/boards/x.layout") rather than a layout.
bool IsLayoutPath(const std::string& choice);
// LoadLayouts, and when choice names a file, that file's layout too (found by the path as
// given) or its error.
LayoutCatalog LoadLayoutsFor(const std::string& choice);

// Hex forms as the flash line types them.
std::string AddressText(std::uint32_t address); // "9f050000"
std::string LengthText(std::uint32_t length);   // "FB0000"
// "0x9f050000"
std::string Hex32(std::uint32_t value);
// "256 KiB", "8 MiB", or bytes
std::string SizeText(std::uint64_t bytes);

// The layout's area of that name (case aside; "bootloader" and "boot-loader" name the boot
// loader area), or none.
const FlashArea* FindArea(const Layout& layout, const std::string& name);
// Every area: the boot loader, the firmware, the protected ones.
std::vector<const FlashArea*> Areas(const Layout& layout);
// The name as a file name takes it: lower case, blanks as '-'.
std::string AreaFileWord(const std::string& name);

// The layout's areas as a table for the log: name, start, size.
std::string AreaTable(const Layout& layout);

} // namespace ostrel

#pragma once
#include "board/image_rules.h"
#include "board/layout.h"
#include "board/router_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// A write judged against the layout and the router's own map: where it goes, what the flash
// line erases and copies, and what the flash check reads back.
struct Target {
    ImageKind kind = Bootloader;
    std::string areaName;
    std::uint32_t loadAddress = 0;
    std::uint32_t start = 0;
    std::uint32_t eraseLength = 0;
    std::uint32_t copyLength = 0;
    std::uint32_t checkLength = 0; // the image's first bytes the flash must hold afterwards
    std::uint32_t checkCrc = 0;    // their CRC-32, filled in by whoever has the file
    std::uint32_t fillLength = 0;  // RAM from the load address set to 0xFF before the load
    std::string line;              // the flash command line, without its Enter
    std::vector<std::string> notes; // what the log says of the write, one line each
    std::vector<FlashArea> protectedCovered; // the layout's protected areas the write covers
    // A shortened firmware write: what of the image is not written, and why; empty when all of it is.
    std::string leftOut;
};

// The judgement: a target, or which check failed and the whole refusal text (the router's
// map beside the layout's areas, and the layout that fits).
struct TargetVerdict {
    std::optional<Target> target;
    std::string failedCheck; // "flash size", "prompt", "protected partition", ...
    std::string refusal;
};
TargetVerdict JudgeTarget(const Layout& layout, const RouterMap& map, ImageKind kind, std::uint64_t imageSize);
// The same, naming in a refusal which of the catalog's layouts (or auto) would take the image.
TargetVerdict JudgeTarget(const Layout& layout, const RouterMap& map, ImageKind kind, std::uint64_t imageSize,
                          const LayoutCatalog& catalog);

// Why the layout is not this router's (its prompt, flash size or flash start), or none.
struct RouterMismatch {
    std::string check;
    std::string text;
};
std::optional<RouterMismatch> MismatchWithRouter(const Layout& layout, const RouterMap& map);

// The router's map beside the layout's areas, what each kind's largest image would be written
// with, and the layouts that fit: what `ostrel-cli map` prints. chosen: the layout asked for
// (auto: the one built from the map), none when auto could build none.
std::string DescribeRouter(const RouterMap& map, const Layout* chosen, const LayoutCatalog& catalog);

// A saved area written back: the boot loader or firmware area as its kind is, a protected one
// only from a file of exactly its size, and never over another protected partition.
TargetVerdict JudgeRestore(const Layout& layout, const RouterMap& map, const FlashArea& area, std::uint64_t imageSize);

// The layout's flash line for one write.
std::string FlashLineFor(const Layout& layout, std::uint32_t start, std::uint32_t erase, std::uint32_t copy);

// A layout built from the router's map; the reason when the map does not give one.
struct AutoVerdict {
    std::optional<Layout> layout;
    std::string refusal; // the whole text, with the router's map
    std::string reason;  // why, in a few words
};
AutoVerdict AutoLayout(const RouterMap& map);

// Accepted: the sizes the layout gives the kind the box chose. Also the reason, with sizes.
ImageVerdict JudgeImage(std::uint64_t size, bool bootloaderTicked, const Layout& layout);
// "65537 to 262144 bytes" or "exactly 16449536 bytes"
std::string SizesText(const SizeRange& sizes);

} // namespace ostrel

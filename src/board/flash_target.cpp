/*
 * Decides whether an image may be written to a router's flash and, if so, exactly which bytes are
 * erased and copied. A layout, the map read from the router and the image size go through
 * JudgeRequest, which drafts a Target, and CheckWrite, which returns the first failed check or
 * adjusts the draft. The command line is built last, from the adjusted lengths. A fact the router
 * does not show comes from the layout and is named in a note, while one it shows unreadably
 * refuses the write. AutoLayout builds a layout from the map itself and refuses where a fact it
 * needs is missing.
 */
#include "board/flash_target.h"

#include "frontend/messages.h"

#include <algorithm>

namespace ostrel {

namespace {

constexpr std::uint32_t kStackRoom = 0x10000; // below the stack pointer, which grows down
constexpr std::uint64_t kRamStart = 0x80000000; // KSEG0: the RAM as the monitor addresses it

// An address in KSEG1 as the same RAM's KSEG0 address; ranges are 64-bit, so RAM from
// 0x80000000 of 2 GiB ends at 0x100000000 without wrapping.
std::uint64_t CachedAddress(std::uint32_t address)
{
    // For example 0xa0800000 becomes 0x80800000, while 0x80800000 stays as it is. Both sides of a
    // RAM comparison must go through here, or one and the same byte would compare as two places.
    return address >= 0xa0000000u && address < 0xc0000000u ? address - 0x20000000u : address;
}

// The facts the guards judge a write by: each as the router shows it or, where it shows
// none, as the layout has it (named in fromLayout).
struct JudgedFacts {
    std::uint64_t flashSize = 0;
    std::uint32_t flashBase = 0;
    // Empty when the router shows no partitions; CheckWrite then skips CheckPartitions and judges
    // by the layout's areas.
    std::optional<Mtdparts> partitions;
    std::optional<std::uint64_t> dramSize;   // none: the layout's load is taken to fit the RAM
    std::optional<std::uint64_t> monitorLow; // none: taken to lie above the load
    std::vector<std::string> fromLayout;
};

// Declared ahead for CheckWrite; the definition follows the helpers it calls, where the unnamed
// namespace is opened again.
std::optional<RouterMismatch> ReadFacts(const Layout& layout, const RouterMap& map, JudgedFacts& facts);

// Each search starts again from the beginning of the text, so the value must not contain the
// placeholder: the loop would not end.
std::string Replaced(std::string text, const std::string& placeholder, const std::string& value)
{
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), value);
    return text;
}

// Takes a half-open range and names its last byte: 0x9f000000 up to 0x9f800000 is shown as ending
// at 0x9f7fffff. The range must not be empty.
std::string Range(std::uint64_t from, std::uint64_t to)
{
    return Hex32(static_cast<std::uint32_t>(from)) + " to " + Hex32(static_cast<std::uint32_t>(to - 1));
}

// A failed check: JudgeRequest passes the name on as failedCheck and the text as the refusal.
struct Check {
    std::string name;
    std::string text;
};

// What is asked of one write: its area, the image sizes it takes, and how the line treats it.
struct Request {
    FlashArea area;
    SizeRange sizes;
    bool mayShorten = false;   // a firmware write may stop before a protected partition at its tail
    bool fillAfterImage = false; // the boot loader line copies the whole area from RAM
};

// The two flags exclude each other: a firmware write may be shortened, a boot loader write never
// is and has its rest filled instead.
Request RequestFor(const Layout& layout, ImageKind kind)
{
    return {layout.Area(kind), layout.Sizes(kind), kind == Firmware, kind == Bootloader};
}

// Against the router's partitions: a protected one in the range fails the write, unless the
// layout says its images carry it, or a firmware write can stop before it; the range must lie
// inside the partitions.
std::optional<Check> CheckPartitions(const JudgedFacts& facts, const Request& request, std::uint64_t imageSize,
                                     Target& target)
{
    const std::uint64_t base = facts.flashBase;
    const std::uint64_t start = target.start, end = start + target.eraseLength;
    // How far the partitions reach without a gap from the write's start. A partition moves it on
    // only if it begins at or before that point, so the single pass counts on the partitions
    // coming in order of their offsets.
    std::uint64_t covered = start;
    for (const Partition& part : facts.partitions->partitions) {
        const std::uint64_t from = base + std::uint64_t{part.offset}, to = base + part.End();
        if (from <= covered && to > covered)
            covered = to;
        // eraseLength is read afresh here, while end keeps the range as it was on entry. Once the
        // write has been shortened, a protected partition beyond its new end no longer counts.
        if (!IsProtectedName(part.name) || to <= start || from >= start + std::uint64_t{target.eraseLength})
            continue;
        // A layout may say that the images of its board carry a protected area inside the target.
        const bool carried =
            std::any_of(target.protectedCovered.begin(), target.protectedCovered.end(),
                        [&](const FlashArea& a) { return a.start <= from && a.End() >= to; });
        // The layout's area has to contain the whole partition; a partial overlap does not make it
        // carried.
        if (carried)
            continue;
        // A partition at or before the write's start leaves nothing to write, so it fails below.
        // Otherwise a write from 0x9f020000 of 0x7e0000 bytes that meets a partition at 0x9f7f0000
        // is cut to 0x7d0000 bytes, and an image of the full 0x7e0000 loses its last 65536.
        if (request.mayShorten && from > start) {
            const auto shortened = static_cast<std::uint32_t>(from - start);
            target.notes.push_back("The router's map puts \"" + part.name + "\" at " + Hex32(static_cast<std::uint32_t>(from)) +
                                   ", inside the firmware write's range: the write stops before it (" +
                                   std::to_string(shortened) + " bytes erased and written instead of " +
                                   std::to_string(target.eraseLength) + ").");
            if (imageSize > shortened) {
                target.notes.push_back("The image's last " + std::to_string(imageSize - shortened) +
                                       " bytes, which would land on \"" + part.name + "\", are not written.");
                target.leftOut = "The image's last " + std::to_string(imageSize - shortened) +
                                 " bytes were left out: they would land on the router's \"" + part.name +
                                 "\" partition at " + Hex32(static_cast<std::uint32_t>(from)) +
                                 ", which holds data no image carries.";
            }
            target.eraseLength = shortened;
            // A short image keeps its own copy length; the copy must not exceed what was erased.
            target.copyLength = std::min(target.copyLength, shortened);
            continue;
        }
        return Check{"protected partition", "the write (" + Range(start, end) + ") would cross the router's \"" +
                                                part.name + "\" partition (" + Range(from, to) +
                                                "), which holds data no image carries"};
    }
    // Computed again because the loop may have shortened the write. Bytes cut off before a
    // protected partition need not be covered.
    const std::uint64_t writeEnd = start + target.eraseLength;
    if (covered < writeEnd)
        return Check{"inside the partitions", "the write (" + Range(start, writeEnd) +
                                                  ") reaches past the router's partitions, which end at " +
                                                  Hex32(static_cast<std::uint32_t>(covered))};
    return std::nullopt;
}

// The load must fit the router's RAM and stay below what the monitor keeps for itself.
std::optional<Check> CheckLoad(const Layout& layout, const JudgedFacts& facts, std::uint64_t imageSize,
                               const Target& target)
{
    const std::uint64_t loadFrom = CachedAddress(layout.loadAddress);
    // The larger of the two counts: the whole image is loaded even if its tail is not written, and
    // a copy of the whole area reads RAM beyond a short image.
    const std::uint64_t loadTo = loadFrom + std::max<std::uint64_t>(imageSize, target.copyLength);
    // The message keeps the layout's own form of the address, with the length measured on the
    // KSEG0 one.
    const std::string load = "the load (" + Range(layout.loadAddress, layout.loadAddress + (loadTo - loadFrom)) + ")";
    // With 32 MiB of RAM, a load at 0xa0800000 of 0x7d0000 bytes counts as 0x80800000 up to
    // 0x80fd0000, below the RAM's end at 0x82000000. An unknown size skips the check, and
    // ReadRamFacts has noted that.
    if (facts.dramSize && (loadFrom < kRamStart || loadTo > kRamStart + *facts.dramSize))
        return Check{"inside the RAM", load + " leaves the router's " + SizeText(*facts.dramSize) + " of RAM (" +
                                           Range(kRamStart, kRamStart + *facts.dramSize) + ")"};
    // loadTo is the first address after the load, so a load that ends exactly at monitorLow
    // passes.
    if (facts.monitorLow && loadTo > *facts.monitorLow)
        return Check{"below the monitor", load + " reaches into the RAM the boot monitor keeps for itself (from " +
                                              Hex32(static_cast<std::uint32_t>(*facts.monitorLow)) + ")"};
    return std::nullopt;
}

// A firmware image longer than its area whose tail would land only on the router's protected
// partitions right after the area (a layout that stops the firmware before "art"): the write
// reaches for the whole image, and the partitions' check stops it before them, as it does for
// a protected partition inside the area.
bool TailOnProtectedOnly(const JudgedFacts& facts, const Request& request, std::uint64_t imageSize)
{
    const FlashArea& area = request.area;
    // Without the router's partitions nothing proves what the tail would hit, so the image's size
    // is then judged by the layout alone. An image below the minimum is not rescued either.
    if (!request.mayShorten || !facts.partitions || imageSize <= area.size || imageSize < request.sizes.min)
        return false;
    const std::uint64_t base = facts.flashBase;
    // Grows from the area's end across protected partitions that adjoin one another. With an area
    // ending at 0x9f7f0000 and a protected partition of 0x10000 bytes there, it reaches
    // 0x9f800000: an image may overrun the area by 65536 bytes, but not by one more.
    std::uint64_t covered = area.End();
    for (const Partition& part : facts.partitions->partitions) {
        const std::uint64_t from = base + std::uint64_t{part.offset}, to = base + part.End();
        if (IsProtectedName(part.name) && from <= covered && to > covered)
            covered = to;
    }
    return covered >= area.start + imageSize;
}

// Compares half-open ranges, so a write that ends exactly at the area's end passes. It also holds
// the copy to the erased length.
std::optional<Check> CheckInsideTarget(const FlashArea& area, const Target& target)
{
    const std::uint64_t start = target.start, end = start + target.eraseLength;
    if (start < area.start || end > area.End() || target.copyLength > target.eraseLength)
        return Check{"inside the target", "the write (" + Range(start, end) + ") leaves the " + area.name +
                                              " area (" + Range(area.start, area.End()) + ")"};
    return std::nullopt;
}

// The first check the write fails, or none; shortens the firmware write before a protected
// partition that only its tail would reach.
std::optional<Check> CheckWrite(const Layout& layout, const RouterMap& map, const Request& request,
                                std::uint64_t imageSize, Target& target)
{
    JudgedFacts facts;
    // Comes first because the checks below compare against these facts; a mismatch is returned
    // under its own check name.
    if (std::optional<RouterMismatch> mismatch = ReadFacts(layout, map, facts))
        return Check{mismatch->check, mismatch->text};
    const SizeRange& sizes = request.sizes;
    const FlashArea& area = request.area;
    // Asked only for a size the layout refuses, so an image of an accepted size keeps the draft's
    // lengths.
    const bool tailOnProtected = !sizes.Holds(imageSize) && TailOnProtectedOnly(facts, request, imageSize);
    if (!sizes.Holds(imageSize) && !tailOnProtected)
        return Check{"image size", "the image is " + std::to_string(imageSize) + " bytes; the layout " + layout.name +
                                       " takes " + SizesText(sizes) + " for its " + area.name};
    // Widens the write to the whole image for now, so that CheckPartitions meets the protected
    // partition and cuts the write back before it.
    if (tailOnProtected)
        target.eraseLength = target.copyLength = static_cast<std::uint32_t>(imageSize);

    const std::uint64_t flashEnd = std::uint64_t{layout.flashBase} + layout.flashSize;
    const std::uint64_t start = target.start, end = start + target.eraseLength;
    if (start < layout.flashBase || end > flashEnd)
        return Check{"inside the flash", "the write (" + Range(start, end) + ") leaves the flash (" +
                                             Range(layout.flashBase, flashEnd) + ")"};
    // A widened write lies outside its area at this point, so its check has to wait until
    // CheckPartitions has shortened it.
    if (!tailOnProtected)
        if (std::optional<Check> failed = CheckInsideTarget(area, target))
            return failed;
    // Only what lies in the area can be carried by the images; the tail beyond it never is.
    for (const FlashArea& guarded : layout.protectedAreas)
        if (guarded.Overlaps(start, std::min(end, area.End())))
            target.protectedCovered.push_back(guarded);
    if (facts.partitions)
        if (std::optional<Check> failed = CheckPartitions(facts, request, imageSize, target))
            return failed;
    // Needed a second time: CheckPartitions may have changed the lengths, and for a widened write
    // this is the first time the area is checked.
    if (std::optional<Check> failed = CheckInsideTarget(area, target))
        return failed;
    if (std::optional<Check> failed = CheckLoad(layout, facts, imageSize, target))
        return failed;
    // Reached when the checks have passed, so that an accepted target tells which facts nobody
    // confirmed.
    if (!facts.fromLayout.empty()) {
        std::string named;
        for (const std::string& fact : facts.fromLayout)
            named += (named.empty() ? "" : "; ") + fact;
        target.notes.push_back("From the layout " + layout.name + " alone, as the router does not show them: " + named +
                               ".");
    }

    // Taken after the shortening, so image bytes that were left out are not counted.
    target.checkLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(imageSize, target.copyLength));
    // For a boot loader area of 131072 bytes and an image of 100000, both lengths become 131072.
    // An image that fills the area needs no fill.
    if (request.fillAfterImage && imageSize < target.copyLength) {
        // The copy takes the whole area from RAM: what follows the image must be erased flash.
        target.fillLength = target.copyLength;
        target.checkLength = target.copyLength;
    }
    return std::nullopt;
}

// Drafts the write as the whole area, lets CheckWrite judge and adjust it, and returns either the
// target with its line or the failed check's name and text. The image size is not trusted here: an
// oversized one is still only a draft.
TargetVerdict JudgeRequest(const Layout& layout, const RouterMap& map, ImageKind kind, const Request& request,
                           std::uint64_t imageSize)
{
    const FlashArea& area = request.area;
    Target target;
    target.kind = kind;
    target.areaName = area.name;
    target.loadAddress = layout.loadAddress;
    target.start = area.start;
    target.eraseLength = area.size;
    // JudgeRestore passes Firmware as the kind for other areas too. The comparison of the starts
    // keeps the layout's whole-area rule to the firmware area.
    const bool wholeArea = request.fillAfterImage || (kind == Firmware && layout.firmwareCopy == CopyLength::WholeArea &&
                                                      area.start == layout.firmware.start);
    // Bounded by the area's size before the cast, so the 32-bit length holds it. An oversized
    // image is dealt with in CheckWrite.
    target.copyLength =
        wholeArea ? area.size : static_cast<std::uint32_t>(std::min<std::uint64_t>(imageSize, area.size));
    if (std::optional<Check> failed = CheckWrite(layout, map, request, imageSize, target))
        return {std::nullopt, failed->name, failed->text};
    // Built after CheckWrite, which may have shortened both lengths; built earlier, the line would
    // erase past the checked range.
    target.line = FlashLineFor(layout, target.start, target.eraseLength, target.copyLength);
    return {target, "", ""};
}

// Gives the bare refusal, without tables or advice. WhatFits can therefore try other layouts with
// it without calling itself through JudgeTarget.
TargetVerdict Judge(const Layout& layout, const RouterMap& map, ImageKind kind, std::uint64_t imageSize)
{
    return JudgeRequest(layout, map, kind, RequestFor(layout, kind), imageSize);
}

// Ends with the area table, so that JudgeTarget can append the advice from WhatFits directly.
std::string RefusalText(const Layout& layout, const RouterMap& map, const TargetVerdict& verdict)
{
    return "Nothing was written: " + verdict.refusal + " (check: " + verdict.failedCheck + ").\n\n" + MapTable(map) +
           "The layout " + layout.name + " (" + layout.source + "):\n" + AreaTable(layout);
}

// Who would take this image on this router instead.
std::string WhatFits(const Layout& refused, const RouterMap& map, ImageKind kind, std::uint64_t imageSize,
                     const LayoutCatalog& catalog)
{
    // Each candidate goes through the full Judge, so a layout is named only if it takes this image
    // size on this router.
    std::vector<std::string> fitting;
    for (const Layout& other : catalog.layouts)
        if (other.name != refused.name && Judge(other, map, kind, imageSize).target)
            fitting.push_back(other.name);
    const AutoVerdict automatic = AutoLayout(map);
    // A refused auto layout is not offered again as the way out.
    const bool autoFits = refused.name != kAutoLayoutName && automatic.layout &&
                          Judge(*automatic.layout, map, kind, imageSize).target;
    if (!fitting.empty()) {
        std::string names;
        for (const std::string& name : fitting)
            names += (names.empty() ? "" : ", ") + name;
        return "The layout that fits this router: " + names + (autoFits ? " (or auto)" : "") + ".";
    }
    if (autoFits)
        return "No installed layout fits this router; \"auto\" builds one from its map.";
    return "No layout fits this router and this image: see \"Other routers\" in the README to write one.";
}

} // namespace

namespace {

// The flash size is settled first, because reading the partitions and finding the flash's start
// both use it.
std::optional<RouterMismatch> ReadFlashFacts(const Layout& layout, const RouterMap& map, JudgedFacts& facts)
{
    const Fact<std::uint64_t>& flashSize = map.banner.flashSize;
    // Unreadable is not the same as absent: the router did state a size, so the layout's must not
    // quietly stand in for it.
    if (!flashSize.unreadable.empty())
        return RouterMismatch{"flash size", "the router's banner shows its flash size in a form ostrel cannot read: " +
                                                flashSize.unreadable};
    if (flashSize.value && *flashSize.value != layout.flashSize)
        return RouterMismatch{"flash size", "the router reports " + SizeText(*flashSize.value) + " of flash; the layout " +
                                                layout.name + " is for " + SizeText(layout.flashSize)};
    // Either the router's size equals the layout's by now or the router shows none; the second
    // case is recorded.
    facts.flashSize = layout.flashSize;
    if (!flashSize.value)
        facts.fromLayout.push_back("flash size " + SizeText(layout.flashSize));

    std::optional<Mtdparts> parts = map.mtdparts;
    std::string error = map.mapError;
    // The router printed a map but no flash size, and the map has no parsed form yet. It is parsed
    // here with the layout's size instead.
    if (!parts && map.mtdpartsText && !flashSize.value) {
        ParsedMtdparts parsed = ParseMtdparts(*map.mtdpartsText, facts.flashSize);
        parts = std::move(parsed.parts);
        error = parsed.error;
    }
    // With neither partitions nor an error the router simply shows no map, which is allowed and
    // noted below.
    if (!parts && !error.empty())
        return RouterMismatch{"partitions", "the router's mtdparts (" + map.mapSource + ") cannot be read: " + error};
    if (parts && !parts->partitions.empty()) {
        // The end of the furthest partition. Against a layout of 8 MiB, a total of 0x400000 is a
        // power of two and refuses it, while 0x7f0000 is not one and passes with the last 64 KiB
        // unnamed.
        std::uint64_t total = 0;
        for (const Partition& part : parts->partitions)
            total = std::max(total, part.End());
        // Partitions that add up to another flash size describe another flash; short of it by
        // some other amount, they only leave its end unnamed.
        if (!(total & (total - 1)) && total != facts.flashSize)
            return RouterMismatch{"flash size", "the router's partitions (" + map.mapSource + ") add up to " +
                                                    SizeText(total) + " of flash; the layout " + layout.name +
                                                    " is for " + SizeText(layout.flashSize)};
    }
    facts.partitions = std::move(parts);
    if (!facts.partitions)
        facts.fromLayout.push_back("the partitions (the layout's areas)");

    // Looked up with the settled size, whether that came from the router or from the layout.
    const Fact<std::uint32_t> base = map.FlashBase(facts.flashSize);
    if (!base.unreadable.empty())
        return RouterMismatch{"flash start", "the flash's start cannot be read from bootcmd: " + base.unreadable};
    if (base.value && *base.value != layout.flashBase)
        return RouterMismatch{"flash start", "the router boots from flash at " + Hex32(*base.value) +
                                                 " (bootcmd); the layout " + layout.name + " puts the flash at " +
                                                 Hex32(layout.flashBase)};
    facts.flashBase = layout.flashBase;
    if (!base.value)
        facts.fromLayout.push_back("flash start " + Hex32(layout.flashBase));
    return std::nullopt;
}

// The RAM is not compared with the layout here. This fills in the limits that CheckLoad applies,
// and refuses when the router shows one of them unreadably.
std::optional<RouterMismatch> ReadRamFacts(const Layout& layout, const RouterMap& map, JudgedFacts& facts)
{
    const Banner& banner = map.banner;
    if (!banner.dramSize.unreadable.empty())
        return RouterMismatch{"inside the RAM", "the router's banner shows its RAM in a form ostrel cannot read: " +
                                                    banner.dramSize.unreadable};
    facts.dramSize = banner.dramSize.value;
    if (!facts.dramSize)
        facts.fromLayout.push_back("the RAM's size (the load at " + Hex32(layout.loadAddress) + " is taken to fit)");
    if (!banner.monitorLow.unreadable.empty())
        return RouterMismatch{"below the monitor", "the RAM the boot monitor keeps cannot be read: " +
                                                       banner.monitorLow.unreadable};
    if (const auto low = banner.monitorLow.value) {
        const std::uint64_t cached = CachedAddress(*low);
        // A reported stack pointer marks the top of memory that grows down, so the limit is put 64
        // KiB lower: 0x81f80000 gives 0x81f70000. A limit below that room becomes 0 instead of
        // wrapping round.
        const std::uint64_t room = banner.stackReported ? kStackRoom : 0;
        facts.monitorLow = cached > room ? cached - room : 0;
    } else {
        facts.fromLayout.push_back("the RAM the boot monitor keeps (taken to lie above the load)");
    }
    return std::nullopt;
}

// Returns at the first mismatch and leaves the later facts unset, so facts may be used only when
// nothing is returned.
std::optional<RouterMismatch> ReadFacts(const Layout& layout, const RouterMap& map, JudgedFacts& facts)
{
    if (map.prompt.empty())
        return RouterMismatch{"prompt", "the router's prompt is unknown"};
    // The message quotes the first prompt, so a layout must have at least one.
    if (std::find(layout.prompts.begin(), layout.prompts.end(), map.prompt) == layout.prompts.end())
        return RouterMismatch{"prompt", "the router's prompt \"" + map.prompt + "\" is not the layout's (\"" +
                                            layout.prompts.front() + "\")"};
    // The layout may stand in for single facts that the banner leaves out, but not for a banner
    // that was not seen at all.
    if (!map.banner.seen)
        return RouterMismatch{"banner", "the router's banner was not seen, so its flash size and RAM are unknown"};
    if (std::optional<RouterMismatch> mismatch = ReadFlashFacts(layout, map, facts))
        return mismatch;
    return ReadRamFacts(layout, map, facts);
}

} // namespace

// Compares router and layout without an image or a write; the facts gathered on the way are
// dropped.
std::optional<RouterMismatch> MismatchWithRouter(const Layout& layout, const RouterMap& map)
{
    JudgedFacts facts;
    return ReadFacts(layout, map, facts);
}

std::string DescribeRouter(const RouterMap& map, const Layout* chosen, const LayoutCatalog& catalog)
{
    std::string text = MapTable(map);
    if (chosen) {
        text += "\nThe layout " + chosen->name + " (" + chosen->source + "):\n" + AreaTable(*chosen);
        for (const ImageKind kind : {Bootloader, Firmware}) {
            // No image is at hand, so the largest accepted size is judged, which shows the longest
            // write the layout could lead to.
            const std::uint64_t largest = chosen->Sizes(kind).max;
            const TargetVerdict verdict = Judge(*chosen, map, kind, largest);
            text += "  " + chosen->Area(kind).name + " (" + SizesText(chosen->Sizes(kind)) + "): " +
                    (verdict.target ? verdict.target->line : "refused, " + verdict.refusal) + "\n";
            if (verdict.target)
                for (const std::string& note : verdict.target->notes)
                    text += "    " + note + "\n";
        }
    }
    std::string fitting;
    // A wider test than WhatFits makes: no image size, partition crossing or load is judged here.
    for (const Layout& layout : catalog.layouts)
        if (!MismatchWithRouter(layout, map))
            fitting += (fitting.empty() ? "" : ", ") + layout.name;
    const AutoVerdict automatic = AutoLayout(map);
    text += "\nLayouts that fit this router's prompt, flash size and start: " +
            (fitting.empty() ? std::string("none") : fitting) + ".\n";
    // Uses the short reason; the refusal text would repeat the map table that opens this
    // description.
    if (!automatic.layout)
        text += "\"auto\" cannot build a layout: " + automatic.reason + ".\n";
    else if (!chosen || chosen->name != kAutoLayoutName) // auto's table stands above when it was asked for
        text += "\"auto\" builds from the map:\n" + AreaTable(*automatic.layout);
    return text;
}

std::string FlashLineFor(const Layout& layout, std::uint32_t start, std::uint32_t erase, std::uint32_t copy)
{
    // The braces are part of each placeholder, so "{flash}" does not match inside "{flash-size}".
    // One that the layout's line does not contain changes nothing.
    std::string line = layout.flashLine;
    line = Replaced(line, "{flash-size}", LengthText(layout.flashSize));
    line = Replaced(line, "{flash}", AddressText(layout.flashBase));
    line = Replaced(line, "{start}", AddressText(start));
    line = Replaced(line, "{erase}", LengthText(erase));
    line = Replaced(line, "{copy}", LengthText(copy));
    return Replaced(line, "{load}", AddressText(layout.loadAddress));
}

TargetVerdict JudgeTarget(const Layout& layout, const RouterMap& map, ImageKind kind, std::uint64_t imageSize)
{
    // The catalog holds just the layout being judged, which WhatFits skips, so the advice can name
    // nothing but "auto".
    return JudgeTarget(layout, map, kind, imageSize, LayoutCatalog{{layout}, {}, {}});
}

TargetVerdict JudgeTarget(const Layout& layout, const RouterMap& map, ImageKind kind, std::uint64_t imageSize,
                          const LayoutCatalog& catalog)
{
    TargetVerdict verdict = Judge(layout, map, kind, imageSize);
    if (verdict.target)
        return verdict;
    // RefusalText reads the short refusal before the assignment replaces it with the full text;
    // failedCheck stays as it was.
    verdict.refusal = RefusalText(layout, map, verdict) + WhatFits(layout, map, kind, imageSize, catalog);
    return verdict;
}

TargetVerdict JudgeRestore(const Layout& layout, const RouterMap& map, const FlashArea& area, std::uint64_t imageSize)
{
    // Matched by start and size, not by name. The boot loader and firmware areas then follow the
    // same size, shortening and fill rules as an ordinary image.
    const bool bootloader = area.start == layout.bootloader.start && area.size == layout.bootloader.size;
    const bool firmware = area.start == layout.firmware.start && area.size == layout.firmware.size;
    const ImageKind kind = bootloader ? Bootloader : Firmware;
    // Another area takes an image of exactly its own size, and its flags stay false: such a
    // restore is neither shortened nor filled.
    Request request = bootloader || firmware ? RequestFor(layout, kind) : Request{area, {area.size, area.size}};
    if (!bootloader && !firmware)
        request.area = area;
    TargetVerdict verdict = JudgeRequest(layout, map, kind, request, imageSize);
    if (!verdict.target)
        verdict.refusal = RefusalText(layout, map, verdict);
    return verdict;
}

// Nothing is borrowed from a layout for the flash's size, start or partitions. They become the new
// layout itself, so a missing one ends in a refusal.
AutoVerdict AutoLayout(const RouterMap& map)
{
    // Gives the reason twice: inside the full text with the map table, and alone for
    // DescribeRouter to quote.
    const auto refuse = [&](const std::string& why) {
        return AutoVerdict{std::nullopt,
                           "\"auto\" cannot build a layout: " + why + ".\n\n" + MapTable(map) +
                               "A layout file for this board serves instead (see \"Other routers\" in the README).",
                           why};
    };
    if (!map.mtdparts)
        return refuse(map.mapError.empty() ? "the router shows no flash map (no mtdparts in printenv)"
                                           : "the router's mtdparts cannot be read (" + map.mapError + ")");
    if (!map.banner.seen)
        return refuse("the router's banner was not seen (it was caught at its prompt)");
    const Fact<std::uint64_t>& flashSize = map.banner.flashSize;
    // The size must stay below 4 GiB, because the layout keeps it in 32 bits.
    if (!flashSize.value || *flashSize.value >= 0x100000000ull)
        return refuse(flashSize.unreadable.empty() ? "the router's banner did not show its flash size"
                                                   : "the router's banner shows its flash size in a form ostrel "
                                                     "cannot read: " +
                                                         flashSize.unreadable);
    const Fact<std::uint32_t> flashBase = map.FlashBase();
    if (!flashBase.value)
        return refuse(flashBase.unreadable.empty() ? "the flash's start address is unknown (bootcmd boots from no flash address)"
                                                   : "the flash's start address is unknown (" + flashBase.unreadable + ")");
    const std::optional<std::uint32_t> base = flashBase.value;
    const std::vector<Partition>& parts = map.mtdparts->partitions;
    // The boot loader area is taken from the first partition, so that one must start at offset 0
    // and carry a fitting name.
    if (parts.empty() || parts.front().offset != 0 || !IsBootloaderName(parts.front().name))
        return refuse("the first partition is not named like a boot loader (u-boot)");
    Layout layout;
    layout.name = kAutoLayoutName;
    layout.description = "built from the router's map";
    layout.source = "the router's map";
    layout.prompts = {map.prompt.empty() ? BuiltInLayout().prompts.front() : map.prompt};
    layout.flashBase = *base;
    layout.flashSize = static_cast<std::uint32_t>(*flashSize.value);
    layout.bootloader = FlashArea{parts.front().name, *base, parts.front().size};
    // Skips the protected partitions that directly follow the boot loader, such as its
    // environment; the firmware begins at the first other one.
    std::size_t first = 1;
    while (first < parts.size() && IsProtectedName(parts[first].name))
        ++first;
    if (first == parts.size())
        return refuse("no partition follows the boot loader and its environment");
    // The firmware runs to the next protected partition, or to the flash's end if none follows.
    // Starting at offset 0x30000 with a protected partition at 0x7f0000, it gets 0x7c0000 bytes,
    // however many partitions lie between.
    std::uint64_t end = layout.flashSize;
    for (std::size_t i = first; i < parts.size(); ++i)
        if (IsProtectedName(parts[i].name)) {
            end = parts[i].offset;
            break;
        }
    layout.firmware = FlashArea{"firmware", *base + parts[first].offset,
                                static_cast<std::uint32_t>(end - parts[first].offset)};
    // Taken from the whole map, not just from behind the firmware. CheckWrite compares these areas
    // with the range of a write.
    for (const Partition& part : parts)
        if (IsProtectedName(part.name))
            layout.protectedAreas.push_back(FlashArea{part.name, *base + part.offset, part.size});
    layout.bootloaderSizes = {0x10001, layout.bootloader.size};
    // The minimum is one byte more than the boot loader area: with 131072 bytes there, firmware
    // starts at 131073. An image small enough for the boot loader area is thus refused as
    // firmware.
    layout.firmwareSizes = {std::uint64_t{layout.bootloader.size} + 1, layout.firmware.size};
    layout.firmwareCopy = CopyLength::Image;
    // The finished layout has to pass LayoutFault as well, and what that finds becomes the reason
    // for the refusal.
    if (const auto fault = LayoutFault(layout))
        return refuse(*fault);
    return {layout, "", ""};
}

std::string SizesText(const SizeRange& sizes)
{
    if (sizes.min == sizes.max)
        return "exactly " + std::to_string(sizes.min) + " bytes";
    return std::to_string(sizes.min) + " to " + std::to_string(sizes.max) + " bytes";
}

// Judges by size and tick alone, without the router. Exactly one half of the result is set: the
// kind on success, or the message on refusal.
ImageVerdict JudgeImage(std::uint64_t size, bool bootloaderTicked, const Layout& layout)
{
    // Tested before the range, so that an empty or unchosen file asks for a choice instead of
    // being called the wrong one.
    if (size == 0)
        return {std::nullopt, messages::kSelectFile};
    const ImageKind kind = bootloaderTicked ? Bootloader : Firmware;
    if (!layout.Sizes(kind).Holds(size))
        return {std::nullopt, messages::kWrongFile};
    return {kind, nullptr};
}

} // namespace ostrel

// What the page session writes: the file's identity, judged before anything is typed, and the
// unit's own bytes a boot loader write keeps.
#include "upgrade/image_check.h"
#include "upgrade/page_session.h"

#include "console/flash_reader.h"
#include "console/router_replies.h"
#include "frontend/messages.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace ostrel {

namespace {

// Judges the chosen file against the area it is meant for, and carries the router's own bytes
// across a write that would replace them. JudgeFileIdentity runs at Start, leaves its findings in
// fileLog for LogFileIdentity, and may swap the chosen image for a part written to a temporary
// folder. During the run KeepUnitData must come first: it fills keptUnitData and computes the
// checksums of the patched image. PutUnitDataInRam then types those bytes over the loaded image,
// so it belongs after the load and before the erase.
constexpr std::chrono::milliseconds kPatchLineBudget{10000};

// The log pane's line ends.
std::string LogText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// A folder of this page's own for the part it writes.
std::filesystem::path PartFolder(const void* page)
{
    // The page's address tells apart pages open at once in one process, and the clock count tells
    // apart successive folders of the same page.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::filesystem::temp_directory_path() /
           ("ostrel-part-" + std::to_string(reinterpret_cast<std::uintptr_t>(page)) + "-" + std::to_string(now));
}

} // namespace

// A refusal is returned at once, while a question only fills the out parameter and the work goes
// on, so the log lines and the part are ready by the time it is asked. A restore area overrides
// the boot loader tick.
std::optional<StartRefusal> PageSession::JudgeFileIdentity(bool bootloaderTicked, std::optional<StartRefusal>& question)
{
    ImageKind kind = bootloaderTicked ? Bootloader : Firmware;
    if (const std::string area = RestoreArea(); !area.empty()) {
        const Layout chosen = ChosenLayout();
        const FlashArea* named = FindArea(chosen, area);
        // The comparison is by address, so named has to point into this very copy of the layout,
        // which is why chosen is a local that outlives it.
        if (!named || (named != &chosen.bootloader && named != &chosen.firmware))
            return std::nullopt; // a protected area's backup: its bytes are the unit's own, of no format
        kind = named == &chosen.bootloader ? Bootloader : Firmware;
    }
    const FileJudgement judged = JudgeImageFile(ImagePath(), kind, identityOptions);
    const IdentityDecision& decision = judged.decision;
    if (decision.verdict == IdentityDecision::Verdict::Refuse)
        return StartRefusal{decision.text, messages::kErrorCaption, decision.check, "", ""};
    if (decision.verdict == IdentityDecision::Verdict::Ask)
        question = StartRefusal{decision.text, messages::kErrorCaption, decision.check, decision.question,
                                decision.option};
    fileLog = FileLogLines(judged);
    // Without part bytes the chosen file itself is sent and the image path stays as it is.
    if (judged.partBytes.empty())
        return std::nullopt;
    // The part goes to the router under the file's own name, from a folder of its own.
    ForgetPartFile();
    std::error_code error;
    const std::filesystem::path folder = PartFolder(this);
    std::filesystem::create_directories(folder, error);
    // Only the name is taken from the current path, so this works even when that path is the
    // earlier part whose folder was just removed; the new bytes are already in memory.
    const std::filesystem::path part = folder / SplitImagePath(ImagePath()).name;
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(judged.partBytes.data()), static_cast<std::streamsize>(judged.partBytes.size()));
    // Closing flushes the stream, so a disk that fills up on the last bytes still shows in the
    // test below.
    out.close();
    if (error || !out)
        return StartRefusal{"The firmware part could not be written to " + part.string() + " to be sent from there.",
                            messages::kErrorCaption, "", "", ""};
    partFile = part.string();
    SetImagePath(partFile);
    return std::nullopt;
}

// Clearing the lines afterwards keeps them from being logged again by a later Start.
void PageSession::LogFileIdentity()
{
    if (!fileLog.empty())
        ui.AppendToLog("\r\n" + LogText(fileLog));
    fileLog.clear();
}

// Removes the whole folder, since JudgeFileIdentity gives each part one of its own. The early
// return keeps an empty path away from remove_all, and errors are ignored.
void PageSession::ForgetPartFile()
{
    if (partFile.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(partFile).parent_path(), error);
    partFile.clear();
}

// The copy takes the kept bytes from RAM: the patch goes there after the load, before the
// erase, so the load is still the file's own (the fetch and the RAM check stay as they are) and
// several routers fetching one file each keep their own bytes.
std::optional<Outcome> PageSession::KeepUnitData(const Layout& board, const ImageFacts& image, Target& target)
{
    // Bytes of an earlier run must not reach this write. The list also stays empty on the two
    // early returns below, which turns PutUnitDataInRam into a no-op.
    keptUnitData.clear();
    const std::vector<FlashArea> covered = CoveredUnitData(board, target);
    if (covered.empty())
        return std::nullopt;
    if (replaceUnitData) {
        for (const FlashArea& unit : covered)
            ui.AppendToLog("The image's own bytes replace this unit's " + unit.name + " (" + Hex32(unit.start) + ", " +
                           SizeText(unit.size) + "), as asked (--replace-unit-data).\r\n");
        return std::nullopt;
    }
    for (const FlashArea& unit : covered) {
        // The area must lie wholly inside the copied range. With a start of 0x9f000000 and 0x20000
        // bytes copied, an area of 0x400 at 0x9f01fc00 ends exactly at 0x9f020000 and passes; with
        // 0x1fc00 copied it is refused. The 64-bit sum keeps a range that ends at the top of the
        // address space from wrapping.
        if (unit.start < target.start || unit.End() > std::uint64_t{target.start} + target.copyLength)
            return Outcome{OutcomeKind::TargetRefused, "The write erases this unit's " + unit.name + " (" +
                                                           Hex32(unit.start) + ") but copies only " +
                                                           SizeText(target.copyLength) + " from RAM, so its own bytes "
                                                           "cannot be kept.\n" + messages::kFlashUntouched};
        ui.AppendToLog("\r\nReading this unit's " + unit.name + " (" + Hex32(unit.start) + ", " + SizeText(unit.size) +
                       ") to keep it.\r\n");
        const FlashRead read = FlashReader(console).Read({unit.start, unit.size});
        // A read can also end as stopped while the run is still on; that is reported as a failed
        // backup with its reason, and only a cleared flag gives the silent Stopped.
        if (read.failure == ReadFailure::Stopped)
            return Outcome{link->downloadRunning ? OutcomeKind::BackupFailed : OutcomeKind::Stopped,
                           link->downloadRunning ? ReadFailureText(read) : ""};
        if (!read)
            return Outcome{OutcomeKind::BackupFailed,
                           "This unit's " + unit.name + " could not be read to keep it: " + ReadFailureText(read) +
                               "\n--replace-unit-data writes the image's own bytes there instead.\n" +
                               messages::kFlashUntouched};
        ui.AppendToLog("Kept: " + unit.name + " as the router has it (" + FirstBytesText(read.bytes) +
                       "): it goes in place of the image's bytes in RAM before the erase, and the flash is checked "
                       "against the image so patched.\r\n");
        keptUnitData.push_back({unit, read.bytes});
    }
    try {
        // The file is read again here, and a failure becomes a refusal while the flash is still
        // untouched.
        const std::vector<std::uint8_t> patched = PatchedImage(ReadImageBytes(image.path), target, keptUnitData);
        // Two checksums are needed because the lengths can differ: the flash check covers
        // checkLength bytes, the image's facts cover its own size.
        target.checkCrc = Crc32Of({patched.begin(), patched.begin() + target.checkLength});
        patchedImageCrc = Crc32Of({patched.begin(), patched.begin() + static_cast<std::ptrdiff_t>(image.size)});
    } catch (const ImageFileError& e) {
        return Outcome{OutcomeKind::TargetRefused, e.what()};
    }
    return std::nullopt;
}

std::optional<Outcome> PageSession::PutUnitDataInRam(ImageFacts& facts, const Target& target)
{
    for (const KeptUnitData& unit : keptUnitData) {
        // The area keeps its offset within the image: loaded at 0x80060000 for a target of
        // 0x9f000000, an area at 0x9f01fc00 lands at 0x8007fc00. The range check in KeepUnitData
        // keeps the difference from going negative.
        const std::uint32_t address = target.loadAddress + (unit.area.start - target.start);
        ui.AppendToLog("\r\nPutting this unit's " + unit.area.name + " in RAM at " + Hex32(address) + ".\r\n");
        for (const std::string& line : RamPatchLines(address, unit.bytes)) {
            // The budget is for one line, not for the whole patch, and each line waits for the
            // prompt before the next is typed.
            const LineRun run = console.RunLine(line, {{console.Prompt()}}, kPatchLineBudget);
            if (run.fate != LineFate::Typed)
                return NotTypedOutcome(run.fate, line, OutcomeKind::RamMismatch);
            if (!run.output)
                return Outcome{link->downloadRunning ? OutcomeKind::RamMismatch : OutcomeKind::Stopped,
                               "The router did not answer \"" + line + "\".\n" + messages::kFlashUntouched};
        }
        // Without verification the bytes are typed but not read back by checksum.
        if (!checks.verify)
            continue;
        char line[48];
        // Both numbers go out in hexadecimal without a prefix: 1024 bytes at 0x8007fc00 give
        // "crc32 8007fc00 400".
        std::snprintf(line, sizeof line, "crc32 %08x %x", static_cast<unsigned>(address),
                      static_cast<unsigned>(unit.bytes.size()));
        const LineRun run = console.RunLine(line, {{console.Prompt()}}, checks.crcBudget);
        if (run.fate != LineFate::Typed)
            return NotTypedOutcome(run.fate, line, OutcomeKind::RamMismatch);
        const std::optional<std::uint32_t> crc =
            run.output ? Crc32Reply(run.output.text, address, static_cast<std::uint32_t>(unit.bytes.size())) : std::nullopt;
        // No answer, an answer without a usable checksum and a wrong checksum all end the run
        // here, before the erase.
        if (!crc || *crc != Crc32Of(unit.bytes))
            return Outcome{link->downloadRunning ? OutcomeKind::RamMismatch : OutcomeKind::Stopped,
                           "This unit's " + unit.area.name + " did not arrive whole in the router's RAM.\n" +
                               messages::kFlashUntouched};
        ui.AppendToLog("This unit's " + unit.area.name + " is in RAM in place of the image's bytes (CRC-32 " +
                       Hex32(*crc) + ").\r\n");
    }
    // From here the RAM holds the patched image, so the file's own checksum would no longer match
    // it. With nothing kept, the facts stay the file's and patchedImageCrc, perhaps from an
    // earlier run, is not used.
    if (!keptUnitData.empty())
        facts.crc32 = patchedImageCrc;
    return std::nullopt;
}

} // namespace ostrel

// The checks of a monitor without crc32: the image read back with md, or the flash compared
// with RAM by cmp.
#include "upgrade/flash_step.h"
#include "upgrade/sequence_commands.h"

#include "console/router_replies.h"
#include "frontend/messages.h"

#include <fstream>
#include <iterator>

namespace ostrel {

namespace {
// Three tries, because a difference counts only when two answers agree; that leaves room for one
// answer damaged by the line.
constexpr int kCmpTries = 3;

// A true whole flag wins over the count: (16, false) gives "in 16 places", (16, true) gives
// "whole".
std::string PlacesText(std::size_t places, bool whole)
{
    return whole ? "whole" : "in " + std::to_string(places) + " places";
}
} // namespace

// Fills imageBytes for both the RAM and the flash comparison. False means there is nothing to
// compare with, and each caller turns that into its own outcome.
bool FlashStep::LoadImageBytes(const ImageFacts& image)
{
    // A copy that passed the check once is reused, so later changes to the file on disk no longer
    // matter to this step.
    if (!imageBytes.empty())
        return true;
    std::ifstream file(image.path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    // A file that did not open leaves bytes empty. The CRC comes last because it also catches a
    // file replaced by another of the same length.
    if (!file.is_open() || bytes.size() != image.size || Crc32Of(bytes) != image.crc32) {
        ui.AppendToLog("\r\nThe image file " + image.path + " cannot be read again, or changed since Start.\r\n");
        return false;
    }
    imageBytes = std::move(bytes);
    return true;
}

// The address is where bytes[0] is expected. ReadBackPlaces picks the ranges from the size alone,
// and CompareByMd checks just those, so a match on a large image speaks for the places read and
// not for every byte.
ReadBack FlashStep::ReadBackAt(std::uint32_t address, const std::vector<std::uint8_t>& bytes, const std::string& what)
{
    const std::vector<FlashRange> places = ReadBackPlaces(static_cast<std::uint32_t>(bytes.size()));
    const std::uint64_t total = PlacesBytes(places);
    ui.AppendToLog("\r\nThis boot monitor has no crc32: reading " + what + " back with md " +
                   PlacesText(places.size(), bytes.size() <= kWholeReadBackLimit) + " (" + std::to_string(total) + " bytes), about " +
                   std::to_string(ReadBackSeconds(total)) + " s at 115200 baud.\r\n");
    FlashReader reader(console);
    return CompareByMd(reader, address, bytes, places);
}

// Decides whether the flash may be written: nullopt lets it go ahead, any outcome ends the run
// with the flash untouched. loadDoubt carries the outcome of a load that the router's report did
// not confirm; only a match over the whole image overrides it.
std::optional<Outcome> FlashStep::ReadBackRam(const ImageFacts& image, const Target& target,
                                              const std::optional<Outcome>& loadDoubt)
{
    if (!commands.Has("md")) // refused before the load; never written unchecked
        return Outcome{OutcomeKind::MissingCommands, MissingCommandsDetail({"crc32", "md"})};
    if (!LoadImageBytes(image))
        return Outcome{OutcomeKind::RamMismatch, "The image file cannot be read again, or changed since Start, so the "
                                                 "router's copy cannot be compared with it.\n" +
                                                     std::string(messages::kFlashUntouched)};
    const bool whole = image.size <= kWholeReadBackLimit;
    // Reading in places could miss the very part that was lost, so a doubtful load of a large
    // image ends here, before any time is spent on md.
    if (loadDoubt && !whole)
        return *loadDoubt; // only the whole image read back shows that all of it arrived
    const ReadBack ram = ReadBackAt(target.loadAddress, imageBytes, "the image in the router's RAM");
    // Kept for CompareFlash, whose success text tells in how many places the RAM copy was checked.
    ramPlaces = ram.places;
    switch (ram.verdict) {
    case ReadBack::Verdict::Stopped:
        return Outcome{OutcomeKind::Stopped};
    case ReadBack::Verdict::Damaged:
        // A doubt from the load is reported in preference to what md showed, here and for a
        // difference below.
        return loadDoubt ? *loadDoubt
                         : Outcome{OutcomeKind::LineDamaged,
                                   "The serial line damaged md's answers each time the router's RAM was read back (" +
                                       ram.detail + "), so the image in RAM cannot be checked.\n" +
                                       messages::kCheckTheLine + "\n" + messages::kFlashUntouched};
    case ReadBack::Verdict::Differs:
        return loadDoubt ? *loadDoubt
                         : Outcome{OutcomeKind::RamMismatch, "Read back with md, " +
                                                                 DifferenceText(ram, target.loadAddress, "the router's RAM") +
                                                                 ".\n" + messages::kFlashUntouched};
    case ReadBack::Verdict::Matches:
        break;
    }
    ui.AppendToLog("\r\nThe image in the router's RAM matches the file, read back with md " +
                   PlacesText(ram.places, whole) +
                   (loadDoubt ? ", although the router's report of the load did not confirm it: the whole image "
                                "arrived, so the flash goes ahead"
                              : "") +
                   ".\r\n");
    return std::nullopt;
}

// Compares the flash with the file itself, not with RAM, so it does not depend on the load address
// still holding the image. CompareFlash falls back to it when cmp.b is missing or gives no usable
// answer. Every failure text carries what the flash command complained of.
Outcome FlashStep::ReadBackFlash(const ImageFacts& image, const Target& target,
                                 const std::vector<std::string>& complaints)
{
    if (!LoadImageBytes(image))
        return {OutcomeKind::FlashFailed, "The image file cannot be read again, so the flash cannot be compared with "
                                          "it: the write is not confirmed.\n" +
                                              RouterSaid(complaints) + messages::kDoNotPowerOff};
    // The image's own bytes, as far as the flash must hold them.
    std::vector<std::uint8_t> expected(imageBytes);
    // The min keeps resize from ever growing the vector with zeros: with 0x5000 image bytes and a
    // checkLength of 0x4000, 0x4000 are compared; with a checkLength of 0x6000, all 0x5000.
    expected.resize(std::min<std::size_t>(expected.size(), target.checkLength));
    const bool whole = expected.size() <= kWholeReadBackLimit;
    const ReadBack flash = ReadBackAt(target.start, expected, "the flash");
    switch (flash.verdict) {
    case ReadBack::Verdict::Stopped:
        return {OutcomeKind::Stopped};
    // Damaged answers say nothing about what the flash holds, so mendable is left alone here; it
    // is set only for a difference that was really read.
    case ReadBack::Verdict::Damaged:
        return {OutcomeKind::FlashFailed, "The serial line damaged md's answers each time the flash was read back (" +
                                              flash.detail + "): the write is not confirmed.\n" +
                                              RouterSaid(complaints) + messages::kDoNotPowerOff};
    case ReadBack::Verdict::Differs:
        mendable = true;
        return {OutcomeKind::FlashFailed, "The flash at " + Hex32(target.start) +
                                              " does not hold the image: read back with md, " +
                                              DifferenceText(flash, target.start, "the flash") + ".\n" +
                                              RouterSaid(complaints) + messages::kDoNotPowerOff};
    case ReadBack::Verdict::Matches:
        break;
    }
    // Only a whole read back supports the wording of HoldsWhatWasWritten; otherwise the text names
    // just the number of places.
    const std::string how = whole ? "the flash was read back whole and " + HoldsWhatWasWritten(target)
                                  : "the flash was read back in " + std::to_string(flash.places) + " places";
    ui.AppendToLog("\r\nThe flash matches the image where it was read back (md, " + PlacesText(flash.places, whole) +
                   ")" + (complaints.empty() ? "" : ", whatever the flash command printed") + ".\r\n");
    Outcome success{OutcomeKind::Success, SuccessDetail(image, target, how)};
    success.checked = true;
    return success;
}

// Has the router compare flash with its own RAM, which is far quicker than printing bytes over the
// serial line. The result is worth as much as the earlier check of the RAM copy, which is why the
// success texts mention how that copy was read back.
Outcome FlashStep::CompareFlash(const ImageFacts& image, const Target& target,
                                const std::vector<std::string>& complaints)
{
    const std::uint32_t length = target.checkLength;
    const std::string line =
        "cmp.b " + AddressText(target.loadAddress) + " " + AddressText(target.start) + " " + LengthText(length);
    // A count the line damaged is not taken: a difference counts once two answers agree on it.
    std::optional<std::uint64_t> differing;
    for (int attempt = 0; attempt < kCmpTries; ++attempt) {
        const LineRun run = console.RunLine(line, {{console.Prompt()}}, rules.crcBudget);
        if (run.fate == LineFate::Stopped)
            return {OutcomeKind::Stopped};
        if (run.fate == LineFate::Damaged)
            return {OutcomeKind::FlashFailed, "The serial line damaged the line \"" + line +
                                                  "\" each time it was typed: the write is not confirmed.\n" +
                                                  RouterSaid(complaints) + messages::kDoNotPowerOff};
        // Without a prompt the monitor is not ready for another line, so the loop is left for the
        // checks below it.
        if (run.fate == LineFate::NoPrompt)
            break;
        const std::optional<CmpAnswer> answer = CmpReply(run.output.text);
        // A monitor that does not know cmp.b will not learn it on the next try, so md takes over
        // at once.
        if (!answer && LacksCommand(run.output.text, "cmp.b"))
            return ReadBackFlash(image, target, complaints); // its help was not read
        if (!answer) {
            if (Stopped())
                return {OutcomeKind::Stopped};
            if (!run.output)
                break; // no prompt within the budget: asking again would only wait as long
            // The prompt came but the answer was unreadable: the same line is typed again, which
            // uses up one try.
            continue;
        }
        // The count of equal bytes reaching the full length means that no difference was found; a
        // smaller count is the offset of the first differing byte.
        if (answer->same == length) {
            const bool wholeRam = image.size <= kWholeReadBackLimit;
            ui.AppendToLog("\r\nThe flash is the same as the image in the router's RAM (cmp.b, " +
                           std::to_string(length) + " bytes).\r\n");
            Outcome success{OutcomeKind::Success,
                            SuccessDetail(image, target,
                                          wholeRam ? "the flash was compared with the router's RAM (cmp.b), read back "
                                                     "whole before, and " +
                                                         HoldsWhatWasWritten(target)
                                                   : "the flash is the same as the router's RAM (cmp.b), whose copy "
                                                     "of the image was read back in " +
                                                         std::to_string(ramPlaces) + " places")};
            success.checked = true;
            return success;
        }
        // An empty differing equals no number, so the first difference is only stored. Answers
        // 0x1200, 0x1300, 0x1300 fail on the third try; three different offsets prove nothing and
        // lead to the read back.
        if (differing == answer->same) {
            mendable = true;
            return {OutcomeKind::FlashFailed,
                    "The flash at " + Hex32(target.start) + " does not hold the image: at offset " +
                        Hex32(static_cast<std::uint32_t>(answer->same)) + " cmp.b found \"" +
                        answer->difference + "\".\n" + RouterSaid(complaints) + messages::kDoNotPowerOff};
        }
        differing = answer->same;
    }
    // A stop during the last try must not start a long read back.
    if (Stopped())
        return {OutcomeKind::Stopped};
    ui.AppendToLog("\r\nThe router gave no readable answer to \"" + line + "\": reading the flash back instead.\r\n");
    return ReadBackFlash(image, target, complaints);
}

} // namespace ostrel

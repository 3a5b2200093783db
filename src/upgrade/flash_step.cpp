#include "upgrade/flash_step.h"

#include "upgrade/explain.h"
#include "frontend/messages.h"
#include "board/router_map.h"
#include "console/router_replies.h"

#include <cstdio>

namespace ostrel {

using namespace std::chrono_literals;

// The flash command's own complaints, for a box.
std::string RouterSaid(const std::vector<std::string>& complaints)
{
    return complaints.empty() ? "" : "The router said:\n" + QuotedLines(complaints) + "\n";
}

namespace {
// Whole seconds, rounded down: 2500 ms reads "2 s".
std::string Seconds(std::chrono::milliseconds budget)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) + " s";
}
} // namespace

std::string WriteLostText(const Target& target, const std::string& what)
{
    // The range is the erased one, up to its last byte, and not just the image's length: an
    // interrupted erase can harm what lies behind the image as well.
    return "While the router erased or wrote its " + target.areaName + " area (" + Hex32(target.start) + " to " +
           Hex32(target.start + target.eraseLength - 1) + "), " + what +
           ": that area may be half-written. The boot monitor runs from RAM and may still be running: keep "
           "the router powered, check the serial cable, and press Start again; it catches the monitor's prompt "
           "again and writes the flash anew.";
}

std::string RestartCutWriteText(const Target& target)
{
    return "While the router erased or wrote its " + target.areaName + " area (" + Hex32(target.start) + " to " +
           Hex32(target.start + target.eraseLength - 1) + "), it restarted: that area may be half-erased or "
           "half-written, and the image in its RAM is lost. Keep the router powered and press Start again: it "
           "catches the boot monitor again and writes the area anew.";
}

std::string HoldsWhatWasWritten(const Target& target)
{
    return target.leftOut.empty() ? "holds the image" : "holds them";
}

std::string SuccessDetail(const ImageFacts& image, const Target& target, const std::string& howChecked)
{
    const bool whole = target.leftOut.empty();
    const std::string written =
        whole ? " bytes, written at " : " bytes: its first " + std::to_string(target.copyLength) + " bytes written at ";
    return image.name + ", " + std::to_string(image.size) + written + Hex32(target.start) + "; " +
           (howChecked.empty() ? "the flash was not read back, so the write is not checked" : howChecked) + ".\n" +
           (whole ? "" : target.leftOut + "\n") + messages::kPowerCycleNow;
}

Outcome FlashStep::Run(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs,
                       const std::optional<Outcome>& loadDoubt)
{
    const bool canCheck = rules.verify;
    routerCrc = commands.Has("crc32");
    if (loadDoubt && !rules.verify)
        return *loadDoubt;
    if (rules.verify)
        if (std::optional<Outcome> refused = CheckRam(image, target, loadDoubt))
            return *refused;
    Outcome written = WriteOnce(image, target, flashTimeoutMs, canCheck);
    if (written.kind != OutcomeKind::FlashFailed || !mendable)
        return written;
    // The monitor runs from RAM and still answers: while RAM holds the image, write once more.
    ui.AppendToLog("\r\nThe flash does not hold the image. The image should still be in the router's RAM: "
                   "checking it again before writing once more.\r\n");
    if (!RamStillHolds(image, target)) {
        written.detail += "\nThe router's RAM no longer holds the image either, so it was not written again.";
        return written;
    }
    ui.AppendToLog("\r\nThe router's RAM still holds the image: writing the flash once more.\r\n");
    Outcome again = WriteOnce(image, target, flashTimeoutMs, canCheck);
    if (lineEntered || again.kind == OutcomeKind::Stopped)
        return again;
    written.detail += "\nThe flash line could not be typed again (the serial line damaged it, or the router stopped "
                      "answering), so the flash was not written a second time.";
    return written;
}

Outcome FlashStep::WriteOnce(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs,
                             bool canCheck)
{
    mendable = false;
    lineEntered = false;
    ui.EnterPhase(Phase::Flashing);
    ui.ShowStartState(StartState::Busy);
    console.Pause(50ms);
    // Enter goes out only after the echo matched: from then on the flash may be written.
    const LineRun run = console.RunLine(target.line,
                                        {{console.Prompt()},
                                         {kBootBannerLines[0]},
                                         {kBootBannerLines[1]},
                                         {kBootBannerLines[2]}},
                                        std::chrono::milliseconds(flashTimeoutMs),
                                        [this] {
                                            if (writing)
                                                *writing = true;
                                        });
    if (writing)
        *writing = false;
    lineEntered = run.fate == LineFate::Typed;
    if (run.fate != LineFate::Typed)
        return NotTypedOutcome(run.fate, target.line, OutcomeKind::FlashFailed);
    const Capture& flash = run.output;
    if (!flash)
        return Stopped() ? Outcome{OutcomeKind::Stopped}
                         : Outcome{OutcomeKind::FlashFailed, WriteLostText(target, "the boot monitor stopped answering")};
    if (flash.found > 0) { // the banner of a router that restarted, in place of the prompt
        ui.AppendToLog("\r\nThe router restarted during the flash write (its boot banner came).\r\n");
        return Outcome{OutcomeKind::FlashFailed, RestartCutWriteText(target)};
    }
    const std::vector<std::string> complaints = FlashFailureLines(flash.text);
    return canCheck ? CheckedFlash(image, target, complaints) : UncheckedFlash(image, target, complaints);
}

bool FlashStep::RamStillHolds(const ImageFacts& image, const Target& target)
{
    if (routerCrc)
        return CheckCrc(target.loadAddress, static_cast<std::uint32_t>(image.size), image.crc32).verdict == Crc::Matches;
    return ReadBackAt(target.loadAddress, imageBytes, "the image in the router's RAM").verdict ==
           ReadBack::Verdict::Matches;
}

std::optional<Outcome> FlashStep::CheckRam(const ImageFacts& image, const Target& target,
                                           const std::optional<Outcome>& loadDoubt)
{
    ui.ShowStartState(StartState::Stoppable); // nothing is written yet
    ui.EnterPhase(Phase::CheckingRam);
    if (!routerCrc)
        return ReadBackRam(image, target, loadDoubt);
    const CrcCheck ram = CheckCrc(target.loadAddress, static_cast<std::uint32_t>(image.size), image.crc32);
    if (loadDoubt && ram.verdict != Crc::Matches)
        return ram.verdict == Crc::Stopped ? Outcome{OutcomeKind::Stopped} : *loadDoubt;
    switch (ram.verdict) {
    case Crc::Stopped:
        return Outcome{OutcomeKind::Stopped};
    case Crc::Damaged:
        return Outcome{OutcomeKind::LineDamaged,
                       DamagedLineDetail(CrcLine(target.loadAddress, static_cast<std::uint32_t>(image.size)))};
    case Crc::Unknown:
        routerCrc = false;
        return ReadBackRam(image, target, loadDoubt);
    case Crc::NoReply:
        return Outcome{OutcomeKind::RamMismatch, "The router gave no readable CRC-32 of its RAM within " +
                                                     Seconds(rules.crcBudget) + ".\n" + messages::kFlashUntouched};
    case Crc::Differs:
        return Outcome{OutcomeKind::RamMismatch, "CRC-32 of the router's RAM " + Hex32(ram.routers) +
                                                     ", of the file " + Hex32(image.crc32) + ".\n" +
                                                     messages::kFlashUntouched};
    case Crc::Matches:
        break;
    }
    ui.AppendToLog("\r\nThe image in the router's RAM matches the file (CRC-32 " + Hex32(image.crc32) + ")" +
                   (loadDoubt ? ", although the router's report of the load did not confirm it: the whole image "
                                "arrived, so the flash goes ahead"
                              : "") +
                   ".\r\n");
    return std::nullopt;
}

Outcome FlashStep::CheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints)
{
    ui.ShowStartState(StartState::Stoppable);
    ui.EnterPhase(Phase::CheckingFlash);
    if (!routerCrc)
        return commands.Has("cmp") ? CompareFlash(image, target, complaints) : ReadBackFlash(image, target, complaints);
    const std::uint32_t expected = target.checkCrc;
    const CrcCheck written = CheckCrc(target.start, target.checkLength, expected);
    switch (written.verdict) {
    case Crc::Stopped:
        return {OutcomeKind::Stopped};
    case Crc::Damaged:
        return {OutcomeKind::FlashFailed, "The serial line damaged the line \"" +
                                              CrcLine(target.start, target.checkLength) +
                                              "\" each time it was typed: the write is not confirmed.\n" +
                                              RouterSaid(complaints) + messages::kDoNotPowerOff};
    case Crc::Matches: {
        ui.AppendToLog("\r\nThe flash was read back: it holds the image (CRC-32 " + Hex32(expected) +
                       (target.fillLength       ? " of the whole " + target.areaName + " area: the image, then erased flash"
                        : target.checkLength == image.size ? ""
                                                           : " of its first " + std::to_string(target.checkLength) + " bytes") +
                       ")" +
                       (complaints.empty() ? "" : ", whatever the flash command printed") + ".\r\n");
        Outcome success{OutcomeKind::Success, SuccessDetail(image, target, "the flash was read back and " + HoldsWhatWasWritten(target))};
        success.checked = true;
        return success;
    }
    case Crc::Differs:
        mendable = true;
        return {OutcomeKind::FlashFailed, "The flash at " + Hex32(target.start) +
                                              " does not hold the image (CRC-32 of the flash " +
                                              Hex32(written.routers) + ", of the file " + Hex32(expected) +
                                              ").\n" + RouterSaid(complaints) + messages::kDoNotPowerOff};
    case Crc::Unknown:
    case Crc::NoReply:
        break;
    }
    return {OutcomeKind::FlashFailed, "The router gave no readable CRC-32 of the flash within " + Seconds(rules.crcBudget) +
                                          ": the write is not confirmed.\n" + RouterSaid(complaints) +
                                          messages::kDoNotPowerOff};
}

Outcome FlashStep::UncheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints)
{
    if (rules.verify && !complaints.empty())
        return {OutcomeKind::FlashFailed, RouterSaid(complaints) + messages::kDoNotPowerOff};
    return {OutcomeKind::Success, SuccessDetail(image, target, "")};
}

// The address and length are in hex without 0x. The messages about a damaged line quote this same
// text, so they show exactly what was typed.
std::string FlashStep::CrcLine(std::uint32_t address, std::uint32_t length)
{
    char line[48];
    std::snprintf(line, sizeof line, "crc32 %x %x", address, length);
    return line;
}

// Asks up to three times. One matching reply settles it at once, while a differing one has to come
// twice in a row to end the loop early: replies B, B give Differs, but B and then the expected
// value give Matches.
FlashStep::CrcCheck FlashStep::CheckCrc(std::uint32_t address, std::uint32_t length, std::uint32_t expected)
{
    const std::string command = CrcLine(address, length);
    const std::string prompt = console.Prompt();
    // A noisy line can change a digit of the reply: a CRC other than the file's counts once
    // two replies agree on it, and a garbled reply is asked again.
    std::optional<std::uint32_t> differing;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const LineRun run = console.RunLine(command, {{prompt}}, rules.crcBudget);
        if (run.fate == LineFate::Damaged)
            return {Crc::Damaged};
        if (run.fate == LineFate::Stopped)
            return {Crc::Stopped};
        // The monitor is silent, so further tries are dropped; a differing CRC-32 from an earlier
        // try still counts below.
        if (run.fate == LineFate::NoPrompt)
            break;
        const Capture& reply = run.output;
        if (const std::optional<std::uint32_t> crc = Crc32Reply(reply.text, address, length)) {
            if (*crc == expected)
                return {Crc::Matches, *crc};
            // differing is empty on the first reply and so can't equal it.
            if (differing == crc)
                return {Crc::Differs, *crc};
            differing = crc;
            continue;
        }
        if (LacksCrc32(reply.text))
            return {Crc::Unknown};
        if (Stopped())
            return {Crc::Stopped};
        if (!reply)
            break; // no prompt within the budget: asking again would only wait as long
    }
    // A match would have returned already. What is left are replies that differed from the file
    // and from each other, or one followed by garbled replies or silence; the last one seen is
    // reported.
    if (differing)
        return {Crc::Differs, *differing};
    return {Crc::NoReply};
}

// For a line that was not entered. The caller passes the kind for a silent router, because that
// depends on the step: WriteOnce passes FlashFailed.
Outcome NotTypedOutcome(LineFate fate, const std::string& line, OutcomeKind whenSilent)
{
    switch (fate) {
    case LineFate::Damaged:
        return {OutcomeKind::LineDamaged, DamagedLineDetail(line)};
    case LineFate::Stopped:
        return {OutcomeKind::Stopped};
    case LineFate::NoPrompt:
    // Not expected from a caller that tests the fate first, as WriteOnce does; it shares the
    // silent router's text.
    case LineFate::Typed:
        break;
    }
    return {whenSilent, "The router stopped answering: its echo of \"" + line +
                            "\" did not come back as typed, and no prompt followed Ctrl-C.\n" + messages::kFlashUntouched};
}

bool FlashStep::Stopped() const
{
    // Read afresh at each call, so a stop during a wait is seen at the next test.
    return !console.Link().downloadRunning;
}

} // namespace ostrel

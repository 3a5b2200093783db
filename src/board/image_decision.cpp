#include "board/image_decision.h"

namespace ostrel {

namespace {

using Verdict = IdentityDecision::Verdict;

IdentityDecision Refuse(const std::string& check, const std::string& text)
{
    IdentityDecision decision;
    decision.verdict = Verdict::Refuse;
    decision.check = check;
    decision.text = text + "\nNothing was written (check: " + check + ").";
    return decision;
}

IdentityDecision Write(const std::string& note)
{
    IdentityDecision decision;
    decision.notes.push_back(note);
    return decision;
}

IdentityDecision JudgeBootloader(const ImageIdentity& identity, const IdentityOptions& options)
{
    if (identity.format == ImageFormat::Bootloader)
        return Write("The file is a boot loader (" + identity.kind + "): it goes to the boot loader area.");
    if (identity.IsFirmwareFormat())
        return Refuse("boot loader format", "This file is a firmware image (" + identity.kind +
                                                "); written as the boot loader it leaves a router that only an "
                                                "SPI flash programmer revives");
    const std::string what = "This file is not a boot loader ostrel knows (" + identity.kind +
                             ": no U-Boot MIPS reset vectors at its start); written as the boot loader a file that "
                             "is not one leaves a router that only an SPI flash programmer revives.";
    if (options.unknownBootloader)
        return Write(what + " It is written all the same, as asked.");
    IdentityDecision decision;
    decision.verdict = Verdict::Ask;
    decision.check = "boot loader format";
    decision.text = what + "\nNothing was written (check: boot loader format).";
    decision.question = what + "\n\nWrite it as the boot loader all the same?";
    decision.option = "--unknown-bootloader";
    return decision;
}

// A damaged download, in the words of the check that found it.
IdentityDecision RefuseDamaged(const ImageIdentity& identity, const IdentityCheck& failed)
{
    if (failed.name == "length")
        return Refuse("length", "This file is not whole: " + identity.kind + ", " + failed.detail +
                                    ". A cut download, or a file of another board: download it again.");
    return Refuse(failed.name, "This file is damaged: " + identity.kind + ", its " + failed.name +
                                   " does not match (" + failed.detail + "). A damaged download: download it again.");
}

IdentityDecision JudgeFirmware(const ImageIdentity& identity, const IdentityOptions& options)
{
    if (identity.format == ImageFormat::Bootloader)
        return Refuse("firmware format", "This file is a boot loader (" + identity.kind +
                                             "); written at the firmware's address it leaves a router that does "
                                             "not start. A boot loader goes to the boot loader area (the "
                                             "Bootloader box, --bootloader).");
    if (options.firmwarePart && !identity.bootloaderInside)
        return Refuse("firmware part", "--firmware-part takes the firmware part of a TP-Link file with a boot "
                                       "loader inside; this file is " + identity.kind + ".");
    if (identity.bootloaderInside && !options.firmwarePart)
        return Refuse("boot loader inside",
                      "This file is a TP-Link firmware with a boot loader inside (" + identity.kind +
                          "): written at the firmware's address it leaves a router that starts again and again. "
                          "Its firmware part starts at its boot loader's end, byte " +
                          std::to_string(identity.firmwarePartOffset) +
                          "; ostrel-cli's --firmware-part writes only that part.");
    if (const IdentityCheck* failed = identity.FailedCheck())
        return RefuseDamaged(identity, *failed);
    if (identity.format == ImageFormat::Unknown)
        return Write("ostrel does not know this file's format: it is written as it is, unchecked.");
    IdentityDecision decision = Write("The file is " + identity.kind + ": it goes to the firmware area.");
    if (identity.bootloaderInside) {
        decision.partOffset = identity.firmwarePartOffset;
        decision.notes = {"The file is " + identity.kind + ": only its firmware part, from byte " +
                          std::to_string(identity.firmwarePartOffset) + " on, is written (--firmware-part)."};
    }
    return decision;
}

} // namespace

IdentityDecision JudgeIdentity(const ImageIdentity& identity, ImageKind kind, const IdentityOptions& options)
{
    return kind == Bootloader ? JudgeBootloader(identity, options) : JudgeFirmware(identity, options);
}

} // namespace ostrel

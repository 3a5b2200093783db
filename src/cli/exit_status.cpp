#include "cli/exit_status.h"

#include "frontend/messages.h"

#include <cstdio>

namespace ostrel {

const std::vector<ExitStatusEntry>& ExitStatusTable()
{
    static const std::vector<ExitStatusEntry> table = {
        {kExitSuccess, messages::kSuccess, "the image was written to flash and read back (by crc32; without "
         "it by md, or compared with RAM by cmp.b; not with --no-verify)", nullptr},
        {kExitInternal, nullptr, "an unexpected error inside ostrel-cli", nullptr},
        {kExitUsage, nullptr, "bad arguments", "see ostrel-cli --help"},
        {kExitImageRefused, messages::kWrongFile,
         "image refused: its size does not fit the kind chosen with --bootloader",
         "a boot loader needs --bootloader and a firmware image goes without it; 'ostrel-cli layouts' "
         "lists the sizes each layout takes"},
        {kExitImageRefused, messages::kSelectFile, "image refused: the file is empty",
         "choose the image file with --image"},
        {kExitImageUnreadable, nullptr, "the image file cannot be opened or read, or is a folder", nullptr},
        {kExitNoPcAddress, messages::kNoPcAddress,
         "no PC address for the router, --address is not an address of this PC, or 'addresses' found none",
         "give the PC's address on the router's network with --address"},
        {kExitPortFailed, nullptr, "the serial port cannot be opened",
         "check the device name (ostrel-cli ports) and that you are in the dialout group"},
        {kExitTftpCannotStart, nullptr, "the TFTP server cannot start (port in use, or no right to bind it)",
         "stop the other TFTP server, or give ostrel-cli the right to bind port 69 "
         "(sudo setcap cap_net_bind_service=+ep followed by ostrel-cli's path)"},
        {kExitSetServerIp, messages::kSetServerIpFail, "the boot monitor did not take the server address",
         "check the serial wiring and that the router stopped at its boot monitor's prompt"},
        {kExitSetLocalIp, messages::kSetLocalIpFail, "the boot monitor did not take the router address",
         "check the serial wiring and that the router stopped at its boot monitor's prompt"},
        {kExitGetImage, messages::kGetImageFail, "the router did not fetch the image over TFTP",
         "check the Ethernet cable, the PC address (--address) and that the firewall lets UDP "
         "port 69 in"},
        {kExitWriteFlash, messages::kWriteFlashFail,
         "the flash write was not confirmed, or the flash does not hold the image",
         "do not power the router off; run the same flash again"},
        {kExitFileTransfer, messages::kFileTransferError,
         "the YMODEM transfer failed, or the router rejected the load; the flash was not touched",
         "check the serial wiring and run the flash again"},
        {kExitPortLost, nullptr, "the serial port failed during the download",
         "check the cable or USB adapter and run the flash again"},
        {kExitRamMismatch, messages::kRamMismatch,
         "the image in the router's RAM is not the file's; the flash was not touched",
         "run the flash again; if it happens again, check the cable (and, for the network method, "
         "that no other TFTP server answers)"},
        {kExitLineDamaged, messages::kLineDamaged,
         "the serial line damaged a command line each of the three times it was typed; it never ran and "
         "nothing was written",
         "check the ground wire, use a shorter cable, try another USB serial adapter, and check the baud rate "
         "(115200); then run the flash again"},
        {kExitTargetRefused, messages::kTargetRefused,
         "the layout and the router's own map disagree, the write would leave its area, or the file is not what "
         "its area takes (a firmware image as the boot loader, a damaged download); nothing was written",
         "run ostrel-cli map --port PORT and choose the layout it names (--layout), or --layout auto"},
        {kExitBackupFailed, nullptr, "backup: the area could not be read, checked against the router's CRC-32, or "
         "saved; no file was written", "check the serial wiring and run the backup again"},
        {kExitNoLoady, messages::kNoLoady,
         "serial method: the boot monitor has no loady command; nothing was sent and the flash was not touched",
         "use the network method (ostrel-cli flash --method network, with an Ethernet cable)"},
        {kExitMissingCommands, messages::kMissingCommands,
         "the boot monitor's help lists no command the run types (the box names them); nothing that changes the "
         "flash was typed",
         "where only the method's own commands are missing (setenv, tftpboot: the network method), use the other "
         "method; otherwise this boot monitor cannot be flashed this way"},
        {kExitStopped, messages::kStop, "stopped with Ctrl-C", nullptr},
    };
    return table;
}

ExitStatus StatusForOutcome(const Outcome& outcome, bool stopped)
{
    if (stopped && outcome.kind != OutcomeKind::Success)
        return kExitStopped; // what a stop made fail is the stop's
    switch (outcome.kind) {
    case OutcomeKind::Success: return kExitSuccess;
    case OutcomeKind::SetServerIpFailed: return kExitSetServerIp;
    case OutcomeKind::SetLocalIpFailed: return kExitSetLocalIp;
    case OutcomeKind::FetchFailed: return kExitGetImage;
    case OutcomeKind::RamMismatch: return kExitRamMismatch;
    case OutcomeKind::FlashFailed: return kExitWriteFlash;
    case OutcomeKind::TransferFailed:
    case OutcomeKind::LoadRejected: return kExitFileTransfer;
    case OutcomeKind::NoReceiver: return kExitNoLoady;
    case OutcomeKind::MissingCommands: return kExitMissingCommands;
    case OutcomeKind::LineDamaged: return kExitLineDamaged;
    case OutcomeKind::TargetRefused: return kExitTargetRefused;
    case OutcomeKind::BackupSaved: return kExitSuccess;
    case OutcomeKind::BackupFailed: return kExitBackupFailed;
    case OutcomeKind::Stopped: return kExitStopped;
    case OutcomeKind::PortFailed: return kExitPortLost;
    case OutcomeKind::Ended: return kExitPortLost;
    }
    return kExitInternal;
}

ExitStatus StatusForRefusal(const std::string& text)
{
    if (text.rfind(messages::kNoLayoutNamed, 0) == 0)
        return kExitUsage; // --layout names no layout
    return text == messages::kNoPcAddress ? kExitNoPcAddress : kExitImageRefused;
}

// Two passes: first a row with both the status and the message, then the first row with the status
// alone. For status 3 with the kSelectFile message the first pass finds "choose the image file
// with --image"; with a text that no row holds, the second pass gives the advice about
// --bootloader.
const char* AdviceFor(ExitStatus status, const std::string& message)
{
    // The null test must come before the comparison, since comparing a std::string with a null
    // pointer is undefined.
    for (const ExitStatusEntry& entry : ExitStatusTable())
        if (entry.status == status && entry.message && message == entry.message)
            return entry.advice;
    for (const ExitStatusEntry& entry : ExitStatusTable())
        if (entry.status == status)
            return entry.advice;
    return nullptr;
}

// A status with two rows is printed twice, each time with its own meaning and message.
std::string ExitStatusHelp()
{
    std::string help = "Exit status:\n";
    for (const ExitStatusEntry& entry : ExitStatusTable()) {
        // snprintf cuts a line at 255 characters, and the newline at its end would go first, so a
        // longer row would run into the next one.
        char line[256];
        if (entry.message)
            std::snprintf(line, sizeof line, "  %3d  %s (\"%s\")\n", entry.status, entry.meaning, entry.message);
        else
            std::snprintf(line, sizeof line, "  %3d  %s\n", entry.status, entry.meaning);
        help += line;
    }
    return help;
}

} // namespace ostrel

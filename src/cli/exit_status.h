#pragma once
#include "upgrade/outcome.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The exit statuses of ostrel-cli; --help lists them.
enum ExitStatus : int {
    kExitSuccess = 0,          // "Download Success!"
    kExitInternal = 1,         // an unexpected error inside ostrel-cli
    kExitUsage = 2,            // bad arguments
    kExitImageRefused = 3,     // the image rule refused the file
    kExitImageUnreadable = 4,  // the image file cannot be opened or read
    kExitNoPcAddress = 5,      // no PC address to give the router
    kExitPortFailed = 6,       // the serial port cannot be opened
    kExitTftpCannotStart = 7,  // the TFTP server cannot start
    kExitSetServerIp = 10,
    kExitSetLocalIp = 11,
    kExitGetImage = 12,
    kExitWriteFlash = 13,
    kExitFileTransfer = 14,
    kExitPortLost = 15,        // the serial port failed during the download
    kExitRamMismatch = 16,     // the image in the router's RAM is not the file's
    kExitLineDamaged = 17,     // a command line damaged by the serial line three times
    kExitTargetRefused = 18,   // the layout and the router disagree; nothing was written
    kExitBackupFailed = 19,    // a backup could not be read, checked or saved; no file was written
    kExitNoLoady = 20,         // serial method: the boot monitor has no loady; nothing was sent
    kExitMissingCommands = 21, // the boot monitor lacks a command the run types; nothing was written
    kExitStopped = 130,        // Ctrl-C
};

struct ExitStatusEntry {
    ExitStatus status;
    const char* message; // the box that ends a flash with this status, if one does
    const char* meaning;
    const char* advice; // what to do next, if there is something to say
};
const std::vector<ExitStatusEntry>& ExitStatusTable();

// The status a flash ends with; stopped: the technician stopped it (Ctrl-C).
ExitStatus StatusForOutcome(const Outcome& outcome, bool stopped);
// The status of a refused Start.
ExitStatus StatusForRefusal(const std::string& text);

// What to do after a flash ended with status (after the box message, when one was shown),
// or null.
const char* AdviceFor(ExitStatus status, const std::string& message = {});

// The table as --help prints it.
std::string ExitStatusHelp();

} // namespace ostrel

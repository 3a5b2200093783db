#pragma once
#include <optional>
#include <string>
#include <utility>

namespace ostrel {

// How a flashing sequence ended.
enum class OutcomeKind {
    Success,         // the flash holds the image (or the prompt came back, where nothing can check)
    SetServerIpFailed,
    SetLocalIpFailed,
    FetchFailed,     // the router did not fetch the image over TFTP
    RamMismatch,     // the image in the router's RAM is not the file's; the flash was not touched
    FlashFailed,     // the write was not confirmed, or the flash does not hold the image
    TransferFailed,  // the YMODEM transmitter gave up (transferCode)
    LoadRejected,    // the boot monitor's receiver rejected the load; the flash was not touched
    NoReceiver,      // the boot monitor has no loady: nothing was sent, the flash was not touched
    MissingCommands, // the boot monitor lacks a command the run types; nothing changing the flash was typed
    LineDamaged,     // the serial line damaged a command line each time it was typed; nothing written
    TargetRefused,   // the layout and the router's map do not allow the write; nothing was written
    BackupSaved,     // an area was read back, checked and saved to a file
    BackupFailed,    // an area could not be read, checked or saved; nothing was written to flash
    Stopped,         // the technician stopped a wait for the router
    PortFailed,      // the serial port failed under the sequence
    Ended,           // ended quietly: stopped before anything was sent, or the console closed
};

struct Outcome {
    Outcome() = default;
    Outcome(OutcomeKind kind, std::string detail = {}, int transferCode = 0)
        : kind(kind), detail(std::move(detail)), transferCode(transferCode)
    {
    }

    OutcomeKind kind = OutcomeKind::Ended;
    // Why, in words, shown beneath the box's first line; may be empty.
    std::string detail;
    int transferCode = 0;  // TransferFailed: the transmitter's result code
    bool checked = false;  // Success: the flash was read back and holds the image
};

// The text of the box that tells the technician, or none.
std::optional<std::string> BoxText(const Outcome& outcome);

// Whether the outcome ends the run (the button offers Start again) rather than leaving the
// page running until the technician closes it.
bool EndsRun(OutcomeKind kind);

} // namespace ostrel

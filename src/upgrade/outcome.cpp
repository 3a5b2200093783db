/*
 * Turns the way a flashing run ended into what the technician sees and what the page does next.
 * BoxText puts a fixed first line for the kind above the outcome's own detail, and EndsRun
 * separately decides whether the run is over. A kind can have no box and still leave the run
 * going, as PortFailed does.
 */
#include "upgrade/outcome.h"

#include "frontend/messages.h"

namespace ostrel {

namespace {
const char* FirstLine(OutcomeKind kind)
{
    switch (kind) {
    case OutcomeKind::Success: return messages::kSuccess;
    case OutcomeKind::SetServerIpFailed: return messages::kSetServerIpFail;
    case OutcomeKind::SetLocalIpFailed: return messages::kSetLocalIpFail;
    case OutcomeKind::FetchFailed: return messages::kGetImageFail;
    case OutcomeKind::RamMismatch: return messages::kRamMismatch;
    case OutcomeKind::FlashFailed: return messages::kWriteFlashFail;
    case OutcomeKind::TransferFailed:
    case OutcomeKind::LoadRejected: return messages::kFileTransferError;
    case OutcomeKind::NoReceiver: return messages::kNoLoady;
    case OutcomeKind::MissingCommands: return messages::kMissingCommands;
    case OutcomeKind::LineDamaged: return messages::kLineDamaged;
    case OutcomeKind::TargetRefused: return messages::kTargetRefused;
    case OutcomeKind::BackupSaved: return messages::kBackupSaved;
    case OutcomeKind::BackupFailed: return messages::kBackupFailed;
    case OutcomeKind::Stopped: return messages::kStop;
    // Null means no box: BoxText turns it into nullopt, so these two endings show nothing.
    case OutcomeKind::PortFailed:
    case OutcomeKind::Ended: return nullptr;
    }
    return nullptr;
}
} // namespace

std::optional<std::string> BoxText(const Outcome& outcome)
{
    const char* first = FirstLine(outcome.kind);
    if (!first)
        return std::nullopt;
    if (outcome.detail.empty())
        return std::string(first);
    // A FetchFailed with the detail "No answer" gives the fixed message, then "No answer" on a
    // second line.
    return std::string(first) + "\n" + outcome.detail;
}

// Address failures, a failed fetch, a stop, a failed port and a quiet end give false.
bool EndsRun(OutcomeKind kind)
{
    // A write that was not confirmed ends the run too: the router is at its prompt, the port
    // stays open, and Start is offered again.
    return kind == OutcomeKind::Success || kind == OutcomeKind::FlashFailed || kind == OutcomeKind::TransferFailed ||
           kind == OutcomeKind::LoadRejected || kind == OutcomeKind::NoReceiver ||
           kind == OutcomeKind::MissingCommands || kind == OutcomeKind::RamMismatch ||
           kind == OutcomeKind::TargetRefused || kind == OutcomeKind::LineDamaged ||
           kind == OutcomeKind::BackupSaved || kind == OutcomeKind::BackupFailed;
}

} // namespace ostrel

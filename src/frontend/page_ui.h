#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {

// Where console text and progress lines go. AppendToLog returns once the text is shown.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void AppendToLog(const std::string& text) = 0;
    // Called again and again while the window thread waits for a worker (closing the
    // console, leaving), so that requests the worker already handed over are carried out.
    virtual void ServePending() {}
    // A note for the technician while the sequence goes on (what may be wrong, what to check).
    virtual void ShowHint(const std::string& text) { AppendToLog("\r\n" + text + "\r\n"); }
};

// Bytes handed to the line so far, of total; for whoever draws a progress bar.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void Progress(std::uint64_t done, std::uint64_t total) = 0;
};

// Where an upgrade stands, for the page's status line and its guard against closing.
enum class Phase {
    Idle,
    WaitingForRouter, // flooding Ctrl-C until the boot monitor answers: power the router on now
    WaitingForPrompt, // the same after a stop in the flash write, which the monitor may still run
    Fetching,         // the router fetches the image from the TFTP server
    Sending,          // the image goes to the router with YMODEM
    Reading,          // an area of the flash is read from the router with md, to save it
    CheckingRam,      // the image in the router's RAM is compared with the file
    Flashing,         // the boot monitor erases and writes the flash
    CheckingFlash,    // the flash is compared with the file
    Done,             // the run ended well
    Failed,           // the run ended with a failure
    Stopped,          // the technician stopped the run, or its console was closed
};

// Whether the router may be writing its flash, or about to: closing now hides the outcome.
inline bool TouchesFlash(Phase phase)
{
    return phase == Phase::CheckingRam || phase == Phase::Flashing || phase == Phase::CheckingFlash;
}

// How the box that tells a run's end looks: its icon.
enum class BoxTone { Success, Stopped, Failure };

// What the Start button offers: Start, Stop of a running download (captioned "Close"), or
// nothing while the router loads or writes its flash.
enum class StartState { Ready, Stoppable, Busy };

// What a flashing sequence needs from its page. Every call returns once the page has done it;
// ShowMessage returns when the technician has closed the box (OK button, no icon).
class PageUi : public LogSink {
public:
    virtual void ShowMessage(const std::string& text) = 0;
    // The box that tells how a run ended; a window gives it the tone's icon.
    virtual void ShowOutcome(const std::string& text, BoxTone) { ShowMessage(text); }
    virtual void EnableStart(bool enabled) = 0;
    virtual void SetStartCaption(const std::string& caption) = 0;
    // The button for the state; a page may draw the states its own way.
    virtual void ShowStartState(StartState state)
    {
        EnableStart(state != StartState::Busy);
        SetStartCaption(state == StartState::Ready ? "Start" : "Close");
    }
    // The sequence has entered this phase; returns at once.
    virtual void EnterPhase(Phase) {}
    // The entry selected in the PC address list, if any (network page only).
    virtual std::optional<std::string> SelectedAddress() { return std::nullopt; }
};

} // namespace ostrel

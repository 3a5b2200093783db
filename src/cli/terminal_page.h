#pragma once
#include "cli/terminal.h"
#include "frontend/page_ui.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel {

// The note that the wait for the router on port begins: power it on now, or, after a stop in
// its flash write, wait for its prompt. Without "(Ctrl-C stops)", which the caller adds.
std::string WaitingForRouterNote(const std::string& port);

// A page on the terminal: the log streams to standard output, every box is a line
// "ostrel: TEXT" (each of its lines so) that closes at once; hints are notes on standard
// error. A YMODEM result code in the log is explained in words. The Start button is only
// state, which the flash command reads to know when a Stop is offered.
class TerminalPage : public PageUi {
public:
    // address: the PC address to use; none selects the first of the host's list.
    TerminalPage(Terminal& terminal, std::optional<std::string> address);

    void AppendToLog(const std::string& text) override;
    void ShowMessage(const std::string& text) override;
    void EnableStart(bool enabled) override;
    void SetStartCaption(const std::string& caption) override;
    std::optional<std::string> SelectedAddress() override;
    void ShowHint(const std::string& text) override;
    void EnterPhase(Phase phase) override;

    // The technician stopped the download; what fails next fails because of that: a box that
    // repeats the log's last line is not printed again, and result codes are not explained.
    void StopReports() { stopped = true; }

    bool StartEnabled() const { return startEnabled; }
    // The phase the sequence reported last; none while it has reported none.
    std::optional<Phase> ReportedPhase() const;
    // When the sequence entered the phase it reported last.
    std::chrono::steady_clock::time_point PhaseEntered();
    // The first line of the latest box shown; empty before the first.
    std::string LastBox();

private:
    Terminal& terminal;
    std::optional<std::string> address;
    std::mutex mutex;
    std::string lastLogLine; // the log's latest line with text
    std::string lastBox;     // its first line
    std::chrono::steady_clock::time_point phaseEntered = std::chrono::steady_clock::now();
    std::atomic<bool> startEnabled{true};
    std::atomic<bool> phaseReported{false};
    std::atomic<bool> stopped{false};
    std::atomic<Phase> phase{Phase::Idle};
};

} // namespace ostrel

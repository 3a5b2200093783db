#pragma once
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/progress.h"
#include "cli/terminal.h"
#include "cli/terminal_page.h"

#include "tftp/server.h"
#include "upgrade/page_session.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ostrel {

// --address names no address of this PC: says which it has.
void RefuseAddress(Terminal& terminal, const std::string& address);

// What Ctrl-C does to one router: before the image is checked in its RAM it stops it; from
// then on the first Ctrl-C after the check began only warns, and a later one stops it anyway.
class StopRule {
public:
    enum class Act { Nothing, Warn, Stop };
    // interrupts: how many Ctrl-C so far; atRisk: the router may be writing its flash.
    Act Judge(int interrupts, bool atRisk);

private:
    int warnedAt = 0; // the count at the warning
};

// The warning a router's first Ctrl-C during its flash gives.
inline constexpr char kFlashAtRiskWarning[] =
    "the router is writing or checking its flash; stopping now can leave it unable to start.";

// One router's upgrade on a terminal (its console on standard output, notes on standard
// error) or into a log file of its own: its page, its session and how it ended.
class RouterFlash {
public:
    // options: the settings all routers share (PC address, TFTP port, checks, time-outs).
    RouterFlash(const FlashOptions& options, RouterJob job, Terminal& terminal);
    ~RouterFlash();
    RouterFlash(const RouterFlash&) = delete;
    RouterFlash& operator=(const RouterFlash&) = delete;

    const RouterJob& Job() const { return job; }
    bool UsesNetwork() const { return job.method != "serial"; }
    const std::string& ImagePath() const { return imagePath; }
    // Whether the image is a file that can be read: the status to end with, else success.
    // Checked before the TFTP server starts, so that a missing image is told as such.
    int CheckImage();
    // Why CheckImage refused the image (its path named), or empty.
    const std::string& ImageProblem() const { return imageProblem; }
    // Opens the console and starts the download as the page's Start does: success once the
    // download worker runs, else the status to end with (the reason told).
    int Launch();
    // The addresses and the wait for the boot monitor, as notes.
    void TellStart(std::uint16_t tftpPort);

    bool Running() const { return session && session->WorkerRunning(); }
    // Whether the router may be writing its flash, or about to.
    bool AtRisk();
    // Ctrl-C: the page's Stop.
    void Stop();
    // Once the worker has ended: the status, with what to do next told.
    int Finish();

    // The TFTP server's transfer events of this router's fetch.
    void OnTransfer(const TftpTransferEvent& event);

    TerminalPage& Page() { return page; }
    ProgressBar& Bar() { return bar; }
    std::string RouterAddress();
    // The first line of the box the run ended with.
    std::string LastBox() { return page.LastBox(); }
    // How long the router has been in its current phase.
    std::chrono::steady_clock::duration InPhase();

private:
    std::unique_ptr<PageSession> MakeSequence();
    void Advise(ExitStatus status, const std::string& message = {});

    const FlashOptions& options;
    const RouterJob job;
    Terminal& terminal;
    std::string imagePath;
    std::string imageProblem;
    TerminalPage page;
    ProgressBar bar;
    std::unique_ptr<PageSession> session;
    bool stopped = false;
    bool stoppedAtRisk = false;
};

} // namespace ostrel

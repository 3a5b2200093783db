/*
 * Runs one router's upgrade from the image check to the exit status. Launch builds a serial or
 * network session, hands it the options, opens the console and starts it; the session then reports
 * through the page, and AtRisk reads the page and the bar to judge whether a stop is dangerous.
 * Stop and Finish use the session without a test, so they need a Launch before them. TFTP events
 * reach the bar through OnTransfer, whereas the serial session gets the bar directly.
 */
#include "cli/router_flash.h"

#include "upgrade/explain.h"
#include "host/host_addresses.h"
#include "board/image_rules.h"
#include "upgrade/image_check.h"
#include "upgrade/network_upgrade.h"
#include "upgrade/serial_upgrade.h"

#include <filesystem>

namespace ostrel {

void RefuseAddress(Terminal& terminal, const std::string& address)
{
    std::string ours;
    for (const std::string& entry : HostIpv4Addresses())
        ours.append(ours.empty() ? "" : ", ").append(entry);
    terminal.Note("ostrel-cli: --address " + address + " is not an address of this PC; its addresses: " +
                  (ours.empty() ? "none (only loopback)" : ours));
}

// Takes the running count of interrupts, so it can be called again and again with the same one. At
// risk, a count of 1 warns and is remembered, a further call with 1 does nothing, and 2 stops.
// When the risk ends after the warning, the same count of 1 stops the router without another
// Ctrl-C.
StopRule::Act StopRule::Judge(int interrupts, bool atRisk)
{
    if (interrupts == 0)
        return Act::Nothing;
    if (!atRisk || (warnedAt > 0 && interrupts > warnedAt))
        return Act::Stop;
    if (warnedAt > 0)
        return Act::Nothing;
    warnedAt = interrupts;
    return Act::Warn;
}

namespace {
std::string AbsoluteImagePath(const std::string& image)
{
    std::error_code error;
    // A path that cannot be made absolute is kept as given, so the error shows up when the image
    // is read.
    const std::filesystem::path path = std::filesystem::absolute(image, error);
    return error ? image : path.string();
}
} // namespace

// The job parameter has been moved from by the time the path is made, hence this->job. options is
// kept as a reference and must outlive this object.
RouterFlash::RouterFlash(const FlashOptions& options, RouterJob job, Terminal& terminal)
    : options(options), job(std::move(job)), terminal(terminal), imagePath(AbsoluteImagePath(this->job.image)),
      page(terminal, options.address), bar(terminal, UsesNetwork() ? "TFTP" : "YMODEM")
{
}

RouterFlash::~RouterFlash()
{
    // The session holds references to page and bar, so it is shut down while both still exist. It
    // is null when Launch was never called.
    if (session)
        session->Shutdown();
}

void RouterFlash::Advise(ExitStatus status, const std::string& message)
{
    if (const char* advice = AdviceFor(status, message))
        terminal.Note(std::string("ostrel-cli: ") + advice);
}

int RouterFlash::CheckImage()
{
    std::error_code error;
    // The error_code form does not throw: a path that cannot be examined counts as no folder and
    // goes on to ImageFileSize, whose exception gives the reason.
    if (std::filesystem::is_directory(imagePath, error))
        imageProblem = "the image " + job.image + " is a folder; give the image file itself";
    else
        try {
            ImageFileSize(imagePath);
        } catch (const ImageFileError& e) {
            imageProblem = e.what();
        }
    if (imageProblem.empty())
        return kExitSuccess;
    terminal.Note("ostrel-cli: " + imageProblem);
    return kExitImageUnreadable;
}

int RouterFlash::Launch()
{
    session = MakeSequence();
    session->checks.verify = options.verify;
    session->saveTargetFirst = options.backupFirst;
    session->identityOptions = {options.unknownBootloader, options.firmwarePart};
    session->replaceUnitData = options.replaceUnitData;
    // Without hints the session keeps the delays it was made with; MakeSequence treats the
    // time-outs the same way.
    if (const auto& hints = options.hintsMs)
        session->hintDelays = {std::chrono::milliseconds((*hints)[0]), std::chrono::milliseconds((*hints)[1])};
    session->SetPortName(job.port);
    session->SetImagePath(imagePath);
    session->SetLayoutChoice(options.layout);
    session->SetRestoreArea(options.area);
    try {
        // The port is opened before Start, so a port that fails ends the run with no download
        // begun.
        session->Console().OpenConsole(job.port);
    } catch (const SerialError& e) {
        terminal.Note("ostrel-cli: cannot open the serial port " + job.port + ": " + e.what());
        Advise(kExitPortFailed);
        return kExitPortFailed;
    }
    std::optional<StartRefusal> refusal;
    try {
        refusal = session->Start(job.bootloader);
    } catch (const ImageFileError& e) {
        terminal.Note(std::string("ostrel-cli: ") + e.what());
        return kExitImageUnreadable;
    }
    if (!refusal)
        return kExitSuccess;
    page.ShowMessage(refusal->text);
    // A refusal that names a check has a status of its own; for the others the status is worked
    // out from the text.
    if (!refusal->check.empty()) { // what the file is does not fit the area
        if (!refusal->option.empty())
            terminal.Note("ostrel-cli: " + refusal->option + " writes it all the same");
        return kExitTargetRefused;
    }
    const ExitStatus status = StatusForRefusal(refusal->text);
    // The size and the accepted sizes; a text of its own says enough already.
    if (const std::string detail = RefusalDetail(refusal->text, imagePath, "--bootloader", session->ChosenLayout());
        !detail.empty()) {
        terminal.Note("ostrel-cli: " + detail);
        for (const std::string& line : FileKindNotes(imagePath, job.bootloader ? Bootloader : Firmware))
            terminal.Note("ostrel-cli: " + line);
    } else if (status == kExitNoPcAddress)
        Advise(status, refusal->text);
    return status;
}

std::unique_ptr<PageSession> RouterFlash::MakeSequence()
{
    const std::optional<std::vector<std::uint32_t>>& timeouts = options.timeoutsMs;
    if (!UsesNetwork()) {
        auto serial = std::make_unique<SerialUpgrade>(page, &bar);
        // Of the three time-outs only the third, the one for the flash, applies to a serial
        // upgrade.
        if (timeouts)
            serial->flashTimeoutMs = (*timeouts)[2];
        return serial;
    }
    auto network = std::make_unique<NetworkUpgrade>(page);
    network->SetRouterAddress(job.routerAddress);
    if (timeouts)
        network->timeouts = NetworkTimeouts{(*timeouts)[0], (*timeouts)[1], (*timeouts)[2]};
    return network;
}

std::string RouterFlash::RouterAddress()
{
    // The cast gives null for a serial session and also before Launch, and both yield an empty
    // address.
    auto* network = dynamic_cast<NetworkUpgrade*>(session.get());
    return network ? network->RouterIp() : "";
}

void RouterFlash::TellStart(std::uint16_t tftpPort)
{
    if (auto* network = dynamic_cast<NetworkUpgrade*>(session.get()))
        terminal.Note("ostrel-cli: PC address " + network->ServerIp() + ", router address " + network->RouterIp() +
                      ", TFTP server on UDP port " + std::to_string(tftpPort));
    terminal.Note(WaitingForRouterNote(job.port) + " (Ctrl-C stops)");
}

bool RouterFlash::AtRisk()
{
    if (const std::optional<Phase> phase = page.ReportedPhase())
        return TouchesFlash(*phase);
    // A sequence that tells no phase disables Start for the image's load and the flash write.
    return !page.StartEnabled() && !bar.Transferring();
}

void RouterFlash::Stop()
{
    // The risk is read first, because stopping the session can change the phase and the Start
    // state that AtRisk looks at. Finish needs the answer as it was at the moment of the stop.
    stoppedAtRisk = AtRisk();
    stopped = true;
    page.StopReports(); // the failure the stop causes is the stop's, told once in Finish
    session->Stop();
}

std::chrono::steady_clock::duration RouterFlash::InPhase()
{
    return std::chrono::steady_clock::now() - page.PhaseEntered();
}

int RouterFlash::Finish()
{
    if (session->DownloadRunning())
        session->Stop(); // a failure leaves the download set until Stop
    // The session is shut down before the bar is ended and the outcome read, so that both are
    // final. A session that left no outcome counts as a default one.
    session->Shutdown();
    bar.End();
    const Outcome outcome = session->LastOutcome().value_or(Outcome{});
    const ExitStatus status = StatusForOutcome(outcome, stopped);
    // The status decides here, not the stopped flag: StatusForOutcome weighs the flag against the
    // outcome, and any status but kExitStopped gets its own advice.
    if (status != kExitStopped)
        Advise(status);
    else if (stoppedAtRisk)
        terminal.Note("ostrel-cli: stopped during the flash write; the console is closed. Do not power the "
                      "router off: its boot monitor is still running and finishes the write on its own. Run the "
                      "same flash again to write the image again: it waits for the router's prompt first.");
    else if (!outcome.detail.empty())
        terminal.Note("ostrel-cli: " + outcome.detail + " (the console is closed)");
    else
        terminal.Note("ostrel-cli: stopped; the console is closed");
    return status;
}

void RouterFlash::OnTransfer(const TftpTransferEvent& event)
{
    const std::string who = std::string(event.client) + " ";
    switch (event.kind) {
    case TftpTransferEvent::Kind::Started:
        terminal.Note("ostrel-cli: TFTP: " + who + "fetches " + std::string(event.file) + " (" +
                      std::to_string(event.fileSize) + " bytes)");
        // Begin is needed even for a file of the same size: Progress alone would take a repeated
        // fetch for the old transfer and keep its start time.
        bar.Begin(event.fileSize);
        break;
    case TftpTransferEvent::Kind::Progress:
        bar.Progress(event.bytesDone, event.fileSize);
        break;
    case TftpTransferEvent::Kind::Finished:
        // Brings the bar to 100% if the last progress event fell short. If the full count was
        // shown already, this draws and prints nothing more.
        bar.Progress(event.fileSize, event.fileSize);
        bar.End();
        break;
    case TftpTransferEvent::Kind::Failed:
        // Ended before the note, so that the bar is left standing as "stopped" and the reason
        // follows it.
        bar.End();
        terminal.Note("ostrel-cli: TFTP: " + who + std::string(event.file) + " failed: " + std::string(event.error));
        break;
    }
}

} // namespace ostrel

#pragma once
#include "upgrade/console_session.h"
#include "upgrade/console_watch.h"
#include "upgrade/flash_step.h"
#include "upgrade/image_rules.h"
#include "upgrade/outcome.h"
#include "upgrade/page_ui.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ostrel {

// What a refused Start shows: the text and the caption of the box (stop icon, OK button).
struct StartRefusal {
    std::string text;
    std::string caption;
};

// A path as typed or pasted into a File box: without the blanks around it, and without the
// double quotes that Windows' "Copy as path" puts around it.
std::string TypedImagePath(const std::string& typed);

// Why a port cannot be opened on one page: the other page (pageName) has it open.
std::string PortOpenOnOtherPage(const std::string& port, const std::string& pageName);

// The phase a page shows once a run has ended this way.
Phase PhaseAfter(OutcomeKind kind);

// The GUI-free half of an upgrade page: its link, console, image choice, Start checks, Stop
// and download worker. The window pages and the command line drive it the same way.
class PageSession {
public:
    virtual ~PageSession();
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    ConsoleSession& Console() { return console; }
    SerialLink& Link() { return *link; }
    PageUi& Ui() { return ui; }

    // The port's name as the technician knows it, for hints ("/dev/ttyUSB0", "COM3").
    void SetPortName(const std::string& name);
    // The file chosen with the file dialog, or typed into the File box.
    void SetImagePath(const std::string& path);
    std::string ImagePath();
    ImageKind CurrentImageKind();

    // Checks the image (and whatever else the page checks) and starts the download worker.
    // Returns the refusal to show, if any. Throws ImageFileError when the file cannot be read.
    // The console must be open.
    virtual std::optional<StartRefusal> Start(bool bootloaderTicked) = 0;
    // The Start button while a download runs: closes the console, clears the flag.
    void Stop();
    bool DownloadRunning() const { return link->downloadRunning != 0; }
    // Whether the download worker of the latest Start is still running.
    bool WorkerRunning() const { return workerRunning; }
    // How the latest Start's download ended; none while it runs.
    std::optional<Outcome> LastOutcome();
    // Stops everything and waits for the threads, serving the page's pending requests.
    // A derived page calls it first in its destructor, while its worker can still run.
    void Shutdown();

    CheckRules checks;
    HintDelays hintDelays;
    // How many percent of a YMODEM send lie between two of its progress lines in the log;
    // 0: every line (one per KiB). A window, whose status row shows the progress, takes 10.
    int transferLogStep = 0;

protected:
    PageSession(std::unique_ptr<SerialLink> link, PageUi& ui);

    // A YMODEM send's progress line, to the log when it passes the next step.
    void LogTransferLine(const std::string& line, std::uint64_t done, std::uint64_t total);
    // The image's kind by the rule, or the refusal. Sets imageKind when accepted.
    std::optional<StartRefusal> JudgeChosenImage(bool bootloaderTicked);
    void LaunchWorker();
    // Waits for the boot monitor, with hints when the router stays silent or deaf.
    void WaitForRouter();
    // The image as it is now, to check the router's copies against; none (the reason logged)
    // when it cannot be read.
    std::optional<ImageFacts> ImageNow();
    // The download worker's sequence; its outcome goes to Finish.
    virtual Outcome RunDownload() = 0;
    // The one place where an outcome becomes the box and the Start button.
    void Finish(const Outcome& outcome);

    std::unique_ptr<SerialLink> link;
    PageUi& ui;
    ConsoleWatch watch; // between the console and the page's log
    ConsoleSession console;
    std::mutex& lock; // the page lock
    std::string imagePath, imageFolder, imageName, portName;
    ImageKind imageKind = Bootloader;

private:
    void DownloadWorkerThread();
    void WaitForWorker();
    std::thread workerThread;
    std::atomic<bool> workerRunning{false};
    int loggedTransferStep = -1; // the worker's

    std::optional<Outcome> outcome; // under the page lock
};

} // namespace ostrel

#pragma once
#include "console/console_session.h"
#include "console/console_watch.h"
#include "console/monitor_commands.h"
#include "upgrade/flash_step.h"
#include "upgrade/backup_file.h"
#include "board/flash_target.h"
#include "board/image_decision.h"
#include "board/image_rules.h"
#include "upgrade/outcome.h"
#include "upgrade/sequence_commands.h"
#include "upgrade/unit_data.h"
#include "frontend/page_ui.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ostrel {

// What a refused Start shows: the text and the caption of the box (stop icon, OK button).
struct StartRefusal {
    std::string text;
    std::string caption;
    std::string check{};    // a fit check of the file (exit status 18 on the command line), or empty
    std::string question{}; // not empty: a window asks this instead (default No); Yes starts again, allowed
    std::string option{};   // the command line's option that allows it
};

// A path as typed or pasted into a File box: without the blanks around it, and without the
// double quotes that Windows' "Copy as path" puts around it.
std::string TypedImagePath(const std::string& typed);

// Why a port cannot be opened on one page: the other page (pageName) has it open.
std::string PortOpenOnOtherPage(const std::string& port, const std::string& pageName);

// The refusal when the router's monitor answers with a prompt the chosen layout does not have.
std::string ForeignPromptText(const std::string& prompt, const std::string& layoutName);

// The phase a page shows once a run has ended this way, and the icon of the box that says so.
Phase PhaseAfter(OutcomeKind kind);
BoxTone ToneOf(OutcomeKind kind);

// The Router choice as a run goes by it, resolved once per Start: the layout of that name,
// or, for "auto", none: the layout comes from the router's map once it is read.
struct ResolvedLayout {
    std::optional<Layout> named;
    bool FromMap() const { return !named; }
};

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
    // The file chosen with the file dialog, or typed into the File box; ignored while a run
    // goes on.
    void SetImagePath(const std::string& path);
    std::string ImagePath();
    ImageKind CurrentImageKind();
    // The board's layout by name, or "auto" (built from the router's map); the built-in one
    // by default. Read again from the layout files at each Start.
    void SetLayoutChoice(const std::string& name);
    std::string LayoutChoice();
    // An area of the layout to write the image to instead of the kind's (a backup written back:
    // a protected area only from a file of exactly its size); empty: by the kind.
    void SetRestoreArea(const std::string& name);
    std::string RestoreArea();
    // The layout Start judged the image by (auto: the built-in one until the map is read).
    Layout ChosenLayout();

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

    // With the console open: waits for the router, reads the area (a name ResolveArea takes)
    // and saves it to path. The refusal to show, if any.
    std::optional<StartRefusal> StartBackup(const std::string& areaName, const std::string& path);
    // What Back up offers: the areas of the chosen layout (auto: of the layout the router's map
    // gives, once a run has read it), with the protected partitions of the map a run read.
    std::vector<std::string> BackupChoices();
    // Where the backup of that area goes by default: the backups folder (made when missing)
    // and the name the command line gives it; empty without a data folder.
    std::string SuggestedBackupPath(const std::string& areaName);

    CheckRules checks;
    IdentityOptions identityOptions; // what the technician said of the file beyond its kind
    bool replaceUnitData = false;    // write the image's own bytes over the layout's unit data
    bool saveTargetFirst = false; // save the area an upgrade erases before erasing it
    HintDelays hintDelays;
    // How many percent of a YMODEM send lie between two of its progress lines in the log;
    // 0: every line (one per KiB). A window, whose status row shows the progress, takes 10.
    int transferLogStep = 0;

protected:
    // How long a short command (printenv, help, mw.b) has to answer.
    static constexpr std::chrono::milliseconds kPrintenvBudget{10000};
    PageSession(std::unique_ptr<SerialLink> link, PageUi& ui);

    // A YMODEM send's progress line, to the log when it passes the next step.
    void LogTransferLine(const std::string& line, std::uint64_t done, std::uint64_t total);
    // Reads the layout files and takes the chosen layout; the refusal when none has its name.
    std::optional<StartRefusal> ChooseLayout();
    // The Router choice as the latest ChooseLayout resolved it.
    ResolvedLayout ResolvedChoice();
    // The image's kind by the rule of the chosen layout, or the refusal. Sets imageKind and
    // the layout when accepted.
    std::optional<StartRefusal> JudgeChosenImage(bool bootloaderTicked);
    // The image for the restored area: its name in the layout and its size.
    std::optional<StartRefusal> JudgeRestoredImage(const std::string& name, std::uint64_t size);
    // The file's own identity for the area it goes to (page_session_identity.cpp): the refusal,
    // or none with the question to ask once the sizes fit; with --firmware-part the image
    // becomes the part, in a file of its own.
    std::optional<StartRefusal> JudgeFileIdentity(bool bootloaderTicked, std::optional<StartRefusal>& question);
    // What the file is, to the log, once Start has taken it.
    void LogFileIdentity();
    // Before a write over the layout's unit data: reads the router's bytes there (checked) and
    // has the flash check compare with the image so patched. The failure stops the write.
    std::optional<Outcome> KeepUnitData(const Layout& board, const ImageFacts& image, Target& target);
    // Once the image is in RAM, before the erase: the kept bytes in place of the image's, checked;
    // facts become the image so patched. The failure stops the write.
    std::optional<Outcome> PutUnitDataInRam(ImageFacts& facts, const Target& target);
    // After the catch, before anything is loaded: reads the router's map (its banner and
    // printenv), settles the layout (auto: from the map), and judges the write. The refusal,
    // or none with the target to write.
    std::optional<Outcome> JudgeRouter(const ImageFacts& image, Target& target);
    // Types printenv and reads the router's map with the banner of the latest catch: the map
    // two readings agree on, as a damaged byte can make a map of its own; none, with the
    // failure, when printenv gets no answer or no two readings agree.
    std::optional<RouterMap> ReadMap(Outcome& failure);
    // The board Back up reads from, as BackupChoices tells it; none for auto before a map.
    std::optional<Layout> BackupBoard();
    // The backup StartBackup asked for, on the worker.
    Outcome RunBackup();
    // Reads the area, checks it and saves it to path: BackupSaved, or why not.
    Outcome SaveArea(const BackupArea& area, const std::string& path, bool replace);
    // The layout's protected areas the write covers, and (saveTargetFirst) its own area, saved
    // to the backups folder; the failure stops the upgrade before anything is written.
    std::optional<Outcome> SaveBeforeWrite(const Layout& board, const Target& target);
    // The interrupts that leave the caught monitor at an empty prompt, then its help, read once
    // a catch into commands.
    void QuietMonitor();
    // The refusal when the caught monitor lacks a command of wanted, asked before the first line
    // that could change the flash; wanted is kept for JudgeRouter to ask again with the target.
    std::optional<Outcome> RefuseMissing(const MonitorPlan& wanted);
    // Fills the boot loader area's RAM window with 0xFF before a shorter image is loaded, so
    // that the flash after the image is left erased; the failure when the monitor does not answer.
    std::optional<Outcome> FillRamWindow(const Target& target);
    // The RAM check, the flash line and the flash check; a port that fails under the write is
    // told with what may be half-written. loadDoubt as for FlashStep::Run.
    Outcome WriteFlash(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs,
                       const std::optional<Outcome>& loadDoubt = std::nullopt);
    void LaunchWorker();
    // A send that owns the port: a stop leaves the port open to it, so that it can cancel the
    // router's receiver; ReleasePort at its end closes the console if a stop came meanwhile.
    void HoldPort();
    void ReleasePort();
    // Waits for the boot monitor, with hints when the router stays silent or deaf; the refusal
    // when the monitor answers with a prompt no layout has. A monitor caught at its prompt,
    // without its banner, is restarted so that the banner is read.
    std::optional<Outcome> WaitForRouter();
    // The banner of the latest catch, the router restarted first when it showed none or one
    // with a fact that cannot be read.
    std::string BannerToRead(const std::string& portName);
    // The map of one printenv; none, with the failure, when it gets no answer.
    std::optional<RouterMap> ReadMapOnce(Outcome& failure);
    // Types reset (or, where the monitor has none, asks for a power cycle) and catches the
    // monitor again: what the router printed meanwhile, its banner with it. why ends the log
    // line that says so: "so its flash and RAM are unknown".
    std::string RestartForBanner(const std::string& portName, const std::string& why);
    // The image as it is now, to check the router's copies against; none (the reason logged)
    // when it cannot be read.
    std::optional<ImageFacts> ImageNow();
    // The download worker's sequence; its outcome goes to Finish.
    virtual Outcome RunDownload() = 0;
    // The one place where an outcome becomes the box and the Start button.
    void Finish(const Outcome& outcome);

    std::unique_ptr<SerialLink> link;
    PageUi& ui;
    MonitorCommands commands; // the caught monitor's, the worker's
    MonitorPlan plan;         // what the worker's run types
    ConsoleWatch watch; // between the console and the page's log
    ConsoleSession console;
    std::mutex& lock; // the page lock
    std::string imagePath, imageFolder, imageName, portName;
    ImageKind imageKind = Bootloader;
    std::string layoutChoice = kBuiltInLayoutName; // under the page lock
    std::string restoreArea;                       // under the page lock
    std::string backupAreaName, backupPath;        // under the page lock
    std::atomic<bool> backupAsked{false};
    bool anyPromptCaught = false; // the catch takes any monitor prompt, whatever the layout
    Layout layout = BuiltInLayout();               // under the page lock
    std::optional<RouterMap> lastMap;              // under the page lock: the map a run read last
    ResolvedLayout resolvedChoice{BuiltInLayout()}; // under the page lock
    std::string bootBanner;                        // the worker's: what the latest catch saw
    LayoutCatalog catalog;                         // under the page lock

private:
    void DownloadWorkerThread();
    void WaitForWorker();
    // Whether a send holds the port; if so, it closes the console itself once done.
    bool LeaveCloseToSend();
    // A stop while the flash line runs: the next run waits for the prompt (stopped_write.h).
    void RememberStopInTheWrite();
    bool portHeld = false, closeOnRelease = false; // under the page lock
    std::thread workerThread;
    std::atomic<bool> flashWriting{false};
    std::optional<Target> writingTarget; // under the page lock, while WriteFlash runs
    std::atomic<bool> workerRunning{false};
    int loggedTransferStep = -1; // the worker's

    std::optional<Outcome> outcome; // under the page lock
    std::vector<std::string> fileLog; // the window thread's, from the identity check to the log
    std::string partFile;             // --firmware-part: the part written, removed with the page
    std::vector<KeptUnitData> keptUnitData; // the worker's: the router's own bytes the write keeps
    std::uint32_t patchedImageCrc = 0;      // the worker's: the image's CRC-32 with them in place
    void ForgetPartFile();
};

} // namespace ostrel

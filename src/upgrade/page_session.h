#pragma once
#include "upgrade/console_session.h"
#include "upgrade/console_watch.h"
#include "upgrade/flash_step.h"
#include "upgrade/flash_target.h"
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
    // The file chosen with the file dialog.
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

    CheckRules checks;
    HintDelays hintDelays;

protected:
    PageSession(std::unique_ptr<SerialLink> link, PageUi& ui);

    // Reads the layout files and takes the chosen layout; the refusal when none has its name.
    std::optional<StartRefusal> ChooseLayout();
    // The image's kind by the rule of the chosen layout, or the refusal. Sets imageKind and
    // the layout when accepted.
    std::optional<StartRefusal> JudgeChosenImage(bool bootloaderTicked);
    // The image for the restored area: its name in the layout and its size.
    std::optional<StartRefusal> JudgeRestoredImage(const std::string& name, std::uint64_t size);
    // After the catch, before anything is loaded: reads the router's map (its banner and
    // printenv), settles the layout (auto: from the map), and judges the write. The refusal,
    // or none with the target to write.
    std::optional<Outcome> JudgeRouter(const ImageFacts& image, Target& target);
    // Types printenv and reads the router's map with the banner of the latest catch; none,
    // with the failure, when printenv gets no answer.
    std::optional<RouterMap> ReadMap(Outcome& failure);
    // The interrupts that leave the caught monitor at an empty prompt.
    void QuietMonitor();
    // Fills the boot loader area's RAM window with 0xFF before a shorter image is loaded, so
    // that the flash after the image is left erased; the failure when the monitor does not answer.
    std::optional<Outcome> FillRamWindow(const Target& target);
    // The RAM check, the flash line and the flash check; a port that fails under the write is
    // told with what may be half-written. loadDoubt as for FlashStep::Run.
    Outcome WriteFlash(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs,
                       const std::optional<Outcome>& loadDoubt = std::nullopt);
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
    std::string layoutChoice = kBuiltInLayoutName; // under the page lock
    std::string restoreArea;                       // under the page lock
    Layout layout = BuiltInLayout();               // under the page lock
    LayoutCatalog catalog;                         // under the page lock

private:
    void DownloadWorkerThread();
    void WaitForWorker();
    std::thread workerThread;
    std::atomic<bool> flashWriting{false};
    std::optional<Target> writingTarget; // under the page lock, while WriteFlash runs
    std::atomic<bool> workerRunning{false};
    std::optional<Outcome> outcome; // under the page lock
};

} // namespace ostrel

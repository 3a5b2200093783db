#include "upgrade/page_session.h"

#include "upgrade/messages.h"

#include <chrono>

namespace ostrel {

std::string TypedImagePath(const std::string& typed)
{
    const auto first = typed.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    std::string path = typed.substr(first, typed.find_last_not_of(" \t\r\n") - first + 1);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    return path;
}

std::string PortOpenOnOtherPage(const std::string& port, const std::string& pageName)
{
    return port + " is open on the page \"" + pageName +
           "\": only one page can use a port. Close it there (its Close button beside the COM box) first.";
}

Phase PhaseAfter(OutcomeKind kind)
{
    switch (kind) {
    case OutcomeKind::Success:
        return Phase::Done;
    case OutcomeKind::Stopped:
    case OutcomeKind::Ended:
        return Phase::Stopped;
    default:
        return Phase::Failed;
    }
}

PageSession::PageSession(std::unique_ptr<SerialLink> ownLink, PageUi& ui)
    : link(std::move(ownLink)), ui(ui), watch(ui), console(*link, watch), lock(console.PageLock())
{
}

PageSession::~PageSession()
{
    Shutdown();
}

void PageSession::SetPortName(const std::string& name)
{
    std::lock_guard guard(lock);
    portName = name;
}

void PageSession::WaitForRouter()
{
    ui.EnterPhase(Phase::WaitingForRouter);
    std::string port;
    {
        std::lock_guard guard(lock);
        port = portName.empty() ? "the serial port" : portName;
    }
    watch.WatchBootWait([this] { console.WaitForBootMonitor(); }, hintDelays, port);
}

std::optional<ImageFacts> PageSession::ImageNow()
{
    try {
        return ReadImageFacts(ImagePath());
    } catch (const ImageFileError& e) {
        ui.AppendToLog(std::string("\r\n") + e.what() + "\r\n");
        return std::nullopt;
    }
}

void PageSession::SetImagePath(const std::string& path)
{
    const ImagePathParts parts = SplitImagePath(path);
    std::lock_guard guard(lock);
    imagePath = path;
    imageFolder = parts.folder;
    imageName = parts.name;
}

std::string PageSession::ImagePath()
{
    std::lock_guard guard(lock);
    return imagePath;
}

ImageKind PageSession::CurrentImageKind()
{
    std::lock_guard guard(lock);
    return imageKind;
}

void PageSession::LogTransferLine(const std::string& line, std::uint64_t done, std::uint64_t total)
{
    if (transferLogStep <= 0) {
        ui.AppendToLog(line);
        return;
    }
    if (done == 0)
        loggedTransferStep = -1; // a new send
    const int step = total == 0 ? 0 : static_cast<int>(done * 100 / total) / transferLogStep;
    if (step == loggedTransferStep)
        return;
    loggedTransferStep = step;
    ui.AppendToLog(line);
}

std::optional<StartRefusal> PageSession::JudgeChosenImage(bool bootloaderTicked)
{
    if (ImagePath().empty())
        return StartRefusal{messages::kSelectFile, messages::kErrorCaption};
    const ImageVerdict verdict = JudgeImage(ImageFileSize(ImagePath()), bootloaderTicked);
    if (!verdict.kind)
        return StartRefusal{verdict.refusal, messages::kErrorCaption};
    std::lock_guard guard(lock);
    imageKind = *verdict.kind;
    return std::nullopt;
}

void PageSession::Stop()
{
    // The flag goes first, so that a wait the closing console ends already sees the stop.
    link->downloadRunning = 0;
    if (link->port.IsOpen())
        console.CloseConsole();
    ui.ShowStartState(StartState::Ready);
}

std::optional<Outcome> PageSession::LastOutcome()
{
    std::lock_guard guard(lock);
    return outcome;
}

void PageSession::Finish(const Outcome& ending)
{
    {
        std::lock_guard guard(lock);
        outcome = ending;
    }
    ui.EnterPhase(PhaseAfter(ending.kind));
    const std::optional<std::string> box = BoxText(ending);
    if (EndsRun(ending.kind)) {
        // The button is back before the box; the run ends when the box is closed.
        ui.ShowStartState(StartState::Stoppable);
        if (box)
            ui.ShowMessage(*box);
        link->downloadRunning = 0;
        ui.ShowStartState(StartState::Ready);
        return;
    }
    if (box)
        ui.ShowMessage(*box);
    // A failure leaves the run set: the button closes the console (the page's Stop).
    ui.ShowStartState(link->downloadRunning ? StartState::Stoppable : StartState::Ready);
}

void PageSession::LaunchWorker()
{
    WaitForWorker(); // a stopped download ends at its next check
    {
        std::lock_guard guard(lock);
        outcome.reset();
    }
    workerRunning = true;
    workerThread = std::thread(&PageSession::DownloadWorkerThread, this);
}

void PageSession::DownloadWorkerThread()
{
    Outcome ending;
    try {
        if (link->portOpen)
            ending = RunDownload();
    } catch (const SerialError& e) {
        // The port failed under the sequence: say so, and leave Start able to run Stop.
        ui.AppendToLog(std::string("\r\nSerial port failed: ") + e.what() + "\r\n");
        ending = Outcome{OutcomeKind::PortFailed, e.what()};
    }
    Finish(ending);
    workerRunning = false;
}

void PageSession::Shutdown()
{
    link->downloadRunning = 0;
    console.CloseConsole();
    WaitForWorker();
}

void PageSession::WaitForWorker()
{
    // The worker may be waiting for the page to show something: keep serving it.
    while (workerRunning) {
        ui.ServePending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (workerThread.joinable())
        workerThread.join();
}

} // namespace ostrel

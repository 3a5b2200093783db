/*
 * Runs one flashing or backup job on a worker thread while the page sets options, asks for a stop
 * and waits. JudgeChosenImage checks the file and the layout before a start; LaunchWorker then
 * starts the thread, which runs the derived class's RunDownload or RunBackup and hands the ending
 * to Finish. Paths, layouts and the last outcome are exchanged under lock, while
 * link->downloadRunning is the flag a stop clears. QuietMonitor must come before RefuseMissing and
 * SaveArea, since both go by the command list it fills.
 */
#include "upgrade/page_session.h"

#include "upgrade/backup_file.h"
#include "upgrade/stopped_write.h"
#include "frontend/messages.h"
#include "console/router_replies.h"

#include <chrono>
#include <filesystem>

namespace ostrel {

namespace {
// The log pane's line ends.
std::string LogLines(const std::string& text)
{
    // The text must have bare "\n" line ends: "a\nb" becomes "a\r\nb", but an input "\r\n" would
    // come out as "\r\r\n".
    std::string lines;
    for (const char c : text)
        lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return lines;
}
} // namespace

std::string TypedImagePath(const std::string& typed)
{
    const auto first = typed.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    std::string path = typed.substr(first, typed.find_last_not_of(" \t\r\n") - first + 1);
    // A lone quote is both front and back; the length test keeps it from being cut as a pair,
    // which would make size() - 2 wrap round.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    return path;
}

std::string PortOpenOnOtherPage(const std::string& port, const std::string& pageName)
{
    return port + " is open on the page \"" + pageName +
           "\": only one page can use a port. Close it there (its Close button beside the COM box) first.";
}

std::string ForeignPromptText(const std::string& prompt, const std::string& layoutName)
{
    return "The router answers with the prompt \"" + prompt + "\", which the layout " + layoutName +
           " does not have: `ostrel-cli map` shows its map; `--layout auto` or a layout file fits it";
}

// A kind not named here counts as failed, and ToneOf follows this choice, so the box's tone and
// the page's phase agree.
Phase PhaseAfter(OutcomeKind kind)
{
    switch (kind) {
    case OutcomeKind::Success:
    case OutcomeKind::BackupSaved:
        return Phase::Done;
    case OutcomeKind::Stopped:
    case OutcomeKind::Ended:
        return Phase::Stopped;
    default:
        return Phase::Failed;
    }
}

BoxTone ToneOf(OutcomeKind kind)
{
    switch (PhaseAfter(kind)) {
    case Phase::Done:
        return BoxTone::Success;
    case Phase::Stopped:
        return BoxTone::Stopped;
    default:
        return BoxTone::Failure;
    }
}

// Each member feeds a later one: console is built from *link and watch, and lock comes from
// console, so the class must declare them in that order.
PageSession::PageSession(std::unique_ptr<SerialLink> ownLink, PageUi& ui)
    : link(std::move(ownLink)), ui(ui), watch(ui), console(*link, watch), lock(console.PageLock())
{
}

// The derived part is already destroyed here, and the worker calls the virtual RunDownload, so a
// derived destructor has to end the worker first. The part file goes after Shutdown has joined the
// worker, which could still need it.
PageSession::~PageSession()
{
    Shutdown();
    ForgetPartFile();
}

void PageSession::SetPortName(const std::string& name)
{
    std::lock_guard guard(lock);
    portName = name;
}

// Returns nullopt both when a prompt came and when a stop or a closed port ended the wait, so the
// caller must check downloadRunning and portOpen itself, as RunBackup does. Only a foreign prompt
// gives an outcome.
std::optional<Outcome> PageSession::WaitForRouter()
{
    std::string port;
    {
        std::lock_guard guard(lock);
        port = portName;
    }
    // After a stop in the write the monitor may still be writing: its prompt comes once it is
    // done, and nothing here may ask for the power to be switched.
    const bool writing = !port.empty() && StoppedWriteOn(port);
    ui.EnterPhase(writing ? Phase::WaitingForPrompt : Phase::WaitingForRouter);
    HintDelays delays = hintDelays;
    if (writing) {
        ui.AppendToLog(std::string("\r\n") + kMayStillBeWriting + "\r\n");
        delays.silentPort = std::chrono::hours(24); // a writing monitor is silent
    }
    watch.WatchBootWait([this] { console.WaitForBootMonitor(); }, delays, port.empty() ? "the serial port" : port);
    if (writing && link->downloadRunning && link->portOpen) // a prompt came: the write is over
        ForgetStoppedWrite(port);
    if (const std::optional<std::string> foreign = console.ForeignPrompt())
        return Outcome{OutcomeKind::TargetRefused, ForeignPromptText(*foreign, ChosenLayout().name)};
    bootBanner = link->downloadRunning && link->portOpen ? BannerToRead(port) : console.BootBanner();
    return std::nullopt;
}

// The record is kept by port name: WaitForRouter finds it through StoppedWriteOn on a later run
// and forgets it once a prompt shows that the write is over.
void PageSession::RememberStopInTheWrite()
{
    std::string port;
    {
        std::lock_guard guard(lock);
        port = portName;
    }
    if (flashWriting && !port.empty())
        RememberStoppedWrite(port);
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
    if (DownloadRunning())
        return; // a run checks the router's copies against the file it started with, to its end
    // The path and its two parts change under one lock, so a reader holding it cannot see a new
    // folder with an old name.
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

// A step of 0 or less logs each line. Otherwise a line passes only when the step changes: with a
// step of 10 and 2000 bytes in all, 500 bytes are 25 percent, step 2, and further lines are
// dropped until 600 bytes reach step 3. A total of 0 counts as step 0.
void PageSession::LogTransferLine(const std::string& line, std::uint64_t done, std::uint64_t total)
{
    if (transferLogStep <= 0) {
        ui.AppendToLog(line);
        return;
    }
    // A new send begins at step 0, so the -1 gets its first line logged even if the last send
    // ended at step 0.
    if (done == 0)
        loggedTransferStep = -1; // a new send
    const int step = total == 0 ? 0 : static_cast<int>(done * 100 / total) / transferLogStep;
    if (step == loggedTransferStep)
        return;
    loggedTransferStep = step;
    ui.AppendToLog(line);
}

void PageSession::SetLayoutChoice(const std::string& name)
{
    std::lock_guard guard(lock);
    layoutChoice = name.empty() ? kBuiltInLayoutName : name;
}

std::string PageSession::LayoutChoice()
{
    std::lock_guard guard(lock);
    return layoutChoice;
}

Layout PageSession::ChosenLayout()
{
    std::lock_guard guard(lock);
    return layout;
}

// With auto the built-in layout only holds the place and resolvedChoice names none, which makes
// JudgeRouter build a layout from the router's map. On a refusal the earlier layout, catalog and
// prompts stay as they were.
std::optional<StartRefusal> PageSession::ChooseLayout()
{
    const std::string choice = LayoutChoice();
    LayoutCatalog found = LoadLayoutsFor(choice);
    const bool automatic = choice == kAutoLayoutName;
    const Layout* chosen = automatic ? &BuiltInLayout() : found.Find(choice);
    if (!chosen) {
        std::string refused;
        for (const LayoutError& error : found.errors)
            if (error.file.find(choice) != std::string::npos)
                refused.append("\n").append(error.Text());
        // Built by appending: MinGW's GCC 12 sees a false overlap in a chain of + here.
        std::string text = messages::kNoLayoutNamed;
        text.append(" \"");
        text.append(choice).append("\"");
        text.append(refused.empty() ? "." : "; a file that may hold it was refused:").append(refused);
        text.append("\n`ostrel-cli layouts` lists the layouts and the files refused.");
        return StartRefusal{text, messages::kErrorCaption};
    }
    std::vector<std::string> prompts;
    for (const Layout& known : found.layouts)
        prompts.insert(prompts.end(), known.prompts.begin(), known.prompts.end());
    console.SetPrompts(prompts, automatic || anyPromptCaught);
    std::lock_guard guard(lock);
    // chosen may point into found, so the layout is copied out before found is moved away.
    layout = *chosen;
    resolvedChoice = automatic ? ResolvedLayout{} : ResolvedLayout{*chosen};
    catalog = std::move(found);
    return std::nullopt;
}

ResolvedLayout PageSession::ResolvedChoice()
{
    std::lock_guard guard(lock);
    return resolvedChoice;
}

void PageSession::SetRestoreArea(const std::string& name)
{
    std::lock_guard guard(lock);
    restoreArea = name;
}

std::string PageSession::RestoreArea()
{
    std::lock_guard guard(lock);
    return restoreArea;
}

// Firmware and bootloader files are held to the layout's size rules, other areas to their exact
// size: an area of 65536 bytes refuses a file of 65535. On success imageKind becomes Bootloader
// for the bootloader area and Firmware for the others.
std::optional<StartRefusal> PageSession::JudgeRestoredImage(const std::string& name, std::uint64_t size)
{
    const Layout chosen = ChosenLayout();
    const FlashArea* area = FindArea(chosen, name);
    if (!area) {
        std::string names;
        for (const FlashArea* known : Areas(chosen))
            names += (names.empty() ? "" : ", ") + AreaFileWord(known->name);
        return StartRefusal{"The layout " + chosen.name + " has no area named \"" + name + "\"; its areas: " + names +
                                ".",
                            messages::kErrorCaption};
    }
    // area points into the local copy chosen, so comparing addresses tells which area it is; a
    // pointer into another copy would match neither.
    const bool bootloader = area == &chosen.bootloader;
    const bool fits = area == &chosen.firmware || bootloader ? chosen.Sizes(bootloader ? Bootloader : Firmware).Holds(size)
                                                             : size == area->size;
    if (size == 0 || !fits)
        return StartRefusal{std::string(size == 0 ? messages::kSelectFile : messages::kWrongFile) + "\nThe file is " +
                                std::to_string(size) + " bytes; the area \"" + area->name + "\" takes " +
                                (area == &chosen.firmware || bootloader
                                     ? SizesText(chosen.Sizes(bootloader ? Bootloader : Firmware))
                                     : "exactly " + std::to_string(area->size) + " bytes (a backup of it has its size)") +
                                ".",
                            messages::kErrorCaption};
    std::lock_guard guard(lock);
    imageKind = bootloader ? Bootloader : Firmware;
    return std::nullopt;
}

// Runs before the worker starts, and nullopt lets the start go on. A question comes back in the
// same form as a refusal, but only after the size and identity checks have passed, so nothing is
// asked about a file that would be refused anyway.
std::optional<StartRefusal> PageSession::JudgeChosenImage(bool bootloaderTicked)
{
    if (ImagePath().empty())
        return StartRefusal{messages::kSelectFile, messages::kErrorCaption};
    if (std::optional<StartRefusal> refusal = ChooseLayout())
        return refusal;
    const bool fromMap = ResolvedChoice().FromMap();
    // The size rule first, as always; only a firmware part must be cut out before its size is known.
    std::optional<StartRefusal> question;
    const bool partFirst = identityOptions.firmwarePart;
    if (std::optional<StartRefusal> refusal = partFirst ? JudgeFileIdentity(bootloaderTicked, question) : std::nullopt)
        return refusal;
    const auto identityAfterSize = [&]() -> std::optional<StartRefusal> {
        if (std::optional<StartRefusal> refusal = partFirst ? std::nullopt : JudgeFileIdentity(bootloaderTicked, question))
            return refusal;
        if (question)
            return question;
        LogFileIdentity();
        return std::nullopt;
    };
    const std::uint64_t size = ImageFileSize(ImagePath());
    const std::string area = RestoreArea();
    if (!area.empty() && !fromMap) {
        std::optional<StartRefusal> refusal = JudgeRestoredImage(area, size);
        return refusal ? refusal : identityAfterSize();
    }
    // With auto the sizes are known once the router's map is read; only the empty file is refused now.
    const ImageVerdict verdict = (fromMap || !area.empty()) && size > 0
                                     ? ImageVerdict{bootloaderTicked ? Bootloader : Firmware, nullptr}
                                     : JudgeImage(size, bootloaderTicked, ChosenLayout());
    if (!verdict.kind)
        return StartRefusal{verdict.refusal, messages::kErrorCaption};
    if (std::optional<StartRefusal> refusal = identityAfterSize())
        return refusal;
    std::lock_guard guard(lock);
    imageKind = *verdict.kind;
    return std::nullopt;
}

// The fill starts at the load address, so it has to come before the image is loaded there, or it
// would overwrite it. It gives the bytes after a short image the value JudgeRouter counted into
// checkCrc.
std::optional<Outcome> PageSession::FillRamWindow(const Target& target)
{
    if (!target.fillLength)
        return std::nullopt;
    const std::string fill = "mw.b " + AddressText(target.loadAddress) + " ff " + LengthText(target.fillLength);
    const LineRun filled = console.RunLine(fill, {{console.Prompt()}}, kPrintenvBudget);
    if (filled.fate != LineFate::Typed)
        return NotTypedOutcome(filled.fate, fill, OutcomeKind::FetchFailed);
    if (filled.output)
        return std::nullopt;
    // No prompt came within the budget; a cleared downloadRunning tells a stop from a silent
    // router.
    return Outcome{link->downloadRunning ? OutcomeKind::FetchFailed : OutcomeKind::Stopped,
                   "The router did not answer \"" + fill + "\" within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPrintenvBudget).count()) +
                       " s.\n" + messages::kFlashUntouched};
}

// writingTarget is set for the whole write and reset on both returns. If a SerialError leaves this
// method it stays set, and DownloadWorkerThread uses it to describe the write that was lost.
Outcome PageSession::WriteFlash(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs,
                                const std::optional<Outcome>& loadDoubt)
{
    {
        std::lock_guard guard(lock);
        writingTarget = target;
    }
    ImageFacts facts = image;
    if (std::optional<Outcome> failed = PutUnitDataInRam(facts, target)) {
        std::lock_guard guard(lock);
        writingTarget.reset();
        return *failed;
    }
    const Outcome written = FlashStep(console, ui, checks, commands, &flashWriting).Run(facts, target, flashTimeoutMs, loadDoubt);
    std::lock_guard guard(lock);
    writingTarget.reset();
    return written;
}

void PageSession::QuietMonitor()
{
    commands = SettleCaughtMonitor(console, kPrintenvBudget);
}

// The plan is stored even when commands are missing; JudgeRouter extends a copy of the stored plan
// and checks again.
std::optional<Outcome> PageSession::RefuseMissing(const MonitorPlan& wanted)
{
    plan = wanted;
    const std::vector<std::string> missing = MissingCommands(commands, plan);
    if (missing.empty())
        return std::nullopt;
    return Outcome{OutcomeKind::MissingCommands, MissingCommandsDetail(missing)};
}

// Settles where the image goes before the flash is written: map, layout, target, checksum,
// commands, then backups, each able to end the run. target is filled in before the last checks, so
// the caller may use it only when the result is empty.
std::optional<Outcome> PageSession::JudgeRouter(const ImageFacts& image, Target& target)
{
    Outcome failure;
    const std::optional<RouterMap> read = ReadMap(failure);
    if (!read)
        return failure;
    const RouterMap& map = *read;
    Layout chosen;
    LayoutCatalog known;
    ImageKind kind;
    bool fromMap;
    {
        std::lock_guard guard(lock);
        chosen = layout, known = catalog, kind = imageKind;
        fromMap = resolvedChoice.FromMap();
    }
    ui.AppendToLog("\r\n" + LogLines(MapTable(map)));
    if (fromMap) {
        AutoVerdict built = AutoLayout(map);
        if (!built.layout)
            return Outcome{OutcomeKind::TargetRefused, built.refusal};
        chosen = *built.layout; // the image's size is judged with the write, as for a named layout
        std::lock_guard guard(lock);
        layout = chosen;
    }
    ui.AppendToLog("The layout " + chosen.name + " (" + chosen.source + "):\r\n" + LogLines(AreaTable(chosen)));
    if (!chosen.checked)
        ui.AppendToLog("This layout was not checked against a router's map: compare it with the map above.\r\n");
    const std::string restoring = RestoreArea();
    // restored points into chosen, so chosen must not be replaced after this line.
    const FlashArea* restored = restoring.empty() ? nullptr : FindArea(chosen, restoring);
    if (!restoring.empty() && !restored)
        return Outcome{OutcomeKind::TargetRefused, "The router's map has no area named \"" + restoring + "\".\n" +
                                                       messages::kFlashUntouched};
    TargetVerdict verdict = restored ? JudgeRestore(chosen, map, *restored, image.size)
                                     : JudgeTarget(chosen, map, kind, image.size, known);
    if (!verdict.target)
        return Outcome{OutcomeKind::TargetRefused, verdict.refusal};
    target = *verdict.target;
    try {
        // The CRC has to cover just the bytes that will be checked: with a checkLength of 900 and
        // an image of 1000 bytes, only the file's first 900 count.
        target.checkCrc = target.checkLength == image.size ? image.crc32 : PrefixCrc32(image.path, target.checkLength);
        // With an image of 900 bytes and a checkLength of 1000, the file's CRC is carried on over
        // 100 bytes of 0xFF, which FillRamWindow puts in RAM.
        if (target.fillLength)
            target.checkCrc = Crc32WithFill(image.crc32, target.checkLength - image.size, 0xff);
    } catch (const ImageFileError& e) {
        return Outcome{OutcomeKind::TargetRefused, e.what()};
    }
    if (target.fillLength)
        target.notes.push_back("The image is shorter than the " + target.areaName + " area: its RAM window is filled "
                               "with 0xFF first, so that the flash after the image stays erased.");
    for (const std::string& note : target.notes)
        ui.AppendToLog(note + "\r\n");
    ui.AppendToLog("The " + target.areaName + " goes to " + Hex32(target.start) + ": " + target.line + "\r\n");
    // Only now is it known whether the run needs a fill, a read of the flash or the commands that
    // keep unit data, so the command list is checked again before any area is saved.
    MonitorPlan targeted = plan;
    targeted.flashLine = target.line;
    targeted.fill = target.fillLength != 0;
    targeted.readsFlash = saveTargetFirst || !target.protectedCovered.empty();
    if (!replaceUnitData && !CoveredUnitData(chosen, target).empty()) { // read, put in RAM, checked
        targeted.lines.insert(targeted.lines.end(), {"md", "mw.b"});
        if (checks.verify)
            targeted.lines.push_back("crc32");
    }
    if (std::optional<Outcome> refused = RefuseMissing(targeted))
        return refused;
    if (std::optional<Outcome> failed = SaveBeforeWrite(chosen, target))
        return failed;
    return KeepUnitData(chosen, image, target);
}

// Does not wait for the worker: it winds down by itself, and LaunchWorker or Shutdown joins it
// later.
void PageSession::Stop()
{
    // The flag goes first, so that a wait the closing console ends already sees the stop.
    link->downloadRunning = 0;
    // Recorded before the console closes, since the close can end the worker, which clears
    // flashWriting and would lose the record.
    RememberStopInTheWrite();
    if (!LeaveCloseToSend() && link->port.IsOpen())
        console.CloseConsole();
    ui.ShowStartState(StartState::Ready);
}

// Asking and handing over are one step under lock: a held port leaves the close to ReleasePort, a
// free one to the caller. Done in two steps, a release in between could leave nobody to close the
// console.
bool PageSession::LeaveCloseToSend()
{
    std::lock_guard guard(lock);
    closeOnRelease = portHeld;
    return portHeld;
}

// Each hold needs a ReleasePort: without one, Stop leaves the console open and Shutdown waits out
// its 15 seconds.
void PageSession::HoldPort()
{
    std::lock_guard guard(lock);
    portHeld = true;
    closeOnRelease = false;
}

void PageSession::ReleasePort()
{
    {
        std::lock_guard guard(lock);
        if (!closeOnRelease) { // from here on a stop closes the console itself
            portHeld = false;
            return;
        }
    }
    console.CloseConsole(); // still held: no stop closes it at the same time
    std::lock_guard guard(lock);
    portHeld = closeOnRelease = false;
}

// Empty from LaunchWorker until Finish, so an earlier run's result is not taken for the current
// one's.
std::optional<Outcome> PageSession::LastOutcome()
{
    std::lock_guard guard(lock);
    return outcome;
}

// Runs on the worker thread. The outcome is stored before the page is told, so LastOutcome already
// has it when the page reacts.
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
            ui.ShowOutcome(*box, ToneOf(ending.kind));
        link->downloadRunning = 0;
        ui.ShowStartState(StartState::Ready);
        return;
    }
    if (box)
        ui.ShowOutcome(*box, ToneOf(ending.kind));
    // A failure leaves the run set: the button closes the console (the page's Stop).
    ui.ShowStartState(link->downloadRunning ? StartState::Stoppable : StartState::Ready);
}

Outcome PageSession::RunBackup()
{
    // The request is used up here, so the next worker runs a download unless a backup is asked for
    // again.
    backupAsked = false;
    if (std::optional<Outcome> refused = WaitForRouter())
        return *refused;
    if (!link->downloadRunning || !link->portOpen)
        return {};
    QuietMonitor();
    std::optional<Layout> board = ResolvedChoice().named;
    if (std::optional<Outcome> refused = RefuseMissing(BackupPlan(!board)))
        return *refused;
    if (!board) {
        Outcome failure;
        const std::optional<RouterMap> map = ReadMap(failure);
        if (!map)
            return failure;
        AutoVerdict built = AutoLayout(*map);
        if (!built.layout)
            return Outcome{OutcomeKind::BackupFailed, built.refusal};
        board = *built.layout;
    }
    {
        // A named layout may get here with no map read; it is then used as it stands.
        std::lock_guard guard(lock);
        if (lastMap)
            board = WithMapProtected(*board, *lastMap);
    }
    std::string areaName, path;
    {
        std::lock_guard guard(lock);
        areaName = backupAreaName, path = backupPath;
    }
    std::string error;
    const std::optional<BackupArea> area = ResolveArea(areaName, *board, error);
    if (!area)
        return Outcome{OutcomeKind::BackupFailed, error};
    return SaveArea(*area, path, true);
}

// The path is checked before the slow read, so that a bad one does not waste it. The file is
// written only after the reader reports success, so a failed or stopped read writes none.
Outcome PageSession::SaveArea(const BackupArea& area, const std::string& path, bool replace)
{
    if (const std::optional<std::string> failure = CheckBackupTarget(path, replace))
        return Outcome{OutcomeKind::BackupFailed, "Nothing was read: " + *failure + "."};
    ui.AppendToLog("\r\nReading " + area.name + " (" + Hex32(area.range.address) + ", " + SizeText(area.range.length) +
                   ") to save it.\r\n");
    FlashReader reader(console);
    reader.routerCrc = commands.Has("crc32");
    ui.EnterPhase(Phase::Reading);
    reader.SetProgress(dynamic_cast<ProgressSink*>(&ui)); // a page that draws progress shows the reading's
    const FlashRead read = reader.Read(area.range);
    // If downloadRunning is still set, the technician did not stop the run, so the broken-off read
    // is reported as a failure with its reason.
    if (read.failure == ReadFailure::Stopped)
        return Outcome{link->downloadRunning ? OutcomeKind::BackupFailed : OutcomeKind::Stopped,
                       link->downloadRunning ? ReadFailureText(read) : ""};
    if (!read)
        return Outcome{OutcomeKind::BackupFailed, ReadFailureText(read)};
    if (const std::optional<std::string> failure = WriteBackupFile(path, read.bytes, replace))
        return Outcome{OutcomeKind::BackupFailed, "The area was read but not saved: " + *failure};
    // Eight digits and the terminator fit, and short values keep their zeros: 0x1a2b prints as
    // 00001a2b.
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", read.crc);
    const std::string saved = area.name + " (" + Hex32(area.range.address) + ", " + SizeText(area.range.length) +
                              ", CRC-32 " + crc + ") is saved to " + path +
                              (reader.routerCrc ? ""
                                                : "; the boot monitor has no crc32, so each " + std::to_string(reader.chunkBytes / 1024) + " KiB was read twice and "
                                                  "kept only where both reads agreed");
    ui.AppendToLog("\r\n" + saved + "\r\n"); // on a line of its own, not after the prompt
    return Outcome{OutcomeKind::BackupSaved, saved + "."};
}

// The first area that cannot be saved ends the run, so the write does not start without the wanted
// copies.
std::optional<Outcome> PageSession::SaveBeforeWrite(const Layout& board, const Target& target)
{
    std::vector<BackupArea> areas;
    for (const FlashArea& covered : target.protectedCovered)
        areas.push_back({AreaFileWord(covered.name), {covered.start, covered.size}});
    // The copy spans eraseLength and not the image's size, because the erase also takes what lies
    // behind a shorter image.
    if (saveTargetFirst)
        areas.push_back({AreaFileWord(target.areaName), {target.start, target.eraseLength}});
    for (const BackupArea& area : areas) {
        const std::string path = DefaultBackupPath(board.name, area);
        if (path.empty())
            return Outcome{OutcomeKind::BackupFailed, "This system names no data folder for backups, so " + area.name +
                                                          " cannot be saved before it is written.\n" +
                                                          messages::kFlashUntouched};
        const Outcome saved = SaveArea(area, path, false);
        // A stop is passed on unchanged, so the run ends as stopped and not as a failed backup.
        if (saved.kind != OutcomeKind::BackupSaved)
            return saved.kind == OutcomeKind::Stopped
                       ? saved
                       : Outcome{OutcomeKind::BackupFailed, area.name + " could not be saved before it is written: " +
                                                                saved.detail + "\n" + messages::kFlashUntouched};
    }
    return std::nullopt;
}

void PageSession::LaunchWorker()
{
    // Assigning to a std::thread that is still joinable terminates the program, so the old worker
    // has to be joined first.
    WaitForWorker(); // a stopped download ends at its next check
    {
        std::lock_guard guard(lock);
        outcome.reset();
    }
    // Set before the thread exists: a worker that ended at once would clear it first, and setting
    // it afterwards would make WaitForWorker loop for ever.
    workerRunning = true;
    workerThread = std::thread(&PageSession::DownloadWorkerThread, this);
}

void PageSession::DownloadWorkerThread()
{
    Outcome ending;
    try {
        if (link->portOpen)
            ending = backupAsked ? RunBackup() : RunDownload();
    } catch (const SerialError& e) {
        // The port failed under the sequence: say so, and leave Start able to run Stop.
        ui.AppendToLog(std::string("\r\nSerial port failed: ") + e.what() + "\r\n");
        // PortFailed stands unless the flash was being written. Then the write is unconfirmed, and
        // FlashFailed describes the target in a box, which PortFailed does not bring.
        ending = Outcome{OutcomeKind::PortFailed, e.what()};
        std::lock_guard guard(lock);
        if (flashWriting && writingTarget)
            ending = Outcome{OutcomeKind::FlashFailed,
                             WriteLostText(*writingTarget, std::string("the serial port failed (") + e.what() + ")")};
    }
    flashWriting = false;
    Finish(ending);
    // This comes last: once it is false, WaitForWorker stops serving the page, and a page call
    // made from Finish could wait for ever.
    workerRunning = false;
}

void PageSession::Shutdown()
{
    link->downloadRunning = 0;
    RememberStopInTheWrite();
    // A send that holds the port cancels the router's receiver first; its waits are bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Each round asks again for the close to be left to the send. After 15 seconds the console is
    // closed even if the port is still held.
    while (LeaveCloseToSend() && std::chrono::steady_clock::now() < deadline) {
        ui.ServePending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    console.CloseConsole();
    WaitForWorker();
}

// Must not be called on the worker, which would wait for its own end. Without a started worker it
// returns at once.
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

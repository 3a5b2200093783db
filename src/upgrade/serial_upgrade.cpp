#include "upgrade/serial_upgrade.h"

#include "board/router_map.h"
#include "frontend/messages.h"
#include "console/router_replies.h"
#include "ymodem/in_file.h"
#include "ymodem/ymodem_tx.h"

#include <cstdio>

namespace ostrel {

using namespace std::chrono_literals;

namespace {
constexpr char kInterrupt[] = "\x03";
constexpr char kCantOpen[] = "\r\n\r\nCan't open the image file\r\n";
// loady's line before its first request: "## Ready for binary (ymodem) download to ...".
constexpr char kReceiverReady[] = "ymodem";
constexpr auto kReadyLineBudget = 500ms;
// U-Boot's loady ends its wait for a block at the third CAN. While it throws its input away
// (until 2 s of quiet) it takes none: the CANs go again once that is over.
constexpr char kCancel[] = "\x18\x18\x18\x18\x18";
constexpr int kCancelAttempts = 3;
constexpr int kCancelAttemptsAfterStop = 2; // one more than a receiver discarding its input needs
constexpr auto kCancelAnswerBudget = 2500ms;
// The shell answering what a load left in its input: done once the line is this quiet.
constexpr auto kQuietLine = 300ms;
constexpr auto kQuietBudget = 10s;
constexpr auto kPromptBudget = 2s;
constexpr char kCancelledAtPrompt[] = "Stopped: the load was cancelled; the router is at its prompt";
constexpr char kCancelUnanswered[] =
    "Stopped: the load was cancelled, but the router did not show its prompt afterwards; nothing was written "
    "to its flash, so power it off and on before the next start";

bool EndsReadyLine(const std::string& text)
{
    const std::size_t at = text.find(kReceiverReady);
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
}

// What the boot monitor prints once its receiver has ended, in place of a YMODEM reply; or
// the banner of a router that restarted.
bool MonitorSpeaks(const std::string& text, const std::string& prompt)
{
    return text.find(prompt) != std::string::npos || text.find("Cancelled") != std::string::npos ||
           text.find("download aborted") != std::string::npos || ShowsBootBanner(text);
}

bool ReceiverGaveUp(int code)
{
    return code == YModemTx::ErrCancelled || code == YModemTx::ErrReceiverLeft;
}

std::string NameTooLong(std::size_t length, std::uint32_t longest)
{
    return "The image's file name has " + std::to_string(length) +
           " characters; the YMODEM header block (128 bytes) holds at most " + std::to_string(longest) +
           " beside this image's size. Rename the file.";
}

// The port as the transmitter sees it: closed once the run is stopped, so that the transmitter
// ends at its next read or write and the port stays open for cancelling the receiver.
class StoppableChannel : public ByteChannel {
public:
    StoppableChannel(ByteChannel& port, const LinkFlag& running) : port(port), running(running) {}
    bool IsOpen() const override { return running && port.IsOpen(); }
    std::uint32_t Read(void* buffer, std::uint32_t maxLength) override
    {
        return IsOpen() ? port.Read(buffer, maxLength) : 0;
    }
    std::uint32_t Write(const void* data, std::uint32_t length) override
    {
        return IsOpen() ? port.Write(data, length) : 0;
    }
    void WaitReadable(std::uint32_t ms) override
    {
        if (IsOpen())
            port.WaitReadable(ms);
    }
    void Drain() override { port.Drain(); }
    void Pause(std::uint32_t ms) override { port.Pause(ms); }
    Clock::time_point Now() const override { return port.Now(); }

private:
    ByteChannel& port;
    const LinkFlag& running;
};

// Lets the reader read again, clears transferActive and closes the image however the
// transfer ends.
struct TransferScope {
    ConsoleSession& console;
    std::atomic<int>& transferActive;
    std::FILE* file;
    std::function<void()> releasePort;
    ~TransferScope()
    {
        std::fclose(file);
        console.ResumeReader();
        transferActive = 0;
        releasePort();
    }
};
} // namespace

SerialUpgrade::SerialUpgrade(PageUi& ui, ProgressSink* progress)
    : PageSession(std::make_unique<YmodemLink>(), ui), progress(progress)
{
    console.PauseReaderWhile(&Ymodem().transferActive);
}

SerialUpgrade::~SerialUpgrade()
{
    Shutdown();
}

std::optional<StartRefusal> SerialUpgrade::Start(bool bootloaderTicked)
{
    if (auto refusal = JudgeChosenImage(bootloaderTicked))
        return refusal;
    // The header carries the base name only; the folder is nothing to the router.
    const std::string path = ImagePath();
    const std::size_t nameLength = SplitImagePath(path).name.size();
    const std::uint32_t longest = YModemTx::LongestName(static_cast<std::uint32_t>(ImageFileSize(path)));
    if (nameLength > longest)
        return StartRefusal{NameTooLong(nameLength, longest), messages::kErrorCaption};
    link->downloadRunning = 1;
    ui.ShowStartState(StartState::Stoppable);
    LaunchWorker();
    return std::nullopt;
}

Outcome SerialUpgrade::RunDownload()
{
    if (link->downloadRunning)
        if (std::optional<Outcome> refused = WaitForRouter())
            return *refused;
    if (!link->downloadRunning)
        return {};
    return RunSerialFlash();
}

Outcome SerialUpgrade::RunSerialFlash()
{
    if (!link->portOpen)
        return {};
    QuietMonitor();
    if (!commands.Has("loady"))
        return {OutcomeKind::NoReceiver};
    if (std::optional<Outcome> refused = RefuseMissing(SerialPlan(ChosenLayout().flashLine, checks.verify)))
        return *refused;
    std::optional<ImageFacts> image;
    try {
        image = ReadImageFacts(ImagePath());
    } catch (const ImageFileError&) {
        ui.AppendToLog(kCantOpen);
        return {OutcomeKind::TransferFailed};
    }
    Target target;
    if (std::optional<Outcome> refused = JudgeRouter(*image, target))
        return *refused;
    if (std::optional<Outcome> failed = FillRamWindow(target))
        return *failed;
    // Typed and its echo checked while the reader runs; its Enter starts the receiver.
    receiveLine = "loady " + AddressText(target.loadAddress);
    loadTarget = target;
    if (const LineFate typed = console.TypeLine(receiveLine); typed != LineFate::Typed)
        return NotTypedOutcome(typed, receiveLine, OutcomeKind::TransferFailed);
    // The send can be stopped (its Stop closes the console under the transmitter); from the
    // check of the router's copy on, the flash may be written, and nothing stops it.
    ui.EnterPhase(Phase::Sending);
    const Load load = TransferImage();
    if (!link->downloadRunning)
        return {OutcomeKind::Stopped, load.cancelledAtPrompt ? kCancelledAtPrompt
                                      : load.code == 0 || load.dataAcknowledged || load.restarted ? ""
                                                                                : kCancelUnanswered};
    ui.ShowStartState(StartState::Busy);
    if (load.restarted)
        return {OutcomeKind::TransferFailed,
                "The router restarted during the YMODEM load (" + std::to_string(load.restarts) +
                    (load.restarts == 1 ? " time" : " times") + "), so its RAM lost the image and the load was "
                    "not finished.\n" + messages::kFlashUntouched,
                load.code.value_or(0)};
    if (load.code != 0 && !load.dataAcknowledged)
        return {OutcomeKind::TransferFailed, "", load.code.value_or(0)};
    // A load in doubt is flashed only when the RAM's CRC shows the whole image arrived.
    const std::optional<Outcome> doubt = JudgeLoad(load, *image);
    link->port.Purge(Buffer::Both);
    if (!ShowsPrompt()(load.report)) { // a line the router may have left half typed is cleared
        console.Send(kInterrupt);
        console.Pause(50ms);
        console.Send(kInterrupt);
        console.Pause(100ms);
    }
    return WriteFlash(*image, target, flashTimeoutMs, doubt);
}

void SerialUpgrade::StartReceiver()
{
    // loady's line stands typed; whatever came before its Enter is not the receiver's. Its
    // first request follows its ready line at once and must stay in the port for the transmitter.
    link->port.Purge(Buffer::Both);
    console.Send("\r");
    console.ReadWhileParked(EndsReadyLine, kReadyLineBudget);
}

std::function<bool(const std::string&)> SerialUpgrade::ShowsPrompt() const
{
    return [prompt = console.Prompt()](const std::string& text) { return text.find(prompt) != std::string::npos; };
}

std::string SerialUpgrade::ReadLoadReport()
{
    // The reader is still parked: nothing the receiver prints is lost, and nothing is typed
    // while it may still be discarding its input.
    return console.ReadWhileParked(ShowsPrompt(), loadReportBudget);
}

std::string SerialUpgrade::ReadUntilQuiet()
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kQuietBudget;
    for (;;) {
        const std::string more = console.ReadWhileParked([](const std::string&) { return false; }, kQuietLine);
        text += more;
        if (more.empty() || std::chrono::steady_clock::now() >= deadline || !link->downloadRunning)
            return text;
    }
}

void SerialUpgrade::ReturnToPrompt(const std::string& seen)
{
    if (!ShowsPrompt()(seen))
        ReadLoadReport();
    // What the load left in the shell's input is answered first; Ctrl-C then clears the line.
    ReadUntilQuiet();
    console.Send(kInterrupt);
    console.ReadWhileParked(ShowsPrompt(), kPromptBudget);
    ReadUntilQuiet();
}

bool SerialUpgrade::CancelReceiver()
{
    // After a stop the cancel still runs: the port stays open for it (HoldPort).
    const bool afterStop = !link->downloadRunning;
    bool prompt = false;
    const int attempts = afterStop ? kCancelAttemptsAfterStop : kCancelAttempts;
    for (int attempt = 0; attempt < attempts && !prompt && (afterStop || link->downloadRunning) &&
                          link->port.IsOpen();
         ++attempt) {
        console.Send(kCancel);
        prompt = ShowsPrompt()(console.ReadWhileParked(ShowsPrompt(), kCancelAnswerBudget, afterStop));
    }
    if (!(afterStop || link->downloadRunning) || !link->port.IsOpen())
        return false;
    // CANs that reached the prompt itself wait on its line.
    console.Send(kInterrupt);
    return ShowsPrompt()(console.ReadWhileParked(ShowsPrompt(), kPromptBudget, afterStop)) || prompt;
}

SerialUpgrade::Load SerialUpgrade::SendImage(std::FILE* file, std::uint32_t size)
{
    Load load;
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        ui.AppendToLog(kCantOpen);
        return load;
    }
    InFile image(file, size, [this](const std::string& line, std::uint32_t done, std::uint32_t total) {
        LogTransferLine(line, done, total);
        if (progress)
            progress->Progress(done, total);
    });
    StoppableChannel channel(link->port, link->downloadRunning);
    YModemTx transmitter(channel, receiverStartMs,
                         [prompt = console.Prompt()](const std::string& text) { return MonitorSpeaks(text, prompt); });
    StartReceiver();
    const std::string name = SplitImagePath(ImagePath()).name;
    load.code = transmitter.SendFile(name.c_str(), size, image);
    load.dataAcknowledged = transmitter.DataAcknowledged();
    if (load.code != 0) { // the text that came in place of a reply is the router's report
        link->port.Purge(Buffer::Output); // a frame no receiver takes would reach the shell's input
        load.report = transmitter.StrayText();
        load.restarted = *load.code == YModemTx::ErrReceiverLeft && ShowsBootBanner(load.report);
        std::string shown = load.report;
        std::erase(shown, '\0');
        ui.AppendToLog(shown);
    }
    return load;
}

SerialUpgrade::Load SerialUpgrade::SendWithRestarts(std::FILE* file, std::uint32_t size)
{
    int routerRestarts = 0;
    for (int restarts = 0;; ++restarts) {
        Load load = SendImage(file, size);
        routerRestarts += load.restarted ? 1 : 0;
        load.restarts = routerRestarts;
        const bool gaveUp = load.code && *load.code != 0 && !load.dataAcknowledged && ReceiverGaveUp(*load.code);
        if (!(load.restarted || gaveUp) || restarts == kLoadRestarts || !link->downloadRunning)
            return load;
        const std::string turn = " (" + std::to_string(restarts + 1) + " of " + std::to_string(kLoadRestarts) + ")";
        if (load.restarted) {
            // Its RAM is gone with the restart, the image's bytes too: the load starts anew.
            ui.AppendToLog("\r\nThe router restarted during the load (its boot banner came in place of a YMODEM "
                           "reply): catching it again and starting the load again" + turn + ".\r\n");
            if (!CatchAfterRestart())
                return load;
            continue;
        }
        ui.AppendToLog("\r\nThe router gave up the load in the middle (error:" + std::to_string(*load.code) +
                       "): starting it again" + turn + ".\r\n");
        ReturnToPrompt(load.report);
        if (!RetypeReceiveLine())
            return load;
    }
}

bool SerialUpgrade::CatchAfterRestart()
{
    // The catch reads through the reader.
    Ymodem().transferActive = 0;
    console.ResumeReader();
    console.WaitForBootMonitor();
    if (!link->downloadRunning || !link->portOpen || console.ForeignPrompt())
        return false;
    console.Send(kInterrupt);
    console.Pause(50ms);
    console.WaitForQuietLine(ConsoleSession::kCaughtQuiet, ConsoleSession::kCaughtQuietBudget);
    if (std::optional<Outcome> failed = FillRamWindow(loadTarget)) {
        ui.AppendToLog("\r\nAfter the restart the router's RAM could not be prepared for the load again.\r\n");
        return false;
    }
    return RetypeReceiveLine();
}

bool SerialUpgrade::RetypeReceiveLine()
{
    // The echo is read by the reader: it reads for the line, and parks again for its Enter.
    Ymodem().transferActive = 0;
    console.ResumeReader();
    const LineFate typed = console.TypeLine(receiveLine);
    Ymodem().transferActive = 1;
    const bool parked = console.PauseReader();
    if (typed != LineFate::Typed)
        ui.AppendToLog("\r\nloady could not be typed again: the serial line damages what is typed.\r\n");
    return typed == LineFate::Typed && parked;
}

SerialUpgrade::Load SerialUpgrade::TransferImage()
{
    const std::string path = ImagePath();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        ui.AppendToLog(kCantOpen);
        return {};
    }
    long long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = ftello(file);
    if (size < 0) {
        std::fclose(file);
        ui.AppendToLog(kCantOpen);
        return {};
    }
    Ymodem().transferActive = 1;
    HoldPort();
    TransferScope scope{console, Ymodem().transferActive, file, [this] { ReleasePort(); }};
    Load load{YModemTx::ErrTimeout, false, ""}; // also when the reader does not let go of the port
    try {
        if (console.PauseReader()) { // the receiver's first request must not go to the log
            load = SendWithRestarts(file, static_cast<std::uint32_t>(size));
            if (!link->downloadRunning && load.code && *load.code != 0 && !load.dataAcknowledged && !load.restarted) {
                // Stopped: the receiver would wait for blocks that never come.
                load.cancelledAtPrompt = CancelReceiver();
                return load;
            }
            if (load.code == 0)
                load.report = ReadLoadReport();
            else if (load.dataAcknowledged && !load.restarted && !ShowsPrompt()(load.report))
                load.report += ReadLoadReport();
            if ((load.code == 0 || load.dataAcknowledged) && !load.restarted)
                return load;
            // The next Start must find the prompt, not a receiver still waiting for blocks. A
            // router that restarted has no receiver left.
            if (load.restarted)
                ui.AppendToLog("\r\nThe router restarted during the load: it is not started again.\r\n");
            else if (load.code && ReceiverGaveUp(*load.code))
                ReturnToPrompt(load.report);
            else if (load.code)
                CancelReceiver();
        }
    } catch (const SerialError&) {
        if (link->port.IsOpen())
            throw;
        load = Load{YModemTx::ErrTimeout, false, ""}; // closed from the page mid-request: the abort it asked for
    }
    if (load.code) {
        ui.AppendToLog("error:" + std::to_string(*load.code) + "\r\n");
        ui.AppendToLog(std::string("\r\n\r\n") + messages::kFileTransferError + "\r\n");
    }
    return load;
}

std::optional<Outcome> SerialUpgrade::JudgeLoad(const Load& load, const ImageFacts& image)
{
    std::vector<std::string> why = LoadAbortLines(load.report);
    if (why.empty() && load.code != 0)
        why.push_back("(the receiver ended the load after its last block: error:" + std::to_string(*load.code) + ")");
    const std::optional<std::uint64_t> total = YmodemTotalSize(load.report);
    if (why.empty() && checks.verify && total != image.size)
        why.push_back(total ? "\"## Total Size\" of " + std::to_string(*total) + " bytes; the file has " +
                                  std::to_string(image.size)
                            : "(no \"## Total Size\" line within " +
                                  std::to_string(loadReportBudget.count() / 1000) + " s)");
    if (why.empty())
        return std::nullopt;
    return Outcome{OutcomeKind::LoadRejected,
                   "The router rejected the load:\n" + QuotedLines(why) + "\n" + messages::kFlashUntouched};
}

} // namespace ostrel

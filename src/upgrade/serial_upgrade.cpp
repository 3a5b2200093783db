#include "upgrade/serial_upgrade.h"

#include "upgrade/messages.h"
#include "upgrade/router_replies.h"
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

bool EndsReadyLine(const std::string& text)
{
    const std::size_t at = text.find(kReceiverReady);
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
}

// Lets the reader read again, clears transferActive and closes the image however the
// transfer ends.
struct TransferScope {
    ConsoleSession& console;
    std::atomic<int>& transferActive;
    std::FILE* file;
    ~TransferScope()
    {
        std::fclose(file);
        console.ResumeReader();
        transferActive = 0;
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
    link->downloadRunning = 1;
    ui.ShowStartState(StartState::Stoppable);
    LaunchWorker();
    return std::nullopt;
}

Outcome SerialUpgrade::RunDownload()
{
    if (link->downloadRunning)
        WaitForRouter();
    if (!link->downloadRunning)
        return {};
    return RunSerialFlash();
}

Outcome SerialUpgrade::RunSerialFlash()
{
    if (!link->portOpen)
        return {};
    for (int i = 0; i < 3; ++i) {
        console.Send(kInterrupt);
        console.Pause(50ms);
    }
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
    const std::string receiveLine = "loady " + AddressText(target.loadAddress);
    if (const LineFate typed = console.TypeLine(receiveLine); typed != LineFate::Typed)
        return NotTypedOutcome(typed, receiveLine, OutcomeKind::TransferFailed);
    ui.ShowStartState(StartState::Busy);
    ui.EnterPhase(Phase::Sending);
    std::string report;
    const std::optional<int> transferred = TransferImage(report);
    if (transferred != 0)
        return {OutcomeKind::TransferFailed, "", transferred.value_or(0)};
    if (!link->downloadRunning)
        return {OutcomeKind::Stopped};
    if (std::optional<Outcome> rejected = JudgeLoadReport(report, *image))
        return *rejected;
    link->port.Purge(Buffer::Both);
    console.Send(kInterrupt);
    console.Pause(50ms);
    console.Send(kInterrupt);
    console.Pause(100ms);
    return WriteFlash(*image, target, flashTimeoutMs);
}

void SerialUpgrade::StartReceiver()
{
    // loady's line stands typed; whatever came before its Enter is not the receiver's. Its
    // first request follows its ready line at once and must stay in the port for the transmitter.
    link->port.Purge(Buffer::Both);
    console.Send("\r");
    console.ReadWhileParked(EndsReadyLine, kReadyLineBudget);
}

std::string SerialUpgrade::ReadLoadReport()
{
    // The reader is still parked: nothing the receiver prints is lost, and nothing is typed
    // while it may still be discarding its input.
    const std::string prompt = console.Prompt();
    return console.ReadWhileParked(
        [&](const std::string& text) { return text.find(prompt) != std::string::npos; }, loadReportBudget);
}

std::optional<Outcome> SerialUpgrade::JudgeLoadReport(const std::string& report, const ImageFacts& image)
{
    std::vector<std::string> why = LoadAbortLines(report);
    const std::optional<std::uint64_t> total = YmodemTotalSize(report);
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

std::optional<int> SerialUpgrade::TransferImage(std::string& report)
{
    const std::string path = ImagePath();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        ui.AppendToLog(kCantOpen);
        return std::nullopt;
    }
    long long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = ftello(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        ui.AppendToLog(kCantOpen);
        return std::nullopt;
    }
    Ymodem().transferActive = 1;
    TransferScope scope{console, Ymodem().transferActive, file};
    InFile image(file, static_cast<std::uint32_t>(size),
                 [this](const std::string& line, std::uint32_t done, std::uint32_t total) {
                     ui.AppendToLog(line);
                     if (progress)
                         progress->Progress(done, total);
                 });
    YModemTx transmitter(link->port, receiverStartMs);
    int result = YModemTx::ErrTimeout; // also when the reader does not let go of the port
    try {
        if (console.PauseReader()) { // the receiver's first request must not go to the log
            StartReceiver();
            result = transmitter.SendFile(path.c_str(), static_cast<std::uint32_t>(size), image);
        }
    } catch (const SerialError&) {
        if (link->port.IsOpen())
            throw;
        result = YModemTx::ErrTimeout; // closed from the page mid-request: the abort it asked for
    }
    if (result != 0) {
        ui.AppendToLog("error:" + std::to_string(result) + "\r\n");
        ui.AppendToLog(std::string("\r\n\r\n") + messages::kFileTransferError + "\r\n");
        return result;
    }
    report = ReadLoadReport();
    return result;
}

} // namespace ostrel

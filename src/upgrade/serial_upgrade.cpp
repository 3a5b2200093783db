#include "upgrade/serial_upgrade.h"

#include "upgrade/messages.h"
#include "ymodem/in_file.h"
#include "ymodem/ymodem_tx.h"

#include <cstdio>

namespace ostrel {

using namespace std::chrono_literals;

namespace {
constexpr char kInterrupt[] = "\x03";
constexpr char kCantOpen[] = "\r\n\r\nCan't open the image file\r\n";

// Clears transferActive and closes the image however the transfer ends.
struct TransferScope {
    std::atomic<int>& transferActive;
    std::FILE* file;
    ~TransferScope()
    {
        std::fclose(file);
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
    ui.SetStartCaption("Close");
    link->downloadRunning = 1;
    LaunchWorker();
    return std::nullopt;
}

void SerialUpgrade::RunDownload()
{
    if (link->downloadRunning)
        console.WaitForBootMonitor();
    if (link->downloadRunning)
        RunSerialFlash();
}

int SerialUpgrade::RunSerialFlash()
{
    if (!link->portOpen)
        return -1;
    for (int i = 0; i < 3; ++i) {
        console.Send(kInterrupt);
        console.Pause(50ms);
    }
    console.Send("loady 81000000\r");
    console.Pause(500ms);
    ui.EnableStart(false);
    link->port.Purge(Buffer::Both);
    if (!TransferImage()) {
        ui.EnableStart(true);
        ui.ShowMessage(messages::kFileTransferError);
        link->downloadRunning = 0;
        ui.SetStartCaption("Start");
        return -1;
    }
    link->port.Purge(Buffer::Both);
    console.Send(kInterrupt);
    console.Pause(50ms);
    console.Send(kInterrupt);
    console.Pause(100ms);
    if (console.SendAndWait(std::string(FlashCommandLine(CurrentImageKind())) + "\r", ">", flashTimeoutMs)) {
        ui.EnableStart(true);
        ui.ShowMessage(messages::kSuccess);
        link->downloadRunning = 0;
        ui.SetStartCaption("Start");
        return 0;
    }
    ui.ShowMessage(link->downloadRunning ? messages::kWriteFlashFail : messages::kStop);
    ui.EnableStart(true);
    return -1;
}

bool SerialUpgrade::TransferImage()
{
    const std::string path = ImagePath();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        ui.AppendToLog(kCantOpen);
        return false;
    }
    long long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = ftello(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        ui.AppendToLog(kCantOpen);
        return false;
    }
    Ymodem().transferActive = 1;
    TransferScope scope{Ymodem().transferActive, file};
    InFile image(file, static_cast<std::uint32_t>(size),
                 [this](const std::string& line, std::uint32_t done, std::uint32_t total) {
                     ui.AppendToLog(line);
                     if (progress)
                         progress->Progress(done, total);
                 });
    YModemTx transmitter(link->port, receiverStartMs);
    int result;
    try {
        result = transmitter.SendFile(path.c_str(), static_cast<std::uint32_t>(size), image);
    } catch (const SerialError&) {
        if (link->port.IsOpen())
            throw;
        result = YModemTx::ErrTimeout; // closed from the page mid-request: the abort it asked for
    }
    if (result == 0)
        return true;
    ui.AppendToLog("error:" + std::to_string(result) + "\r\n");
    ui.AppendToLog(std::string("\r\n\r\n") + messages::kFileTransferError + "\r\n");
    return false;
}

} // namespace ostrel

/*
 * Flashes a router that fetches the image from this PC over TFTP while the serial console drives
 * it. Start checks the choices, serves the file and launches the worker; RunDownload then waits
 * for the boot monitor, sets both addresses, and has the image fetched, checked and written. The
 * lock guards the addresses and the chosen file's name and folder, which the page and the worker
 * share; copies are taken under it, and slow calls run without it.
 */
#include "upgrade/network_upgrade.h"

#include "host/host_addresses.h"
#include "frontend/messages.h"
#include "board/router_map.h"
#include "console/router_replies.h"

namespace ostrel {

using namespace std::chrono_literals;

namespace {
constexpr char kInterrupt[] = "\x03";
constexpr char kRetriesExceeded[] = "Retry count exceeded";
// How often a fetch that had loaded blocks may start again on its own before it fails.
constexpr int kFetchRestarts = 3;
// How often the image is fetched again when the RAM check finds it is not the file.
constexpr int kRefetches = 2;

std::string FirstLineOf(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}
// The fetch's end tokens from this one on are the banner of a router that restarted.
constexpr int kFirstBannerMark = 4;

// Whether the router's latest attempt, ended by "Retry count exceeded", had loaded blocks:
// a hash mark after its "Loading:". Then the line is poor, the server reachable.
bool AttemptMadeProgress(const std::string& text)
{
    // Searching backwards from the last failure finds the "Loading:" of that attempt, so marks of
    // earlier ones do not count. "Loading: ##T T Retry count exceeded" is progress; "Loading: T T
    // Retry count exceeded" is not, as find gives npos.
    const std::size_t end = text.rfind(kRetriesExceeded);
    const std::size_t loading = text.rfind("Loading:", end);
    return end != std::string::npos && loading != std::string::npos && text.find('#', loading) < end;
}
} // namespace

NetworkUpgrade::NetworkUpgrade(PageUi& ui) : PageSession(std::make_unique<SerialLink>(), ui) {}

NetworkUpgrade::~NetworkUpgrade()
{
    // Called here because this class's own members are destroyed before the base destructor runs.
    Shutdown();
}

void NetworkUpgrade::DeriveAddresses()
{
    // The page is asked before the lock is taken. No selection empties both addresses, which Start
    // refuses; a router address set by hand wins over the derived one.
    const std::optional<std::string> selected = ui.SelectedAddress();
    std::lock_guard guard(lock);
    serverIp = selected.value_or("");
    routerIp = !selected ? "" : chosenRouterIp.empty() ? RouterAddressFor(*selected) : chosenRouterIp;
}

void NetworkUpgrade::SetRouterAddress(const std::string& address)
{
    std::lock_guard guard(lock);
    // Takes effect at the next DeriveAddresses; routerIp itself is not touched.
    chosenRouterIp = address;
}

std::string NetworkUpgrade::ServerIp()
{
    std::lock_guard guard(lock);
    return serverIp;
}

std::string NetworkUpgrade::RouterIp()
{
    std::lock_guard guard(lock);
    return routerIp;
}

std::optional<StartRefusal> NetworkUpgrade::Start(bool bootloaderTicked)
{
    DeriveAddresses();
    if (ServerIp().empty() || RouterIp().empty())
        return StartRefusal{messages::kNoPcAddress, ""};
    if (auto refusal = JudgeChosenImage(bootloaderTicked))
        return refusal;
    std::string folder, name;
    {
        std::lock_guard guard(lock);
        folder = imageFolder;
        name = imageName;
    }
    // The name is typed unquoted into the tftp line, where a blank or a semicolon would change the
    // command.
    if (!IsPlainCommandWord(name))
        return StartRefusal{messages::kUnsafeFileName, messages::kErrorCaption};
    switch (servedImage.Serve(name, folder)) {
    case ServeRefusal::FolderTooLong: return StartRefusal{messages::kFolderTooLong, messages::kErrorCaption};
    case ServeRefusal::NameTaken: return StartRefusal{messages::kImageNameServed, messages::kErrorCaption};
    case ServeRefusal::None: break;
    }
    // Set before the worker starts, because the worker takes a zero here as a stop.
    link->downloadRunning = 1;
    ui.ShowStartState(StartState::Stoppable);
    LaunchWorker();
    return std::nullopt;
}

Outcome NetworkUpgrade::RunDownload()
{
    if (std::optional<Outcome> refused = WaitForRouter())
        return *refused;
    // The selection may have changed while the router was starting.
    DeriveAddresses();
    return RunNetworkFlash();
}

Outcome NetworkUpgrade::RunNetworkFlash()
{
    if (!link->portOpen)
        return {};
    QuietMonitor();
    // Refused before the first setenv, so a monitor lacking a needed command is left as it was.
    if (std::optional<Outcome> refused = RefuseMissing(NetworkPlan(ChosenLayout().flashLine, checks.verify)))
        return *refused;
    std::string server, router, name;
    {
        std::lock_guard guard(lock);
        server = serverIp, router = routerIp;
    }
    const std::string prompt = console.Prompt();
    // Returns nothing on success. A line that could not be typed and a line with no prompt after
    // it within the time both end the run.
    const auto setAddress = [&](const std::string& line, OutcomeKind failed) -> std::optional<Outcome> {
        const LineRun set = console.RunLine(line, {{prompt}}, std::chrono::milliseconds(timeouts.addressMs));
        if (set.fate != LineFate::Typed)
            return NotTypedOutcome(set.fate, line, failed);
        if (!set.output)
            return Outcome{failed};
        return std::nullopt;
    };
    if (std::optional<Outcome> failed = setAddress("setenv serverip " + server, OutcomeKind::SetServerIpFailed))
        return *failed;
    console.Pause(50ms);
    if (std::optional<Outcome> failed = setAddress("setenv ipaddr " + router, OutcomeKind::SetLocalIpFailed))
        return *failed;
    if (!console.Pause(2500ms))
        return {};
    {
        std::lock_guard guard(lock);
        name = imageName; // the file chosen last, also while the router was starting
    }
    const std::optional<ImageFacts> image = ImageNow();
    if (!image)
        return {OutcomeKind::FetchFailed, "The image file cannot be read."};
    Target target;
    // target is filled here and used from here on, so this has to come before FillRamWindow and
    // the fetch.
    if (std::optional<Outcome> refused = JudgeRouter(*image, target))
        return *refused;
    if (std::optional<Outcome> failed = FillRamWindow(target))
        return *failed;
    // The router's TFTP client stores each block where its number puts it, so a block lost on
    // the network leaves a hole it does not notice; the RAM check finds it, and a fetch again
    // fills it (nothing was written to flash).
    for (int fetch = 1;; ++fetch) {
        // Only a RAM mismatch is tried again; any other outcome is final. With kRefetches at 2 the
        // image is fetched three times at most, and the third mismatch is returned.
        Outcome written = FetchAndWrite(image, target, name, server, router);
        if (written.kind != OutcomeKind::RamMismatch || fetch > kRefetches)
            return written;
        ui.AppendToLog("\r\nThe router's RAM does not hold the image: " + FirstLineOf(written.detail) +
                       " A block lost on the network leaves a gap that the router does not notice: fetching "
                       "the image again (" + std::to_string(fetch) + " of " + std::to_string(kRefetches) + ").\r\n");
    }
}

Outcome NetworkUpgrade::FetchAndWrite(const std::optional<ImageFacts>& image, const Target& target,
                                      const std::string& name, const std::string& server, const std::string& router)
{
    const std::string prompt = console.Prompt();
    ui.EnterPhase(Phase::Fetching);
    // The order matters: found is the index of the token that came. 0 is the finished fetch, 1 the
    // used-up retries, 2 a server error, 3 a prompt without "done", and from kFirstBannerMark on a
    // restart.
    const std::initializer_list<Token> fetchEnds = {
        {"done", TokenRule::WholeLine}, {kRetriesExceeded}, {"TFTP error: "}, {prompt},
        {kBootBannerLines[0]},          {kBootBannerLines[1]}, {kBootBannerLines[2]}};
    const std::chrono::milliseconds fetchWait(timeouts.fetchMs);
    const std::string fetchLine = "tftp " + AddressText(target.loadAddress) + " " + name;
    const LineRun fetchRun = console.RunLine(fetchLine, fetchEnds, fetchWait, {}, true);
    if (fetchRun.fate != LineFate::Typed)
        return NotTypedOutcome(fetchRun.fate, fetchLine, OutcomeKind::FetchFailed);
    Capture fetch = fetchRun.output;
    // The router starts a fetch that ran out of retries again by itself: after progress, let it.
    std::string earlierAttempts;
    // Only the newest attempt is judged, so one that loaded nothing ends the waiting even if an
    // earlier one made progress.
    for (int restart = 1; fetch.found == 1 && restart <= kFetchRestarts && AttemptMadeProgress(fetch.text);
         ++restart) {
        ui.AppendToLog("\r\nThe network loses packets: the router starts the fetch again (" + std::to_string(restart) +
                       " of " + std::to_string(kFetchRestarts) + ").\r\n");
        earlierAttempts += fetch.text;
        fetch = console.ContinueCapture(fetchEnds, fetchWait, true);
    }
    // Puts the earlier attempts back in front, so that the failure is read from the whole
    // exchange.
    fetch.text.insert(0, earlierAttempts);
    // After "done" the capture stays open, because the size and the prompt are still to come.
    if (!fetch || fetch.found != 0)
        console.EndCapture();
    // No end token came: a cleared downloadRunning means that the user stopped it, otherwise the
    // time ran out.
    if (!fetch)
        return {link->downloadRunning ? OutcomeKind::FetchFailed : OutcomeKind::Stopped};
    if (fetch.found >= kFirstBannerMark) {
        ui.AppendToLog("\r\nThe router restarted during the TFTP fetch (its boot banner came).\r\n");
        return {OutcomeKind::FetchFailed, std::string("The router restarted during the TFTP fetch, so its RAM lost "
                                                      "the image.\n") + messages::kFlashUntouched};
    }
    if (fetch.found != 0)
        return FetchGaveUp(fetch, server, router);
    // The size line follows "done", then the prompt.
    std::string fetched = fetch.text;
    // Searched from the last "done" on, so that a prompt earlier in the text is not taken for the
    // one that ends the command.
    if (fetched.find(prompt, fetched.rfind("done")) == std::string::npos)
        fetched += console.ContinueCapture({{prompt}}, 10s).text;
    else
        console.EndCapture();
    if (checks.verify) {
        const std::optional<std::uint64_t> received = TftpBytesTransferred(fetched);
        // An unreadable count is empty and equals no size, so it is a mismatch too and leads to
        // another fetch.
        if (received != image->size)
            return {OutcomeKind::RamMismatch, "The router received " +
                                                  (received ? std::to_string(*received) : "an unknown number of") +
                                                  " bytes; the file has " + std::to_string(image->size) + ".\n" +
                                                  messages::kFlashUntouched};
    }
    return WriteFlash(*image, target, timeouts.flashMs);
}

// Turns a fetch that ended without "done" into an outcome with advice, and brings the monitor back
// to its prompt when it is still retrying.
Outcome NetworkUpgrade::FetchGaveUp(const Capture& fetch, const std::string& server, const std::string& router)
{
    const std::optional<FetchFailure> failure = FetchFailureIn(fetch.text);
    if (!failure) // the command ended without the image
        return {OutcomeKind::FetchFailed, "The router said:\n" + QuotedLines(ConsoleLines(fetch.text))};
    // The boot monitor retries for ever: stop it.
    const std::string prompt = console.Prompt();
    // The call in the condition does the work: up to three interrupts, each waiting a second for
    // the prompt. The outcome is a failure either way, so a missing prompt is not reported.
    for (int attempt = 0; attempt < 3 && !console.SendAndCapture(kInterrupt, {{prompt}}, 1s); ++attempt) {
    }
    if (failure->retriesExceeded)
        return {OutcomeKind::FetchFailed,
                "The router could not reach this PC's TFTP server at " + server + ": check the Ethernet cable, "
                "that " + server + " is on the router's network (the router takes " + router +
                "), that the firewall lets UDP port 69 in, and that no other TFTP server holds port 69."};
    return {OutcomeKind::FetchFailed,
            "The TFTP server at " + server + " answered the router with the error " + failure->serverError + "."};
}

} // namespace ostrel

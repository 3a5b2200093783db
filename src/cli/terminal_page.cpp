/*
 * Stands in for the upgrade window on a terminal: the session's log text goes to standard output
 * as it comes, boxes become prefixed lines and hints become notes. It also keeps what RouterFlash
 * asks for later, namely the phase and its start, the Start state and the last box. The mutex
 * guards the last log line, the last box and the phase's time, and is released before the terminal
 * is written to.
 */
#include "cli/terminal_page.h"

#include "upgrade/explain.h"
#include "host/host_addresses.h"
#include "upgrade/stopped_write.h"

#include <algorithm>
#include <charconv>

namespace ostrel {

std::string WaitingForRouterNote(const std::string& port)
{
    if (StoppedWriteOn(port))
        return std::string("ostrel-cli: ") + kMayStillBeWriting + " on " + port;
    return "ostrel-cli: waiting for the boot monitor on " + port + ": power the router on now";
}

TerminalPage::TerminalPage(Terminal& terminal, std::optional<std::string> chosenAddress)
    : terminal(terminal), address(std::move(chosenAddress))
{
    // An address given by the user is taken as it is; otherwise the list's selected entry is used,
    // and with none selected the address stays unset.
    if (!address) {
        const ChoiceList list = RefreshAddressList();
        if (const std::string* first = list.Selected())
            address = *first;
    }
}

namespace {
// The code of the serial sequence's log line "error:CODE" after a failed transfer.
std::optional<int> YmodemResultIn(const std::string& text)
{
    constexpr std::string_view prefix = "error:";
    if (text.rfind(prefix, 0) != 0)
        return std::nullopt;
    int code = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data() + prefix.size(), end, code);
    const std::string_view rest(stop, static_cast<std::size_t>(end - stop));
    // Only line ends may follow the number: "error:5\r\n" gives 5, while "error:5 x", "error:" and
    // a number too large for int give nothing.
    if (error != std::errc() || rest.find_first_not_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    return code;
}

// The last line of text that holds more than line ends.
std::string LastLine(const std::string& text)
{
    const std::size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "";
    // For "abc\r\ndef\r\n" the search back from the "f" finds the line end before "def", which is
    // returned without its own line end.
    const std::size_t start = text.find_last_of("\r\n", end);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    return text.substr(first, end + 1 - first);
}
} // namespace

void TerminalPage::AppendToLog(const std::string& text)
{
    std::string line = LastLine(text);
    // Text of line ends alone keeps the earlier line, which ShowMessage compares with.
    if (!line.empty()) {
        std::lock_guard guard(mutex);
        lastLogLine = line;
    }
    if (stopped) {
        // A stopped YMODEM load's result code is the stop's doing: said so instead.
        terminal.Write(YmodemResultIn(text) ? "stopped\r\n" : text);
        return;
    }
    terminal.Write(text);
    if (const std::optional<int> code = YmodemResultIn(text))
        if (const char* meaning = YmodemErrorMeaning(*code))
            terminal.Note("ostrel-cli: YMODEM error " + std::to_string(*code) + ": " + meaning);
}

void TerminalPage::ShowMessage(const std::string& text)
{
    {
        std::lock_guard guard(mutex);
        // After a stop, a box that only repeats the last log line is dropped, and lastBox keeps
        // its earlier text.
        if (stopped && text == lastLogLine)
            return;
        lastBox = text.substr(0, text.find('\n'));
    }
    std::string lines;
    // The bound includes text.size(), so an empty text still gives one prefixed line. The lines
    // are gathered for a single WriteLine, so output from another thread cannot come between them.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.append(lines.empty() ? "ostrel: " : "\nostrel: ").append(text, at, end - at);
        at = end + 1;
    }
    terminal.WriteLine(lines);
}

void TerminalPage::ShowHint(const std::string& text)
{
    terminal.Note("ostrel-cli: " + text);
}

void TerminalPage::EnableStart(bool enabled)
{
    startEnabled = enabled;
}

void TerminalPage::SetStartCaption(const std::string&) {}

std::optional<std::string> TerminalPage::SelectedAddress()
{
    return address;
}

void TerminalPage::EnterPhase(Phase entered)
{
    {
        std::lock_guard guard(mutex);
        phaseEntered = std::chrono::steady_clock::now();
    }
    // The phase is set before the flag, so a reader that finds phaseReported true does not get a
    // phase that was never entered.
    phase = entered;
    phaseReported = true;
}

std::optional<Phase> TerminalPage::ReportedPhase() const
{
    // No value makes RouterFlash::AtRisk fall back on the Start state and the bar.
    if (!phaseReported)
        return std::nullopt;
    return phase.load();
}

std::chrono::steady_clock::time_point TerminalPage::PhaseEntered()
{
    std::lock_guard guard(mutex);
    return phaseEntered;
}

std::string TerminalPage::LastBox()
{
    std::lock_guard guard(mutex);
    return lastBox;
}

} // namespace ostrel

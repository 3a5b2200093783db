/*
 * Runs the TFTP server by itself until a stop signal is counted, printing a line for each transfer
 * that finishes or fails. RunTftpd checks --home before anything is started, then sets the
 * read-only flag, starts the server with its hooks and polls the signal count. The hooks hold a
 * reference to the local Terminal, so each return after StartTftpServer first calls
 * ForgetTftpHooks. A bad folder returns kExitUsage, a failed start kExitTftpCannotStart and a stop
 * by signal kExitSuccess.
 */
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "cli/tftp_hooks.h"

#include "tftp/server.h"
#include "tftp/settings.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace ostrel {

namespace {


// One line per transfer, when it ends: client, direction, file, bytes, result.
TftpObserver TransferLog(Terminal& terminal)
{
    return [&terminal](const TftpTransferEvent& event) {
        const bool finished = event.kind == TftpTransferEvent::Kind::Finished;
        if (!finished && event.kind != TftpTransferEvent::Kind::Failed)
            return;
        std::string line = std::string(event.client) + (event.write ? " write " : " read ") +
                           std::string(event.file) + " " + std::to_string(event.bytesDone);
        // A fileSize of 0 drops the "of" part: "CLIENT read fw.bin 512 bytes: done" instead of
        // "512 of 512 bytes".
        if (event.fileSize)
            line += " of " + std::to_string(event.fileSize);
        line += " bytes: ";
        line += finished ? std::string("done") : "failed (" + std::string(event.error) + ")";
        terminal.WriteLine(line);
    };
}

// The folder as the server puts it in front of a name: absolute, with its separator.
std::optional<std::string> HomeFolder(const std::string& folder, Terminal& terminal)
{
    std::error_code error;
    // With the error_code overload a missing path gives false here, not an exception.
    if (!std::filesystem::is_directory(folder, error)) {
        terminal.Note("ostrel-cli: --home " + folder + " is not a folder");
        return std::nullopt;
    }
    // With /srv as the current folder, "a/../fw" becomes "/srv/fw" and then gets its final "/".
    std::string home = std::filesystem::absolute(folder, error).lexically_normal().string();
    if (home.empty() || home.back() != '/')
        home += '/';
    return home;
}

std::string UploadRule()
{
    if (TftpReadOnly)
        return "uploads refused (--read-only)";
    return TftpOverwrite ? "uploads accepted, existing files replaced"
                                 : "uploads accepted as new files only";
}

} // namespace

int RunTftpd(const TftpdOptions& options)
{
    Terminal terminal;
    StopSignals signals;
    std::optional<std::string> home;
    // Without --home the assignment is skipped and home stays empty, which also skips both
    // SetTftpHomeFolder calls.
    if (options.home && !(home = HomeFolder(*options.home, terminal)))
        return kExitUsage;
    if (home && !SetTftpHomeFolder(*home)) {
        terminal.Note("ostrel-cli: --home " + *home + " is longer than 511 characters");
        return kExitUsage;
    }
    TftpReadOnly = options.readOnly;
    TftpServer server;
    if (!StartTftpServer(server, terminal, TransferLog(terminal), options.tftpPort)) {
        terminal.Note(std::string("ostrel-cli: ") + AdviceFor(kExitTftpCannotStart));
        ForgetTftpHooks();
        return kExitTftpCannotStart;
    }
    if (home)
        SetTftpHomeFolder(*home); // the command line wins over the settings file's "home"
    terminal.Note("ostrel-cli: TFTP server on UDP port " + std::to_string(server.Port()) + ", serving " +
                  GetTftpHomeFolder() + ", " + UploadRule() + " (Ctrl-C ends)");
    while (signals.Count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stopped before the hooks go, so a transfer that the stop ends can still be logged.
    server.Stop();
    ForgetTftpHooks();
    return kExitSuccess;
}

} // namespace ostrel

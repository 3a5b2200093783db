#include "cli/tftp_hooks.h"

#include "host/udp_port_holder.h"

#include <filesystem>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace ostrel {

bool StartTftpServer(TftpServer& server, Terminal& terminal, TftpObserver observer, std::uint16_t port)
{
    return StartTftpServer(server, [&terminal](std::string_view line) { terminal.Note(line); }, std::move(observer),
                           port);
}

bool StartTftpServer(TftpServer& server, const NoteSink& note, TftpObserver observer, std::uint16_t port)
{
    // Both hooks are in place before Start, so lines logged while starting already reach note.
    SetTftpLog([note](const std::string& line) { note("ostrel-cli: " + line); });
    SetTftpObserver(std::move(observer));
    const TftpStartResult started = server.Start(port);
    if (!started) {
        // note takes a single line, so the line ends at the failure text's end are cut off.
        std::string text = started.failure;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        note("ostrel: " + text);
    }
    return static_cast<bool>(started);
}

namespace {
#ifdef _WIN32
constexpr char kHolderFinder[] = "`netstat -a -b -p UDP` in a command prompt run as administrator";
#else
constexpr char kHolderFinder[] = "`sudo ss -ulpn 'sport = :PORT'`";

std::string ProgramPath()
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", error);
    return error ? "ostrel-cli" : path.string();
}
#endif

// Another port helps only where the routers can be sent to it: a boot monitor asks port 69.
std::string OtherPortAdvice(std::uint16_t port)
{
    return port == 69 ? " (the boot monitor fetches from port 69 only: another --tftp-port does not help it)"
                      : ", or choose another --tftp-port";
}
} // namespace

void AdviseTftpStart(const NoteSink& note, std::uint16_t port)
{
    const std::string portText = std::to_string(port);
    if (UdpPortInUse(port)) {
        std::string holder = UdpPortHolder(port);
        if (holder.empty()) {
            // For port 69 the ss filter becomes "sport = :69"; the Windows text holds no PORT and
            // stays as it is.
            std::string finder = kHolderFinder;
            if (const std::size_t at = finder.find("PORT"); at != std::string::npos)
                finder.replace(at, 4, portText);
            holder = "another program (" + finder + " names it)";
        }
        note("ostrel-cli: UDP port " + portText + " is held by " + holder + ": stop it" + OtherPortAdvice(port));
        return;
    }
#ifndef _WIN32
    // Linux by default keeps ports below 1024 for root or a holder of cap_net_bind_service; this
    // is considered only once the port was not found in use.
    if (port < 1024 && ::geteuid() != 0) {
        note("ostrel-cli: binding UDP port " + portText + " needs a right this program lacks; give it once with: "
             "sudo setcap cap_net_bind_service=+ep " + ProgramPath());
        return;
    }
#endif
    note("ostrel-cli: stop the program that holds UDP port " + portText + OtherPortAdvice(port));
}

void ForgetTftpHooks()
{
    SetTftpObserver({});
    SetTftpLog({});
}

} // namespace ostrel

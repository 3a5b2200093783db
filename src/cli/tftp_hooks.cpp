#include "cli/tftp_hooks.h"

#include "cli/exit_status.h"

#include <filesystem>
#ifndef _WIN32
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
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
    SetTftpLog([note](const std::string& line) { note("ostrel-cli: " + line); });
    SetTftpObserver(std::move(observer));
    const TftpStartResult started = server.Start(port);
    if (!started) {
        std::string text = started.failure;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        note("ostrel: " + text);
    }
    return static_cast<bool>(started);
}

namespace {
#ifndef _WIN32
// Whether binding the port fails because another socket has it.
bool UdpPortInUse(std::uint16_t port)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool inUse = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == EADDRINUSE;
    ::close(probe);
    return inUse;
}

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
#ifndef _WIN32
    if (UdpPortInUse(port)) {
        note("ostrel-cli: another program holds UDP port " + portText + " (sudo ss -ulpn 'sport = :" + portText +
             "' names it): stop it" + OtherPortAdvice(port));
        return;
    }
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

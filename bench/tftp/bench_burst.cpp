// Memory of the TFTP server through a burst of requests that are never acknowledged: the
// resident size before, at the end of the burst, and once the sweep has removed every
// transfer, with the open descriptors.
//
//   bench_tftp_burst [requests]   (default 20000)
#include "tftp/server.h"
#include "tftp/settings.h"
#include "tftp/transfer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long OpenDescriptors()
{
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// One read request from a new socket on 127.0.0.(1 + n % 200), closed at once.
void SendRequest(std::uint16_t port, int n, bool existing = true)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(n % 200));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    static const char request[] = "\0\1file\0octet\0interval\0" "2";
    static const char missing[] = "\0\1none\0octet";
    if (existing)
        ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    else
        ::sendto(fd, missing, sizeof missing, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
    char pattern[] = "/tmp/ostrel-burst-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    std::ofstream(folder + "/file") << std::string(100000, 'x');
    std::ofstream(folder + "/ostrel-burst.ini") << "[TFTP-OPTIONS]\nlisten-on=127.0.0.1\n";
    ostrel::SetTftpLog([](const std::string& line) { std::printf("  log: %s\n", line.c_str()); });
    ostrel::SetTftpExecutablePath(folder + "/ostrel-burst");
    ostrel::SetTftpHomeFolder(folder + "/");
    ostrel::TftpServer server;
    const ostrel::TftpStartResult started = server.Start(0);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.failure.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long baseline = ResidentKiB();
    const long descriptors = OpenDescriptors();

    for (int n = 0; n < requests; ++n)
        SendRequest(started.port, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long burst = ResidentKiB();

    // Every transfer asked for "interval 2": retransmitted after 1 s, then every 2 s, and
    // removed at the deadline after the last retransmission.
    std::this_thread::sleep_for(std::chrono::seconds(1 + 2 * ostrel::TftpRetransmissions + 2));
    SendRequest(started.port, 0, false); // a wake-up for one more sweep, refused
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = ResidentKiB();

    std::printf("%d requests never acknowledged, from 200 loopback addresses\n", requests);
    std::printf("resident KiB: before %ld, after the burst %ld, after the sweep %ld (%+ld against before)\n",
                baseline, burst, after, after - baseline);
    std::printf("open descriptors: before %ld, after the sweep %ld\n", descriptors, OpenDescriptors());
    server.Stop();
    std::filesystem::remove_all(folder);
    return 0;
}

// ostrel's TFTP server alone in a process, for the benchmark: the library's server thread on
// 127.0.0.1:PORT serving HOME, with no observer, until SIGTERM. It builds against any tree
// of the library, so that two trees can be timed in one run.
//
//   bench_tftp_ostrel PORT HOME   (HOME's parent folder gets the settings file)
#include "tftp/server.h"
#include "tftp/settings.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_tftp_ostrel PORT HOME\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // the server thread inherits the mask
    const std::filesystem::path home = std::filesystem::absolute(argv[2]);
    const std::string settings = home.parent_path() / "bench-ostrel";
    std::ofstream(settings + ".ini") << "[TFTP-OPTIONS]\nlisten-on=127.0.0.1\n";
    ostrel::SetTftpExecutablePath(settings);
    ostrel::SetTftpHomeFolder(home.string() + "/");
    ostrel::TftpServer server;
    const ostrel::TftpStartResult started = server.Start(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (!started) {
        std::fprintf(stderr, "bench_tftp_ostrel: %s\n", started.failure.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    return 0;
}

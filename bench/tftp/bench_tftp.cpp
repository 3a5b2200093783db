// Serves a 16 MiB file on loopback to curl, from ostrel's TFTP server and, side by side in
// the same run, from tftp-hpa's in.tftpd, and prints the median times and their ratio.
//
//   bench_tftp [runs [rows]]   (default 7 runs per row and server; rows such as "13")
#include "tftp/server.h"
#include "tftp/settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t ImageSize = 16u << 20;

struct Row {
    std::string name;
    int blockSize;
    int clients;
};

pid_t Spawn(const std::vector<std::string>& argv, bool quiet)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(fd);
    return ntohs(local.sin_port);
}

// True once a server on port answers a request for a missing file.
bool Answers(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    const char request[] = "\0\1missing\0octet";
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    pollfd watched{fd, POLLIN, 0};
    const bool answered = ::poll(&watched, 1, 200) > 0;
    ::close(fd);
    return answered;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Seconds for the row's clients to fetch the image from port; negative when a copy is wrong.
double TimeRow(const Row& row, std::uint16_t port, const std::string& folder, const std::string& image)
{
    std::vector<std::string> outputs;
    std::vector<pid_t> children;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < row.clients; ++i) {
        outputs.push_back(folder + "/out" + std::to_string(i));
        children.push_back(Spawn({"curl", "-sS", "--tftp-blksize", std::to_string(row.blockSize), "-o",
                                  outputs.back(),
                                  "tftp://127.0.0.1:" + std::to_string(port) + "/image"},
                                 false));
    }
    bool ok = true;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& output : outputs) {
        ok = ok && ReadAll(output) == image;
        std::filesystem::remove(output);
    }
    return ok ? seconds : -1;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string chosenRows = argc > 2 ? argv[2] : "123";
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = pattern;
    ::chmod(folder.c_str(), 0755);
    std::filesystem::create_directory(folder + "/serve");
    ::chmod((folder + "/serve").c_str(), 0755);

    std::string image(ImageSize, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    std::ofstream(folder + "/serve/image", std::ios::binary) << image;
    ::chmod((folder + "/serve/image").c_str(), 0644);

    // ostrel's server, on its own settings file and an ephemeral loopback port.
    std::ofstream(folder + "/ostrel-bench.ini") << "[TFTP-OPTIONS]\nlisten-on=127.0.0.1\n";
    ostrel::SetTftpExecutablePath(folder + "/ostrel-bench");
    ostrel::SetTftpHomeFolder(folder + "/serve/");
    ostrel::TftpServer ostrel;
    const std::uint16_t ostrelPort = ostrel.Start(0).port;

    const std::uint16_t hpaPort = FreeLoopbackPort();
    const pid_t hpa = Spawn({"in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(hpaPort), "-s",
                             folder + "/serve"},
                            true);
    bool hpaReady = false;
    for (int attempt = 0; attempt < 50 && !hpaReady; ++attempt)
        hpaReady = Answers(hpaPort);
    if (ostrelPort == 0 || hpa < 0 || !hpaReady) {
        std::fprintf(stderr, "cannot start both servers\n");
        if (hpa > 0)
            ::kill(hpa, SIGTERM);
        std::filesystem::remove_all(folder);
        return 1;
    }

    const Row rows[] = {
        {"curl, blksize 512", 512, 1},
        {"curl, blksize 1468", 1468, 1},
        {"16 curl clients, blksize 512", 512, 16},
    };
    std::printf("16 MiB over loopback, %d runs per row and server, median seconds\n\n", runs);
    std::printf("%-30s %10s %10s %8s\n", "row", "ostrel", "in.tftpd", "ratio");
    bool allCorrect = true;
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        if (chosenRows.find(static_cast<char>('1' + index)) == std::string::npos)
            continue;
        std::vector<double> ours;
        std::vector<double> theirs;
        for (int run = 0; run < runs; ++run) {
            // Alternate which server goes first, so that drifts in load hit both alike.
            const bool ostrelFirst = run % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool isOstrel = (turn == 0) == ostrelFirst;
                const double seconds =
                    TimeRow(row, isOstrel ? ostrelPort : hpaPort, folder, image);
                allCorrect = allCorrect && seconds >= 0;
                (isOstrel ? ours : theirs).push_back(seconds);
            }
        }
        const double ourMedian = Median(ours);
        const double theirMedian = Median(theirs);
        std::printf("%-30s %10.3f %10.3f %8.2f\n", row.name.c_str(), ourMedian, theirMedian,
                    ourMedian / theirMedian);
        std::fflush(stdout);
    }

    ostrel.Stop();
    ::kill(hpa, SIGTERM);
    ::waitpid(hpa, nullptr, 0);
    std::filesystem::remove_all(folder);
    if (!allCorrect) {
        std::fprintf(stderr, "a copy was wrong or a client failed\n");
        return 1;
    }
    return 0;
}

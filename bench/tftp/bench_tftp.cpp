// Serves a 16 MiB file on loopback from three servers, interleaved run by run: ostrel's TFTP
// server, tftp-hpa's in.tftpd and a minimal reference server (bench_tftp_reference: the
// limit of a stop-and-wait server). Each row fetches the file with one client program; each
// run times every server once, in a rotating order, and the table gives the median of the
// paired ratios of each run.
//
//   bench_tftp [runs [rows]]   (default 11 runs; rows as digits, such as "125"; default all)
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
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t ImageSize = 16u << 20;

enum class Client { Curl, TftpHpa, Atftp };

struct Row {
    Client client;
    int blockSize;
    int clients; // run at once, each with its own copy
};

const char* ClientName(Client client)
{
    switch (client) {
    case Client::Curl:
        return "curl";
    case Client::TftpHpa:
        return "tftp-hpa";
    case Client::Atftp:
        return "atftp";
    }
    return "?";
}

// The client's command line for one download; 512 is asked for without an option where the
// client allows it, as a plain RFC 1350 request.
std::vector<std::string> ClientCommand(const Row& row, std::uint16_t port, const std::string& output)
{
    const std::string portText = std::to_string(port);
    const std::string size = std::to_string(row.blockSize);
    switch (row.client) {
    case Client::Curl:
        return {"curl", "-sS", "--tftp-blksize", size, "-o", output,
                "tftp://127.0.0.1:" + portText + "/image"};
    case Client::TftpHpa:
        return {"tftp", "-m", "binary", "127.0.0.1", portText, "-c", "get", "image", output};
    case Client::Atftp:
        if (row.blockSize == 512)
            return {"atftp", "--get", "-r", "image", "-l", output, "127.0.0.1", portText};
        return {"atftp", "--option", "blksize " + size, "--get", "-r", "image", "-l", output,
                "127.0.0.1", portText};
    }
    return {};
}

// Standard output goes to /dev/null, standard error is appended to errors (atftp chats there).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& errors = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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

// A server in a child process on a free loopback port; 0 when it does not answer.
std::uint16_t StartChildServer(const std::function<std::vector<std::string>(const std::string&)>& command,
                               pid_t* child)
{
    const std::uint16_t port = FreeLoopbackPort();
    *child = Spawn(command(std::to_string(port)));
    for (int attempt = 0; attempt < 50 && *child > 0; ++attempt)
        if (Answers(port))
            return port;
    return 0;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Seconds for the row's clients to fetch the image from port; negative when a copy is wrong,
// with what the clients said on standard error.
double TimeRow(const Row& row, std::uint16_t port, const std::string& folder, const std::string& image)
{
    const std::string errors = folder + "/client-errors";
    std::filesystem::remove(errors);
    std::vector<std::string> outputs;
    std::vector<pid_t> children;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < row.clients; ++i) {
        outputs.push_back(folder + "/out" + std::to_string(i));
        children.push_back(Spawn(ClientCommand(row, port, outputs.back()), errors));
    }
    bool ok = true;
    for (pid_t child : children) {
        int status = 0;
        ok = ok && child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& output : outputs) {
        ok = ok && ReadAll(output) == image;
        std::filesystem::remove(output);
    }
    if (!ok)
        std::fprintf(stderr, "%s on port %u failed:\n%s\n", ClientName(row.client), port,
                     ReadAll(errors).c_str());
    return ok ? seconds : -1;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

enum ServerIndex { Ostrel, Hpa, Reference, ServerCount };

// The order of the servers in a run: all six orders in turn, so that a drift in the
// machine's load meets each server in each place alike.
std::vector<int> RunOrder(int run)
{
    std::vector<int> order = {Ostrel, Hpa, Reference};
    for (int step = 0; step < run % 6; ++step)
        std::next_permutation(order.begin(), order.end());
    return order;
}

struct RowResult {
    double medianSeconds[ServerCount];
    double ostrelToHpa;
    double referenceToHpa;
    double ostrelToReference;
    bool correct;
};

RowResult MeasureRow(const Row& row, int runs, const std::uint16_t (&ports)[ServerCount],
                     const std::string& folder, const std::string& image)
{
    std::vector<double> seconds[ServerCount];
    std::vector<double> ostrelToHpa, referenceToHpa, ostrelToReference;
    bool correct = true;
    for (int run = 0; run < runs; ++run) {
        double times[ServerCount];
        for (int server : RunOrder(run)) {
            times[server] = TimeRow(row, ports[server], folder, image);
            correct = correct && times[server] >= 0;
            seconds[server].push_back(times[server]);
        }
        ostrelToHpa.push_back(times[Ostrel] / times[Hpa]);
        referenceToHpa.push_back(times[Reference] / times[Hpa]);
        ostrelToReference.push_back(times[Ostrel] / times[Reference]);
    }
    RowResult result{};
    for (int server = 0; server < ServerCount; ++server)
        result.medianSeconds[server] = Median(seconds[server]);
    result.ostrelToHpa = Median(ostrelToHpa);
    result.referenceToHpa = Median(referenceToHpa);
    result.ostrelToReference = Median(ostrelToReference);
    result.correct = correct;
    return result;
}

std::string MakeImage(const std::string& folder)
{
    std::string image(ImageSize, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    std::filesystem::create_directory(folder + "/serve");
    ::chmod((folder + "/serve").c_str(), 0755);
    std::ofstream(folder + "/serve/image", std::ios::binary) << image;
    ::chmod((folder + "/serve/image").c_str(), 0644);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const std::string chosenRows = argc > 2 ? argv[2] : "123456";
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = pattern;
    ::chmod(folder.c_str(), 0755);
    const std::string image = MakeImage(folder);

    // ostrel's server, on its own settings file and an ephemeral loopback port.
    std::ofstream(folder + "/ostrel-bench.ini") << "[TFTP-OPTIONS]\nlisten-on=127.0.0.1\n";
    ostrel::SetTftpExecutablePath(folder + "/ostrel-bench");
    ostrel::SetTftpHomeFolder(folder + "/serve/");
    ostrel::TftpServer ostrel;
    std::uint16_t ports[ServerCount] = {};
    ports[Ostrel] = ostrel.Start(0).port;

    pid_t hpa = -1;
    pid_t reference = -1;
    ports[Hpa] = StartChildServer(
        [&](const std::string& port) {
            return std::vector<std::string>{"in.tftpd", "-L", "-a", "127.0.0.1:" + port, "-s",
                                            folder + "/serve"};
        },
        &hpa);
    ports[Reference] = StartChildServer(
        [&](const std::string& port) {
            return std::vector<std::string>{BENCH_TFTP_REFERENCE, port, folder + "/serve/image"};
        },
        &reference);
    const auto stopChildren = [&] {
        for (pid_t child : {hpa, reference}) {
            if (child > 0) {
                ::kill(child, SIGTERM);
                ::waitpid(child, nullptr, 0);
            }
        }
    };
    if (ports[Ostrel] == 0 || ports[Hpa] == 0 || ports[Reference] == 0) {
        std::fprintf(stderr, "cannot start the three servers\n");
        stopChildren();
        std::filesystem::remove_all(folder);
        return 1;
    }

    const Row rows[] = {
        {Client::Curl, 512, 1},  {Client::Curl, 1468, 1},  {Client::TftpHpa, 512, 1},
        {Client::Atftp, 512, 1}, {Client::Atftp, 1468, 1}, {Client::Curl, 512, 8},
    };
    std::printf("16 MiB over loopback, %d runs, servers interleaved; seconds are medians, ratios "
                "medians of the paired ratios of each run\n\n",
                runs);
    std::printf("| client | blksize | clients | ostrel s | in.tftpd s | reference s | "
                "ostrel / in.tftpd | reference / in.tftpd | ostrel / reference |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    bool allCorrect = true;
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        if (chosenRows.find(static_cast<char>('1' + index)) == std::string::npos)
            continue;
        const RowResult result = MeasureRow(row, runs, ports, folder, image);
        allCorrect = allCorrect && result.correct;
        std::printf("| %s | %d | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |%s\n",
                    ClientName(row.client), row.blockSize, row.clients,
                    result.medianSeconds[Ostrel], result.medianSeconds[Hpa],
                    result.medianSeconds[Reference], result.ostrelToHpa, result.referenceToHpa,
                    result.ostrelToReference, result.correct ? "" : " (a copy was wrong)");
        std::fflush(stdout);
    }

    ostrel.Stop();
    stopChildren();
    std::filesystem::remove_all(folder);
    if (!allCorrect) {
        std::fprintf(stderr, "a copy was wrong or a client failed\n");
        return 1;
    }
    return 0;
}

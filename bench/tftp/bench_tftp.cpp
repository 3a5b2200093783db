// Serves a 16 MiB file on loopback from several servers, interleaved run by run: ostrel's
// TFTP server (bench_tftp_ostrel), tftp-hpa's in.tftpd, a minimal reference server
// (bench_tftp_reference: the limit of a stop-and-wait server) and, when given, an ostrel
// server built from another tree (--before). Each row fetches the file with one client
// program; each run times every server once, in a rotating order, and the table gives the
// median of the paired ratios of each run.
//
// --caps: every server holds, before each download, idle transfers that never acknowledge
// (from 127.0.0.1 and 127.0.0.2 to .8), so many that the download fills ostrel's caps: 64
// transfers open, 8 from the client's address. A check shows the next request refused.
//
//   bench_tftp [--caps] [--before BENCH_TFTP_OSTREL] [runs [rows]]
//   (default 11 runs; rows as digits, such as "125"; default all)
#include "server_probe.h"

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

// The servers, each a child process on a port of its own.
enum ServerIndex { Ostrel, Hpa, Reference, Before, ServerCount };

const char* const ServerNames[ServerCount] = {"ostrel", "in.tftpd", "reference", "before"};

struct Servers {
    std::vector<int> present; // ServerIndex values, in column order
    std::uint16_t ports[ServerCount] = {};
    pid_t children[ServerCount] = {-1, -1, -1, -1};

    bool Has(int server) const { return std::find(present.begin(), present.end(), server) != present.end(); }
    void Stop()
    {
        for (pid_t& child : children)
            if (child > 0) {
                ::kill(child, SIGTERM);
                ::waitpid(child, nullptr, 0);
                child = -1;
            }
    }
};

// The order of the servers in a run: each place in turn, forwards and then backwards, so
// that a drift in the machine's load meets each server in each place alike.
std::vector<int> RunOrder(const std::vector<int>& servers, int run)
{
    std::vector<int> order = servers;
    const int count = static_cast<int>(order.size());
    std::rotate(order.begin(), order.begin() + run % count, order.end());
    if (run / count % 2)
        std::reverse(order.begin(), order.end());
    return order;
}

sockaddr_in LoopbackAddress(std::uint8_t last, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000000u | last);
    address.sin_port = htons(port);
    return address;
}

// A UDP socket on 127.0.0.last; -1 when none could be had.
int BoundSocket(std::uint8_t last)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in local = LoopbackAddress(last, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendRequest(int fd, std::uint16_t port, const std::string& name)
{
    const std::string request = std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
    const sockaddr_in server = LoopbackAddress(1, port);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

void Drain(int fd)
{
    char sink[65536];
    while (::recv(fd, sink, sizeof sink, 0) >= 0) {
    }
}

// The first datagram to come to fd within a second; empty when none came.
std::string Answer(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 1000) <= 0)
        return {};
    char packet[65536];
    const ssize_t length = ::recv(fd, packet, sizeof packet, 0);
    return length > 0 ? std::string(packet, static_cast<std::size_t>(length)) : std::string();
}

// Transfers that never acknowledge, held open on every server: together with a row's clients
// they fill the caps (64 open, 8 per address).
class IdleLoad {
public:
    IdleLoad(bool active, int clients)
    {
        if (!active)
            return;
        constexpr int cap = 64;
        constexpr int perAddress = 8;
        for (int i = 0; i < cap - clients; ++i) {
            const int slot = i + clients; // the row's clients take the first places of 127.0.0.1
            for (auto& socketsOfServer : sockets)
                socketsOfServer.push_back(BoundSocket(static_cast<std::uint8_t>(1 + slot / perAddress)));
        }
    }
    // Each idle transfer is ended by an ERROR from its client, so that the next row's load
    // finds the places free.
    ~IdleLoad()
    {
        for (int server = 0; server < ServerCount; ++server)
            for (int fd : sockets[server]) {
                if (ports[server] != 0)
                    SendEnd(fd, ports[server]);
                ::close(fd);
            }
    }
    IdleLoad(const IdleLoad&) = delete;
    IdleLoad& operator=(const IdleLoad&) = delete;

    // Asked again before each download, so that none has timed out: a request from the same
    // address and port starts its transfer anew, with a fresh deadline.
    void Refresh(int server, std::uint16_t port)
    {
        ports[server] = port;
        for (int fd : sockets[server]) {
            Drain(fd);
            SendRequest(fd, port, "image");
        }
        for (int fd : sockets[server])
            Answer(fd); // each one's DATA 1: the transfer is open
    }

    // With the load held, one more transfer from the client's address gets in, and the next
    // one from anywhere is refused. The one let in then ends with an ERROR.
    std::string CheckCapsReached(std::uint16_t port, int clients)
    {
        if (sockets[0].empty())
            return "no idle load";
        std::string missing;
        const int admitted = BoundSocket(1);
        const int refused = BoundSocket(9);
        for (int i = 1; i < clients; ++i) { // stand-ins for the row's other clients
            const int other = BoundSocket(1);
            SendRequest(other, port, "image");
            Answer(other);
            standIns.push_back(other);
        }
        SendRequest(admitted, port, "image");
        if (Answer(admitted).substr(0, 2) != std::string("\0\3", 2))
            missing = "the last place was not given; ";
        SendRequest(refused, port, "image");
        const std::string refusal = Answer(refused);
        if (refusal.find("Server busy") == std::string::npos)
            missing += "a request beyond the cap was not refused";
        for (int fd : standIns) {
            SendEnd(fd, port);
            ::close(fd);
        }
        SendEnd(admitted, port);
        standIns.clear();
        ::close(admitted);
        ::close(refused);
        return missing.empty() ? "64 open, 8 from 127.0.0.1: the next request refused" : missing;
    }

private:
    static void SendEnd(int fd, std::uint16_t port)
    {
        const std::string error("\0\5\0\0end\0", 8);
        const sockaddr_in server = LoopbackAddress(1, port);
        ::sendto(fd, error.data(), error.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    }

    std::vector<int> sockets[ServerCount];
    std::uint16_t ports[ServerCount] = {};
    std::vector<int> standIns;
};

// Nanoseconds that the process's threads have run on a processor (their schedstat).
double CpuNanoseconds(pid_t process)
{
    double sum = 0;
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        double running = 0;
        std::ifstream(task.path() / "schedstat") >> running;
        sum += running;
    }
    return sum;
}

struct RowResult {
    double medianSeconds[ServerCount] = {};
    // The server's own processor time for a download, beside the reference's: the per-packet
    // cost steadier than the time, which the scheduler's placement of the two ends sways.
    double ostrelCpuToReference = 0;
    double beforeCpuToReference = 0;
    double ostrelToHpa = 0;
    double referenceToHpa = 0;
    double ostrelToReference = 0;
    double beforeToReference = 0;
    double ostrelToBefore = 0;
    bool correct = true;
};

RowResult MeasureRow(const Row& row, int runs, Servers& servers, IdleLoad& load, const std::string& folder,
                     const std::string& image)
{
    std::vector<double> seconds[ServerCount];
    std::vector<double> ostrelToHpa, referenceToHpa, ostrelToReference, beforeToReference, ostrelToBefore;
    std::vector<double> ostrelCpuToReference, beforeCpuToReference;
    RowResult result;
    for (int run = 0; run < runs; ++run) {
        double times[ServerCount] = {};
        double cpu[ServerCount] = {};
        for (int server : RunOrder(servers.present, run)) {
            load.Refresh(server, servers.ports[server]);
            const double cpuBefore = CpuNanoseconds(servers.children[server]);
            times[server] = TimeRow(row, servers.ports[server], folder, image);
            cpu[server] = CpuNanoseconds(servers.children[server]) - cpuBefore;
            result.correct = result.correct && times[server] >= 0;
            seconds[server].push_back(times[server]);
        }
        ostrelToHpa.push_back(times[Ostrel] / times[Hpa]);
        referenceToHpa.push_back(times[Reference] / times[Hpa]);
        ostrelToReference.push_back(times[Ostrel] / times[Reference]);
        ostrelCpuToReference.push_back(cpu[Ostrel] / cpu[Reference]);
        if (servers.Has(Before)) {
            beforeCpuToReference.push_back(cpu[Before] / cpu[Reference]);
            beforeToReference.push_back(times[Before] / times[Reference]);
            ostrelToBefore.push_back(times[Ostrel] / times[Before]);
        }
    }
    for (int server : servers.present)
        result.medianSeconds[server] = Median(seconds[server]);
    result.ostrelToHpa = Median(ostrelToHpa);
    result.referenceToHpa = Median(referenceToHpa);
    result.ostrelToReference = Median(ostrelToReference);
    result.ostrelCpuToReference = Median(ostrelCpuToReference);
    if (servers.Has(Before)) {
        result.beforeCpuToReference = Median(beforeCpuToReference);
        result.beforeToReference = Median(beforeToReference);
        result.ostrelToBefore = Median(ostrelToBefore);
    }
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

// The command line of each server for a port.
std::function<std::vector<std::string>(const std::string&)> ServerCommand(int server, const std::string& folder,
                                                                          const std::string& before)
{
    const std::string serve = folder + "/serve";
    switch (server) {
    case Ostrel:
        return [=](const std::string& port) { return std::vector<std::string>{BENCH_TFTP_OSTREL, port, serve}; };
    case Before:
        return [=](const std::string& port) { return std::vector<std::string>{before, port, serve}; };
    case Hpa:
        return [=](const std::string& port) {
            return std::vector<std::string>{"in.tftpd", "-L", "-a", "127.0.0.1:" + port, "-s", serve};
        };
    default:
        return [=](const std::string& port) {
            return std::vector<std::string>{BENCH_TFTP_REFERENCE, port, serve + "/image"};
        };
    }
}

void PrintHeader(const Servers& servers, int runs, bool caps)
{
    std::printf("16 MiB over loopback, %d runs, servers interleaved%s; seconds are medians, ratios "
                "medians of the paired ratios of each run\n\n",
                runs, caps ? ", caps filled by idle transfers" : "");
    std::printf("| client | blksize | clients |");
    for (int server : servers.present)
        std::printf(" %s s |", ServerNames[server]);
    std::printf(" ostrel / in.tftpd | reference / in.tftpd | ostrel / reference |");
    if (servers.Has(Before))
        std::printf(" before / reference | ostrel / before |");
    std::printf(" ostrel CPU / reference CPU |");
    if (servers.Has(Before))
        std::printf(" before CPU / reference CPU |");
    std::printf("\n|---|---|---|");
    for (std::size_t i = 0; i < servers.present.size() + 4 + (servers.Has(Before) ? 3 : 0); ++i)
        std::printf("---|");
    std::printf("\n");
    std::fflush(stdout);
}

void PrintRow(const Row& row, const Servers& servers, const RowResult& result)
{
    std::printf("| %s | %d | %d |", ClientName(row.client), row.blockSize, row.clients);
    for (int server : servers.present)
        std::printf(" %.3f |", result.medianSeconds[server]);
    std::printf(" %.3f | %.3f | %.3f |", result.ostrelToHpa, result.referenceToHpa, result.ostrelToReference);
    if (servers.Has(Before))
        std::printf(" %.3f | %.3f |", result.beforeToReference, result.ostrelToBefore);
    std::printf(" %.3f |", result.ostrelCpuToReference);
    if (servers.Has(Before))
        std::printf(" %.3f |", result.beforeCpuToReference);
    std::printf("%s\n", result.correct ? "" : " (a copy was wrong)");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    bool caps = false;
    std::string before;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const std::string option = argv[first];
        if (option == "--caps")
            caps = true;
        else if (option == "--before" && first + 1 < argc)
            before = argv[++first];
        else {
            std::fprintf(stderr, "usage: bench_tftp [--caps] [--before BENCH_TFTP_OSTREL] [runs [rows]]\n");
            return 2;
        }
    }
    const int runs = argc > first ? std::max(1, std::atoi(argv[first])) : 11;
    const std::string chosenRows = argc > first + 1 ? argv[first + 1] : "123456";
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = pattern;
    ::chmod(folder.c_str(), 0755);
    const std::string image = MakeImage(folder);

    Servers servers;
    servers.present = {Ostrel, Hpa, Reference};
    if (!before.empty())
        servers.present.push_back(Before);
    bool started = true;
    for (int server : servers.present) {
        servers.ports[server] = StartChildServer(ServerCommand(server, folder, before), &servers.children[server]);
        started = started && servers.ports[server] != 0;
    }
    if (!started) {
        std::fprintf(stderr, "cannot start the servers\n");
        servers.Stop();
        std::filesystem::remove_all(folder);
        return 1;
    }

    const Row rows[] = {
        {Client::Curl, 512, 1},  {Client::Curl, 1468, 1},  {Client::TftpHpa, 512, 1},
        {Client::Atftp, 512, 1}, {Client::Atftp, 1468, 1}, {Client::Curl, 512, 8},
    };
    PrintHeader(servers, runs, caps);
    bool allCorrect = true;
    std::string capsChecks;
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        if (chosenRows.find(static_cast<char>('1' + index)) == std::string::npos)
            continue;
        IdleLoad load(caps, row.clients);
        if (caps)
            for (int server : servers.present)
                if (server == Ostrel || server == Before) {
                    load.Refresh(server, servers.ports[server]);
                    capsChecks += std::string("  ") + ClientName(row.client) + " " + std::to_string(row.blockSize) +
                                  ", " + ServerNames[server] + ": " +
                                  load.CheckCapsReached(servers.ports[server], row.clients) + "\n";
                }
        const RowResult result = MeasureRow(row, runs, servers, load, folder, image);
        allCorrect = allCorrect && result.correct;
        PrintRow(row, servers, result);
    }
    if (caps)
        std::printf("\ncaps, checked before each row:\n%s", capsChecks.c_str());

    servers.Stop();
    std::filesystem::remove_all(folder);
    if (!allCorrect) {
        std::fprintf(stderr, "a copy was wrong or a client failed\n");
        return 1;
    }
    return 0;
}

// The router simulator's TFTP clients fetch an image over a lossy LAN (--net-loss, both ways)
// at U-Boot's real time-outs (5 s, ten per fetch, netretry=no: one attempt), from ostrel's
// server, dnsmasq and tftpd-hpa. As the network upgrade does, a fetch whose RAM does not hold
// the image (crc32: a block lost leaves a hole the client does not notice) is fetched again, up
// to twice, and its time counts. For each client, size and loss it prints, per server, the
// fetches that ended byte-identical, the median time of those, the client's time-outs against
// the packets it lost (every lost DATA that the server resends in time costs none), and the
// fetches again.
//
// Runs inside a network namespace of its own (dnsmasq serves port 69 only); all fetches go
// at once, each with its own simulator and source address. The times without loss reflect
// that: ostrel and dnsmasq serve every transfer on one thread, in.tftpd forks a process per
// transfer (bench_tftp times fetches alone).
//
// Needs dnsmasq and in.tftpd: scripts/install-missing.sh dnsmasq-base tftpd-hpa (neither is
// started as a service; the bench runs them as its own processes).
//
//   bench_tftp_lossy [runs [MiB,... [percent,...]]]   (default 3 4,16 0,1,2,5)
#include "server_probe.h"

#include "sim_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* InsideVariable = "OSTREL_BENCH_LOSSY_INSIDE";
constexpr int FetchLimitMs = 1200000; // a fetch still running then counts as not completed
constexpr int Refetches = 2;           // after a RAM check that fails, as the network upgrade
constexpr std::uint16_t DnsmasqPort = 69;

enum Server { Ostrel, Dnsmasq, Hpa, ServerCount };
const char* const ServerNames[] = {"ostrel", "dnsmasq", "tftpd-hpa"};
const char* const Clients[] = {"1.1", "2023"};

// The server's pid, or -1 (said on standard error) when it cannot be started.
pid_t StartServer(const std::vector<std::string>& argv)
{
    try {
        return SpawnQuietly(argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tftp_lossy: %s\n", error.what());
        return -1;
    }
}

bool WaitUntilAnswers(std::uint16_t port)
{
    for (int attempt = 0; attempt < 50; ++attempt)
        if (Answers(port))
            return true;
    return false;
}

struct Fetch {
    int client;
    int mib;
    int percent;
    int server;
    int run;
    // Results
    bool done = false;
    double seconds = 0;
    unsigned timeouts = 0;
    unsigned lostSent = 0; // requests and ACKs
    unsigned lostData = 0;
    unsigned refetches = 0;
};

// The images by size in MiB, read by every fetch.
std::map<int, std::vector<std::uint8_t>> images;

constexpr const char* Report = " time-outs; the network lost";

int Reports(const std::string& diagnostics)
{
    int count = 0;
    for (std::size_t at = diagnostics.find(Report); at != std::string::npos; at = diagnostics.find(Report, at + 1))
        ++count;
    return count;
}

// Sums the client's loss reports of every attempt into fetch.
void CountLosses(const std::string& diagnostics, Fetch& fetch)
{
    for (std::size_t report = diagnostics.find(Report); report != std::string::npos;
         report = diagnostics.find(Report, report + 1)) {
        unsigned timeouts = 0, lostSent = 0, lostData = 0;
        if (std::sscanf(diagnostics.c_str() + diagnostics.rfind("tftp: ", report),
                        "tftp: %u time-outs; the network lost %u of the packets sent and %u", &timeouts, &lostSent,
                        &lostData) == 3) {
            fetch.timeouts += timeouts;
            fetch.lostSent += lostSent;
            fetch.lostData += lostData;
        }
    }
}

// Each fetch from an address of its own, as each router has one: a server's share per
// address is not the bench's limit.
void Measure(Fetch& fetch, std::uint16_t port, int index)
{
    const std::uint64_t seed = 1000u * static_cast<unsigned>(fetch.run) + 10u * static_cast<unsigned>(fetch.percent) +
                               static_cast<unsigned>(fetch.mib);
    std::vector<std::string> flags =
        TftpFlags(port, {"--tftp-timeout", "5000", "--tftp-retries", "10", "--env", "netretry=no", "--tftp-client",
                         Clients[fetch.client], "--tftp-source",
                         "127.0." + std::to_string(1 + index / 200) + "." + std::to_string(1 + index % 200),
                         "--net-loss",
                         std::to_string(fetch.percent / 100.0) + ":" + std::to_string(seed)});
    RouterAtPrompt router(flags);
    const auto started = std::chrono::steady_clock::now();
    int attempts = 0;
    // The checks between the fetches count, the last one does not: the time is the fetch's.
    auto ended = started;
    for (;; ++fetch.refetches) {
        router.line.Send("tftp 81000000 image" + std::to_string(fetch.mib) + "\r");
        const std::string out = router.line.ReadUntil("ar7240> ", FetchLimitMs);
        ended = std::chrono::steady_clock::now();
        ++attempts;
        if (out.find("Bytes transferred = " + std::to_string(fetch.mib << 20) + " ") == std::string::npos)
            break;
        fetch.done = RamHolds(router.line, 0x81000000, images.at(fetch.mib));
        if (fetch.done || fetch.refetches == Refetches)
            break;
    }
    fetch.seconds = std::chrono::duration<double>(ended - started).count();
    // The reports reach stderr after the console: one for each attempt.
    for (int wait = 0; fetch.percent > 0 && wait < 100 && Reports(router.sim.Diagnostics()) < attempts; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CountLosses(router.sim.Diagnostics(), fetch);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<int> Numbers(const std::string& text)
{
    std::vector<int> numbers;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        numbers.push_back(std::atoi(part.c_str()));
    return numbers;
}

std::string Cell(const std::vector<const Fetch*>& fetches, bool timeouts)
{
    std::vector<double> times;
    unsigned t = 0, lost = 0, again = 0;
    for (const Fetch* fetch : fetches) {
        if (fetch->done)
            times.push_back(fetch->seconds);
        t += fetch->timeouts;
        lost += fetch->lostSent;
        again += fetch->refetches;
    }
    char text[96];
    if (times.empty())
        std::snprintf(text, sizeof text, "%zu/%zu      -", times.size(), fetches.size());
    else
        std::snprintf(text, sizeof text, "%zu/%zu %6.1f s", times.size(), fetches.size(), Median(times));
    std::string cell = text;
    if (timeouts) {
        std::snprintf(text, sizeof text, " T %u/%u", t, lost);
        cell += text;
    }
    if (again) {
        std::snprintf(text, sizeof text, " R %u", again);
        cell += text;
    }
    return cell;
}

void PrintTables(const std::vector<Fetch>& fetches, const std::vector<int>& sizes, const std::vector<int>& losses,
                 int runs)
{
    for (int client = 0; client < 2; ++client) {
        const bool old = client == 0;
        std::printf("\nU-Boot %s client%s, %d run(s) per cell: byte-identical/total, median time of those%s, "
                    "R fetches again after a failed RAM check (sums)\n",
                    Clients[client], old ? " (512-byte blocks)" : " (blksize 1468)", runs,
                    old ? ", T time-outs/lost ACKs and requests" : "");
        std::printf("%-4s %-5s", "MiB", "loss");
        for (const char* name : ServerNames)
            std::printf(" | %-28s", name);
        std::printf("\n");
        for (const int mib : sizes)
            for (const int percent : losses) {
                std::printf("%-4d %3d%% ", mib, percent);
                for (int server = 0; server < ServerCount; ++server) {
                    std::vector<const Fetch*> cell;
                    for (const Fetch& fetch : fetches)
                        if (fetch.client == client && fetch.mib == mib && fetch.percent == percent &&
                            fetch.server == server)
                            cell.push_back(&fetch);
                    std::printf(" | %-28s", Cell(cell, old).c_str());
                }
                std::printf("\n");
            }
    }
}

int RunInsideNamespace(char** argv)
{
    const bool root = ::geteuid() == 0;
    ::setenv(InsideVariable, "1", 1);
    std::vector<std::string> command = {"unshare", root ? "-n" : "-rn",
                                        std::filesystem::read_symlink("/proc/self/exe").string()};
    for (char** arg = argv + 1; *arg; ++arg)
        command.emplace_back(*arg);
    std::vector<char*> args;
    for (auto& arg : command)
        args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv(InsideVariable))
        return RunInsideNamespace(argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::vector<int> sizes = Numbers(argc > 2 ? argv[2] : "4,16");
    const std::vector<int> losses = Numbers(argc > 3 ? argv[3] : "0,1,2,5");
    // A second loopback address: without one, getaddrinfo's AI_ADDRCONFIG (in.tftpd's) sees
    // no IPv4 at all.
    if (std::system("ip link set lo up && ip addr add 127.0.0.2/8 dev lo") != 0) {
        std::fprintf(stderr, "bench_tftp_lossy: cannot bring loopback up in the namespace\n");
        return 1;
    }
    TempDir dir;
    const std::string serve = dir.Path() + "/serve";
    std::filesystem::create_directories(serve);
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
    std::filesystem::permissions(serve, std::filesystem::perms(0755));
    for (const int mib : sizes) {
        const std::string image = serve + "/image" + std::to_string(mib);
        images[mib] = RandomBytes(static_cast<std::size_t>(mib) << 20, static_cast<std::uint32_t>(mib));
        WriteFile(image, images[mib]);
        std::filesystem::permissions(image, std::filesystem::perms(0644));
    }

    std::uint16_t ports[ServerCount] = {FreeUdpPort(), DnsmasqPort, FreeUdpPort()};
    std::vector<pid_t> servers = {
        StartServer({BENCH_TFTP_OSTREL, std::to_string(ports[Ostrel]), serve}),
        StartServer({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--port=0",
               "--listen-address=127.0.0.1", "--bind-interfaces", "--enable-tftp", "--tftp-root=" + serve,
               "--user=" + std::string(::geteuid() == 0 ? "root" : "nobody")}),
        StartServer({"in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(ports[Hpa]), "-s", serve}),
    };
    for (int server = 0; server < ServerCount; ++server)
        if (servers[static_cast<std::size_t>(server)] <= 0 || !WaitUntilAnswers(ports[server])) {
            std::fprintf(stderr, "bench_tftp_lossy: %s does not answer\n", ServerNames[server]);
            for (const pid_t pid : servers)
                if (pid > 0)
                    ::kill(pid, SIGTERM);
            return 1;
        }

    std::vector<Fetch> fetches;
    for (int client = 0; client < 2; ++client)
        for (const int mib : sizes)
            for (const int percent : losses)
                for (int server = 0; server < ServerCount; ++server)
                    for (int run = 0; run < runs; ++run)
                        fetches.push_back(Fetch{client, mib, percent, server, run});
    std::printf("%zu fetches at once\n", fetches.size());
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (Fetch& fetch : fetches)
        threads.emplace_back([&fetch, &ports, index = static_cast<int>(&fetch - fetches.data())] {
            try {
                Measure(fetch, ports[fetch.server], index);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "bench_tftp_lossy: %s\n", error.what());
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    PrintTables(fetches, sizes, losses, runs);
    for (const pid_t pid : servers) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}

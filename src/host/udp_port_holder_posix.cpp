#include "host/udp_port_holder.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#endif

namespace ostrel {

#ifdef __linux__
namespace {
// The socket inodes bound to the local UDP port, from /proc/net/udp and udp6.
std::vector<std::string> SocketInodes(std::uint16_t port)
{
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                inodes.push_back(inode);
        }
    }
    return inodes;
}

std::string ProcessName(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "process " + pid : name + " (process " + pid + ")";
}

// The process with a descriptor on one of the sockets, if we may look at its descriptors.
std::string OwnerOf(const std::vector<std::string>& inodes)
{
    DIR* processes = opendir("/proc");
    if (!processes)
        return "";
    std::string owner;
    while (owner.empty()) {
        const dirent* process = readdir(processes);
        if (!process)
            break;
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fdFolder = "/proc/" + pid + "/fd";
        DIR* descriptors = opendir(fdFolder.c_str());
        if (!descriptors)
            continue; // another user's
        while (const dirent* fd = readdir(descriptors)) {
            char target[64];
            const ssize_t length = readlink((fdFolder + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (length <= 0)
                continue;
            const std::string link(target, static_cast<std::size_t>(length));
            for (const std::string& inode : inodes)
                if (link == "socket:[" + inode + "]")
                    owner = ProcessName(pid);
        }
        closedir(descriptors);
    }
    closedir(processes);
    return owner;
}
} // namespace

std::string UdpPortHolder(std::uint16_t port)
{
    const std::vector<std::string> inodes = SocketInodes(port);
    return inodes.empty() ? "" : OwnerOf(inodes);
}

bool UdpPortInUse(std::uint16_t port)
{
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool inUse = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    close(probe);
    return inUse;
}
#else
std::string UdpPortHolder(std::uint16_t)
{
    return "";
}

bool UdpPortInUse(std::uint16_t)
{
    return false;
}
#endif

} // namespace ostrel

// Host addresses from the BSD socket interface.
#include "host/host_addresses.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

namespace ostrel {

namespace {
std::vector<std::string> InterfaceAddresses()
{
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            found.emplace_back(text);
    }
    ::freeifaddrs(list);
    return found;
}

std::vector<std::string> HostNameAddresses()
{
    std::vector<std::string> found;
    char name[256] = {};
    if (::gethostname(name, sizeof name) != 0)
        return found;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &result) != 0)
        return found;
    for (const addrinfo* entry = result; entry; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        const bool loopback = (ntohl(address->sin_addr.s_addr) >> 24) == 127; // 127.0.1.1 and the like
        if (!loopback && ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            found.emplace_back(text);
    }
    ::freeaddrinfo(result);
    return found;
}
} // namespace

std::vector<std::string> HostIpv4Addresses()
{
    std::vector<std::string> found = InterfaceAddresses();
    return found.empty() ? HostNameAddresses() : found;
}

} // namespace ostrel

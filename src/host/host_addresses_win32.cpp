// Host addresses from the IP Helper library and Windows Sockets.
#include "host/host_addresses.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

namespace ostrel {

namespace {
bool IsLoopback(const in_addr& address)
{
    return (ntohl(address.s_addr) >> 24) == 127;
}

std::vector<std::string> InterfaceAddresses()
{
    std::vector<std::string> found;
    std::vector<unsigned char> buffer;
    ULONG size = 16 * 1024;
    ULONG result;
    do {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    } while (result == ERROR_BUFFER_OVERFLOW);
    if (result != NO_ERROR)
        return found;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address || address->sa_family != AF_INET)
                continue;
            const in_addr ipv4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
            if (!IsLoopback(ipv4))
                found.emplace_back(inet_ntoa(ipv4));
        }
    }
    return found;
}

std::vector<std::string> HostNameAddresses()
{
    std::vector<std::string> found;
    char name[256] = {};
    if (gethostname(name, sizeof name) != 0)
        return found;
    const hostent* host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET)
        return found;
    for (char** entry = host->h_addr_list; *entry; ++entry) {
        const in_addr ipv4 = *reinterpret_cast<const in_addr*>(*entry);
        if (!IsLoopback(ipv4))
            found.emplace_back(inet_ntoa(ipv4));
    }
    return found;
}
} // namespace

std::vector<std::string> HostIpv4Addresses()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return {};
    std::vector<std::string> found = InterfaceAddresses();
    if (found.empty())
        found = HostNameAddresses();
    WSACleanup();
    return found;
}

} // namespace ostrel

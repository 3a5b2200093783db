#include "host/udp_port_holder.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace ostrel {

namespace {
std::string ProcessName(DWORD pid)
{
    std::string name;
    if (const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        char path[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        if (QueryFullProcessImageNameA(process, 0, path, &length)) {
            name.assign(path, length);
            name.erase(0, name.find_last_of("\\/") + 1);
        }
        CloseHandle(process);
    }
    const std::string id = "process " + std::to_string(pid);
    return name.empty() ? id : name + " (" + id + ")";
}
} // namespace

std::string UdpPortHolder(std::uint16_t port)
{
    ULONG size = 0;
    std::vector<unsigned char> table;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    while (status == ERROR_INSUFFICIENT_BUFFER) {
        table.resize(size);
        status = GetExtendedUdpTable(table.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    }
    if (status != NO_ERROR)
        return "";
    const auto* rows = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_UDPROW_OWNER_PID& row = rows->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && row.dwOwningPid != 0)
            return ProcessName(row.dwOwningPid);
    }
    return "";
}

bool UdpPortInUse(std::uint16_t port)
{
    WSADATA sockets{};
    if (WSAStartup(MAKEWORD(2, 2), &sockets) != 0)
        return false;
    const SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) {
        WSACleanup();
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool inUse = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR &&
                       WSAGetLastError() == WSAEADDRINUSE;
    closesocket(probe);
    WSACleanup();
    return inUse;
}

} // namespace ostrel

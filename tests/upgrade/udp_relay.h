#pragma once
// A UDP relay on loopback between TFTP clients and a server, which drops the datagrams a
// rule picks: losses placed exactly, where a random loss would only make them likely.
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// What crosses the relay: towardsServer, the client's port (each attempt of a fetch has its
// own), and the datagram.
struct RelayedDatagram {
    bool towardsServer;
    std::uint16_t clientPort;
    std::string bytes;
    std::uint16_t Opcode() const { return bytes.size() < 4 ? 0 : std::uint16_t(std::uint8_t(bytes[0]) << 8 | std::uint8_t(bytes[1])); }
    std::uint16_t Block() const { return bytes.size() < 4 ? 0 : std::uint16_t(std::uint8_t(bytes[2]) << 8 | std::uint8_t(bytes[3])); }
};

class UdpRelay {
public:
    // drop: true for a datagram to lose. Called on the relay's thread only.
    UdpRelay(std::uint16_t serverPort, std::function<bool(const RelayedDatagram&)> drop)
        : serverPort(serverPort), drop(std::move(drop)), front(Bound())
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(front, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { Run(); });
    }
    ~UdpRelay()
    {
        stop = true;
        thread.join();
        for (const auto& [clientPort, fd] : backs)
            ::close(fd);
        ::close(front);
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    std::uint16_t Port() const { return port; }

private:
    static int Bound()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("relay: no loopback UDP socket");
        return fd;
    }

    static sockaddr_in Loopback(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void Run()
    {
        while (!stop) {
            std::vector<pollfd> fds{{front, POLLIN, 0}};
            std::vector<std::uint16_t> clients{0};
            for (const auto& [clientPort, fd] : backs) {
                fds.push_back({fd, POLLIN, 0});
                clients.push_back(clientPort);
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    Forward(fds[i].fd, clients[i]);
        }
    }

    // From a client (clientPort 0: learnt from the sender) or from the server to a client.
    void Forward(int fd, std::uint16_t clientPort)
    {
        char packet[70000];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return;
        const bool towardsServer = fd == front;
        if (towardsServer)
            clientPort = ntohs(from.sin_port);
        if (drop(RelayedDatagram{towardsServer, clientPort, std::string(packet, static_cast<std::size_t>(n))}))
            return;
        if (!towardsServer) {
            const sockaddr_in to = Loopback(clientPort);
            ::sendto(front, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            return;
        }
        auto back = backs.find(clientPort);
        if (back == backs.end())
            back = backs.emplace(clientPort, Bound()).first;
        const sockaddr_in to = Loopback(serverPort);
        ::sendto(back->second, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::uint16_t serverPort;
    std::function<bool(const RelayedDatagram&)> drop;
    int front;
    std::uint16_t port = 0;
    std::map<std::uint16_t, int> backs; // by client port: the socket that speaks for it to the server
    std::atomic<bool> stop{false};
    std::thread thread;
};

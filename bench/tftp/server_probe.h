#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// True once a TFTP server on the loopback port answers a request for a missing file.
inline bool Answers(std::uint16_t port)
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

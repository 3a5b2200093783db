// The Linux side of the serial lines that Wine maps to COM ports: one pseudo-terminal per
// line, its slave linked to a path that the Wine prefix's port table points at, and a scripted
// peer on its master.
//
//   pty_peer DIR ROLE:NAME...
//   pty_peer --free-udp-port      prints a UDP port that is free on loopback just now
//
// echo:NAME    sends back every byte it receives; what the line cannot take yet waits, and
//              reading goes on meanwhile, so that a writer never waits for its own echo.
// report:NAME  answers every chunk it receives with one line describing the line settings that
//              the program on the other side gave the terminal.
// Prints "ready" once every link is in place; runs until its standard input closes.
#include <pty.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {
struct Line {
    std::string role;
    int master = -1;
    int slave = -1; // held open so that the master never sees a hang-up between users
    std::string unsent; // echo bytes the line has not taken yet
};

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "pty_peer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(2);
}

unsigned BaudOf(speed_t speed)
{
    switch (speed) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

std::string SettingsReport(int slave)
{
    termios t{};
    if (tcgetattr(slave, &t) != 0)
        return "tcgetattr failed\n";
    const int bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : 0;
    char text[200];
    std::snprintf(text, sizeof text,
                  "speed=%u csize=%d parenb=%d cstopb=%d crtscts=%d ixon=%d ixoff=%d vstart=%d vstop=%d\n",
                  BaudOf(cfgetospeed(&t)), bits, !!(t.c_cflag & PARENB), !!(t.c_cflag & CSTOPB),
                  !!(t.c_cflag & CRTSCTS), !!(t.c_iflag & IXON), !!(t.c_iflag & IXOFF), t.c_cc[VSTART],
                  t.c_cc[VSTOP]);
    return text;
}

void WriteAll(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) { // the master does not block: wait until it takes more
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, 1000);
            continue;
        }
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

Line OpenLine(const std::string& dir, const std::string& spec)
{
    const auto colon = spec.find(':');
    if (colon == std::string::npos) {
        errno = EINVAL;
        Fail("bad line " + spec);
    }
    Line line;
    line.role = spec.substr(0, colon);
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    if (openpty(&line.master, &line.slave, nullptr, &raw, nullptr) != 0)
        Fail("openpty");
    fcntl(line.master, F_SETFL, fcntl(line.master, F_GETFL) | O_NONBLOCK);
    const std::string link = dir + "/" + spec.substr(colon + 1);
    unlink(link.c_str());
    if (symlink(ttyname(line.slave), link.c_str()) != 0)
        Fail("symlink " + link);
    return line;
}

void SendUnsent(Line& line)
{
    while (!line.unsent.empty()) {
        const ssize_t n = write(line.master, line.unsent.data(), line.unsent.size());
        if (n <= 0)
            return; // full (the master does not block): the next poll says when it takes more
        line.unsent.erase(0, static_cast<std::size_t>(n));
    }
}

void Serve(Line& line)
{
    char buffer[4096];
    const ssize_t n = read(line.master, buffer, sizeof buffer);
    if (n <= 0)
        return;
    if (line.role == "echo") {
        line.unsent.append(buffer, static_cast<std::size_t>(n));
        SendUnsent(line);
    } else if (line.role == "report") {
        const std::string report = SettingsReport(line.slave);
        WriteAll(line.master, report.data(), report.size());
    }
}
int PrintFreeUdpPort()
{
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        Fail("free UDP port");
    std::printf("%u\n", ntohs(local.sin_port));
    close(probe);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--free-udp-port")
        return PrintFreeUdpPort();
    if (argc < 3) {
        std::fprintf(stderr, "usage: pty_peer DIR ROLE:NAME...\n");
        return 2;
    }
    std::vector<Line> lines;
    for (int i = 2; i < argc; ++i)
        lines.push_back(OpenLine(argv[1], argv[i]));
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<pollfd> watched(lines.size() + 1);
    for (;;) {
        watched[0] = {STDIN_FILENO, POLLIN, 0};
        for (std::size_t i = 0; i < lines.size(); ++i)
            watched[i + 1] = {lines[i].master, static_cast<short>(POLLIN | (lines[i].unsent.empty() ? 0 : POLLOUT)), 0};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll");
        }
        if (watched[0].revents) {
            char ignored[64];
            if (read(STDIN_FILENO, ignored, sizeof ignored) <= 0)
                return 0;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (watched[i + 1].revents & POLLOUT)
                SendUnsent(lines[i]);
            if (watched[i + 1].revents & POLLIN)
                Serve(lines[i]);
        }
    }
}

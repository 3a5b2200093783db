#pragma once
#include "support/temp_dir.h"
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sim/launcher.h"

// The client's end of the simulator's serial line: the pseudo-terminal's slave, raw 115200 8N1,
// blocking (sb fails on a non-blocking line); reads wait with poll.
class SerialLine {
public:
    explicit SerialLine(const std::string& path);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    int Fd() const { return fd; }
    void Send(const std::string& bytes);
    // Everything that arrives within ms.
    std::string ReadFor(int ms);
    // Reads until the text received since the last call holds `wanted`; returns that text
    // (through the match) and keeps the rest for the next call. Empty when timeoutMs passes.
    std::string ReadUntil(const std::string& wanted, int timeoutMs);
    // Everything received and not yet returned.
    std::string Pending();
    // The monitor's prompt that CatchPrompt and Command wait for ("ar7240> " unless set).
    void SetPrompt(const std::string& text) { prompt = text; }
    // Sends 0x03 every 10 ms until a read shows the prompt, as ostrel catches the monitor.
    bool CatchPrompt(int timeoutMs);
    // Sends a command line and returns its output up to the next prompt.
    std::string Command(const std::string& line, int timeoutMs = 5000);

private:
    bool ReadSome(int ms);

    int fd = -1;
    std::string received;
    std::string prompt = "ar7240> ";
};

// Flags that make the simulator quick: short banner, reboot, boot and time-outs, no flash
// delays, a 2 s countdown; the power stays off until PowerOn().
std::vector<std::string> FastFlags(std::vector<std::string> extra = {});

// A simulator started with FastFlags(extra), its line opened, then powered on and the monitor
// caught at prompt.
struct RouterAtPrompt {
    explicit RouterAtPrompt(const std::vector<std::string>& extra = {}, const std::string& prompt = "ar7240> ");
    SimProcess sim;
    SerialLine line;
};

// Flags that send the monitor's TFTP to 127.0.0.1:port, with serverip and ipaddr set.
std::vector<std::string> TftpFlags(std::uint16_t port, std::vector<std::string> more = {});

// True when "crc32 ADDR LEN" on the monitor shows zlib's CRC-32 of bytes.
bool RamHolds(SerialLine& line, std::uint32_t address, const std::vector<std::uint8_t>& bytes);

std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFile(const std::string& path);
// zlib's crc32, the reference the simulator's own CRC is checked against.
std::uint32_t ZlibCrc(const std::uint8_t* data, std::size_t size);
std::string Hex8(std::uint32_t value);

// A child process with stdin and stdout on a serial line fd and stderr into a file.
class Peer {
public:
    Peer(const std::vector<std::string>& argv, int lineFd, const std::string& errorFile);
    ~Peer();  // kills the peer if it still runs
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // The exit status, or -1 when it did not end within timeoutMs.
    int Wait(int timeoutMs);
    void Kill();

private:
    pid_t pid = -1;
};

// lrzsz's sb sending file with YMODEM and 1 KiB blocks over the line; its messages go to
// errorFile.
std::unique_ptr<Peer> StartSb(const SerialLine& line, const std::string& file, const std::string& errorFile,
                              bool fullPath = false);

// Types "loady 81000000", writes bytes to a file in dir and starts sb sending it.
std::unique_ptr<Peer> StartLoady(RouterAtPrompt& router, const TempDir& dir, const std::vector<std::uint8_t>& bytes,
                                 bool fullPath = false);
// StartLoady, then waits for sb; returns sb's
// exit status (-1 when it did not end within timeoutMs). The monitor's text after the
// transfer is thrown away: sb reads some of it before it ends.
int LoadWithSb(RouterAtPrompt& router, const TempDir& dir, const std::vector<std::uint8_t>& bytes,
               bool fullPath = false, int timeoutMs = 120000);

// tftp-hpa's in.tftpd in the foreground on 127.0.0.1 and a free port, serving folder.
class TftpServer {
public:
    explicit TftpServer(const std::string& folder);
    ~TftpServer();
    TftpServer(const TftpServer&) = delete;
    TftpServer& operator=(const TftpServer&) = delete;
    std::uint16_t Port() const { return port; }

private:
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// Starts argv[0], looked up in PATH, with standard input and output on /dev/null; its
// standard error stays this process's. Throws when it cannot be started.
pid_t SpawnQuietly(const std::vector<std::string>& argv);
// A UDP port on 127.0.0.1 that is free now (bound to port 0 and read back).
std::uint16_t FreeUdpPort();
// A UDP socket bound to 127.0.0.1 that never answers; its port.
class SilentUdpPeer {
public:
    SilentUdpPeer();
    ~SilentUdpPeer();
    std::uint16_t Port() const { return port; }
    int Fd() const { return fd; }

private:
    int fd = -1;
    std::uint16_t port = 0;
};

#pragma once
// Shared pieces of the TFTP tests: temporary folders, a loopback UDP client, packet
// builders, child processes, and a server fixture with a clock the test moves.
#include "tftp/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

using Bytes = std::vector<unsigned char>;

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// count bytes that differ from one position to the next, so that shifted blocks show.
std::string PatternBytes(std::size_t count, unsigned seed = 1);

// A UDP socket on a loopback address (127.0.0.1 unless given) with an ephemeral port.
class UdpClient {
public:
    explicit UdpClient(const std::string& address = "127.0.0.1");
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    std::uint16_t Port() const { return port; }
    // To the server's port on 127.0.0.1, or on the loopback address given.
    void SendTo(std::uint16_t serverPort, const Bytes& packet, const std::string& server = "127.0.0.1") const;
    void SendTo(std::uint16_t serverPort, const std::string& packet) const;
    // The next datagram within the wait; nullopt when none came. from: its sender's address.
    std::optional<Bytes> Receive(std::chrono::milliseconds wait = std::chrono::seconds(5),
                                 std::string* from = nullptr) const;
    // True when no datagram is waiting now.
    bool NothingWaiting() const;

private:
    int fd = -1;
    std::uint16_t port = 0;
};

// Packets as a client writes them.
Bytes Request(std::uint16_t opcode, const std::string& name, const std::string& mode = "octet",
              const std::vector<std::pair<std::string, std::string>>& options = {});
Bytes Rrq(const std::string& name, const std::vector<std::pair<std::string, std::string>>& options = {});
Bytes Wrq(const std::string& name, const std::vector<std::pair<std::string, std::string>>& options = {});
Bytes Ack(std::uint16_t block);
Bytes Data(std::uint16_t block, const std::string& payload);
Bytes ErrorPacketOf(std::uint16_t code, const std::string& text);
Bytes OackOf(const std::vector<std::pair<std::string, std::string>>& options);
std::uint16_t OpcodeOf(const Bytes& packet);
std::uint16_t BlockOf(const Bytes& packet);
std::string PayloadOf(const Bytes& packet);
std::string ErrorTextOf(const Bytes& packet);

// Runs a program; its exit status, or -1 when it had to be killed after the time limit.
struct CommandResult {
    int status;
    std::string output; // standard output and error
};
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::seconds limit = std::chrono::seconds(120));

// Collects the server's log lines while it lives.
struct LogRecorder {
    LogRecorder();
    ~LogRecorder();
    std::vector<std::string> Lines();

    std::mutex lock;
    std::vector<std::string> lines;
};

// A server on an ephemeral loopback port, with its settings file in a temporary folder, the
// home folder "home/" beside it, and a clock that only the test moves.
class TftpServerTest : public ::testing::Test {
protected:

    void SetUp() override;
    void TearDown() override;

    // Writes the settings file ([TFTP-OPTIONS] and the lines) and starts the server.
    void StartServer(const std::string& settingsLines = "", bool realClock = false);
    std::string HomeFile(const std::string& name) const { return folder / ("home/" + name); }

    // Moves the clock once all sent so far is handled, then returns once the server has run
    // a sweep at the new time.
    void Advance(std::int64_t seconds);
    void AdvanceMs(std::int64_t milliseconds);
    // Returns once the server has handled everything sent before and run a sweep after it.
    // Two requests from a probe: the answer to the second comes after the first one's sweep.
    void Sync();
    // The next packet for client, which must come.
    Bytes Expect(const UdpClient& client);
    void ExpectError(const UdpClient& client, std::uint16_t code, const std::string& text);

    TempFolder folder;
    TftpServer server;
    std::uint16_t port = 0;
};

} // namespace ostrel

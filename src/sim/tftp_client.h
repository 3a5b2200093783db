#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace routersim {

struct Options;
class Console;
class Diag;
class Memory;

// The boot monitor's TFTP client: a read request in octet mode with the options "blksize"
// 1468 and "tsize" 0, OACK, DATA and ERROR handled, the last packet sent again on silence,
// and the console output of U-Boot 1.1.4 ("Loading: " with '#' marks, "done",
// "Bytes transferred = ..."). Ctrl-C on the console aborts the transfer.
class TftpClient {
public:
    TftpClient(Console& console, Memory& memory, const Options& options, const Diag& diag);

    // serverIp and ourIp are the dotted addresses of serverip and ipaddr; the packets go to
    // --tftp-host and --tftp-port when given. Returns the bytes loaded, or none on failure.
    std::optional<std::uint32_t> Fetch(const std::string& serverIp, const std::string& ourIp,
                                       const std::string& fileName, std::uint32_t loadAddress);

private:
    Console& console;
    Memory& memory;
    const Options& options;
    const Diag& diag;
};

}  // namespace routersim

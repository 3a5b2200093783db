#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace routersim {

struct Options;
class Console;
class NetLoss;
class Diag;
class Memory;

// The boot monitor's TFTP client as U-Boot 1.1.4 has it: a read request in octet mode with the
// one option "timeout" 5, blocks of 512 bytes stored at their place, '#' every ten blocks, "T "
// per time-out (the last packet sent again), and the console output of U-Boot ("Loading: ",
// "done", "Bytes transferred = ..."). Once the time-outs of a fetch, counted over the whole
// fetch, pass the retry count ("Retry count exceeded; starting again"), or on an ERROR from the
// server ("TFTP error: 'TEXT' (N)", "Starting again"), it pauses and starts the whole fetch
// again, for ever, unless netretry is "no" or "once". Ctrl-C on the console ends it with "Abort". With --tftp-blksize it asks for "blksize"
// and "tsize" instead, as newer monitors do, and takes the block size of the server's OACK.
// A DATA numbered like the last block stored gets no new ACK (the time-out sends it); with
// --tftp-client 2023 it is acknowledged again, once per block, as U-Boot 2023 does. Any other
// block is stored at (block - 1) * 512 and acknowledged, with no check that it follows the
// last one: a block skipped stays a hole. The one timer is set again only by a new block
// stored (and by its own expiry). --net-loss drops datagrams both ways.
class TftpClient {
public:
    TftpClient(Console& console, Memory& memory, const Options& options, const Diag& diag);

    // serverIp and ourIp are the dotted addresses of serverip and ipaddr; the packets go to
    // --tftp-host and --tftp-port when given. Returns the bytes loaded, or none on failure.
    std::optional<std::uint32_t> Fetch(const std::string& serverIp, const std::string& ourIp,
                                       const std::string& fileName, std::uint32_t loadAddress,
                                       bool startAgain);

private:
    enum class Restart { Continue, Aborted };
    Restart PauseBeforeRestart();

    Console& console;
    Memory& memory;
    const Options& options;
    const Diag& diag;
};

}  // namespace routersim

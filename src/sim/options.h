#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"

namespace routersim {

// Everything the simulated router can be told on its command line. Durations are in
// milliseconds; the defaults are those of a real router.
struct Options {
    // Power and boot
    std::optional<int> powerOnDelayMs;      // none: stay off until the power-on signal
    int offTimeMs = 1000;                   // how long a power cycle keeps the power off
    int bannerChunks = 6;
    int uartFifo = 16; // bytes the UART keeps while the booting monitor reads nothing
    int bannerMs = 600;
    int countdownMs = 1000;
    bool bootOs = true;
    int bootOsMs = 3000;
    int rebootMs = 300;
    std::optional<int> runForMs;
    bool exitOnEof = false;
    int consoleBaud = 0;                    // 0: output in whole pieces, as fast as the line takes it

    // The board: --board, then --prompt, --flash-size, --flash-base and --dram-mb change it
    Board board = Boards().front();
    std::string runLog;                     // every command line the monitor runs, one a line

    // Memory
    std::string flashFile;
    int eraseMsPerSector = 150;
    int writeMsPerKib = 4;
    int flashReadMsPerMib = 250;            // crc32 over flash
    std::set<std::string> without;          // commands this build lacks (--without, --no-crc32)
    bool crc32LowerCase = false;            // "crc32 for ...", as newer monitors print it
    bool bannerNewer = false;               // --banner-style 2023: "DRAM:  64 MiB", "Flash: 16 MiB"
    bool mdNewer = false;                   // --md-style 2023: two blanks, little-endian words

    // Network
    std::string tftpHost;                   // empty: the address in serverip
    std::optional<std::uint16_t> tftpPort;  // none: 69
    int tftpTimeoutMs = 5000;
    int tftpRetries = 10;
    int tftpRestartMs = 10000;              // pause before "starting again" restarts the fetch
    std::optional<std::uint32_t> tftpBlockSize;  // none: ask for "timeout" 5 only, blocks of 512
    bool tftpNewer = false;                 // the client of U-Boot 2023 instead of 1.1.x
    std::string tftpSource;                 // empty: TFTP leaves from any local address
    double netLoss = 0;                     // share of the TFTP datagrams lost, each way
    std::optional<std::uint64_t> netLossSeed;

    // Serial download
    int ymodemQuietMs = 2000;               // loady's character time-out and the quiet it waits for
    int ymodemRetries = 20;

    std::vector<std::pair<std::string, std::string>> env;

    // Faults
    bool mute = false;
    double dropRate = 0;
    double corruptRate = 0;
    std::optional<std::uint64_t> seed;
    int nakEvery = 0;
    int cancelAfter = 0;
    int stallAfter = 0;
    bool flashHang = false;
    enum class FlashFail { Never, Always, Once };
    FlashFail flashFail = FlashFail::Never;
    std::optional<std::string> flashErrorText;  // what a copy into flash prints instead of writing
    std::optional<std::uint32_t> ramCorrupt;
    std::optional<int> powerCycleAfterMs;
    double lineNoise = 0;                   // bit-error rate on both directions of the line
    std::size_t damageTypedAt = 0;          // --damage-typed: the byte of a typed line (0: none)
    int damageTypedLines = 1;               // and in how many lines (0: every one)
    std::string damagePrinted;              // --damage-printed: text whose first byte is damaged
    int damagePrintedTimes = 1;             // and how many times it is printed so (0: every time)
    std::optional<std::uint64_t> lineNoiseSeed;

    bool help = false;
    bool version = false;
};

class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Accepts "--name value" and "--name=value". Throws OptionError with a readable text.
Options ParseOptions(const std::vector<std::string>& args);
std::string HelpText();

}  // namespace routersim

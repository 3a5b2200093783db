/*
 * Turns the command line of the simulator into an Options value and writes its help text, both
 * from one static table of flags. ParseOptions looks up the arguments in that table, collects what
 * was given, and then lets each entry's apply function write into a default Options. The small
 * parsers ahead of the table turn a value into a number, address, mode or text, or throw
 * OptionError with the flag's name in front. The --board entries are applied before the rest,
 * because they replace the whole board that other flags change in part. The check that the flash
 * fits its window comes last, when base and size are both final.
 */
#include "sim/options.h"

#include "sim/diag.h"
#include "sim/monitor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

namespace routersim {
namespace {

// OptionalValue takes its value only in the form "--name=value". "--boot-os 500" therefore leaves
// 500 to be looked up as an option of its own, which fails.
enum class Takes { Nothing, Value, OptionalValue };

// One row of the option table, used for parsing as well as for the help text. takes decides how
// ParseOptions looks for a value before apply is called.
struct Flag {
    const char* name;
    Takes takes;
    // Null for flags that take nothing. It is read only for the other two kinds, in the help text
    // and in the "needs a value" message, so a row with Value or OptionalValue must have one.
    const char* valueName;
    std::string help;
    // Gets an empty string as value when none was given. It reports a bad value by throwing
    // OptionError, and flag is there to name the option in that message.
    std::function<void(Options&, const std::string& flag, const std::string& value)> apply;
};

// Reads a decimal number that must fill the whole text and lie from low to high, both included.
// With "12x" strtoll stops at the x, so *end is not the terminator and the text is refused.
// Leading blanks and a sign are accepted, as strtoll accepts them.
long long ParseInteger(const std::string& flag, const std::string& text, long long low, long long high)
{
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs its own test, since strtoll gives 0 for it with end at the terminator.
    // ERANGE matters where high is LLONG_MAX, as for the seeds: an overflowing number comes back
    // as exactly LLONG_MAX and would pass the range test.
    if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
        throw OptionError(flag + " wants a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not '" + text + "'");
    return value;
}

// A duration, where 0 is allowed. The upper limit of INT_MAX is what lets the cast to int keep the
// value.
int Millis(const std::string& flag, const std::string& text)
{
    return static_cast<int>(ParseInteger(flag, text, 0, INT_MAX));
}

// A count or time-out that must be at least 1. The 0 that nakEvery, cancelAfter and stallAfter
// start with can therefore not be given by flag; leaving the flag out is how they stay 0.
int Count(const std::string& flag, const std::string& text)
{
    return static_cast<int>(ParseInteger(flag, text, 1, INT_MAX));
}

// The failure texts of U-Boot's flash_perror that --flash-error-text can make a copy print.
const std::vector<std::pair<std::string, std::string>>& FlashErrorTexts()
{
    // Built on the first call and kept to the end of the program, so the returned reference stays
    // valid. A vector rather than a map keeps this order, which is also the order of the names in
    // the error message.
    static const std::vector<std::pair<std::string, std::string>> texts = {
        {"protected", "Can't write to protected Flash sectors"},
        {"not-erased", "Flash not Erased"},
        {"timeout", "Timeout writing to Flash"},
        {"outside", "Outside available Flash"},
    };
    return texts;
}

// Finds the text for a KIND. The loop gathers the names it has passed while it searches, so when
// nothing matches the list for the message is already complete: "protected, not-erased, timeout,
// outside".
std::string FlashErrorText(const std::string& flag, const std::string& name)
{
    std::string names;
    for (const auto& [key, text] : FlashErrorTexts()) {
        // An empty name means the flag came without a value, which selects the entry "protected"
        // by its key and not by its place in the list.
        if (name == key || (name.empty() && key == "protected"))
            return text;
        names += (names.empty() ? "" : ", ") + key;
    }
    throw OptionError(flag + " wants one of " + names + ", not '" + name + "'");
}

// "BER" or "BER:SEED".
void ParseLineNoise(Options& options, const std::string& flag, const std::string& text)
{
    // Without a colon this is npos, and substr(0, npos) then gives the whole text. "0.001:7"
    // splits into the rate 0.001 and the seed 7.
    const auto colon = text.find(':');
    char* end = nullptr;
    const std::string rate = text.substr(0, colon);
    const double value = std::strtod(rate.c_str(), &end);
    // The range is tested in the negated form because strtod also reads "nan". Every comparison
    // with NaN is false, so the negation refuses it, while value < 0.0 || value > 0.5 would let it
    // through.
    if (rate.empty() || *end != '\0' || !(value >= 0.0 && value <= 0.5))
        throw OptionError(flag + " wants BER[:SEED] with a bit-error rate from 0 to 0.5, not '" + text + "'");
    options.lineNoise = value;
    // The seed is set only when a colon is present, so without one the optional stays as it was.
    // With a colon but nothing after it, ParseInteger refuses the empty text.
    if (colon != std::string::npos)
        options.lineNoiseSeed = static_cast<std::uint64_t>(ParseInteger(flag, text.substr(colon + 1), 0, LLONG_MAX));
}

// "N" or "N:COUNT".
void ParseTypedDamage(Options& options, const std::string& flag, const std::string& text)
{
    const auto colon = text.find(':');
    // Byte numbers start at 1 because a damageTypedAt of 0 stands for no damage. A value such as
    // ":5" gives ParseInteger an empty text here and is refused.
    options.damageTypedAt = static_cast<std::size_t>(ParseInteger(flag, text.substr(0, colon), 1, 254));
    if (colon != std::string::npos)
        options.damageTypedLines = static_cast<int>(ParseInteger(flag, text.substr(colon + 1), 0, INT_MAX));
}

// "TEXT" or "TEXT:COUNT".
void ParsePrintedDamage(Options& options, const std::string& flag, const std::string& text)
{
    // Searched from the end, because TEXT may hold colons itself. "DRAM::2" gives the text "DRAM:"
    // and the count 2.
    const auto colon = text.rfind(':');
    // The part after the last colon is a count only if it is there and all digits. "DRAM:" and
    // "Flash: 16" are therefore taken whole, the latter because of its blank. A text that itself
    // ends in a colon and digits needs a count behind it: "a:1" is the text "a" once, "a:1:1" is
    // the text "a:1" once.
    const bool counted = colon != std::string::npos && colon + 1 < text.size() &&
                         text.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    options.damagePrinted = counted ? text.substr(0, colon) : text;
    // Reached with an empty value and also with one like ":3", where nothing is left in front of
    // the count.
    if (options.damagePrinted.empty())
        throw OptionError(flag + " wants TEXT[:COUNT] with a text, not '" + text + "'");
    if (counted)
        options.damagePrintedTimes = static_cast<int>(ParseInteger(flag, text.substr(colon + 1), 0, INT_MAX));
}

// Adds each name of a comma-separated list to options.without. As that is a set which is only
// added to, repeated names do no harm, and several --without flags and --no-crc32 add up.
void ParseWithout(Options& options, const std::string& flag, const std::string& list)
{
    std::size_t at = 0;
    for (;;) {
        // find gives npos behind the last comma, and min turns that into the end of the list. For
        // "loady,crc32" the first round has at 0 and comma 5, the second at 6 and comma 11, which
        // is the size and ends the loop.
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string name = list.substr(at, comma - at);
        if (!IsMonitorCommand(name))
            throw OptionError(flag + " takes the monitor's command names (" + MonitorCommandNames() + "), not '" +
                              name + "'");
        options.without.insert(name);
        if (comma == list.size())
            return;
        // After a trailing comma at equals list.size(), which find and substr both accept. The
        // last name is then empty and goes through the same check as the others.
        at = comma + 1;
    }
}

// Returns a copy of the board found, so --prompt, --flash-size and the like change the board in
// Options and not the one FindBoard points to.
Board BoardNamed(const std::string& flag, const std::string& name)
{
    if (const Board* board = FindBoard(name))
        return *board;
    throw OptionError(flag + " wants one of " + BoardNames() + ", not '" + name + "'");
}

// low must be at least 1, since 0 would pass the bit test, and high must fit in 32 bits for the
// cast.
std::uint32_t PowerOfTwo(const std::string& flag, const std::string& text, long long low, long long high)
{
    const auto value = static_cast<std::uint32_t>(ParseInteger(flag, text, low, high));
    // Clearing the lowest set bit leaves 0 only for a power of two: 16 & 15 is 0, while 12 & 11 is
    // 8 and is refused.
    if ((value & (value - 1)) != 0)
        throw OptionError(flag + " wants a power of two from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not '" + text + "'");
    return value;
}

// The flash lies in the 16 MiB flash window, seen through KSEG0 (9f000000) or KSEG1 (bf000000).
std::uint32_t FlashBase(const std::string& flag, const std::string& text)
{
    // strtoul would skip a "0x" by itself. Skipping it here makes a prefix with no digits behind
    // it detectable, as text.size() then equals start, just as it does for an empty text.
    const std::size_t start = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + start, &end, 16);
    // The mask leaves out bit 29, the one bit in which 9f000000 and bf000000 differ, so bf050000 &
    // df000000 is 9f000000 too. The upper limit is for platforms with a 64-bit unsigned long,
    // where 19f000000 would pass the mask and then lose its top digit in the cast.
    const bool window = (value & 0xdf000000ul) == 0x9f000000ul && value <= 0xbffffffful;
    if (text.size() == start || *end != '\0' || !window || (value & 0xffff) != 0)
        throw OptionError(flag + " wants an address in 9f000000 ... 9fff0000 or bf000000 ... bfff0000 "
                                 "in steps of 10000, not '" + text + "'");
    return static_cast<std::uint32_t>(value);
}

// Gives Always for the bare flag and Once for "once". Never has no spelling here; it is the
// default in Options and stays when the flag is absent.
Options::FlashFail FlashFailMode(const std::string& flag, const std::string& text)
{
    if (text.empty())
        return Options::FlashFail::Always;
    if (text == "once")
        return Options::FlashFail::Once;
    throw OptionError(flag + " wants no value or \"once\", not '" + text + "'");
}

// The flash must end inside the window it starts in.
void CheckBoard(const Board& board)
{
    // Adds the offset in the window to the size in bytes. 8 MiB at 9f800000 gives 800000 + 800000
    // = 1000000, which just fits; 16 MiB at 9f020000 gives 1020000 and is refused. The 64-bit
    // operands keep shift and sum from wrapping.
    const std::uint64_t end = std::uint64_t(board.flashBase & 0x00ffffff) + (std::uint64_t(board.flashMib) << 20);
    if (end > 0x01000000)
        throw OptionError(Format("a flash of %u MiB at %08x does not fit below %08x", board.flashMib, board.flashBase,
                                 (board.flashBase & 0xff000000) + 0x01000000));
}

// "1.1" or "2023": whether the monitor plays U-Boot 2023.
bool Newer(const std::string& flag, const std::string& text)
{
    // Shared by --banner-style, --md-style and --tftp-client. The comparison is exact, so
    // "2023.01" is refused.
    if (text != "1.1" && text != "2023")
        throw OptionError(flag + " wants 1.1 or 2023, not '" + text + "'");
    return text == "2023";
}

double Rate(const std::string& flag, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Both ends are allowed, so 1 hits every time. As in ParseLineNoise, the negated range also
    // turns away "nan", and the test for empty text is needed because strtod leaves end at the
    // terminator there.
    if (text.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0))
        throw OptionError(flag + " wants a rate from 0 to 1, not '" + text + "'");
    return value;
}

// A new option needs a row here and a field in Options; parsing and help both follow from the row.
// The order of the rows is the order of the help text and has no effect on parsing.
const std::vector<Flag>& Flags()
{
    using O = Options;
    using S = const std::string&;
    // Never changed once built, so the Flag pointers that ParseOptions keeps between its two
    // passes stay valid.
    static const std::vector<Flag> flags = {
        {"--power-on-delay", Takes::Value, "MS",
         "power comes on MS after start (default: stay off until SIGUSR1; 0: at once)",
         [](O& o, S f, S v) { o.powerOnDelayMs = Millis(f, v); }},
        {"--off-time", Takes::Value, "MS", "how long a power cycle keeps the power off (default 1000)",
         [](O& o, S f, S v) { o.offTimeMs = Millis(f, v); }},
        {"--banner-chunks", Takes::Value, "N", "writes the boot banner comes in (default 6)",
         [](O& o, S f, S v) { o.bannerChunks = Count(f, v); }},
        {"--uart-fifo", Takes::Value, "N",
         "bytes the UART keeps while the booting monitor reads nothing, answered once it reads (default 16; 0: "
         "none)",
         [](O& o, S f, S v) { o.uartFifo = static_cast<int>(ParseInteger(f, v, 0, 4096)); }},
        {"--banner-ms", Takes::Value, "MS", "time the boot banner takes (default 600)",
         [](O& o, S f, S v) { o.bannerMs = Millis(f, v); }},
        {"--countdown", Takes::Value, "MS", "autoboot countdown; any key stops it (default 1000)",
         [](O& o, S f, S v) { o.countdownMs = Millis(f, v); }},
        {"--boot-os", Takes::OptionalValue, "MS",
         "after the countdown, boot the system to \"root@router:~# \" in MS (default: on, 3000)",
         [](O& o, S f, S v) {
             // The flag switches booting on even without a value, and undoes an earlier
             // --no-boot-os. The bare form leaves bootOsMs alone, at 3000 or at what an earlier
             // --boot-os=MS set.
             o.bootOs = true;
             if (!v.empty())
                 o.bootOsMs = Millis(f, v);
         }},
        {"--no-boot-os", Takes::Nothing, nullptr, "after the countdown, stay in the boot monitor",
         [](O& o, S, S) { o.bootOs = false; }},
        {"--reboot-ms", Takes::Value, "MS", "time from reset or reboot to the banner (default 300)",
         [](O& o, S f, S v) { o.rebootMs = Millis(f, v); }},
        {"--run-for", Takes::Value, "MS", "end after MS (default: run until SIGTERM or SIGINT)",
         [](O& o, S f, S v) { o.runForMs = Millis(f, v); }},
        {"--exit-on-eof", Takes::Nothing, nullptr,
         "end when standard input reaches its end (launchers use it)",
         [](O& o, S, S) { o.exitOnEof = true; }},
        {"--console-baud", Takes::Value, "N",
         "send the console's output at N baud (10 bits a byte) in small writes, as a UART does "
         "(default: at once, a prompt in one piece)",
         [](O& o, S f, S v) { o.consoleBaud = static_cast<int>(ParseInteger(f, v, 300, 4000000)); }},
        {"--board", Takes::Value, "NAME",
         "the router to play (default ar7240-16m): " + BoardNames() +
             "; its prompt, banner, flash, RAM, boot loader and printenv",
         [](O& o, S f, S v) { o.board = BoardNamed(f, v); }},
        {"--prompt", Takes::Value, "TEXT", "the monitor's prompt, blank included (default: the board's)",
         [](O& o, S, S v) { o.board.prompt = v; }},
        {"--flash-size", Takes::Value, "MIB", "flash of 1, 2, 4, 8 or 16 MiB (default: the board's)",
         [](O& o, S f, S v) { o.board.flashMib = PowerOfTwo(f, v, 1, 16); }},
        {"--flash-base", Takes::Value, "HEX",
         "where the monitor has its flash: 9f000000 or bf000000 and up in 64 KiB steps (default: the board's)",
         [](O& o, S f, S v) { o.board.flashBase = FlashBase(f, v); }},
        {"--dram-mb", Takes::Value, "N", "RAM of 8, 16, 32, 64, 128 or 256 MB (default: the board's)",
         [](O& o, S f, S v) { o.board.dramMib = PowerOfTwo(f, v, 8, 256); }},
        {"--run-log", Takes::Value, "FILE",
         "write every command line the monitor runs to FILE, one a line, exactly as it runs it",
         [](O& o, S, S v) { o.runLog = v; }},
        {"--flash-file", Takes::Value, "PATH",
         "keep the board's flash in PATH, written on every change (made, all 0xFF, when missing)",
         [](O& o, S, S v) { o.flashFile = v; }},
        {"--erase-ms-per-sector", Takes::Value, "MS", "time to erase one 64 KiB sector (default 150)",
         [](O& o, S f, S v) { o.eraseMsPerSector = Millis(f, v); }},
        {"--write-ms-per-kib", Takes::Value, "MS", "time to program one KiB of flash (default 4)",
         [](O& o, S f, S v) { o.writeMsPerKib = Millis(f, v); }},
        {"--flash-read-ms-per-mib", Takes::Value, "MS", "time crc32 takes per MiB of flash (default 250)",
         [](O& o, S f, S v) { o.flashReadMsPerMib = Millis(f, v); }},
        {"--without", Takes::Value, "CMD[,CMD...]",
         "a monitor built without these commands: each answers \"Unknown command 'CMD' - try 'help'\" and is "
         "missing from help (a stock TL-WR741ND v4: loady,crc32,cmp)",
         [](O& o, S f, S v) { ParseWithout(o, f, v); }},
        {"--no-crc32", Takes::Nothing, nullptr, "the same as --without crc32",
         [](O& o, S, S) { o.without.insert("crc32"); }},
        {"--crc32-lower-case", Takes::Nothing, nullptr, "crc32 prints \"crc32 for ...\" as newer monitors do",
         [](O& o, S, S) { o.crc32LowerCase = true; }},
        {"--banner-style", Takes::Value, "1.1|2023",
         "boot banner: 1.1 (default) prints \"DRAM:  64 MB\", the reserved RAM and \"Flash: 16 MB\"; 2023 prints "
         "\"DRAM:  64 MiB\" and \"Flash: 16 MiB\" only, after \"U-Boot 2023.01\"",
         [](O& o, S f, S v) { o.bannerNewer = Newer(f, v); }},
        {"--md-style", Takes::Value, "1.1|2023",
         "md and mw: 1.1 (default) a big-endian CPU, four blanks before md's text; 2023 a little-endian CPU "
         "(words as it reads them, the text in memory order), two blanks, a short last line padded",
         [](O& o, S f, S v) { o.mdNewer = Newer(f, v); }},
        {"--tftp-host", Takes::Value, "HOST", "send TFTP to HOST whatever serverip says",
         [](O& o, S, S v) { o.tftpHost = v; }},
        {"--tftp-port", Takes::Value, "N", "send TFTP to port N (default 69)",
         [](O& o, S f, S v) { o.tftpPort = static_cast<std::uint16_t>(ParseInteger(f, v, 1, 65535)); }},
        {"--tftp-timeout", Takes::Value, "MS", "TFTP wait before \"T \" and a retransmission (default 5000)",
         [](O& o, S f, S v) { o.tftpTimeoutMs = Count(f, v); }},
        {"--tftp-retries", Takes::Value, "N",
         "TFTP time-outs before \"Retry count exceeded; starting again\" (default 10)",
         [](O& o, S f, S v) { o.tftpRetries = static_cast<int>(ParseInteger(f, v, 0, 1000)); }},
        {"--tftp-restart-ms", Takes::Value, "MS",
         "pause before a failed fetch starts again, unless netretry is \"no\" (default 10000)",
         [](O& o, S f, S v) { o.tftpRestartMs = Millis(f, v); }},
        {"--tftp-client", Takes::Value, "1.1|2023",
         "TFTP client: 1.1 (default) ignores a repeated DATA; 2023 acknowledges it again, once per block, "
         "and asks for \"timeout\", \"tsize\" and \"blksize\" (1468 unless --tftp-blksize)",
         [](O& o, S f, S v) { o.tftpNewer = Newer(f, v); }},
        {"--tftp-source", Takes::Value, "ADDR", "send TFTP from the local address ADDR (default: any)",
         [](O& o, S, S v) { o.tftpSource = v; }},
        {"--net-loss", Takes::Value, "RATE[:SEED]",
         "fault: lose each TFTP datagram sent or received with probability RATE (seed default: random, shown "
         "on stderr)",
         [](O& o, S f, S v) {
             // "0.1:42" gives the rate 0.1 and the seed 42. Without a colon the whole text is the
             // rate and netLossSeed stays unset, unless an earlier --net-loss gave one.
             const auto colon = v.find(':');
             o.netLoss = Rate(f, v.substr(0, colon));
             if (colon != std::string::npos)
                 o.netLossSeed = static_cast<std::uint64_t>(ParseInteger(f, v.substr(colon + 1), 0, LLONG_MAX));
         }},
        {"--tftp-blksize", Takes::Value, "N",
         "ask for \"blksize\" N and \"tsize\" as newer monitors do (default: \"timeout\" 5 only)",
         [](O& o, S f, S v) { o.tftpBlockSize = static_cast<std::uint32_t>(ParseInteger(f, v, 8, 65464)); }},
        {"--ymodem-quiet-ms", Takes::Value, "MS",
         "loady: character time-out, and the quiet it waits for before it asks again (default 2000)",
         [](O& o, S f, S v) { o.ymodemQuietMs = Count(f, v); }},
        {"--ymodem-timeout", Takes::Value, "MS", "the same as --ymodem-quiet-ms",
         [](O& o, S f, S v) { o.ymodemQuietMs = Count(f, v); }},
        {"--ymodem-retries", Takes::Value, "N", "loady: requests or bad blocks before giving up (default 20)",
         [](O& o, S f, S v) { o.ymodemRetries = Count(f, v); }},
        {"--env", Takes::Value, "NAME=VALUE", "preset an environment variable, bootargs and bootcmd too (repeatable)",
         [](O& o, S f, S v) {
             // Split at the first '=', so a value may hold more of them: "bootargs=console=ttyS0"
             // sets bootargs to "console=ttyS0".
             const auto eq = v.find('=');
             // The name must not be empty, but the value may be: "NAME=" passes.
             if (eq == std::string::npos || eq == 0)
                 throw OptionError(f + " wants NAME=VALUE, not '" + v + "'");
             // Appended without a look for duplicates, so a name given twice is in env twice, in
             // command-line order.
             o.env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         }},
        {"--mute", Takes::Nothing, nullptr, "fault: after its first prompt the monitor answers nothing",
         [](O& o, S, S) { o.mute = true; }},
        {"--drop-rate", Takes::Value, "R", "fault: lose each received byte with probability R",
         [](O& o, S f, S v) { o.dropRate = Rate(f, v); }},
        {"--corrupt-rate", Takes::Value, "R", "fault: change each received byte with probability R",
         [](O& o, S f, S v) { o.corruptRate = Rate(f, v); }},
        {"--line-noise", Takes::Value, "BER[:SEED]",
         "fault: flip each bit received or sent with probability BER (seed default: random, shown on stderr)",
         [](O& o, S f, S v) { ParseLineNoise(o, f, v); }},
        {"--damage-typed", Takes::Value, "N[:COUNT]",
         "fault: flip the lowest bit of byte N of a line typed at the monitor prompt, in the first COUNT "
         "lines that reach N bytes after each start of the monitor (default 1; 0: every one); the Enter "
         "after N-1 bytes is byte N too",
         [](O& o, S f, S v) { ParseTypedDamage(o, f, v); }},
        {"--damage-printed", Takes::Value, "TEXT[:COUNT]",
         "fault: flip a bit of the first byte of TEXT where the monitor prints it (banner, output), the "
         "first COUNT times (default 1; 0: every time); the lowest bit first, the next one up each time after",
         [](O& o, S f, S v) { ParsePrintedDamage(o, f, v); }},
        {"--seed", Takes::Value, "N", "seed of the byte faults (default: random, shown on stderr)",
         [](O& o, S f, S v) { o.seed = static_cast<std::uint64_t>(ParseInteger(f, v, 0, LLONG_MAX)); }},
        {"--nak-every", Takes::Value, "N", "fault: loady refuses every N-th data block (asks for it again)",
         [](O& o, S f, S v) { o.nakEvery = Count(f, v); }},
        {"--cancel-after", Takes::Value, "N", "fault: loady gives up after N data blocks (CAN CAN CAN CAN)",
         [](O& o, S f, S v) { o.cancelAfter = Count(f, v); }},
        {"--stall-after", Takes::Value, "N",
         "fault: after N YMODEM or TFTP data blocks the router hangs until power is cycled",
         [](O& o, S f, S v) { o.stallAfter = Count(f, v); }},
        {"--flash-hang", Takes::Nothing, nullptr, "fault: a copy into flash hangs and never prints the prompt",
         [](O& o, S, S) { o.flashHang = true; }},
        {"--flash-fail", Takes::OptionalValue, "once",
         "fault: erase and copy report success but leave the first sector of their range as it was; "
         "\"once\": only up to the first copy into flash, later ones work",
         [](O& o, S f, S v) { o.flashFail = FlashFailMode(f, v); }},
        {"--flash-error-text", Takes::OptionalValue, "KIND",
         "fault: protect, erase and copy into flash print U-Boot's failure texts and change nothing; "
         "KIND picks the copy's text: protected (default), not-erased, timeout, outside",
         [](O& o, S f, S v) { o.flashErrorText = FlashErrorText(f, v); }},
        {"--ram-corrupt", Takes::Value, "N", "fault: byte N of an image loaded by tftp or loady changes after the load",
         [](O& o, S f, S v) { o.ramCorrupt = static_cast<std::uint32_t>(ParseInteger(f, v, 0, 0xFFFFFFFF)); }},
        {"--power-cycle-after", Takes::Value, "MS", "fault: MS after the first power-on the power drops once",
         [](O& o, S f, S v) { o.powerCycleAfterMs = Millis(f, v); }},
        {"--help", Takes::Nothing, nullptr, "show this text", [](O& o, S, S) { o.help = true; }},
        {"--version", Takes::Nothing, nullptr, "show the version", [](O& o, S, S) { o.version = true; }},
    };
    return flags;
}

// Compares whole names, dashes included, so an abbreviated option is not found. Returns null for
// an unknown name, which ParseOptions turns into an error.
const Flag* FindFlag(const std::string& name)
{
    for (const Flag& flag : Flags())
        if (name == flag.name)
            return &flag;
    return nullptr;
}

}  // namespace

// args must not include the program's name, as the first element is already looked up as an
// option. No value is applied until all arguments are recognized and have the values they need.
// --help and --version only set a field: the remaining arguments are still parsed and can still
// throw.
Options ParseOptions(const std::vector<std::string>& args)
{
    // An option as it was found, held back until all are known. The name is kept without its
    // "=value" part, for sorting out --board and for the error texts.
    struct Given {
        const Flag* flag;
        std::string name;
        std::string value;
    };
    std::vector<Given> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        // An optional tells "--name=" from "--name". "--prompt=" gives an empty prompt, while a
        // bare "--prompt" takes the next argument; "--mute=" is refused although nothing follows
        // the sign.
        std::optional<std::string> value;
        // Only the first '=' splits, so "--env=NAME=VALUE" leaves "NAME=VALUE" whole for the --env
        // entry to split again.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const Flag* flag = FindFlag(name);
        if (!flag)
            throw OptionError("unknown option '" + args[i] + "'");
        if (flag->takes == Takes::Nothing && value)
            throw OptionError(name + " takes no value");
        if (flag->takes == Takes::Value && !value) {
            if (i + 1 >= args.size())
                throw OptionError(name + " needs a value (" + flag->valueName + ")");
            // The next argument is taken whatever it looks like, even with dashes in front:
            // "--prompt --mute" sets the prompt to "--mute". Moving i on keeps the value from
            // being read as an option in the next round.
            value = args[++i];
        }
        // Here a missing value and an empty one become the same, so "--boot-os" and "--boot-os="
        // act alike.
        given.push_back({flag, name, value.value_or("")});
    }
    Options options;
    // The board first, so that the flags that change it apply in any order.
    std::stable_partition(given.begin(), given.end(), [](const Given& g) { return g.name == "--board"; });
    // The partition is stable, so the other flags run in the order given and the last of a
    // repeated one wins. If --board ran in its place, "--prompt X --board NAME" would lose the X,
    // because that entry assigns the whole board.
    for (const Given& g : given)
        g.flag->apply(options, g.name, g.value);
    // Checked after the loop and not by the single flags, since a base and a size may fit only
    // together. With a 16 MiB board, "--flash-base 9f800000 --flash-size 8" does not fit until the
    // second flag has run.
    CheckBoard(options.board);
    return options;
}

// Puts a fixed introduction in front of one entry for each row of Flags(), so the option list
// follows the table, while the text above it has to be kept in step by hand.
std::string HelpText()
{
    std::string text =
        "Usage: ostrel-router-sim [OPTION]...\n"
        "Plays a router of the AR71xx/AR724x/AR933x family with a U-Boot 1.1.4 boot monitor\n"
        "(--board; by default \"ar7240> \", 16 MiB flash, 64 MB RAM) on a pseudo-terminal.\n"
        "The first line of standard output is the terminal's path: open it at 115200 8N1\n"
        "(ostrel, picocom, screen). What the router does is reported on standard error.\n"
        "\n"
        "Signals: SIGUSR1 powers the router on (or cycles the power when on), SIGUSR2 powers\n"
        "it off, SIGTERM and SIGINT end the simulator.\n"
        "At the prompt: setenv, printenv, tftpboot (tftp), loady, protect, erase, cp, crc32,\n"
        "md, mw, bootm, reset, version, help. Ctrl-X three times cancels a waiting loady;\n"
        "Ctrl-C stops tftp and md. \"setenv netretry no\" makes a failed tftp end instead of starting\n"
        "again. An empty line runs the last line again when its commands repeat (md, cp, crc32,\n"
        "erase, protect, tftp, ...); a repeated md goes on where the last one ended.\n"
        "\n"
        "Memory as the router's CPU sees it: 80000000 (cached) and a0000000 (uncached) show the\n"
        "same. RAM addresses wrap modulo the RAM size up to 256 MB (on a 32 MB board 82000000 is\n"
        "80000000 again), so a load past the end of RAM overwrites low RAM without a word, and\n"
        "reads show it. A store into the monitor's own RAM (from 16 KiB below the \"Stack Pointer\n"
        "at\" of its banner to the top: its stack, data and code) crashes it: it answers nothing\n"
        "until the power is cycled. The 16 MiB flash window (9f000000, bf000000) reads the flash, repeated\n"
        "modulo its size; mw and cp into it change nothing. Only the flash at the board's base is\n"
        "the monitor's: protect, erase and cp program it, and outside it they print U-Boot's texts\n"
        "(\"Bad address format\", \"Error: end address (0x...) not in flash!\", \"Error: start and/or\n"
        "end address not on sector boundary\", \"Outside available Flash\"). Other addresses are\n"
        "refused with \"Error: ... is outside RAM and flash\".\n"
        "\n"
        "Options (durations in milliseconds):\n";
    for (const Flag& flag : Flags()) {
        // The left column shows how the value is written: " MS" for a required one, "[=MS]" for an
        // optional one, which must be joined to the name by '='.
        std::string left = std::string("  ") + flag.name;
        if (flag.takes == Takes::Value)
            left += std::string(" ") + flag.valueName;
        else if (flag.takes == Takes::OptionalValue)
            left += std::string("[=") + flag.valueName + "]";
        // The help starts in column 28. "  --erase-ms-per-sector MS" has 26 characters and is
        // padded with two blanks. "  --flash-read-ms-per-mib MS" has exactly 28, which would leave
        // no gap, so from that length on the help goes to a line of its own, indented by 28.
        if (left.size() < 28)
            left.resize(28, ' ');
        else
            left += "\n" + std::string(28, ' ');
        text += left + flag.help + "\n";
    }
    return text;
}

}  // namespace routersim

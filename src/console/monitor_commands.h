#pragma once
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ostrel {

// The commands a boot monitor has, as its help lists them: U-Boot prints one "name - text"
// line a command ("md      - memory display", "printenv- print environment variables"). Stock
// builds leave out some of those ostrel types (loady, crc32, cmp).
class MonitorCommands {
public:
    // A monitor whose help was not read: it counts as having every command.
    MonitorCommands() = default;
    // From what help printed (its echo and the prompt may be in it); a reply that lists no
    // "help" line is not read.
    static MonitorCommands FromHelp(std::string_view text);

    // Whether the monitor has the command a word typed runs ("cp.b" runs cp, "tftp" tftpboot):
    // always, when its help was not read, and when one of its lines came damaged.
    bool Has(std::string_view word) const;
    // Whether its help was read.
    bool Known() const { return names.has_value(); }
    // The names, comma-separated, for the log.
    std::string Listed() const;

private:
    std::optional<std::set<std::string, std::less<>>> names;
    bool whole = true; // every line of the reply was the echo, a command's or the prompt
};

class ConsoleSession;
// After a catch: the interrupts that leave the monitor at an empty prompt, a quiet line (on a
// slow line the answers may still be coming), then its help, read into the command set.
MonitorCommands SettleCaughtMonitor(ConsoleSession& console, std::chrono::milliseconds helpBudget);

} // namespace ostrel

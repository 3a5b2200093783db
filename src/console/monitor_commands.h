#pragma once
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
    // From what help printed; a reply that lists no "help" line is not read.
    static MonitorCommands FromHelp(std::string_view text);

    // Whether the monitor has the command: always, when its help was not read.
    bool Has(std::string_view name) const;
    // Whether its help was read.
    bool Known() const { return names.has_value(); }
    // The names, comma-separated, for the log.
    std::string Listed() const;

private:
    std::optional<std::set<std::string, std::less<>>> names;
};

} // namespace ostrel

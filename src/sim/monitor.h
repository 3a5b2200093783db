#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/environment.h"
#include "sim/line_editor.h"

namespace routersim {

struct Options;
class Console;
class Diag;
class Memory;
class RunLog;

extern const char* const kMonitorVersion;
// The version line of the banner and the version command: 1.1.4's, or newer 2023.01's.
const char* MonitorVersion(bool newer);

// Whether the monitor knows a command of this name (the names its help lists).
bool IsMonitorCommand(const std::string& name);
// Those names, comma-separated.
std::string MonitorCommandNames();

// The boot monitor's command line after the countdown was stopped: the board's prompt,
// commands separated by ';' run in order, U-Boot 1.1.4's texts. An empty line runs the last
// line again when all its commands repeat and none failed.
class Monitor {
public:
    enum class Exit { Reset, BootOs };

    Monitor(Console& console, Memory& memory, const Options& options, const Diag& diag, const RunLog& runLog);

    Exit Run();

private:
    friend bool IsMonitorCommand(const std::string& name);
    friend std::string MonitorCommandNames();
    using Args = std::vector<std::string>;
    using Handler = int (Monitor::*)(const Args&);
    struct Command {
        const char* name;
        Handler handler;
        bool repeatable;
        const char* summary;
        const char* usage;
    };
    static const std::vector<Command>& Commands();
    bool Built(const Command& command) const;
    const Command* Find(const std::string& word) const;

    // Whether an empty line may run it again.
    bool RunLine(const std::string& line);
    bool RunCommand(const Args& args);
    int Usage(const Args& args);

    int DoHelp(const Args& args);
    int DoPrintEnv(const Args& args);
    int DoSetEnv(const Args& args);
    int DoEcho(const Args& args);
    int DoVersion(const Args& args);
    int DoReset(const Args& args);
    int DoBootM(const Args& args);
    int DoTftp(const Args& args);
    int DoLoadY(const Args& args);
    int DoProtect(const Args& args);
    int DoErase(const Args& args);
    int DoCopy(const Args& args);
    int DoCrc32(const Args& args);
    int DoCompare(const Args& args);
    int DoMemoryDisplay(const Args& args);
    int DoMemoryWrite(const Args& args);

    // U-Boot's addr_spec(): "START END" or "START +LEN", the latter reaching to the end of the
    // sector that holds its last byte; none, with the error printed, when it cannot be read.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> AddressRange(const std::string& first,
                                                                        const std::string& second);
    // U-Boot's flash_fill_sect_ranges(): the sectors of the range; none, with the error
    // printed, when it does not start and end on sector boundaries of the flash.
    std::optional<std::pair<int, int>> SectorRange(std::uint32_t first, std::uint32_t last);
    std::optional<std::pair<int, int>> SectorsOf(const Args& args, const std::string& first,
                                                 const std::string& second);
    int CopyToFlash(std::uint32_t source, std::uint32_t target, std::uint64_t length);
    int CopyMemory(std::uint32_t source, std::uint32_t target, std::uint64_t length, unsigned itemSize);
    int OutsideMemory(std::uint32_t address, std::uint64_t length);
    // --flash-fail: whether erase and copy leave this sector as it was.
    bool KeepsOldBytes(int sector, int firstOfRange) const;
    // Ctrl-C while a long command prints: U-Boot's ctrlc() takes any waiting byte.
    bool CtrlC();
    // --ram-corrupt: one byte of a loaded image changes.
    void CorruptLoadedImage(std::uint32_t address, std::uint32_t size);

    Console& console;
    Memory& memory;
    const Options& options;
    const Diag& diag;
    const RunLog& runLog;
    Environment environment;
    LineEditor editor;
    std::uint32_t loadAddress = 0x81000000;
    std::optional<Exit> exit;
    std::string lastLine;     // what an empty line runs again
    bool repeating = false;   // the line runs again from an empty line
    bool interrupted = false; // Ctrl-C stopped a command: the rest of the line is dropped
    struct {                  // md goes on from here
        std::uint32_t address = 0;
        unsigned itemSize = 4;
        std::uint32_t count = 0x40;
    } display;
};

// U-Boot's simple_strtoul(text, NULL, 16): an optional "0x", then hex digits up to the first
// other character; 0 when there are none.
std::uint32_t LenientHex(const std::string& text);
// U-Boot's cmd_get_data_size(): bytes per item of a command's size suffix, ".b" 1, ".w" 2,
// ".l" 4, 4 without one (a '.' that is not the last but one character is no suffix); none
// for another letter.
std::optional<unsigned> ItemSize(const std::string& command);
// The whole text as a hex number (an optional "0x" allowed), or none.
std::optional<std::uint32_t> StrictHex(const std::string& text);

}  // namespace routersim

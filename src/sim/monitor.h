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

extern const char* const kMonitorVersion;

// The boot monitor's command line after the countdown was stopped: prompt "ar7240> ",
// commands separated by ';' run in order, U-Boot 1.1.4's texts.
class Monitor {
public:
    enum class Exit { Reset, BootOs };

    Monitor(Console& console, Memory& memory, const Options& options, const Diag& diag);

    Exit Run();

private:
    using Args = std::vector<std::string>;
    using Handler = int (Monitor::*)(const Args&);
    struct Command {
        const char* name;
        Handler handler;
        const char* summary;
        const char* usage;
    };
    static const std::vector<Command>& Commands();
    bool Built(const Command& command) const;
    const Command* Find(const std::string& word) const;

    void RunLine(const std::string& line);
    void RunCommand(const Args& args);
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
    int DoMemoryDisplay(const Args& args);
    int DoMemoryWrite(const Args& args);

    // The sectors of "START END" or "START +LEN" (the length rounded up to whole sectors);
    // none, with the error printed, when the range is not whole sectors of the flash.
    std::optional<std::pair<int, int>> SectorRange(const Args& args, const std::string& first,
                                                   const std::string& second);
    int CopyToFlash(std::uint32_t source, std::uint32_t target, std::uint64_t length);
    int OutsideMemory(std::uint32_t address, std::uint64_t length);
    // --flash-fail: the sector that erase and copy leave as it was.
    bool KeepsOldBytes(int sector, int firstOfRange) const;
    // --ram-corrupt: one byte of a loaded image changes.
    void CorruptLoadedImage(std::uint32_t address, std::uint32_t size);

    Console& console;
    Memory& memory;
    const Options& options;
    const Diag& diag;
    Environment environment;
    LineEditor editor;
    std::uint32_t loadAddress = 0x81000000;
    std::optional<Exit> exit;
};

// U-Boot's simple_strtoul(text, NULL, 16): an optional "0x", then hex digits up to the first
// other character; 0 when there are none.
std::uint32_t LenientHex(const std::string& text);
// Bytes per item of a command's size suffix: none or ".l" 4, ".w" 2, ".b" 1; none for others.
std::optional<unsigned> ItemSize(const std::string& command);
// The whole text as a hex number (an optional "0x" allowed), or none.
std::optional<std::uint32_t> StrictHex(const std::string& text);

}  // namespace routersim

#pragma once
#include "console/console_session.h"
#include "console/monitor_commands.h"
#include "console/read_back.h"
#include "board/flash_target.h"
#include "board/image_rules.h"
#include "upgrade/outcome.h"
#include "frontend/page_ui.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// How far the sequences check the router's copies of the image.
struct CheckRules {
    bool verify = true; // false: the flash counts as written when the prompt comes back
    std::chrono::milliseconds crcBudget{60000}; // for each crc32 reply
};

// What both sequences do once the image is in the router's RAM: compare it with the file,
// write it into flash, read the flash back.
class FlashStep {
public:
    // writing, when given, is set while the flash line runs: from its Enter to its prompt.
    // commands: the caught monitor's; without crc32 the checks read the image back with md.
    FlashStep(ConsoleSession& console, PageUi& ui, const CheckRules& rules, const MonitorCommands& commands,
              std::atomic<bool>* writing = nullptr)
        : console(console), ui(ui), rules(rules), commands(commands), writing(writing)
    {
    }

    // The RAM check, the target's flash command line (waiting flashTimeoutMs for its prompt),
    // the flash check. A load in doubt (the router reported it failed) is the outcome unless the
    // RAM's CRC is the file's; the rules must ask for the RAM check then.
    Outcome Run(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs,
                const std::optional<Outcome>& loadDoubt = std::nullopt);

private:
    enum class Crc { Matches, Differs, Unknown, NoReply, Stopped, Damaged };
    struct CrcCheck {
        Crc verdict;
        std::uint32_t routers = 0;
    };
    CrcCheck CheckCrc(std::uint32_t address, std::uint32_t length, std::uint32_t expected);
    static std::string CrcLine(std::uint32_t address, std::uint32_t length);
    // The flash line and the flash check; sets mendable when the flash was read back and differs.
    Outcome WriteOnce(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs, bool canCheck);
    // The refusal, when the router's RAM does not hold the image.
    std::optional<Outcome> CheckRam(const ImageFacts& image, const Target& target,
                                    const std::optional<Outcome>& loadDoubt);
    Outcome CheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    // Without crc32: the image read back with md, whole or in places; refused without md too.
    std::optional<Outcome> ReadBackRam(const ImageFacts& image, const Target& target,
                                       const std::optional<Outcome>& loadDoubt);
    Outcome ReadBackFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    // With cmp and without crc32: the flash compared with the image in RAM.
    Outcome CompareFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    // The router's memory from address against the bytes, at their places; the cost logged first.
    ReadBack ReadBackAt(std::uint32_t address, const std::vector<std::uint8_t>& bytes, const std::string& what);
    // Whether RAM still holds the image, by the check the RAM check used.
    bool RamStillHolds(const ImageFacts& image, const Target& target);
    // The file's bytes, once; false (logged) when it cannot be read or no longer is the image.
    bool LoadImageBytes(const ImageFacts& image);
    Outcome UncheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    bool Stopped() const;

    ConsoleSession& console;
    PageUi& ui;
    const CheckRules& rules;
    const MonitorCommands& commands;
    std::atomic<bool>* writing;
    bool routerCrc = true;              // the monitor has crc32 (as far as is known)
    std::vector<std::uint8_t> imageBytes; // for the read-back checks
    std::size_t ramPlaces = 0;          // where the RAM check read the image back
    bool mendable = false;
    bool lineEntered = false; // the latest WriteOnce typed its flash line and pressed Enter
};

// The flash command's own complaints, for a box.
std::string RouterSaid(const std::vector<std::string>& complaints);
// What is known when the monitor or the port went away during the erase or the write.
std::string WriteLostText(const Target& target, const std::string& what);
// What is known when the router restarted during the erase or the write.
std::string RestartCutWriteText(const Target& target);
// "holds the image", or of a write shortened before protected partitions "holds them".
std::string HoldsWhatWasWritten(const Target& target);
// The Success outcome's detail: the image, its size, where it went, and how it was checked
// ("the flash was read back and holds the image"); empty: not checked.
std::string SuccessDetail(const ImageFacts& image, const Target& target, const std::string& howChecked);
// What a command line that was not typed makes of the upgrade; whenSilent: the failure of its
// step, for a monitor that printed no prompt after Ctrl-C. Nothing was written by that line.
Outcome NotTypedOutcome(LineFate fate, const std::string& line, OutcomeKind whenSilent);

} // namespace ostrel

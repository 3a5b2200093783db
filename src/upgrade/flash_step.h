#pragma once
#include "console/console_session.h"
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
    FlashStep(ConsoleSession& console, PageUi& ui, const CheckRules& rules, std::atomic<bool>* writing = nullptr)
        : console(console), ui(ui), rules(rules), writing(writing)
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
    // The refusal, when the router's RAM does not hold the image; canCheck false when the
    // monitor has no crc32.
    std::optional<Outcome> CheckRam(const ImageFacts& image, const Target& target, bool& canCheck,
                                    const std::optional<Outcome>& loadDoubt);
    Outcome CheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    Outcome UncheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    bool Stopped() const;

    ConsoleSession& console;
    PageUi& ui;
    const CheckRules& rules;
    std::atomic<bool>* writing;
    bool mendable = false;
    bool lineEntered = false; // the latest WriteOnce typed its flash line and pressed Enter
};

// What is known when the monitor or the port went away during the erase or the write.
std::string WriteLostText(const Target& target, const std::string& what);
// The Success outcome's detail: the image, its size, where it went, whether it was checked.
std::string SuccessDetail(const ImageFacts& image, const Target& target, bool checked);
// What a command line that was not typed makes of the upgrade; whenSilent: the failure of its
// step, for a monitor that printed no prompt after Ctrl-C. Nothing was written by that line.
Outcome NotTypedOutcome(LineFate fate, const std::string& line, OutcomeKind whenSilent);

} // namespace ostrel

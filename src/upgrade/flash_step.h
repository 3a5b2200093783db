#pragma once
#include "upgrade/console_session.h"
#include "upgrade/flash_target.h"
#include "upgrade/image_rules.h"
#include "upgrade/outcome.h"
#include "upgrade/page_ui.h"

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
    FlashStep(ConsoleSession& console, PageUi& ui, const CheckRules& rules)
        : console(console), ui(ui), rules(rules)
    {
    }

    // The RAM check, the target's flash command line (waiting flashTimeoutMs for its prompt),
    // the flash check.
    Outcome Run(const ImageFacts& image, const Target& target, std::uint32_t flashTimeoutMs);

private:
    enum class Crc { Matches, Differs, Unknown, NoReply, Stopped };
    struct CrcCheck {
        Crc verdict;
        std::uint32_t routers = 0;
    };
    CrcCheck CheckCrc(std::uint32_t address, std::uint32_t length, std::uint32_t expected);
    // The refusal, when the router's RAM does not hold the image; canCheck false when the
    // monitor has no crc32.
    std::optional<Outcome> CheckRam(const ImageFacts& image, const Target& target, bool& canCheck);
    Outcome CheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    Outcome UncheckedFlash(const ImageFacts& image, const Target& target, const std::vector<std::string>& complaints);
    bool Stopped() const;

    ConsoleSession& console;
    PageUi& ui;
    const CheckRules& rules;
};

// The Success outcome's detail: the image, its size, where it went, whether it was checked.
std::string SuccessDetail(const ImageFacts& image, const Target& target, bool checked);

} // namespace ostrel

#pragma once
#include "board/image_identity.h"
#include "board/image_rules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// What the technician said of the file beyond its kind.
struct IdentityOptions {
    bool unknownBootloader = false; // write a file that is no boot loader ostrel knows as the boot loader
    bool firmwarePart = false;      // of a TP-Link file with a boot loader inside, write only the firmware part
};

// Whether the file's own identity lets it into the area its kind chose; decided before anything
// is typed to the router.
struct IdentityDecision {
    enum class Verdict { Write, Refuse, Ask };
    Verdict verdict = Verdict::Write;
    std::string check;   // the check that refused, or asks
    std::string text;    // the refusal, or what the question asks about
    std::string question; // Ask: the question a window shows (its default is No)
    std::string option;  // the command line's option that says yes
    std::vector<std::string> notes; // what the log says of the decision
    std::uint64_t partOffset = 0; // firmwarePart: the file's bytes from here on are written
};

IdentityDecision JudgeIdentity(const ImageIdentity& identity, ImageKind kind, const IdentityOptions& options);

} // namespace ostrel

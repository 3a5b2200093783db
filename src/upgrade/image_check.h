#pragma once
#include "board/image_decision.h"
#include "board/image_identity.h"
#include "board/image_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// A file's identity judged for the area of its kind: what both windows and the command line
// decide before anything is typed to the router.
struct FileJudgement {
    ImageIdentity identity;
    IdentityDecision decision;
    // --firmware-part: the bytes written and their own identity.
    std::vector<std::uint8_t> partBytes;
    std::optional<ImageIdentity> part;
};
// Throws ImageFileError.
FileJudgement JudgeImageFile(const std::string& path, ImageKind kind, const IdentityOptions& options);

// The line under the File box: the file's kind and size; empty for no path, the reason when
// the file cannot be read.
std::string ImageFileLine(const std::string& path);

// What the file is, and what its identity would say of it in the area of kind, once its size
// was refused: a TP-Link file with a boot loader inside is too large for the firmware area.
std::vector<std::string> FileKindNotes(const std::string& path, ImageKind kind);

// The lines a flash's log starts with: what the file is, its checks, and what was decided.
std::vector<std::string> FileLogLines(const FileJudgement& judged);

} // namespace ostrel

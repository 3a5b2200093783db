/*
 * Reads an image file, identifies it and decides whether it may be written to the area of its
 * kind. JudgeImageFile does the work and lets ImageFileError through; FileLogLines turns its
 * result into log text. ImageFileLine and FileKindNotes serve the display, so they catch that
 * error themselves.
 */
#include "upgrade/image_check.h"

#include <filesystem>

namespace ostrel {

FileJudgement JudgeImageFile(const std::string& path, ImageKind kind, const IdentityOptions& options)
{
    const std::vector<std::uint8_t> bytes = ReadImageBytes(path);
    FileJudgement judged{IdentifyImage(bytes), {}, {}, std::nullopt};
    judged.decision = JudgeIdentity(judged.identity, kind, options);
    // An offset of 0 means that the file is not cut, so part and partBytes stay empty.
    if (judged.decision.verdict != IdentityDecision::Verdict::Write || !judged.decision.partOffset)
        return judged;
    judged.partBytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(judged.decision.partOffset), bytes.end());
    judged.part = IdentifyImage(judged.partBytes);
    // The part is judged as a firmware image of its own.
    IdentityDecision part = JudgeIdentity(*judged.part, Firmware, {});
    if (part.verdict != IdentityDecision::Verdict::Write) {
        part.text = "The firmware part of this file (from byte " + std::to_string(judged.decision.partOffset) +
                    "): " + part.text;
        // The refusal replaces the whole file's decision and the bytes go, but the part's identity
        // stays so that the log can still show it.
        judged.decision = part;
        judged.partBytes.clear();
    } else {
        judged.decision.notes.insert(judged.decision.notes.end(), part.notes.begin(), part.notes.end());
    }
    return judged;
}

std::string ImageFileLine(const std::string& path)
{
    if (path.empty())
        return "";
    std::error_code error;
    // The error_code form does not throw; a path it cannot examine goes on to the read, which
    // gives the reason.
    if (std::filesystem::is_directory(path, error))
        return "a folder, not a file";
    try {
        return IdentifyImage(ReadImageBytes(path)).Line();
    } catch (const ImageFileError& e) {
        return e.what();
    }
}

std::vector<std::string> FileKindNotes(const std::string& path, ImageKind kind)
{
    try {
        const FileJudgement judged = JudgeImageFile(path, kind, {});
        std::vector<std::string> notes{"the file: " + judged.identity.Line()};
        // Only the first line of the refusal is kept.
        if (judged.decision.verdict == IdentityDecision::Verdict::Refuse)
            notes.push_back(judged.decision.text.substr(0, judged.decision.text.find('\n')));
        return notes;
    } catch (const ImageFileError&) {
        return {};
    }
}

std::vector<std::string> FileLogLines(const FileJudgement& judged)
{
    std::vector<std::string> lines = IdentityLines(judged.identity);
    if (judged.part) {
        std::vector<std::string> part = IdentityLines(*judged.part);
        // Swaps the label for another: the text after the first colon and blank is kept, so the
        // first line must have the form "label: text".
        part.front() = "Its firmware part: " + part.front().substr(part.front().find(':') + 2);
        lines.insert(lines.end(), part.begin(), part.end());
    }
    lines.insert(lines.end(), judged.decision.notes.begin(), judged.decision.notes.end());
    return lines;
}

} // namespace ostrel

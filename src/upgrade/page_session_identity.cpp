// The page session's check of what the file is, before anything is typed to the router.
#include "upgrade/image_check.h"
#include "upgrade/page_session.h"

#include "frontend/messages.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace ostrel {

namespace {

// The log pane's line ends.
std::string LogText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// A folder of this page's own for the part it writes.
std::filesystem::path PartFolder(const void* page)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::filesystem::temp_directory_path() /
           ("ostrel-part-" + std::to_string(reinterpret_cast<std::uintptr_t>(page)) + "-" + std::to_string(now));
}

} // namespace

std::optional<StartRefusal> PageSession::JudgeFileIdentity(bool bootloaderTicked, std::optional<StartRefusal>& question)
{
    ImageKind kind = bootloaderTicked ? Bootloader : Firmware;
    if (const std::string area = RestoreArea(); !area.empty()) {
        const Layout chosen = ChosenLayout();
        const FlashArea* named = FindArea(chosen, area);
        if (!named || (named != &chosen.bootloader && named != &chosen.firmware))
            return std::nullopt; // a protected area's backup: its bytes are the unit's own, of no format
        kind = named == &chosen.bootloader ? Bootloader : Firmware;
    }
    const FileJudgement judged = JudgeImageFile(ImagePath(), kind, identityOptions);
    const IdentityDecision& decision = judged.decision;
    if (decision.verdict == IdentityDecision::Verdict::Refuse)
        return StartRefusal{decision.text, messages::kErrorCaption, decision.check, "", ""};
    if (decision.verdict == IdentityDecision::Verdict::Ask)
        question = StartRefusal{decision.text, messages::kErrorCaption, decision.check, decision.question,
                                decision.option};
    fileLog = FileLogLines(judged);
    if (judged.partBytes.empty())
        return std::nullopt;
    // The part goes to the router under the file's own name, from a folder of its own.
    ForgetPartFile();
    std::error_code error;
    const std::filesystem::path folder = PartFolder(this);
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path part = folder / SplitImagePath(ImagePath()).name;
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(judged.partBytes.data()), static_cast<std::streamsize>(judged.partBytes.size()));
    out.close();
    if (error || !out)
        return StartRefusal{"The firmware part could not be written to " + part.string() + " to be sent from there.",
                            messages::kErrorCaption, "", "", ""};
    partFile = part.string();
    SetImagePath(partFile);
    return std::nullopt;
}

void PageSession::LogFileIdentity()
{
    if (!fileLog.empty())
        ui.AppendToLog("\r\n" + LogText(fileLog));
    fileLog.clear();
}

void PageSession::ForgetPartFile()
{
    if (partFile.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(partFile).parent_path(), error);
    partFile.clear();
}

} // namespace ostrel

// ostrel-cli inspect: what a file is, its checks, the area it goes to and the layouts that take it.
#include "cli/commands.h"
#include "cli/exit_status.h"

#include "board/layout.h"
#include "upgrade/image_check.h"

#include <cstdio>
#include <filesystem>

namespace ostrel {

namespace {

const char* FormatWord(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Bootloader: return "bootloader";
    case ImageFormat::LegacyImage: return "legacy-image";
    case ImageFormat::OpenWrtLoader: return "openwrt-loader";
    case ImageFormat::TpLink: return "tplink-v1";
    case ImageFormat::Squashfs: return "squashfs";
    case ImageFormat::Unknown: break;
    }
    return "unknown";
}

const char* VerdictWord(IdentityDecision::Verdict verdict)
{
    switch (verdict) {
    case IdentityDecision::Verdict::Write: return "written";
    case IdentityDecision::Verdict::Refuse: return "refused";
    case IdentityDecision::Verdict::Ask: break;
    }
    return "refused unless --unknown-bootloader";
}

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\', quoted += static_cast<char>(c);
        else if (c == '\n')
            quoted += "\\n";
        else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else
            quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

struct AreaVerdict {
    const char* area;
    ImageKind kind;
    FileJudgement judged;
};

// The kind the file goes as: a boot loader to the boot loader area, anything else to the firmware's.
ImageKind KindOf(const ImageIdentity& identity)
{
    return identity.format == ImageFormat::Bootloader ? Bootloader : Firmware;
}

// The installed layouts whose sizes take what is written of the file as its kind.
std::vector<std::string> TakingLayouts(ImageKind kind, std::uint64_t size)
{
    std::vector<std::string> names;
    for (const Layout& layout : LoadLayouts().layouts)
        if (layout.Sizes(kind).Holds(size))
            names.push_back(layout.name);
    return names;
}

std::string Names(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined.empty() ? "none" : joined;
}

void PrintText(const std::string& path, const ImageIdentity& identity, const std::vector<AreaVerdict>& verdicts,
               const std::vector<std::string>& layouts, std::uint64_t written)
{
    std::printf("%s\n", path.c_str());
    std::vector<std::string> lines = IdentityLines(identity);
    if (const std::optional<ImageIdentity>& part = verdicts[1].judged.part) {
        std::vector<std::string> own = IdentityLines(*part);
        own.front() = "Its firmware part: " + own.front().substr(own.front().find(':') + 2);
        lines.insert(lines.end(), own.begin(), own.end());
    }
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    for (const AreaVerdict& verdict : verdicts) {
        const IdentityDecision& decision = verdict.judged.decision;
        std::printf("As the %s: %s%s\n", verdict.area, VerdictWord(decision.verdict),
                    decision.check.empty() ? "" : (" (check: " + decision.check + ")").c_str());
        const std::string& why = decision.verdict == IdentityDecision::Verdict::Write ? decision.notes.front() : decision.text;
        std::printf("  %s\n", why.substr(0, why.find("\nNothing was written")).c_str());
    }
    const ImageKind kind = KindOf(identity);
    std::printf("It goes to the %s area%s; layouts whose sizes take it there: %s\n",
                kind == Bootloader ? "boot loader" : "firmware",
                written != identity.size ? (" (its firmware part, " + std::to_string(written) + " bytes)").c_str() : "",
                Names(layouts).c_str());
    if (identity.format == ImageFormat::Unknown)
        std::printf("As a boot loader, with --unknown-bootloader: %s\n",
                    Names(TakingLayouts(Bootloader, identity.size)).c_str());
}

void PrintJson(const std::string& path, const ImageIdentity& identity, const std::vector<AreaVerdict>& verdicts,
               const std::vector<std::string>& layouts, std::uint64_t written)
{
    std::printf("{\n  \"file\": %s,\n  \"size\": %llu,\n  \"format\": \"%s\",\n  \"kind\": %s,\n  \"line\": %s,\n",
                JsonString(path).c_str(), static_cast<unsigned long long>(identity.size), FormatWord(identity.format),
                JsonString(identity.kind).c_str(), JsonString(identity.Line()).c_str());
    std::printf("  \"fields\": {");
    for (std::size_t i = 0; i < identity.fields.size(); ++i)
        std::printf("%s\n    %s: %s", i ? "," : "", JsonString(identity.fields[i].name).c_str(),
                    JsonString(identity.fields[i].value).c_str());
    std::printf("\n  },\n  \"checks\": [");
    for (std::size_t i = 0; i < identity.checks.size(); ++i)
        std::printf("%s\n    {\"name\": %s, \"good\": %s, \"detail\": %s}", i ? "," : "",
                    JsonString(identity.checks[i].name).c_str(), identity.checks[i].good ? "true" : "false",
                    JsonString(identity.checks[i].detail).c_str());
    std::printf("\n  ],\n  \"areas\": {");
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const IdentityDecision& decision = verdicts[i].judged.decision;
        std::printf("%s\n    \"%s\": {\"verdict\": \"%s\", \"check\": %s, \"text\": %s}", i ? "," : "",
                    verdicts[i].kind == Bootloader ? "bootloader" : "firmware",
                    decision.verdict == IdentityDecision::Verdict::Write
                        ? "write"
                        : (decision.verdict == IdentityDecision::Verdict::Ask ? "ask" : "refuse"),
                    JsonString(decision.check).c_str(),
                    JsonString(decision.verdict == IdentityDecision::Verdict::Write ? decision.notes.front()
                                                                                    : decision.text)
                        .c_str());
    }
    std::printf("\n  },\n  \"goes_to\": \"%s\",\n  \"written_size\": %llu,\n  \"layouts\": [",
                KindOf(identity) == Bootloader ? "bootloader" : "firmware", static_cast<unsigned long long>(written));
    for (std::size_t i = 0; i < layouts.size(); ++i)
        std::printf("%s%s", i ? ", " : "", JsonString(layouts[i]).c_str());
    std::printf("]\n}\n");
}

} // namespace

int RunInspect(const InspectOptions& options)
{
    std::error_code error;
    if (std::filesystem::is_directory(options.image, error)) {
        std::fprintf(stderr, "ostrel-cli: %s is a folder; give the image file itself\n", options.image.c_str());
        return kExitImageUnreadable;
    }
    std::vector<AreaVerdict> verdicts;
    try {
        for (const ImageKind kind : {Bootloader, Firmware})
            verdicts.push_back({kind == Bootloader ? "boot loader" : "firmware", kind,
                                JudgeImageFile(options.image, kind, {false, true})});
    } catch (const ImageFileError& e) {
        std::fprintf(stderr, "ostrel-cli: %s\n", e.what());
        return kExitImageUnreadable;
    }
    // Judged with --firmware-part, so that a file with a boot loader inside shows its part; the
    // firmware verdict says the option is needed.
    FileJudgement& firmware = verdicts[1].judged;
    const ImageIdentity identity = firmware.identity;
    const bool part = !firmware.partBytes.empty();
    if (!identity.bootloaderInside)
        firmware = JudgeImageFile(options.image, Firmware, {});
    else if (part)
        firmware.decision.notes.insert(firmware.decision.notes.begin(),
                                       "Only with --firmware-part: without it a file with a boot loader inside is refused.");
    const std::uint64_t written = part ? firmware.partBytes.size() : identity.size;
    const std::vector<std::string> layouts = TakingLayouts(KindOf(identity), written);
    if (options.json)
        PrintJson(options.image, identity, verdicts, layouts, written);
    else
        PrintText(options.image, identity, verdicts, layouts, written);
    return kExitSuccess;
}

} // namespace ostrel

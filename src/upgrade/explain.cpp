#include "upgrade/explain.h"

#include "console/console_session.h"
#include "board/flash_target.h"
#include "board/image_rules.h"
#include "upgrade/log_header.h"
#include "frontend/messages.h"
#include "ymodem/ymodem_tx.h"

#include <filesystem>

namespace ostrel {

namespace {
std::string Accepted(const std::string& bootloaderChoice, const Layout& layout)
{
    // The built-in layout goes unnamed, so the text then runs "accepted are ..."; another layout
    // gives "accepted for NAME are ...".
    return "accepted " + (layout.name == kBuiltInLayoutName ? std::string() : "for " + layout.name + " ") + "are " +
           SizesText(layout.bootloaderSizes) + " for a boot loader with " + bootloaderChoice + "; " +
           SizesText(layout.firmwareSizes) + " for firmware, without it.";
}

// The kind this size has, for a file refused only because the box disagrees.
std::string KindHint(std::uint64_t size, const std::string& bootloaderChoice, const Layout& layout)
{
    // Both settings are tried: the file was already refused with the one in use, so a match names
    // the other. A size that fits neither gets no hint.
    if (JudgeImage(size, true, layout).kind)
        return " That is a boot loader's size: it needs " + bootloaderChoice + ".";
    if (JudgeImage(size, false, layout).kind)
        return " That is a firmware image's size: it goes without " + bootloaderChoice + ".";
    return "";
}
} // namespace

std::string RefusalDetail(const std::string& refusal, const std::string& imagePath,
                          const std::string& bootloaderChoice, const Layout& layout)
{
    // Only these two refusals depend on the file itself; the rest get no detail.
    if (refusal != messages::kWrongFile && refusal != messages::kSelectFile)
        return "";
    // The overloads that take an error code don't throw, so a missing file merely makes
    // is_directory false and then fails in file_size.
    std::error_code error;
    if (std::filesystem::is_directory(imagePath, error))
        return imagePath + " is a folder, not an image file.";
    // On failure the returned size is meaningless, so error must be tested before size is used.
    const auto size = std::filesystem::file_size(imagePath, error);
    if (error)
        return "";
    if (size == 0)
        return imagePath + " is empty (0 bytes).";
    return "The file is " + std::to_string(size) + " bytes; " + Accepted(bootloaderChoice, layout) +
           KindHint(size, bootloaderChoice, layout);
}

std::string OpenFailureText(const std::string& systemText, const std::string& port)
{
    return systemText + "\n\nThe serial port " + port + " could not be opened.";
}

std::string PortHeldAdvice(std::uint16_t port, const std::string& holder)
{
    return "UDP port " + std::to_string(port) + " is held by " + holder +
           ". Stop that program (for example a TFTP server service), then start ostrel again.";
}

std::string NetworkPageUnavailable(const std::string& failure, const std::string& fix)
{
    // The fix brings its own line break, so an empty one leaves no blank line.
    return "This page cannot be used: the TFTP server that the router fetches the image from could not start.\n" +
           failure + (fix.empty() ? "" : "\n" + fix) + "\nThe page \"" + kSerialPageName + "\" works without it.";
}

std::string DamagedLineDetail(const std::string& line)
{
    // This holds only for a line whose echo never matched, as Enter is held back until it does.
    return "The router's echo of \"" + line + "\" differed from what was typed " +
           std::to_string(ConsoleSession::kTypingTries) +
           " times, so the line was never entered and nothing was written to the flash.\n" +
           messages::kCheckTheLine;
}

const char* YmodemErrorMeaning(int code)
{
    // The texts are literals: they live as long as the program and the caller must not free them.
    switch (code) {
    case YModemTx::ErrTimeout:
        return "the receiver did not answer in time, or the port was closed (is `loady` running, "
               "is the cable good?)";
    case YModemTx::ErrRetries:
        return "a block was sent 20 times and never accepted: the line garbles data";
    case YModemTx::ErrStream:
        return "the image file could not be read to its end (it changed or went away)";
    case YModemTx::ErrSequence:
        return "the receiver asked for the transfer again in the middle of it";
    case YModemTx::ErrCancelled:
        return "the receiver cancelled the transfer (two CAN bytes)";
    case YModemTx::ErrReceiverLeft:
        return "the boot monitor ended its receiver and answered with its own text (its prompt, "
               "\"Cancelled\", \"download aborted\")";
    case YModemTx::ErrHeader:
        return "the file's name and size do not fit the 128-byte header block: use a shorter name";
    default:
        return nullptr;
    }
}

} // namespace ostrel

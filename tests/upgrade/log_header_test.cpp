// The saved log's header line (local time with its offset from UTC, on every platform), the
// status line's texts, and writing a saved log.
#include "upgrade/log_header.h"
#include "frontend/status_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace ostrel {
namespace {

// The local time zone; none: the system's.
void SetZone(const char* zone)
{
#ifdef _WIN32
    _putenv_s("TZ", zone ? zone : "");
    // The C runtime keeps its own copy of the zone, so a changed TZ must be read again before
    // local times follow it.
    _tzset();
#else
    if (zone)
        setenv("TZ", zone, 1);
    else
        unsetenv("TZ");
    tzset();
#endif
}

// Only builds a path and creates nothing. The prefix becomes part of the file name, which is why
// it appears in the image name expected in the header below.
std::filesystem::path Scratch(const char* name)
{
    return std::filesystem::temp_directory_path() / (std::string("ostrel-log-header-") + name);
}

TEST(LogHeader, LocalTimeCarriesItsOffsetFromUtc)
{
    struct Case {
        const char* zone;
        std::time_t when;
        const char* local;
    };
    // In TZ strings the sign counts hours west of UTC, the reverse of the printed offset: EST5
    // prints -0500 and IST-5:30 prints +0530. The last two moments lie two hours after and one
    // hour before the 2024 new year in UTC, so the local year differs from UTC's, which catches an
    // offset worked out from the time of day or day of the year alone.
    const Case cases[] = {
        {"UTC0", 1705320000, "2024-01-15 12:00:00 +0000"},
        {"EST5", 1705320000, "2024-01-15 07:00:00 -0500"},
        {"IST-5:30", 1705320000, "2024-01-15 17:30:00 +0530"},
        {"EST5", 1704074400, "2023-12-31 21:00:00 -0500"}, // a year earlier than UTC's
        {"NZT-12", 1704063600, "2024-01-01 11:00:00 +1200"}, // a year later
    };
    const char* previous = std::getenv("TZ");
    // Copied because the pointer from getenv may no longer hold once SetZone changes the
    // environment. The optional keeps an unset TZ apart from one that is set.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    for (const Case& c : cases) {
        SetZone(c.zone);
        EXPECT_EQ(LogHeader({kSerialPageName, "", ""}, c.when),
                  std::string("ostrel ") + ProgramVersion() + " log of " + c.local +
                      "; page: Using Serial Port; port: none chosen; image: none chosen")
            << c.zone;
    }
    // The zone is shared by the whole process, so it is put back for later tests. The loop uses
    // EXPECT rather than ASSERT, so a failed case still gets here.
    SetZone(saved ? saved->c_str() : nullptr);
}

TEST(LogHeader, NamesThePortAndTheImagesNameAndSize)
{
    const auto image = Scratch("u-boot.bin");
    std::ofstream(image, std::ios::binary) << "abc";
    // The header shows only the file's last path part, with the size read from disk, so the three
    // bytes must be written first.
    const std::string header = LogHeader({kNetworkPageName, "COM3", image.string()});
    EXPECT_NE(header.find("; page: Using Network cable and Serial Port; port: COM3; image: ostrel-log-header-u-boot.bin "
                          "(3 bytes)"),
              std::string::npos)
        << header;
    std::filesystem::remove(image);
}

TEST(LogHeader, ASavedLogHoldsItsTextAndAFailureSaysWhere)
{
    const auto file = Scratch("saved.log");
    WriteSavedLog(file.string(), "header\r\nline\r\n");
    // Binary mode keeps "\r\n" as written; text mode on Windows would turn it into "\n" and hide a
    // change in the line ends.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "header\r\nline\r\n");
    // Windows does not delete a file that is still open this way, so the stream is closed first.
    in.close();
    std::filesystem::remove(file);

    // The parent folder does not exist, so opening the file must fail, and the message must carry
    // the full path and the system's reason.
    const std::string missing = (Scratch("no-such-folder") / "saved.log").string();
    try {
        WriteSavedLog(missing, "text");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot save the log as " + missing + ": No such file or directory");
    }
}

TEST(StatusLine, PhasesTransfersAndTheFlashsTime)
{
    struct Case {
        Phase phase;
        std::optional<TransferFigures> transfer;
        double phaseSeconds;
        const char* text;
    };
    // The figures are bytes done, bytes in total and seconds. 512 KiB in 2.0 s gives 256.0 KiB/s,
    // so the other 512 KiB need 2.0 s more. A finished transfer shows the time it took instead,
    // and with zero seconds the rate is left out. Flashing uses the phase's own seconds: 75.4
    // becomes 1:15.
    const Case cases[] = {
        {Phase::Idle, std::nullopt, 0, "Ready"},
        {Phase::Sending, std::nullopt, 0, "Sending the image"},
        {Phase::Fetching, TransferFigures{512 * 1024, 1024 * 1024, 2.0}, 0,
         "Router fetching the image \u2014 50%, 512.0 KiB of 1.0 MiB, 256.0 KiB/s, 2.0 s left"},
        {Phase::Sending, TransferFigures{1024 * 1024, 1024 * 1024, 4.0}, 0,
         "Sending the image \u2014 100%, 1.0 MiB of 1.0 MiB, 256.0 KiB/s, in 4.0 s"},
        {Phase::Sending, TransferFigures{0, 1024, 0}, 0, "Sending the image \u2014 0%, 0.0 KiB of 1.0 KiB"},
        {Phase::Flashing, std::nullopt, 75.4, "Erasing and writing the flash \u2014 1:15 so far (the boot monitor tells no progress)"},
        {Phase::Done, TransferFigures{1, 1, 1}, 3, "Done"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusText(c.phase, c.transfer, c.phaseSeconds), c.text);
}

TEST(StatusLine, TheRowFollowsPhasesAndFigures)
{
    StatusRow row(Phase::Fetching);
    // The calls form one run and each check depends on those before it. Progress moves the row
    // from waiting to Fetching, the phase it was constructed with, and 256 of 1024 is 25%.
    row.Restart(Phase::WaitingForRouter);
    EXPECT_EQ(row.Show().text, "Waiting for the router: power it on now");
    row.Progress(256, 1024); // a sequence that tells no phase: the figures tell it
    EXPECT_EQ(row.Show().text.rfind("Router fetching the image \u2014 25%", 0), 0u);
    EXPECT_EQ(row.Show().percent, 25);
    row.EnterPhase(Phase::Flashing);
    // Flashing has no figures to show, so the percentage is -1 and the row ticks instead; the 25%
    // from the transfer must not linger.
    EXPECT_EQ(row.Show().percent, -1);
    EXPECT_TRUE(row.Show().ticking);
    row.EnterPhase(Phase::Done);
    EXPECT_EQ(row.Show().percent, 100);
    EXPECT_FALSE(row.Show().ticking);
    row.Restart(Phase::Idle);
    // Restart also forgets the last transfer, so a new run does not begin with the old figures.
    EXPECT_FALSE(row.LastTransfer());
    EXPECT_EQ(row.Show().percent, 0);
}

} // namespace
} // namespace ostrel

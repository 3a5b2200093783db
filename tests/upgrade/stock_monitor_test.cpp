// Upgrades on boot monitors as stock routers ship them: without crc32 (and cmp), the checks
// read the image back with md.
#include "upgrade/network_upgrade.h"
#include "upgrade/serial_upgrade.h"
#include "support/upgrade_fixture.h"
#include "upgrade/sequence_commands.h"
#include "frontend/messages.h"
#include "tftp/server.h"

#include <set>

using namespace ostrel;

namespace {
constexpr std::size_t kBootLoader = 65537;
constexpr std::size_t kFirmware = 0xFB0000;
constexpr std::size_t kFirmwareOffset = 0x50000;
constexpr std::size_t kFirmwareWritten = 0xFA0000; // "art" keeps the last 64 KiB

struct StockCase {
    const char* name;
    std::size_t imageSize;
    std::vector<std::string> router; // the simulator's flags
    const char* firstLine;
    std::vector<const char*> inBox;
    const char* notInBox = nullptr;
};

void PrintTo(const StockCase& c, std::ostream* os)
{
    *os << c.name;
}

// A simulated stock router and a TFTP server on loopback.
class StockRouter : public UpgradeFixture {
protected:
    void SetUp() override
    {
        UpgradeFixture::SetUp();
        tftpPort = server.Start(0).port;
        ASSERT_NE(0, tftpPort);
        ui.SetAddress("127.0.0.1");
    }
    void TearDown() override
    {
        if (session)
            session->Shutdown();
        server.Stop();
        UpgradeFixture::TearDown();
    }
    std::string Upgrade(const std::string& method, const std::string& image, bool bootloader)
    {
        if (method == "serial")
            session = std::make_unique<SerialUpgrade>(ui);
        else
            session = std::make_unique<NetworkUpgrade>(ui);
        session->SetImagePath(image);
        session->Console().OpenConsole(router->SlavePath());
        const auto refusal = session->Start(bootloader);
        EXPECT_FALSE(refusal) << refusal->text;
        return ui.WaitForMessage(100000);
    }

    TftpServer server;
    std::uint16_t tftpPort = 0;
    std::unique_ptr<PageSession> session;
};

class StockMonitor : public StockRouter, public ::testing::WithParamInterface<std::tuple<StockCase, std::string>> {};
} // namespace

// A good write ends in success, saying how far the flash was read back; a write that leaves
// the first sector as it was never does; a load changed in RAM is refused before the erase.
TEST_P(StockMonitor, ChecksByReadingBack)
{
    const auto& [c, method] = GetParam();
    const bool bootloader = c.imageSize == kBootLoader;
    const std::string image = MakeImage("image.bin", c.imageSize);
    std::vector<std::string> flags = {"--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(tftpPort)};
    flags.insert(flags.end(), c.router.begin(), c.router.end());
    StartRouter(flags);
    const std::string box = Upgrade(method, image, bootloader);
    EXPECT_EQ(c.firstLine, FirstLine(box)) << box << "\n" << ui.Log().substr(0, 4000);
    for (const char* text : c.inBox)
        EXPECT_NE(std::string::npos, box.find(text)) << box;
    if (c.notInBox) {
        EXPECT_EQ(std::string::npos, box.find(c.notInBox)) << box;
    }
    const bool success = FirstLine(box) == "Download Success!";
    const std::size_t offset = bootloader ? 0 : kFirmwareOffset;
    EXPECT_EQ(success, FlashHolds(image, offset, bootloader ? kBootLoader : kFirmwareWritten));
    if (FirstLine(box) == "The image in the router's RAM does not match the file") {
        EXPECT_TRUE(FlashErased());
    }
    EXPECT_NE(std::string::npos, ui.Log().find("This boot monitor has no crc32: reading the image in the router's RAM "
                                               "back with md"));
}

INSTANTIATE_TEST_SUITE_P(
    Stock, StockMonitor,
    ::testing::Combine(
        ::testing::Values(
            StockCase{"BootLoader", kBootLoader, {"--without", "crc32,cmp"}, "Download Success!",
                      {"the flash was read back whole and holds the image"}},
            StockCase{"Firmware", kFirmware, {"--without", "crc32,cmp"}, "Download Success!",
                      {"; the flash was read back in 251 places.\n"}, "holds the image"},
            StockCase{"BootLoaderByCmp", kBootLoader, {"--no-crc32"}, "Download Success!",
                      {"the flash was compared with the router's RAM (cmp.b), read back whole before, and holds the "
                       "image"}},
            StockCase{"BootLoaderFlashFail", kBootLoader, {"--without", "crc32,cmp", "--flash-fail"},
                      "write to flash fail....",
                      {"does not hold the image: read back with md, at offset 0x0 (0x9f000000) the flash holds ff ff"}},
            StockCase{"FirmwareFlashFail", kFirmware, {"--without", "crc32,cmp", "--flash-fail"},
                      "write to flash fail....", {"at offset 0x0 (0x9f050000) the flash holds ff ff"}},
            StockCase{"FirmwareFlashFailByCmp", kFirmware, {"--no-crc32", "--flash-fail"}, "write to flash fail....",
                      {"cmp.b found \"byte at 0x81000000 (0x"}},
            StockCase{"BootLoaderMendedOnce", kBootLoader, {"--without", "crc32,cmp", "--flash-fail=once"},
                      "Download Success!", {"the flash was read back whole and holds the image"}},
            StockCase{"BootLoaderRamCorrupt", kBootLoader, {"--without", "crc32,cmp", "--ram-corrupt", "1000"},
                      "The image in the router's RAM does not match the file",
                      {"Read back with md, at offset 0x3e8 (0x810003e8) the router's RAM holds",
                       "The flash was not touched"}},
            StockCase{"FirmwareRamCorrupt", kFirmware, {"--without", "crc32,cmp", "--ram-corrupt", "16449000"},
                      "The image in the router's RAM does not match the file", {"at offset 0xfafde8 (0x81fafde8)"}}),
        ::testing::Values(std::string("network"), std::string("serial"))),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param); });

// A boot monitor without a command the run types is refused before anything that changes its
// flash is typed, with one text naming what is missing.
namespace {
struct MissingCase {
    const char* name;
    const char* method;
    const char* without; // the simulator's --without
    std::size_t imageSize;
    const char* named;     // in the box after "Its help lists no "; null: the box of no loady
    bool mapRead = false;  // refused once the target is known: printenv ran
};

void PrintTo(const MissingCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string CommandWord(const std::string& line)
{
    return line.substr(0, line.find_first_of(" ;"));
}

// The lines the monitor ran after its last help.
std::vector<std::string> LinesAfterHelp(const std::vector<std::string>& lines)
{
    const auto help = std::find(lines.rbegin(), lines.rend(), "help");
    return {help.base(), lines.end()};
}

class MissingCommandRefused : public StockRouter, public ::testing::WithParamInterface<MissingCase> {};
class PlanOfEachMethod : public StockRouter, public ::testing::WithParamInterface<std::string> {};
} // namespace

TEST_P(MissingCommandRefused, BeforeAnythingChangesTheFlash)
{
    const MissingCase& c = GetParam();
    StartRouter({"--run-log", RunLogPath(), "--without", c.without});
    const std::string box = Upgrade(c.method, MakeImage("image.bin", c.imageSize), c.imageSize == kBootLoader);
    if (c.named) {
        EXPECT_EQ(messages::kMissingCommands, FirstLine(box)) << box << "\n" << ui.Log().substr(0, 3000);
        EXPECT_NE(std::string::npos, box.find(std::string("Its help lists no ") + c.named + ", and ostrel types"))
            << box;
    } else {
        EXPECT_EQ(messages::kNoLoady, box);
    }
    EXPECT_TRUE(FlashErased());
    // Refused once help is read, nothing follows it; once the target is known, only the lines
    // that read the map (and set the addresses in the environment in RAM) came before.
    const std::vector<std::string> after = LinesAfterHelp(LinesRun());
    EXPECT_EQ(c.mapRead, !after.empty());
    for (const std::string& line : after)
        EXPECT_TRUE(CommandWord(line) == "printenv" || CommandWord(line) == "setenv") << line;
}

INSTANTIATE_TEST_SUITE_P(
    Stock, MissingCommandRefused,
    ::testing::Values(
        MissingCase{"NetworkSetenv", "network", "setenv", kFirmware, "setenv"},
        MissingCase{"NetworkPrintenv", "network", "printenv", kFirmware, "printenv"},
        MissingCase{"NetworkTftpboot", "network", "tftpboot", kFirmware, "tftp"},
        MissingCase{"NetworkErase", "network", "erase", kFirmware, "erase"},
        MissingCase{"NetworkCopy", "network", "cp", kFirmware, "cp"},
        MissingCase{"NetworkProtect", "network", "protect", kFirmware, "protect"},
        MissingCase{"NetworkNoCheck", "network", "crc32,md", kFirmware, "crc32 or md"},
        MissingCase{"NetworkFill", "network", "mw", kBootLoader, "mw", true},
        MissingCase{"NetworkSeveral", "network", "setenv,erase,cp", kFirmware, "setenv, erase, cp"},
        MissingCase{"SerialLoady", "serial", "loady,erase", kFirmware, nullptr},
        MissingCase{"SerialPrintenv", "serial", "printenv", kFirmware, "printenv"},
        MissingCase{"SerialErase", "serial", "erase", kBootLoader, "erase"},
        MissingCase{"SerialNoCheck", "serial", "crc32,md", kBootLoader, "crc32 or md"},
        MissingCase{"SerialFill", "serial", "mw", kBootLoader, "mw", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every line a whole upgrade types is one of the commands its plan names, so that the plan is
// what the monitor is asked for.
TEST_P(PlanOfEachMethod, NamesEveryCommandTyped)
{
    const std::string method = GetParam();
    StartRouter({"--run-log", RunLogPath(), "--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(tftpPort)});
    const std::string box = Upgrade(method, MakeImage("image.bin", kBootLoader), true);
    ASSERT_EQ(messages::kSuccess, FirstLine(box)) << box;
    const std::string flashLine = session->ChosenLayout().flashLine;
    const MonitorPlan plan = method == "network" ? NetworkPlan(flashLine, true) : SerialPlan(flashLine, true);
    std::set<std::string> planned(plan.lines.begin(), plan.lines.end());
    for (const std::string& word : LineCommands(flashLine))
        planned.insert(word);
    planned.insert({"mw.b", "crc32", "md"}); // the fill, the checks, the backups
    const std::vector<std::string> typed = LinesAfterHelp(LinesRun());
    EXPECT_FALSE(typed.empty());
    for (const std::string& line : typed)
        EXPECT_TRUE(planned.count(CommandWord(line))) << method << ": " << line;
}

INSTANTIATE_TEST_SUITE_P(Methods, PlanOfEachMethod, ::testing::Values("network", "serial"));

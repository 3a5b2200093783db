// Upgrades on boot monitors as stock routers ship them: without crc32 (and cmp), the checks
// read the image back with md.
#include "upgrade/network_upgrade.h"
#include "upgrade/serial_upgrade.h"
#include "support/upgrade_fixture.h"
#include "tftp/server.h"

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

class StockMonitor : public UpgradeFixture,
                     public ::testing::WithParamInterface<std::tuple<StockCase, std::string>> {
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

// Every simulated board of the family flashed by both methods, with its layout file and with
// auto: the image lands in the firmware area, and the calibration is the same bytes afterwards.
#include "support/upgrade_fixture.h"
#include "tftp/server.h"
#include "upgrade/network_upgrade.h"
#include "upgrade/serial_upgrade.h"

#include <cstdlib>

using namespace ostrel;

namespace {

// The name does double duty: it goes to the simulated router as --board and, in the runs with a
// layout file, to the session as the layout choice. The offsets count from the start of the flash,
// so the calibration at 0x7f0000 plus 0x10000 ends exactly at 0x800000.
struct Board {
    const char* name;
    std::uint32_t flashSize;
    std::uint32_t firmwareOffset;
    std::uint32_t calibrationOffset; // the last 64 KiB on all of them
    bool hasMap;                     // auto needs the router's mtdparts
};

constexpr Board kBoards[] = {
    {"ar7241-8m", 0x800000, 0x20000, 0x7f0000, true},
    {"ar7240-outdoor-8m", 0x800000, 0x50000, 0x7f0000, true},
    {"ar9331-4m", 0x400000, 0x20000, 0x3f0000, true},
    {"ar9132-8m", 0x800000, 0x20000, 0x7f0000, false},
};

struct BoardRun {
    Board board;
    bool serial;
    bool automatic;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failed run in place of
// the struct's raw bytes.
void PrintTo(const BoardRun& run, std::ostream* os)
{
    *os << run.board.name << (run.serial ? " serial" : " network") << (run.automatic ? " auto" : " file");
}

class BoardUpgrade : public UpgradeFixture, public ::testing::WithParamInterface<BoardRun> {
protected:
    void SetUp() override
    {
        UpgradeFixture::SetUp();
        ::setenv("OSTREL_LAYOUT_PATH", OSTREL_SOURCE_LAYOUTS, 1);
        // Port 0 leaves the choice of a free port to the system, and the port reported back is
        // what the network runs hand to the router.
        tftpPort = server.Start(0).port;
        ASSERT_NE(0, tftpPort);
        ui.SetAddress("127.0.0.1");
        // A flash whose every byte is known, calibration included.
        std::string flash(GetParam().board.flashSize, '\0');
        // The fixed seed gives the same flash on each run, and varied bytes make an erase or a
        // shifted write visible where a constant fill could hide it.
        std::mt19937 random(7);
        for (char& b : flash)
            b = static_cast<char>(random());
        std::ofstream(flashFile, std::ios::binary) << flash;
    }
    void TearDown() override
    {
        // There is no session yet when an assertion ends the test early. The session goes before
        // the server it may still be loading from.
        if (session)
            session->Shutdown();
        server.Stop();
        UpgradeFixture::TearDown();
    }

    ostrel::TftpServer server;
    std::uint16_t tftpPort = 0;
    std::unique_ptr<PageSession> session;
};

} // namespace

TEST_P(BoardUpgrade, FirmwareLandsInItsAreaAndTheCalibrationStays)
{
    const BoardRun& run = GetParam();
    const std::string image = MakeImage("openwrt.bin", 0x100000);
    std::vector<std::string> args{"--board", run.board.name};
    if (!run.serial)
        args.insert(args.end(), {"--tftp-host", "127.0.0.1", "--tftp-port", std::to_string(tftpPort)});
    StartRouter(args);
    // Taken before Start, so that it is the state before any write.
    const std::string calibration = FlashBytes(run.board.calibrationOffset, 0x10000);
    if (run.serial)
        session = std::make_unique<SerialUpgrade>(ui);
    else
        session = std::make_unique<NetworkUpgrade>(ui);
    session->SetImagePath(image);
    session->SetLayoutChoice(run.automatic ? kAutoLayoutName : run.board.name);
    session->Console().OpenConsole(router->SlavePath());
    const auto refusal = session->Start(false);
    ASSERT_FALSE(refusal) << refusal->text;
    const std::string box = ui.WaitForMessage(120000);
    // Auto has nothing to build from on ar9132-8m, so its two auto runs must be refused before the
    // log shows any "protect off".
    if (run.automatic && !run.board.hasMap) {
        EXPECT_EQ("This router's flash does not allow the write", FirstLine(box)) << box;
        EXPECT_NE(std::string::npos, box.find("\"auto\" cannot build a layout")) << box;
        EXPECT_EQ(std::string::npos, ui.Log().find("protect off")) << ui.Log();
    } else {
        // The log's last 3000 characters are enough here. The size check keeps the start from
        // wrapping below zero: 5000 characters start at 2000, 1000 start at 0.
        EXPECT_EQ("Download Success!", FirstLine(box)) << box << ui.Log().substr(ui.Log().size() > 3000 ? ui.Log().size() - 3000 : 0);
        EXPECT_TRUE(FlashHolds(image, run.board.firmwareOffset));
    }
    // Checked after a refusal as well as after a write.
    EXPECT_EQ(calibration, FlashBytes(run.board.calibrationOffset, 0x10000));
}

// Four boards, two methods and two layout choices give 16 runs.
INSTANTIATE_TEST_SUITE_P(Family, BoardUpgrade, ::testing::ValuesIn([] {
                             std::vector<BoardRun> runs;
                             for (const Board& board : kBoards)
                                 for (bool serial : {false, true})
                                     for (bool automatic : {false, true})
                                         runs.push_back({board, serial, automatic});
                             return runs;
                         }()),
                         [](const auto& info) {
                             std::string name = std::string(info.param.board.name) +
                                                (info.param.serial ? "_serial" : "_network") +
                                                (info.param.automatic ? "_auto" : "_file");
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so ar7241-8m_serial_auto becomes ar7241_8m_serial_auto.
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// Whole upgrades through the window program's dialog, against router simulators on the Linux
// side of COM ports that run.sh maps to pseudo-terminals. The routers are on and wait at
// their boot monitor's prompt; the page catches it with Ctrl-C as at power-on.
#include "dialog_support.h"
#include "screenshot.h"
#include "frontend/control_ids.h"
#include "frontend/messages.h"
#include "win32app/application_name.h"
#include "win32app/resource.h"

#include <algorithm>
#include <regex>

using namespace dialog_test;
using namespace std::chrono_literals;
namespace ids = ostrel::ids;
namespace messages = ostrel::messages;

namespace {

constexpr std::size_t kBootLoaderSize = 131079;

struct PageIds {
    int tab, ports, browse, check, start, log;
};
constexpr PageIds kNetwork{0, ids::kNetworkPortList, ids::kNetworkBrowse, ids::kNetworkBootloader,
                           ids::kNetworkStart, ids::kNetworkLog};
constexpr PageIds kSerial{1, ids::kSerialPortList, ids::kSerialBrowse, ids::kSerialBootloader, ids::kSerialStart,
                          ids::kSerialLog};

std::string Contents(const std::filesystem::path& file, std::size_t size)
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The texts and bar positions the status row is given, as its window thread sets them.
struct RowWatch {
    static inline HWND status = nullptr, bar = nullptr;
    static inline std::vector<std::string> texts;
    static inline std::vector<WPARAM> positions;
    static LRESULT CALLBACK Look(int code, WPARAM wParam, LPARAM lParam)
    {
        const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (code == HC_ACTION && call->hwnd == status && call->message == WM_SETTEXT && call->lParam) {
            const auto* wide = reinterpret_cast<const wchar_t*>(call->lParam);
            std::string text(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr)), '\0');
            WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
            text.resize(text.empty() ? 0 : text.size() - 1);
            texts.push_back(text);
        }
        if (code == HC_ACTION && call->hwnd == bar && call->message == PBM_SETPOS)
            positions.push_back(call->wParam);
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
};

class Upgrade : public testing::Test {
protected:
    // The COM port in the variable; the test skips without it.
    void Need(const char* variable)
    {
        if (PortFromEnvironment(variable) == 0)
            GTEST_SKIP() << variable << " is not set (tests/windows/run.sh sets it)";
    }
    std::string Port(const char* variable) { return "COM" + std::to_string(PortFromEnvironment(variable)); }

    // Port, image and box, then Start; returns once the page shows its box.
    void Run(const PageIds& page, const std::string& port)
    {
        d.SelectTab(page.tab);
        if (page.tab == 0 && SendMessageA(d.Item(0, ids::kAddressList), CB_GETCURSEL, 0, 0) == CB_ERR)
            SendMessageA(d.Item(0, ids::kAddressList), CB_SETCURSEL,
                         SendMessageA(d.Item(0, ids::kAddressList), CB_ADDSTRING, 0,
                                      reinterpret_cast<LPARAM>("127.0.0.1")),
                         0);
        ASSERT_TRUE(d.SelectEntry(page.tab, page.ports, port)) << port << " is not in the list";
        image = images.Make("boot.bin", kBootLoaderSize);
        d.ChooseImage(page.tab, image, page.browse);
        SendMessageA(d.Item(page.tab, page.check), BM_SETCHECK, BST_CHECKED, 0);
        d.Click(page.tab, page.start);
        ASSERT_TRUE(d.Session(page.tab).DownloadRunning());
        ASSERT_EQ(TextOf(d.Item(page.tab, page.start)), "Close");
        ASSERT_TRUE(boxes.WaitForBoxes(1, 60s)) << TextOf(d.Item(page.tab, page.log));
    }
    void ExpectBox(const std::string& text, const PageIds& page)
    {
        ASSERT_EQ(boxes.Count(), 1u);
        const SeenBox box = boxes.Seen()[0];
        EXPECT_EQ(box.text.substr(0, box.text.find('\n')), text) << TextOf(d.Item(page.tab, page.log));
        EXPECT_EQ(box.caption, ostrel::win32::ApplicationName());
        EXPECT_TRUE(box.icon); // success, failure and stop each with their own
    }
    // The whole window, into the folder that run.sh names (docs/ keeps copies).
    void Screenshot(const char* name)
    {
        const char* folder = std::getenv("OSTREL_WINE_SCREENSHOT_DIR");
        if (!folder)
            return;
        Pump(300ms); // the box has gone: let the window draw again
        const std::filesystem::path path = std::filesystem::path(folder) / name;
        EXPECT_TRUE(SaveScreenshot(d.window, path.wstring())) << path;
    }
    void ExpectSuccess(const PageIds& page, const char* flashFile)
    {
        ExpectBox(messages::kSuccess, page);
        // Beneath the first line: the image, that the flash was checked, what to do now.
        const std::string text = boxes.Seen()[0].text;
        EXPECT_NE(text.find("\nboot.bin, 131079 bytes, written at 0x"), std::string::npos) << text;
        const std::string end = std::string("; the flash was read back and holds the image.\n") + messages::kPowerCycleNow;
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), end.size())), end) << text;
        EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(GetDlgItem(d.Page(page.tab), 1102)) == "Done"; }, 5s))
            << Utf8TextOf(GetDlgItem(d.Page(page.tab), 1102));
        EXPECT_TRUE(PumpUntil([&] { return !d.Session(page.tab).WorkerRunning(); }, 5s));
        EXPECT_EQ(TextOf(d.Item(page.tab, page.start)), "Start");
        EXPECT_TRUE(IsWindowEnabled(d.Item(page.tab, page.start)));
        EXPECT_FALSE(d.Session(page.tab).DownloadRunning());
        const char* folder = std::getenv("OSTREL_WINE_FLASH_DIR");
        ASSERT_TRUE(folder);
        EXPECT_TRUE(Contents(std::filesystem::path(folder) / flashFile, kBootLoaderSize) ==
                    Contents(image, kBootLoaderSize))
            << "the flash does not hold the image";
    }

    Dialog d;
    BoxWatcher boxes{d.window};
    ImageFolder images;
    std::string image;
};

} // namespace

TEST_F(Upgrade, SerialPageFlashesTheRouter)
{
    Need("OSTREL_WINE_GUI_SERIAL_PORT");
    Run(kSerial, Port("OSTREL_WINE_GUI_SERIAL_PORT"));
    ExpectSuccess(kSerial, "gui-serial-flash.bin");
    Screenshot("ostrel-windows-serial-page.png");
    const std::string log = TextOf(d.Item(1, ids::kSerialLog));
    EXPECT_NE(log.find("131079 bytes of 131079 - 100%"), std::string::npos);
    EXPECT_EQ(SendMessageA(GetDlgItem(d.Page(1), 1101), PBM_GETPOS, 0, 0), 100); // the whole image went
    // One progress line every 10%: the status row shows the rest.
    std::size_t progressLines = 0;
    for (std::size_t at = 0; (at = log.find(" bytes of 131079 - ", at)) != std::string::npos; ++at)
        ++progressLines;
    EXPECT_EQ(progressLines, 11u);
}

// The serial page's Stop during the YMODEM send: the send ends at once, the flash is not
// touched, and the page is ready again.
TEST_F(Upgrade, SerialPageStopsDuringTheSend)
{
    Need("OSTREL_WINE_GUI_SERIAL_PORT");
    d.SelectTab(1);
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, Port("OSTREL_WINE_GUI_SERIAL_PORT")));
    d.ChooseImage(1, images.Make("firmware.bin", 0xFB0000), ids::kSerialBrowse);
    SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_UNCHECKED, 0);
    d.Click(1, ids::kSerialStart);
    const HWND bar = GetDlgItem(d.Page(1), 1101);
    ASSERT_TRUE(PumpUntil([&] { return SendMessageA(bar, PBM_GETPOS, 0, 0) >= 1; }, 60s))
        << TextOf(d.Item(1, ids::kSerialLog));
    EXPECT_EQ(d.dialog.Serial().CurrentPhase(), ostrel::Phase::Sending);
    EXPECT_TRUE(IsWindowEnabled(d.Item(1, ids::kSerialStart)));
    d.Click(1, ids::kSerialStart);
    EXPECT_TRUE(PumpUntil([&] { return !d.Session(1).WorkerRunning(); }, 10s));
    ASSERT_TRUE(boxes.WaitForBoxes(1, 5s));
    // The load is cancelled before the port closes: the router waits at its prompt.
    EXPECT_EQ(boxes.Seen()[0].text,
              std::string(messages::kStop) + "\nStopped: the load was cancelled; the router is at its prompt");
    EXPECT_FALSE(d.Session(1).DownloadRunning());
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialStart)), "Start");
    EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(GetDlgItem(d.Page(1), 1102)) == "Stopped"; }, 5s))
        << Utf8TextOf(GetDlgItem(d.Page(1), 1102));
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 0);
}

TEST_F(Upgrade, NetworkPageFlashesTheRouter)
{
    Need("OSTREL_WINE_GUI_NETWORK_PORT");
    Run(kNetwork, Port("OSTREL_WINE_GUI_NETWORK_PORT"));
    ExpectSuccess(kNetwork, "gui-network-flash.bin");
    EXPECT_TRUE(PumpUntil([&] { return SendMessageA(GetDlgItem(d.Page(0), 1101), PBM_GETPOS, 0, 0) == 100; }, 2s));
    Screenshot("ostrel-windows-network-page.png");
}

TEST_F(Upgrade, SerialPageShowsATransferTheRouterCancels)
{
    Need("OSTREL_WINE_CANCEL_PORT");
    Run(kSerial, Port("OSTREL_WINE_CANCEL_PORT"));
    ExpectBox(messages::kFileTransferError, kSerial);
    const std::string log = TextOf(d.Item(1, ids::kSerialLog));
    // The cancelled load leaves the router at its prompt, which the error line may follow.
    EXPECT_NE(log.find("error:-"), std::string::npos) << log.substr(log.size() > 600 ? log.size() - 600 : 0);
    EXPECT_TRUE(PumpUntil([&] { return TextOf(d.Item(1, ids::kSerialStart)) == "Start"; }, 5s));
}

TEST_F(Upgrade, NetworkPageShowsAFetchThatNeverEnds)
{
    Need("OSTREL_WINE_NO_TFTP_PORT");
    d.dialog.Network().Session().timeouts.fetchMs = 3000;
    Run(kNetwork, Port("OSTREL_WINE_NO_TFTP_PORT"));
    ExpectBox(messages::kGetImageFail, kNetwork);
    // The row says it failed, with no full bar.
    EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(GetDlgItem(d.Page(0), 1102)) == "Failed"; }, 5s))
        << Utf8TextOf(GetDlgItem(d.Page(0), 1102));
    EXPECT_LT(SendMessageA(GetDlgItem(d.Page(0), 1101), PBM_GETPOS, 0, 0), 100);
    // Start now reads "Close" and stops what is left.
    EXPECT_TRUE(PumpUntil([&] { return !d.Session(0).WorkerRunning(); }, 5s));
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkStart)), "Close");
    d.Click(0, ids::kNetworkStart);
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkStart)), "Start");
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkOpen)), "Open");
}

TEST_F(Upgrade, LeavingWhileTheWorkersBoxIsOpenClosesItAndEndsEveryThread)
{
    Need("OSTREL_WINE_NO_TFTP_PORT");
    d.dialog.Network().Session().timeouts.fetchMs = 1000;
    boxes.SetAnswer(0); // the window is closed while the box waits for its OK
    Run(kNetwork, Port("OSTREL_WINE_NO_TFTP_PORT"));
    ExpectBox(messages::kGetImageFail, kNetwork);
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(d.window); }, 10s));
    EXPECT_FALSE(FindWindowA("#32770", ostrel::win32::ApplicationName().c_str()));
    EXPECT_FALSE(d.Session(0).WorkerRunning());
}

// A write the flash check does not confirm ends the run: Start is offered again, with the
// port open, as after a success.
TEST_F(Upgrade, SerialPageOffersStartAgainAfterAFailedWrite)
{
    Need("OSTREL_WINE_FLASH_FAIL_PORT");
    Run(kSerial, Port("OSTREL_WINE_FLASH_FAIL_PORT"));
    ExpectBox(messages::kWriteFlashFail, kSerial);
    EXPECT_TRUE(PumpUntil([&] { return !d.Session(1).WorkerRunning(); }, 5s));
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialStart)), "Start");
    EXPECT_TRUE(IsWindowEnabled(d.Item(1, ids::kSerialStart)));
    EXPECT_FALSE(d.Session(1).DownloadRunning());
    EXPECT_TRUE(d.Session(1).Console().IsConsoleOpen());
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialOpen)), "Close");
    EXPECT_EQ(Utf8TextOf(GetDlgItem(d.Page(1), IDC_STATUS)), "Failed");
}

// Back up on the serial page: the area offered and chosen, the name suggested, and the file
// holds what the router's flash holds there. Start hands the Router choice and the box over.
TEST_F(Upgrade, SerialPageBacksUpTheBootLoaderArea)
{
    Need("OSTREL_WINE_GUI_SERIAL_PORT");
    d.SelectTab(1);
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, Port("OSTREL_WINE_GUI_SERIAL_PORT")));
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialLayoutList, "ar7240-16m"));
    SendMessageA(d.Item(1, ids::kSerialSaveFirst), BM_SETCHECK, BST_CHECKED, 0);
    ostrel::win32::SerialPage& page = d.dialog.Serial();
    std::vector<std::string> offered;
    page.SetAreaChooser([&](HWND, const std::vector<std::string>& areas) -> std::optional<std::string> {
        offered = areas;
        return "boot-loader";
    });
    std::string suggested;
    const std::filesystem::path target = images.path / "boot-loader.bin";
    page.SetBackupChooser([&](HWND, const std::string& name) -> std::optional<std::string> {
        suggested = name;
        return target.string();
    });
    d.Click(1, ids::kSerialBackup);
    ASSERT_TRUE(d.Session(1).DownloadRunning());
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialStart)), "Close"); // Stop ends it
    EXPECT_EQ(d.Session(1).LayoutChoice(), "ar7240-16m");
    EXPECT_TRUE(d.Session(1).saveTargetFirst);
    // The status row follows the reading as the command line's bar does, then says "Done": every
    // text and position the row is given on the way is kept (a quick router reads in a second).
    const HWND status = GetDlgItem(d.Page(1), IDC_STATUS), bar = GetDlgItem(d.Page(1), IDC_PROGRESS);
    RowWatch::status = status, RowWatch::bar = bar;
    const HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &RowWatch::Look, nullptr, GetCurrentThreadId());
    ASSERT_TRUE(boxes.WaitForBoxes(1, 120s)) << TextOf(d.Item(1, ids::kSerialLog));
    UnhookWindowsHookEx(hook);
    const std::regex reading("Reading the flash \u2014 \\d+%, [\\d.]+ KiB of 256\\.0 KiB, [\\d.]+ KiB/s, [\\d.:]+ s? ?left");
    EXPECT_TRUE(std::any_of(RowWatch::texts.begin(), RowWatch::texts.end(),
                            [&](const std::string& text) { return std::regex_match(text, reading); }))
        << RowWatch::texts.size() << " texts, the last " << (RowWatch::texts.empty() ? "" : RowWatch::texts.back());
    EXPECT_TRUE(std::any_of(RowWatch::positions.begin(), RowWatch::positions.end(), [](WPARAM at) { return at > 0 && at < 100; }));
    ExpectBox(messages::kBackupSaved, kSerial);
    EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(status) == "Done"; }, 5s)) << Utf8TextOf(status);
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 100);
    EXPECT_FALSE(GetWindowLongA(bar, GWL_STYLE) & PBS_MARQUEE);
    EXPECT_EQ(offered, (std::vector<std::string>{"boot-loader", "flash"}));
    const std::string suggestedName = suggested.substr(suggested.find_last_of("\\/") + 1);
    EXPECT_EQ(suggestedName.rfind("ar7240-16m-boot-loader-9f000000-", 0), 0u) << suggested;
    const char* folder = std::getenv("OSTREL_WINE_FLASH_DIR");
    ASSERT_TRUE(folder);
    const std::string saved = Contents(target, 0x50000);
    EXPECT_EQ(saved.size(), 0x40000u);
    EXPECT_TRUE(saved == Contents(std::filesystem::path(folder) / "gui-serial-flash.bin", 0x40000))
        << "the backup is not what the flash holds";
    EXPECT_TRUE(PumpUntil([&] { return TextOf(d.Item(1, ids::kSerialStart)) == "Start"; }, 5s));
}

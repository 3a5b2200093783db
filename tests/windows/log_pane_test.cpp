// The log pane takes any byte the router sends, on a line that echoes what the page writes:
// the pane shows text, with control bytes and bytes that are not UTF-8 text escaped, and the
// saved log keeps the bytes as they came.
#include "dialog_support.h"
#include "frontend/control_ids.h"
#include "frontend/pane_text.h"
#include "support/pane_bytes.h"

#include <sstream>

using namespace dialog_test;
using namespace pane_bytes;
using namespace std::chrono_literals;
namespace ids = ostrel::ids;

namespace {

struct PaneIds {
    int tab, log, ports, open;
};
const PaneIds kPages[] = {{0, ids::kNetworkLog, ids::kNetworkPortList, ids::kNetworkOpen},
                          {1, ids::kSerialLog, ids::kSerialPortList, ids::kSerialOpen}};

// The pane's last line that holds text (its text ends with a line end).
std::wstring LastLine(HWND pane)
{
    const auto count = static_cast<int>(SendMessageW(pane, EM_GETLINECOUNT, 0, 0));
    wchar_t line[256] = {};
    line[0] = static_cast<wchar_t>(std::size(line) - 1);
    const auto length = SendMessageW(pane, EM_GETLINE, static_cast<WPARAM>(std::max(0, count - 2)),
                                     reinterpret_cast<LPARAM>(line));
    return std::wstring(line, static_cast<std::size_t>(length));
}

class PaneBytes : public testing::Test {
protected:
    void SetUp() override
    {
        if (PortFromEnvironment("OSTREL_WINE_ECHO_PORT") == 0)
            GTEST_SKIP() << "OSTREL_WINE_ECHO_PORT is not set (tests/windows/run.sh sets it)";
        port = "COM" + std::to_string(PortFromEnvironment("OSTREL_WINE_ECHO_PORT"));
    }

    // The bytes go out on the page's own port and come back through its console reader, in
    // whatever pieces the line gives; then the pane and the saved log are read.
    void Feed(const PaneIds& page, const std::string& bytes, std::string& pane, std::string& saved)
    {
        Dialog d;
        BoxWatcher boxes(d.window);
        d.SelectTab(page.tab);
        ASSERT_TRUE(d.SelectEntry(page.tab, page.ports, port));
        d.Click(page.tab, page.open);
        ASSERT_EQ("Close", TextOf(d.Item(page.tab, page.open)));
        const std::string sent = kBefore + bytes + kAfter;
        ostrel::SerialPort& line = d.Session(page.tab).Link().port;
        std::thread writer([&] { // the window thread shows what comes back meanwhile
            for (std::size_t at = 0; at < sent.size(); at += 4096)
                line.Write(sent.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(4096, sent.size() - at)));
        });
        const HWND log = d.Item(page.tab, page.log);
        const bool arrived = PumpUntil([&] { return LastLine(log) == L"--- the bytes end"; }, 200s);
        writer.join();
        ASSERT_TRUE(arrived) << Utf8TextOf(log).substr(0, 2000);
        EXPECT_EQ(0u, boxes.Count());
        pane = Utf8TextOf(log);
        pane.erase(0, pane.find("--- the bytes begin"));

        ImageFolder folder;
        const std::string file = (folder.path / "bytes.log").string();
        ostrel::win32::PageWindow& window = page.tab == 0 ? static_cast<ostrel::win32::PageWindow&>(d.dialog.Network())
                                                          : d.dialog.Serial();
        window.SetSaveChooser([&](HWND) { return std::optional<std::string>(file); });
        window.SaveLogAs();
        std::ostringstream contents;
        contents << std::ifstream(file, std::ios::binary).rdbuf();
        saved = contents.str();
        EXPECT_NE(std::string::npos, saved.find(sent)) << "the saved log keeps the bytes as they came";
    }

    std::string port;
};

TEST_F(PaneBytes, ShowsEveryByteValue)
{
    for (const PaneIds& page : kPages) {
        SCOPED_TRACE("page " + std::to_string(page.tab));
        std::string pane, saved;
        Feed(page, EveryByteValue(), pane, saved);
        EXPECT_EQ("--- the bytes begin\r\n" + ExpectedForSingleBytes(EveryByteValue(), "\r\n") + "\r\n--- the bytes end\r\n", pane);
    }
}

// On the serial page, where a router that restarted during a YMODEM send once put the image
// into the pane. (Wine's edit control takes about a minute and a half for the megabyte.)
TEST_F(PaneBytes, TakesAMegabyteOfRandomBytes)
{
    const std::string bytes = RandomBytes(1 << 20);
    std::string pane, saved;
    Feed(kPages[1], bytes, pane, saved);
    // Printable ASCII only: Wine's edit control fails on some combining marks (in its OpenType
    // mark positioning), which random bytes hold as UTF-8 now and then.
    EXPECT_TRUE(pane == ostrel::PaneText("\r\n", ostrel::PaneText::Characters::Ascii).Shown(kBefore + bytes + kAfter));
    for (const char c : pane) {
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE((byte >= 0x20 && byte < 0x7F) || c == '\r' || c == '\n' || c == '\t') << static_cast<int>(byte);
    }
}

} // namespace

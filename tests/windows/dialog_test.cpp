// The window program's dialog from its own resources, driven with messages: the templates and
// their controls, the tabs, switching, layout, the boxes of the Start checks and of the TFTP
// server, the close guard, the progress display.
#include "dialog_support.h"
#include "frontend/control_ids.h"
#include "host/host_addresses.h"
#include "upgrade/log_header.h"
#include "frontend/messages.h"
#include "win32app/application_name.h"
#include "win32app/resource.h"

#include <winsock2.h>

#include <commdlg.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <regex>

using namespace dialog_test;
using namespace std::chrono_literals;
namespace ids = ostrel::ids;
namespace messages = ostrel::messages;

namespace {

// One control of a page template as the resource compiler should have written it.
struct TemplateControl {
    // The number given to the control in the template. ExpectTemplate looks for it twice: in the
    // resource data, and through GetDlgCtrlID on the window built from that data.
    int id;
    const char* className;
    // The raw resource must hold exactly this value. The live window must only contain its bits,
    // less the two that ExpectTemplate strips because the control classes change them.
    DWORD style; // every one of these bits is set
    const char* caption;
    RECT units;  // left, top, width, height in dialog units
};

// The whole style of each kind, as the template holds it.
constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
// CBS_DROPDOWN leaves an edit field on top, so a name that is not in the list can be typed.
// CBS_SORT orders the entries as text, so COM10 stands before COM2.
constexpr DWORD kDropDown = WS_CHILD | WS_VISIBLE | CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP;
// CBS_DROPDOWNLIST has no edit field, so what it shows is one of its entries or nothing. Without
// CBS_SORT the entries keep the order in which they are added.
constexpr DWORD kChoiceList = WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kDefaultButton = WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP;
constexpr DWORD kFileEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kCheckBox = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX | WS_TABSTOP;
// This is the style in the template, before any page code has run. In the running dialog the pane
// has neither WS_HSCROLL nor ES_AUTOHSCROLL, which the first LogPane test checks, so the two
// expectations differ on purpose.
constexpr DWORD kLogPane = WS_CHILD | WS_VISIBLE | WS_BORDER | ES_LEFT | ES_MULTILINE | ES_AUTOHSCROLL |
                           ES_AUTOVSCROLL | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP;

// The rows follow the template's order, which is also the order of the child windows.
// ExpectTemplate walks rows and controls side by side, so a row in the wrong place fails even when
// its values are right. For a combo box the last number is the height with the list open, which is
// why it is compared in the resource and not on the window.
const std::vector<TemplateControl> kNetworkTemplate = {
    {ids::kNetworkPortLabel, "Static", kLabel, "COM:", {3, 277, 19, 8}},
    {ids::kNetworkPortList, "ComboBox", kDropDown, "", {25, 275, 39, 30}},
    {ids::kNetworkOpen, "Button", kButton, "Open", {66, 274, 23, 14}},
    {ids::kAddressList, "ComboBox", kDropDown, "", {105, 275, 79, 30}},
    {ids::kAddressLabel, "Static", kLabel, "IP:", {93, 277, 10, 8}},
    {ids::kNetworkFileLabel, "Static", kLabel, "File:", {220, 277, 14, 8}},
    {ids::kNetworkFile, "Edit", kFileEdit, "", {234, 275, 113, 14}},
    {ids::kRefreshAddresses, "Button", kButton, "Reflash", {186, 275, 30, 14}},
    {ids::kNetworkBootloader, "Button", kCheckBox, "Bootloader", {380, 277, 51, 10}},
    {ids::kNetworkBrowse, "Button", kButton, "<<", {350, 275, 19, 14}},
    {ids::kNetworkStart, "Button", kDefaultButton, "Start", {439, 274, 35, 14}},
    {ids::kNetworkLog, "Edit", kLogPane, "", {0, 0, 483, 272}},
    {ids::kNetworkLayoutLabel, "Static", kLabel, "Router:", {3, 261, 26, 8}},
    {ids::kNetworkLayoutList, "ComboBox", kChoiceList, "", {31, 259, 80, 60}},
    {ids::kNetworkBackup, "Button", kButton, "Back up", {115, 258, 35, 14}},
    {ids::kNetworkSaveFirst, "Button", kCheckBox, "Save the area before writing", {156, 260, 110, 10}},
    {ids::kNetworkFileKind, "Static", kLabel, "", {234, 289, 135, 8}},
};

// The same ordering rule holds here: the log pane comes first on this page and twelfth on the
// network page. The captions are compared to the letter, so "BootLoader" here and "Bootloader" on
// the other page have to stay different.
const std::vector<TemplateControl> kSerialTemplate = {
    {ids::kSerialLog, "Edit", kLogPane, "", {0, 0, 483, 272}},
    {ids::kSerialPortLabel, "Static", kLabel, "COM:", {3, 277, 19, 8}},
    {ids::kSerialPortList, "ComboBox", kDropDown, "", {22, 275, 40, 30}},
    {ids::kSerialOpen, "Button", kButton, "Open", {65, 274, 33, 14}},
    {ids::kSerialFileLabel, "Static", kLabel, "File:", {104, 277, 14, 8}},
    {ids::kSerialFile, "Edit", kFileEdit, "", {121, 274, 135, 14}},
    {ids::kSerialBrowse, "Button", kButton, "<<", {261, 274, 23, 14}},
    {ids::kSerialBootloader, "Button", kCheckBox, "BootLoader", {301, 276, 53, 10}},
    {ids::kSerialStart, "Button", kDefaultButton, "Start", {369, 274, 38, 14}},
    {ids::kSerialLayoutLabel, "Static", kLabel, "Router:", {3, 261, 26, 8}},
    {ids::kSerialLayoutList, "ComboBox", kChoiceList, "", {31, 259, 80, 60}},
    {ids::kSerialBackup, "Button", kButton, "Back up", {115, 258, 35, 14}},
    {ids::kSerialSaveFirst, "Button", kCheckBox, "Save the area before writing", {156, 260, 110, 10}},
    {ids::kSerialFileKind, "Static", kLabel, "", {121, 288, 163, 8}},
};

// The pane's whole text when the dialog opens, compared for equality. Lines end in CR LF because
// an edit control breaks lines at that pair. A change of wording in the program has to be made
// here too.
const char kNetworkInstructions[] =
    "Step:\r\n"
    "\t<Note: Please do not connect power supply for the router>\r\n"
    "\t*.Connect router's serial port to PC's serial port\r\n"
    "\t*.Connect router's ethernet port to PC's NIC\r\n"
    "\t*.Select the IP address of your PC which is the same segment with the Router\r\n"
    "\t*.Turn off the firewall of your PC and other Antivirus software\r\n"
    "\t  (or, narrower: allow ostrel.exe, or UDP port 69, in Windows Defender Firewall on the router's network)\r\n"
    "\t*.Click the button of \"<<\", and select the image\r\n"
    "\t*.Click the button of \"Start\"\r\n"
    "\t*.Power on the router\r\n";

// The serial page's text leaves out the steps for the ethernet port, the address and the firewall.
// It also serves to show that switching tabs leaves the pane's contents alone.
const char kSerialInstructions[] =
    "Step:\r\n"
    "\t<Note: Please do not connect power supply for the router>\r\n"
    "\t*.Connect router's serial port to PC's serial port\r\n"
    "\t*.Click the button of \"<<\", and select the image\r\n"
    "\t*.Click the button of \"Start\"\r\n"
    "\t*.Power on the router\r\n";

// One control as the template resource holds it.
struct ResourceControl {
    int id;
    // A class stored as a number is turned into its name by ReadTemplate, so it can be compared
    // with the same text as a class stored by name.
    std::string className;
    DWORD style;
    RECT units; // left, top, width, height
};

// The controls of an extended dialog template, read from the resource itself.
std::vector<ResourceControl> ReadTemplate(int templateId, DWORD* dialogStyle)
{
    // The resource is parsed by hand because a window no longer tells its dialog units and may
    // have changed its style bits. The header is a run of 16-bit words: version and signature (2
    // words), help number (2) and extended style (2) put the style at word 6. The control count
    // follows at word 8 and four words of place and size at 9 to 12, so the first variable-length
    // field starts at word 13.
    const HMODULE module = GetModuleHandleA(nullptr);
    const HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(templateId), MAKEINTRESOURCEA(5));
    const auto* words = static_cast<const WORD*>(LockResource(LoadResource(module, found)));
    // A 32-bit value lies with its low word first. Joining two words avoids reading a DWORD
    // through a pointer that may not be aligned for one.
    const auto dword = [&](const WORD* at) { return static_cast<DWORD>(at[0] | (at[1] << 16)); };
    // Steps over one variable-length field and returns the address behind it. The field is either
    // 0xFFFF and a number, kept as "#" and the decimal number, or characters up to a zero word. An
    // absent field is a single zero word, which the loop skips at once, so the result is one word
    // further on. Characters are narrowed to one byte, so this suits ASCII names. A null text
    // means the field is only skipped.
    const auto skipText = [](const WORD* at, std::string* text) {
        if (*at == 0xFFFF) {
            if (text)
                *text = "#" + std::to_string(at[1]);
            return at + 2;
        }
        for (; *at; ++at)
            if (text)
                *text += static_cast<char>(*at);
        return at + 1;
    };
    // Something other than an extended template gives an empty list and leaves dialogStyle
    // untouched. ExpectTemplate then stops at its comparison of the sizes.
    if (words[0] != 1 || words[1] != 0xFFFF)
        return {};
    *dialogStyle = dword(words + 6);
    const int count = words[8];
    const WORD* at = skipText(skipText(skipText(words + 13, nullptr), nullptr), nullptr); // menu, class, title
    // The font fields exist only when DS_SETFONT is set. They are three words (point size, weight,
    // and italic with character set) and then the face name. Without this step the first control
    // would be read from the middle of the font.
    if (*dialogStyle & DS_SETFONT)
        at = skipText(at + 3, nullptr);
    std::vector<ResourceControl> controls;
    static const char* const kClasses[] = {"Button", "Edit", "Static", "ListBox", "ScrollBar", "ComboBox"};
    for (int i = 0; i < count; ++i) {
        // Each control record begins on a 4-byte boundary, while the text before it can end on any
        // word. An address ending in 6 moves up to 8, and one ending in 8 stays.
        at = reinterpret_cast<const WORD*>((reinterpret_cast<std::uintptr_t>(at) + 3) & ~std::uintptr_t{3});
        ResourceControl control{};
        // Within a record the help number and extended style take words 0 to 3, so the style is at
        // 4, place and size at 6 to 9, the number at 10 and the class at 12. Place and size are
        // cast to short because they are signed words.
        control.style = dword(at + 4);
        control.units = {static_cast<short>(at[6]), static_cast<short>(at[7]), static_cast<short>(at[8]),
                         static_cast<short>(at[9])};
        control.id = static_cast<int>(dword(at + 10));
        at = skipText(at + 12, &control.className);
        // Predefined classes are numbered from 0x80 in the order of kClasses. A button is stored
        // as 128, kept as "#128", and 128 - 128 picks entry 0; a combo box is "#133" and picks
        // entry 5.
        if (control.className.size() > 1 && control.className[0] == '#')
            control.className = kClasses[std::stoi(control.className.substr(1)) - 0x80];
        if (control.className == "BUTTON")
            control.className = "Button"; // a CONTROL statement names its class in capitals
        // The caption is skipped here, because ExpectTemplate compares it on the finished window.
        at = skipText(at, nullptr);
        // The record ends with a byte count and that many bytes. The count itself takes one word
        // and the bytes are rounded up to whole words: 0 bytes advance by 1 word, 5 bytes by 1 + 3
        // = 4.
        at += 1 + (*at + 1) / 2; // the creation data
        controls.push_back(control);
    }
    return controls;
}

// A dialog procedure with no behaviour of its own, so the page stands as the dialog manager built
// it, before the program's page code could move or restyle a control. Returning TRUE for
// WM_INITDIALOG leaves the first focus to the dialog manager.
INT_PTR CALLBACK PlainDialog(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_INITDIALOG;
}

// Gives a control's rectangle in its parent's client coordinates, the form in which the layout
// expectations are written. A RECT is passed as two points, so both corners are mapped from the
// screen in one call.
RECT PlaceIn(HWND parent, HWND control)
{
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// As the dialog manager places a template's control: its corner and its size each mapped.
RECT Pixels(HWND dialog, RECT units)
{
    // Each mapping rounds, so mapping the right edge directly could be one pixel off. With a base
    // width of 6 pixels, left 3 becomes 4.5 and rounds to 5, and width 19 becomes 28.5 and rounds
    // to 29, which gives a right edge of 34. Mapping 3 + 19 = 22 in one go would give 33.
    RECT corner{units.left, units.top, 0, 0}, size{0, 0, units.right, units.bottom};
    MapDialogRect(dialog, &corner);
    MapDialogRect(dialog, &size);
    return {corner.left, corner.top, corner.left + size.right, corner.top + size.bottom};
}

::testing::AssertionResult SameRect(const RECT& got, const RECT& want)
{
    // Only the four fields are compared, so it works both for corner rectangles in pixels and for
    // template rectangles whose last two fields are width and height. Both sides have to use the
    // same convention.
    if (got.left == want.left && got.top == want.top && got.right == want.right && got.bottom == want.bottom)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << got.left << "," << got.top << ")-(" << got.right << ","
                                         << got.bottom << ") instead of (" << want.left << "," << want.top << ")-("
                                         << want.right << "," << want.bottom << ")";
}

// Asks the window itself for its font. A window on the system font answers 0; GetObjectA then
// fills nothing and the zeroed structure comes back with an empty face name, which fails the name
// comparison.
LOGFONTA FontOf(HWND window)
{
    LOGFONTA font{};
    GetObjectA(reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0)), sizeof font, &font);
    return font;
}

// A point is 1/72 inch, and MulDiv rounds to the nearest pixel. At 96 pixels per inch, 8 points
// are 768 / 72 = 10.67, so 11 pixels, and 9 points are exactly 12. The device context must be
// given back to the same window.
int PointsToPixels(HWND window, int points)
{
    const HDC context = GetDC(window);
    const int pixels = MulDiv(points, GetDeviceCaps(context, LOGPIXELSY), 72);
    ReleaseDC(window, context);
    return pixels;
}

// Every control of a template, in template order, with its number, class, style, caption
// and place.
void ExpectTemplate(int templateId, const std::vector<TemplateControl>& want, SIZE pageUnits)
{
    // The template is checked twice. The raw resource gives exact styles and dialog units; a
    // window made from it gives captions, fonts and the pixels those units become. An ASSERT here
    // leaves only this helper, not the test that called it.
    SCOPED_TRACE("template " + std::to_string(templateId));
    // The resource: every control's number, class, whole style and place in dialog units.
    DWORD templateStyle = 0;
    const std::vector<ResourceControl> resource = ReadTemplate(templateId, &templateStyle);
    // This has to stop the helper: the loop below uses one index for both lists.
    ASSERT_EQ(resource.size(), want.size());
    EXPECT_TRUE(templateStyle & WS_CHILD);
    // WS_CAPTION consists of two bits, and any of them fails the check. A page lies inside the tab
    // control, so it has no title bar, and it starts hidden so that the dialog decides which page
    // shows.
    EXPECT_FALSE(templateStyle & (WS_CAPTION | WS_VISIBLE));
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("resource control " + std::to_string(want[i].id));
        EXPECT_EQ(resource[i].id, want[i].id);
        EXPECT_EQ(resource[i].className, want[i].className);
        EXPECT_EQ(resource[i].style, want[i].style) << std::hex << resource[i].style << " instead of " << want[i].style;
        EXPECT_TRUE(SameRect(resource[i].units, want[i].units));
    }

    // The window built from it.
    const HWND holder = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // The template has WS_CHILD, so it needs a parent window to be created in. The holder is never
    // shown and owns the page from here on.
    const HWND page = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(templateId), holder,
                                         &PlainDialog, 0);
    ASSERT_TRUE(page);
    const LONG pageStyle = GetWindowLongA(page, GWL_STYLE);
    EXPECT_TRUE(pageStyle & WS_CHILD);
    EXPECT_FALSE(pageStyle & WS_CAPTION);
    EXPECT_STREQ(FontOf(page).lfFaceName, "MS Shell Dlg");
    // LOGFONT stores a height taken from the characters as a negative number, so its absolute
    // value is compared.
    EXPECT_EQ(std::abs(FontOf(page).lfHeight), PointsToPixels(page, 8));
    RECT client;
    GetClientRect(page, &client);
    EXPECT_TRUE(SameRect(client, Pixels(page, {0, 0, pageUnits.cx, pageUnits.cy})));

    // GW_CHILD gives the first child in Z order, and the dialog manager creates the children in
    // template order. Following GW_HWNDNEXT therefore visits them in the order of the rows.
    HWND control = GetWindow(page, GW_CHILD);
    for (const TemplateControl& expected : want) {
        SCOPED_TRACE("control " + std::to_string(expected.id));
        ASSERT_TRUE(control);
        EXPECT_EQ(GetDlgCtrlID(control), expected.id);
        EXPECT_EQ(ClassOf(control), expected.className);
        const std::string kind = expected.className;
        // The window keeps its kind's bits (a combo box hands WS_VSCROLL to its list, an
        // edit's border may become a client edge).
        const DWORD kept = expected.style & ~static_cast<DWORD>(kind == "ComboBox" ? WS_VSCROLL : 0) &
                           ~static_cast<DWORD>(kind == "Edit" ? WS_BORDER : 0);
        const DWORD style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
        EXPECT_EQ(style & kept, kept) << std::hex << style;
        EXPECT_EQ(TextOf(control), expected.caption);
        // This rectangle hides the parameter of the same name for the rest of the loop body. The
        // loop has already bound the vector, so it goes on unharmed, but code added here cannot
        // reach the list by that name.
        RECT want = Pixels(page, expected.units);
        const RECT got = PlaceIn(page, control);
        if (kind == "ComboBox")
            want.bottom = got.bottom; // the closed field: its height comes from the font
        EXPECT_TRUE(SameRect(got, want));
        control = GetWindow(control, GW_HWNDNEXT);
    }
    // The walk must have come to its end: a control left over would be one that has no row.
    EXPECT_FALSE(control) << "a control no template row names: " << GetDlgCtrlID(control);
    // Destroying the parent destroys the page and its controls too.
    DestroyWindow(holder);
}

// The tab control's item text.
std::string TabText(HWND tabs, int index)
{
    // The control copies the text into this buffer, up to cchTextMax characters. The longest
    // caption expected is 35 characters and 12 spaces, 47 in all, so 128 leaves room.
    char text[128] = {};
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    SendMessageA(tabs, TCM_GETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return text;
}

// The number of a COM port whose line sends back what is written to it. The callers take 0 to mean
// that there is none, and skip or leave out what needs it.
int EchoPort()
{
    return PortFromEnvironment("OSTREL_WINE_ECHO_PORT");
}

} // namespace

TEST(Templates, PagesHoldTheirControlsWithNumbersClassesStylesAndPlaces)
{
    ExpectTemplate(IDD_NETWORK_PAGE, kNetworkTemplate, {484, 293});
    ExpectTemplate(IDD_SERIAL_PAGE, kSerialTemplate, {484, 290});
}

TEST(Templates, IconAndSocketFailureText)
{
    for (const int size : {256, 48, 32, 16}) {
        // Loaded without LR_SHARED, the icon belongs to the test and is destroyed below.
        // GetIconInfo hands out bitmaps of its own as well, so both of them are deleted on each
        // round.
        const HANDLE image = LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_OSTREL), IMAGE_ICON, size,
                                        size, 0);
        ASSERT_TRUE(image) << size;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(static_cast<HICON>(image), &info));
        BITMAP bitmap{};
        GetObjectA(info.hbmColor, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(static_cast<HICON>(image));
    }
    // The group holds 48, 32 and 16 pixels square, each at 4, 8 and 32 bits per pixel, and 256
    // pixels (a width of 0) at 32.
    const HMODULE module = GetModuleHandleA(nullptr);
    // A right width from LoadImageA is not enough, since it stretches the nearest image to the
    // size asked for. The group directory lists the images that really exist.
    const HRSRC group = FindResourceA(module, MAKEINTRESOURCEA(IDI_OSTREL), MAKEINTRESOURCEA(14));
    ASSERT_TRUE(group);
    const auto* directory = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
    const int count = directory[4] | (directory[5] << 8);
    std::vector<std::pair<int, int>> images;
    for (int i = 0; i < count; ++i) {
        // The directory has a 6-byte header with the count in bytes 4 and 5, then entries of 14
        // bytes. Entry 0 starts at byte 6 and entry 1 at byte 20. Within an entry the width is
        // byte 0 and the bit count is bytes 6 and 7, low byte first.
        const BYTE* entry = directory + 6 + 14 * i; // width, height, colours, -, planes, bit count, ...
        images.emplace_back(entry[0], entry[6] | (entry[7] << 8));
    }
    // Sorting makes the comparison independent of the order in the icon file. The 256-pixel image
    // comes first because its width is stored as 0.
    std::sort(images.begin(), images.end());
    EXPECT_EQ(images, (std::vector<std::pair<int, int>>{
                          {0, 32}, {16, 4}, {16, 8}, {16, 32}, {32, 4}, {32, 8}, {32, 32}, {48, 4}, {48, 8}, {48, 32}}));

    wchar_t text[64] = {};
    // LoadStringW returns the length without the terminator, and 0 when the string is missing. The
    // text is compared as wide characters, with escapes, so neither the code page nor the encoding
    // of the source matters.
    ASSERT_GT(LoadStringW(GetModuleHandleA(nullptr), IDS_SOCKETS_FAILED, text, 64), 0);
    EXPECT_EQ(std::wstring(text), L"Windows \u5957\u63a5\u5b57\u521d\u59cb\u5316\u5931\u8d25\u3002");
}

TEST(Templates, ManifestAsksForCommonControls6AsInvokerAndDpiAwareness)
{
    const HMODULE module = GetModuleHandleA(nullptr);
    const HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_TRUE(found);
    // Resource data has no terminating zero, so the length has to come from SizeofResource.
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module, found))),
                               SizeofResource(module, found));
    for (const char* part : {"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "level=\"asInvoker\"",
                             "<dpiAware", ">true</dpiAware>"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

// Checks the freshly opened dialog: its frame, fonts, tabs and first page. The later tests build
// on this state, with the network page showing and its Start button holding the focus.
TEST(MainDialog, HasItsTemplateTabsAndPages)
{
    Dialog d;
    const HWND window = d.window;
    const auto style = static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE));
    for (const DWORD bit : std::initializer_list<DWORD>{WS_POPUP, WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX})
        EXPECT_TRUE(style & bit) << std::hex << bit;
    EXPECT_TRUE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    // rfind with position 0 can match only at the start, so this asks for a prefix and leaves the
    // rest of the title open.
    EXPECT_EQ(TextOf(window).rfind("ostrel ", 0), 0u) << TextOf(window);
    EXPECT_STREQ(FontOf(window).lfFaceName, "MS Shell Dlg");
    EXPECT_EQ(std::abs(FontOf(window).lfHeight), PointsToPixels(window, 9));

    const HWND tabs = GetDlgItem(window, ids::kTabControl);
    ASSERT_EQ(tabs, d.dialog.Tabs());
    EXPECT_EQ(ClassOf(tabs), WC_TABCONTROLA);
    EXPECT_TRUE(GetWindowLongA(tabs, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
    // The template's place; only wider where the font's metrics would make the pages'
    // bottom rows overlap.
    const RECT tabPlace = PlaceIn(window, tabs), templatePlace = Pixels(window, {0, 0, 420, 287});
    // The right edge is replaced by the wanted one, so this compares the other three sides. The
    // next check allows the right edge to be further out, never further in.
    EXPECT_TRUE(SameRect({tabPlace.left, tabPlace.top, templatePlace.right, tabPlace.bottom}, templatePlace));
    EXPECT_GE(tabPlace.right, templatePlace.right);
    for (const int tab : {0, 1}) {
        RECT page;
        GetClientRect(d.Page(tab), &page);
        EXPECT_GE(page.right, tab == 0 ? d.dialog.Network().MinimumWidth() : d.dialog.Serial().MinimumWidth());
    }
    ASSERT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), 2);
    // The trailing spaces belong to the tab's caption. The page name used in messages has none.
    EXPECT_EQ(TabText(tabs, 0), "Using Network cable and Serial Port" + std::string(12, ' '));
    EXPECT_EQ(TabText(tabs, 1), "Using Serial Port");
    EXPECT_EQ(SendMessageA(tabs, TCM_GETCURSEL, 0, 0), 0);

    // The pages are the tab control's children, below the strip; the network page shows.
    for (const int tab : {0, 1})
        EXPECT_EQ(GetParent(d.Page(tab)), tabs);
    EXPECT_TRUE(IsWindowVisible(d.Page(0)));
    // The second page exists from the start and is only hidden, so tests can reach its controls
    // without selecting its tab.
    EXPECT_FALSE(IsWindowVisible(d.Page(1)));
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkLog)), kNetworkInstructions);
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialLog)), kSerialInstructions);
    EXPECT_EQ(GetFocus(), d.Item(0, ids::kNetworkStart));

    // The icon: the window's, the one dragged while minimised; any WM_USER gets the answer.
    const auto icon = SendMessageA(window, WM_GETICON, ICON_BIG, 0);
    EXPECT_NE(icon, 0);
    EXPECT_EQ(SendMessageA(window, WM_QUERYDRAGICON, 0, 0), icon);
    // The parameters vary, up to all bits set, because the answer must not depend on them.
    for (const auto& [w, l] : std::vector<std::pair<WPARAM, LPARAM>>{{0, 0}, {1, 2}, {~WPARAM{0}, -1}})
        EXPECT_EQ(SendMessageA(window, WM_USER, w, l), 0x534B0000);
}

// The entries of a drop-down list, and the selected one.
std::pair<std::vector<std::string>, int> Entries(HWND list)
{
    // Reads the list through messages, as the user would see it. CB_GETLBTEXT takes no buffer
    // size, so an entry has to be shorter than 256 bytes. A second value of -1 means that nothing
    // is selected.
    std::vector<std::string> entries;
    for (LRESULT i = 0; i < SendMessageA(list, CB_GETCOUNT, 0, 0); ++i) {
        char text[256] = {};
        SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        entries.push_back(text);
    }
    return {entries, static_cast<int>(SendMessageA(list, CB_GETCURSEL, 0, 0))};
}

TEST(MainDialog, ListsHoldTheRegisteredPortsAndThePcAddresses)
{
    Dialog d;
    std::vector<std::string> registered = ListFromEnvironment("OSTREL_WINE_REGISTERED_PORTS");
    if (registered.empty())
        GTEST_SKIP() << "OSTREL_WINE_REGISTERED_PORTS is not set (tests/windows/run.sh sets it)";
    // Both pages offer the ports. Each registered port has to be in the list, but the list may
    // hold more, so the two are not compared for equality.
    for (const auto& [tab, id] : {std::pair{0, ids::kNetworkPortList}, std::pair{1, ids::kSerialPortList}}) {
        const auto [entries, selected] = Entries(d.Item(tab, id));
        for (const std::string& port : registered) // Wine may list a port of its own too
            EXPECT_NE(std::find(entries.begin(), entries.end(), port), entries.end()) << port << ", page " << tab;
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << "as text: COM1, COM10, COM2";
        EXPECT_EQ(selected, 0);
    }
    // The expected list is fetched afresh from the function that reads the PC's addresses, so the
    // test holds on any machine as long as its addresses do not change while it runs.
    const ostrel::ChoiceList addresses = ostrel::RefreshAddressList();
    EXPECT_EQ(Entries(d.Item(0, ids::kAddressList)), std::pair(addresses.entries, addresses.selected));
    // Empties the list first, otherwise the comparison after the click would also pass if the
    // button did nothing.
    SendMessageA(d.Item(0, ids::kAddressList), CB_RESETCONTENT, 0, 0);
    d.Click(0, ids::kRefreshAddresses); // "Reflash" reads them again
    EXPECT_EQ(Entries(d.Item(0, ids::kAddressList)), std::pair(addresses.entries, addresses.selected));
}

TEST(MainDialog, SwitchingTabsShowsOnePageAndKeepsBothStates)
{
    Dialog d;
    // All three values are set before any switch, two of them on the hidden page. A page that was
    // rebuilt or filled again on being shown would lose them.
    SetWindowTextA(d.Item(1, ids::kSerialFile), "typed");
    SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_CHECKED, 0);
    SetWindowTextA(d.Item(0, ids::kNetworkFile), "also typed");
    const HWND network = d.Page(0), serial = d.Page(1);
    // Goes each way more than once, and the first step leaves the page that shows at the start.
    for (const int tab : {1, 0, 1, 0, 1}) {
        d.SelectTab(tab);
        EXPECT_EQ(IsWindowVisible(d.Page(0)) != 0, tab == 0);
        EXPECT_EQ(IsWindowVisible(d.Page(1)) != 0, tab == 1);
    }
    // The same window handles show that the pages are hidden and shown, not destroyed and created
    // again.
    EXPECT_EQ(d.Page(0), network);
    EXPECT_EQ(d.Page(1), serial);
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialFile)), "typed");
    EXPECT_EQ(SendMessageA(d.Item(1, ids::kSerialBootloader), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkFile)), "also typed");
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialLog)), kSerialInstructions);
}

TEST(MainDialog, SizeChangesLayOutTabControlPagesAndBottomRows)
{
    Dialog d;
    // The size of nothing comes between two ordinary ones, so the layout has to recover from it.
    // At that size the tab control collapses to its corner at (2,2) instead of getting a negative
    // width.
    for (const SIZE client : std::vector<SIZE>{{900, 640}, {0, 0}, {700, 500}}) {
        SCOPED_TRACE(std::to_string(client.cx) + " by " + std::to_string(client.cy));
        // WM_SIZE is sent by itself and the window keeps its real size. That allows client sizes
        // below the smallest the dialog would accept.
        SendMessageA(d.window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.cx, client.cy));
        const HWND tabs = d.dialog.Tabs();
        EXPECT_TRUE(SameRect(PlaceIn(d.window, tabs), {2, 2, std::max(client.cx, 2L), std::max(client.cy, 2L)}));
        RECT inside;
        GetClientRect(tabs, &inside);
        for (const int tab : {0, 1}) {
            // The page keeps 4 pixels at the left, 24 at the top for the tabs, and 6 at the right
            // and bottom. For a client of 900 by 640 the tab control is 898 by 638; with a 2-pixel
            // client edge its inside is 894 by 634, so the page ends at (888,628).
            RECT want{inside.left + 4, inside.top + 24, inside.right - 6, inside.bottom - 6};
            if (want.right < want.left || want.bottom < want.top)
                continue; // a page cannot be smaller than nothing
            EXPECT_TRUE(SameRect(PlaceIn(tabs, d.Page(tab)), want)) << "page " << tab;
        }
    }
    // A page of 600 by 400: the log pane over the status row, the bottom row from the left,
    // Start flush right, the box beside it, all above the 16-pixel line under the File box.
    MoveWindow(d.Page(1), 0, 0, 600, 400, TRUE);
    const HWND page = d.Page(1);
    // The rows are measured upwards from 400 - 16 = 384. The pane ends at 306, and the status row
    // lies between it and the rows of controls.
    EXPECT_TRUE(SameRect(PlaceIn(page, d.Item(1, ids::kSerialLog)), {0, 0, 600, 306}));
    int left = 0; // the row above the bottom one
    for (const auto& [id, up] : std::vector<std::pair<int, int>>{{ids::kSerialLayoutLabel, 50},
                                                                 {ids::kSerialLayoutList, 54},
                                                                 {ids::kSerialBackup, 54},
                                                                 {ids::kSerialSaveFirst, 52}}) {
        // Each control has to start 5 pixels right of where the one before it really ends. The
        // widths depend on the font, so only the gaps are fixed, and one misplaced control does
        // not make the rest of the row fail with it. The offsets count up from 384: a list 54 up
        // has its top at 330.
        const RECT place = PlaceIn(page, d.Item(1, id));
        EXPECT_EQ(place.left, left) << id;
        EXPECT_EQ(place.top, 384 - up) << id;
        left = place.right + 5;
    }
    int x = 0;
    for (const auto& [id, up] : std::vector<std::pair<int, int>>{{ids::kSerialPortLabel, 22},
                                                                 {ids::kSerialPortList, 26},
                                                                 {ids::kSerialOpen, 26},
                                                                 {ids::kSerialFileLabel, 22},
                                                                 {ids::kSerialFile, 26},
                                                                 {ids::kSerialBrowse, 26}}) {
        // The same walk along the bottom row. Labels start at 384 - 22 = 362 and the taller
        // controls at 358.
        const RECT place = PlaceIn(page, d.Item(1, id));
        EXPECT_EQ(place.left, x) << id;
        EXPECT_EQ(place.top, 384 - up) << id;
        x = place.right + 5;
    }
    const RECT start = PlaceIn(page, d.Item(1, ids::kSerialStart));
    const RECT check = PlaceIn(page, d.Item(1, ids::kSerialBootloader));
    // Start hangs on the right edge and the check box on Start, so when the page widens the space
    // opens between "<<" and the check box.
    EXPECT_EQ(start.right, 600);
    EXPECT_EQ(start.top, 358);
    EXPECT_EQ(check.right, start.left - 5);
    EXPECT_EQ(check.top, 360);
    const RECT bar = PlaceIn(page, GetDlgItem(page, IDC_PROGRESS));
    EXPECT_EQ(bar.right, 600);
    // The bar is held inside the strip from 306 to 324. Its exact height is left open.
    EXPECT_GE(bar.top, 306);
    EXPECT_LE(bar.bottom, 324);
    const RECT file = PlaceIn(page, d.Item(1, ids::kSerialFile));
    const RECT kindLine = PlaceIn(page, d.Item(1, ids::kSerialFileKind));
    EXPECT_EQ(kindLine.left, file.left);
    // The line starts one pixel below 384 and lines up with the left edge of the File box.
    EXPECT_EQ(kindLine.top, 385);
}

TEST(MainDialog, MinimisedItPaintsItsIcon)
{
    Dialog d;
    // The hook is a plain callback and cannot capture, so the counter and the watched window are
    // static. Both are set on each run, since statics outlive a repeated test.
    static std::atomic<int> iconErases{0};
    static HWND watched;
    watched = d.window;
    iconErases = 0;
    // WH_CALLWNDPROC sees a message sent to a window before its window procedure does, so the
    // erase is counted without touching the dialog. The hook is limited to this thread, which is
    // why no module is needed.
    const HHOOK hook = SetWindowsHookExA(
        WH_CALLWNDPROC,
        [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
            const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
            // The hook sees messages for every window of the thread, hence the comparison with the
            // watched one. A null wParam would mean an erase without a device context to draw in,
            // and does not count.
            if (code == HC_ACTION && call->hwnd == watched && call->message == WM_ICONERASEBKGND && call->wParam)
                ++iconErases;
            return CallNextHookEx(nullptr, code, wParam, lParam);
        },
        nullptr, GetCurrentThreadId());
    // RDW_UPDATENOW paints before the call returns, so the counter can be read straight away.
    RedrawWindow(d.window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_EQ(iconErases, 0); // open, the dialog paints as dialogs do
    ShowWindow(d.window, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(d.window));
    SendMessageA(d.window, WM_PAINT, 0, 0); // Wine paints no client area while minimised
    EXPECT_GT(iconErases, 0);              // minimised, it erases for and draws its icon
    UnhookWindowsHookEx(hook);
}

// After the busy bar of the flash steps, "Done" draws the bar full, also when the transfer had
// already brought it to 100% (a position that does not change redraws nothing by itself).
TEST(MainDialog, TheBarIsDrawnFullAtDone)
{
    Dialog d;
    d.SelectTab(1);
    ostrel::win32::SerialPage& page = d.dialog.Serial();
    const HWND bar = GetDlgItem(page.Window(), IDC_PROGRESS);
    // The page is told its progress from a second thread, as by a download's worker. The join
    // comes before any pumping, so these calls must not wait for the window thread: they would
    // never return, and the test would hang. What they report is applied during PumpUntil.
    std::thread worker([&] {
        page.EnterPhase(ostrel::Phase::Sending);
        page.Progress(100, 100);
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return SendMessageA(bar, PBM_GETPOS, 0, 0) == 100; }, 2s));
    page.EnterPhase(ostrel::Phase::Flashing);
    // The marquee bit marks the busy display. Waiting for it to come, and later to go, makes sure
    // that the bar has really passed through that state.
    ASSERT_TRUE(PumpUntil([&] { return GetWindowLongA(bar, GWL_STYLE) & PBS_MARQUEE; }, 2s));
    Pump(300ms); // the moving block is drawn somewhere
    page.EnterPhase(ostrel::Phase::Done);
    ASSERT_TRUE(PumpUntil([&] { return !(GetWindowLongA(bar, GWL_STYLE) & PBS_MARQUEE); }, 2s));
    Pump(300ms);
    RECT inside;
    GetClientRect(bar, &inside);
    const HDC screen = GetDC(bar);
    const int y = (inside.bottom - inside.top) / 2;
    // Takes the colour near the right end as the reference: a full bar has the same colour there
    // as anywhere else along its middle.
    const COLORREF full = GetPixel(screen, inside.right - 4, y);
    int filled = 0, looked = 0;
    // Samples every fourth pixel; looked counts them in the loop's step. In a bar 200 pixels wide,
    // x runs from 4 to 192, which is 48 samples. A block left over from the busy display makes
    // some samples differ from the reference.
    for (int x = 4; x < inside.right - 4; x += 4, ++looked)
        filled += GetPixel(screen, x, y) == full;
    ReleaseDC(bar, screen);
    EXPECT_EQ(filled, looked) << "the bar shows a block of the busy display, not a full bar";
}

TEST(MainDialog, ProgressAndPhaseShowUnderTheLogPane)
{
    Dialog d;
    ostrel::win32::SerialPage& page = d.dialog.Serial();
    const HWND bar = GetDlgItem(page.Window(), IDC_PROGRESS);
    const HWND status = GetDlgItem(page.Window(), IDC_STATUS);
    EXPECT_EQ(Utf8TextOf(status), "Ready");
    std::thread worker([&] {
        page.EnterPhase(ostrel::Phase::Sending);
        page.Progress(50 * 1024, 200 * 1024);
    });
    worker.join();
    // 50 KiB of 200 KiB is a quarter, so the bar stands at 25. The text is compared by its
    // beginning only, since more may follow the amounts.
    EXPECT_TRUE(PumpUntil([&] { return SendMessageA(bar, PBM_GETPOS, 0, 0) == 25; }, 2s));
    EXPECT_EQ(Utf8TextOf(status).rfind("Sending the image \u2014 25%, 50.0 KiB of 200.0 KiB", 0), 0u)
        << Utf8TextOf(status);

    // The boot monitor tells nothing while it writes: the bar is busy and the time goes on.
    page.EnterPhase(ostrel::Phase::Flashing);
    EXPECT_TRUE(PumpUntil([&] { return GetWindowLongA(bar, GWL_STYLE) & PBS_MARQUEE; }, 2s));
    // Compared in full right after the phase has changed, while the count still stands at 0.
    EXPECT_EQ(Utf8TextOf(status), "Erasing and writing the flash \u2014 0 s so far (the boot monitor tells no progress)");
    // Nothing is reported between the two checks, so the seconds have to advance by themselves
    // while messages are pumped.
    EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(status).find("\u2014 1 s so far") != std::string::npos; }, 3s))
        << Utf8TextOf(status);
    page.EnterPhase(ostrel::Phase::Done);
    EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(status) == "Done"; }, 2s));
    EXPECT_FALSE(GetWindowLongA(bar, GWL_STYLE) & PBS_MARQUEE);
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 100);
}

// Both pages' log panes and port lists.
struct PaneIds {
    int tab, log, ports, browse, file, check;
};
constexpr PaneIds kPanes[] = {
    {0, ids::kNetworkLog, ids::kNetworkPortList, ids::kNetworkBrowse, ids::kNetworkFile, ids::kNetworkBootloader},
    {1, ids::kSerialLog, ids::kSerialPortList, ids::kSerialBrowse, ids::kSerialFile, ids::kSerialBootloader}};

ostrel::win32::PageWindow& PageOf(Dialog& d, int tab)
{
    // The two pages have different types, so the conditional needs one side cast to the common
    // base; the other side then converts by itself. The result refers to the page inside the
    // dialog and must not outlive it.
    return tab == 0 ? static_cast<ostrel::win32::PageWindow&>(d.dialog.Network()) : d.dialog.Serial();
}

// The command of the log pane's menu entry with this text, 0 when there is none.
UINT MenuCommand(HMENU menu, const std::wstring& text)
{
    // Entries are matched by their whole text, including the & that marks the shortcut letter.
    // Going by position lets the test learn an entry's command without knowing it beforehand.
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t entry[64] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), entry, 64, MF_BYPOSITION);
        if (text == entry)
            return GetMenuItemID(menu, i);
    }
    return 0;
}

// Answers the standard Save dialog with a path, and its question whether to replace the
// file with Yes; any other box with OK.
void AnswerSaveDialog(BoxWatcher& dialogs, const std::string& path)
{
    // The action runs later on the watcher's thread, so it keeps its own copy of the path. A box
    // without the file name field cannot be the Save dialog, and is answered with OK.
    dialogs.SetAction([path](HWND box) {
        if (!GetDlgItem(box, 0x47C)) {
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            return;
        }
        // Sent and not posted: the text is behind a pointer, and it has to be in the field before
        // the OK that follows.
        SendMessageA(GetDlgItem(box, 0x47C), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // The question whether to replace a file belongs to the Save dialog, not to the main
        // window, so BoxWatcher passes over it and it is not counted. This loop looks for it until
        // the Save dialog has gone, for 2 seconds at most, so that a stuck dialog cannot hold the
        // watcher for ever.
        while (IsWindow(box) && std::chrono::steady_clock::now() < deadline) {
            EnumThreadWindows(
                GetWindowThreadProcessId(box, nullptr),
                [](HWND question, LPARAM owner) -> BOOL {
                    if (GetWindow(question, GW_OWNER) == reinterpret_cast<HWND>(owner) && IsWindowVisible(question))
                        PostMessageA(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(box));
            std::this_thread::sleep_for(20ms);
        }
    });
}

std::string FileText(const std::filesystem::path& file)
{
    // Binary mode keeps CR LF and a lone LF apart, which the log tests compare. A file that cannot
    // be opened gives an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LogPane, ReadOnlyForTheKeyboardWrapsKeepsTheNewestInSightAndTabMovesOn)
{
    Dialog d;
    for (const PaneIds& pane : kPanes) {
        SCOPED_TRACE("page " + std::to_string(pane.tab));
        d.SelectTab(pane.tab);
        const HWND log = d.Item(pane.tab, pane.log);
        ostrel::win32::PageWindow& page = pane.tab == 0 ? static_cast<ostrel::win32::PageWindow&>(d.dialog.Network())
                                                        : d.dialog.Serial();
        for (int i = 0; i < 40; ++i)
            page.AppendToLog("line " + std::to_string(i) + "\n");
        page.AppendToLog(std::string(400, '#')); // the erase's sector marks: one long word
        const std::string before = TextOf(log);

        SetFocus(log);
        // Takes the path of a real key: the dialog gets the message first, and what it does not
        // use goes to the control. There is no TranslateMessage here, so characters are given as
        // WM_CHAR and other keys as WM_KEYDOWN.
        const auto key = [&](UINT message, WPARAM code) {
            MSG m{log, message, code, 0, 0, {}};
            if (!IsDialogMessageA(d.window, &m))
                DispatchMessageA(&m);
        };
        for (const char c : std::string("typed\b"))
            key(WM_CHAR, static_cast<WPARAM>(c));
        for (const WPARAM code : {VK_BACK, VK_DELETE})
            key(WM_KEYDOWN, code);
        // Paste and cut also reach an edit control from its menu, without a key, so they are sent
        // directly.
        SendMessageA(log, WM_PASTE, 0, 0);
        SendMessageA(log, WM_CUT, 0, 0);
        EXPECT_EQ(TextOf(log), before);

        // The marks take several lines of the pane, and nothing scrolls sideways.
        const LRESULT lines = SendMessageA(log, EM_GETLINECOUNT, 0, 0);
        EXPECT_GT(lines, 41 + (pane.tab == 0 ? 9 : 6));
        // Long text can wrap only without these styles, so the running pane must have lost the two
        // that its template carries.
        EXPECT_FALSE(GetWindowLongA(log, GWL_STYLE) & (WS_HSCROLL | ES_AUTOHSCROLL));
        // The newest line is in sight.
        RECT inside;
        GetClientRect(log, &inside);
        // EM_POSFROMCHAR returns the place of the last character with y in the high word. It is
        // read as a signed value because a character scrolled off the top has a negative y.
        const LRESULT last = SendMessageA(log, EM_POSFROMCHAR, static_cast<WPARAM>(before.size() - 1), 0);
        EXPECT_LT(static_cast<short>(HIWORD(last)), inside.bottom);
        EXPECT_GE(static_cast<short>(HIWORD(last)), 0);

        ASSERT_EQ(GetFocus(), log);
        // A multi-line edit control could keep Tab for itself. Here it has to move the focus on
        // and leave the text unchanged.
        key(WM_KEYDOWN, VK_TAB);
        EXPECT_NE(GetFocus(), log);
        EXPECT_EQ(TextOf(log), before);
    }
}

TEST(LogPane, SaveLogAsWritesTheHeaderLineAndThePanesTextToTheChosenFile)
{
    Dialog d;
    ImageFolder folder;
    const std::string image = folder.Make("u-boot.bin", 65537);
    for (const PaneIds& pane : kPanes) {
        SCOPED_TRACE("page " + std::to_string(pane.tab));
        ostrel::win32::PageWindow& page = PageOf(d, pane.tab);
        d.ChooseImage(pane.tab, image, pane.browse);
        // Taken before anything is appended, so it holds just what the pane opened with and can be
        // expected again in the saved file.
        const std::string instructions = TextOf(d.Item(pane.tab, pane.log));
        page.AppendToLog("U-Boot 1.1.4\nar7240> ");
        // The menu is only read for its commands and never shown. The test destroys it, and sends
        // the command itself further down.
        const HMENU menu = page.LogMenu();
        const UINT save = MenuCommand(menu, L"Save log as\u2026");
        EXPECT_NE(MenuCommand(menu, L"&Copy"), 0u);
        EXPECT_NE(MenuCommand(menu, L"Select &All"), 0u);
        DestroyMenu(menu);
        ASSERT_NE(save, 0u);

        const std::filesystem::path saved = folder.path / ("page-" + std::to_string(pane.tab) + ".log");
        // A watcher for each page, so the counts start at zero. Its destructor stops and joins the
        // thread before the next page begins.
        BoxWatcher dialogs(d.window);
        AnswerSaveDialog(dialogs, saved.string());
        // The Save dialog runs inside this call, which returns once it is closed. The watcher
        // answers it from its own thread, so the count can be checked without further pumping.
        SendMessageA(page.Window(), WM_COMMAND, MAKEWPARAM(save, 0), 0);
        ASSERT_EQ(dialogs.Count(), 1u) << "the Save dialog, and no error";
        EXPECT_EQ(dialogs.Seen()[0].caption, "Save log as");

        const std::string text = FileText(saved);
        const std::string header = text.substr(0, text.find("\r\n"));
        // The version, time and zone vary, so only their form is matched. The page name and port
        // are put in as they stand and have to be free of characters special to a regular
        // expression. The image appears by its file name and size, without its folder.
        const std::regex expected("ostrel \\d+\\.\\d+\\.\\d+\\S* log of \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [-+]\\d{4}; page: " +
                                  std::string(page.PageName()) + "; port: " + TextOf(d.Item(pane.tab, pane.ports)) +
                                  "; image: u-boot\\.bin \\(65537 bytes\\)");
        EXPECT_TRUE(std::regex_match(header, expected)) << header;
        // The router's bytes as they came, not as the pane shows them.
        EXPECT_EQ(text.substr(header.size()), "\r\n" + instructions + "U-Boot 1.1.4\nar7240> \r\n");
    }

    // A file that cannot be written (another program has it open) gets a box that says so.
    const std::filesystem::path locked = folder.path / "locked.log";
    // A share mode of 0 keeps out any other open of the file while this handle lives, so the
    // program's write fails with a genuine system error.
    const HANDLE holder = CreateFileA(locked.string().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    BoxWatcher dialogs(d.window);
    AnswerSaveDialog(dialogs, locked.string());
    SendMessageA(d.Page(1), WM_COMMAND, MAKEWPARAM(IDM_SAVE_LOG, 0), 0);
    ASSERT_TRUE(dialogs.WaitForBoxes(2, 5s));
    // The first box seen is the Save dialog and the second the error. The question about replacing
    // the existing file is not in the list, as AnswerSaveDialog deals with it.
    const SeenBox error = dialogs.Seen()[1];
    EXPECT_EQ(error.text.rfind("Cannot save the log as " + locked.string() + ": ", 0), 0u) << error.text;
    // Something has to follow the colon; its wording comes from elsewhere and is not checked.
    EXPECT_GT(error.text.size(), ("Cannot save the log as " + locked.string() + ": ").size());
    EXPECT_TRUE(error.icon);
    CloseHandle(holder);
}

// One dialog makes choices and closes, a second has to show them again, and two more meet stored
// values that no longer fit and no stored values at all. The two pages get different choices, so
// values mixed up between them would show.
TEST(Settings, ThePageSizeAndEachPagesChoicesAreRememberedByTheNextWindow)
{
    ImageFolder folder;
    const std::string image = folder.Make("fw.bin", 70000);
    const HKEY user = HKEY_CURRENT_USER;
    const std::string key = TestSettingsKey();
    RECT fresh{}, chosen{};
    std::string networkPort, serialPort;
    {
        Dialog d;
        // The size with nothing remembered. The last round of the test expects it again after the
        // key has been removed.
        GetClientRect(d.window, &fresh);
        const auto [entries, selected] = Entries(d.Item(0, ids::kNetworkPortList));
        // The first port is the default, so choosing it would not show that anything was
        // remembered. Both choices below avoid it, which takes at least two entries.
        if (entries.size() < 2)
            GTEST_SKIP() << "needs two ports (tests/windows/run.sh registers them)";
        networkPort = entries.back();
        serialPort = entries[1];
        ASSERT_TRUE(d.SelectEntry(0, ids::kNetworkPortList, networkPort));
        ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, serialPort));
        d.ChooseImage(0, image, ids::kNetworkBrowse);
        SendMessageA(d.Item(0, ids::kNetworkBootloader), BM_SETCHECK, BST_CHECKED, 0);
        ASSERT_TRUE(d.SelectEntry(1, ids::kSerialLayoutList, "ar7241-8m"));
        ASSERT_TRUE(d.SelectEntry(0, ids::kNetworkLayoutList, "auto"));
        SendMessageA(d.Item(1, ids::kSerialSaveFirst), BM_SETCHECK, BST_CHECKED, 0);
        d.SelectTab(1);
        RECT frame;
        GetWindowRect(d.window, &frame);
        // Grows the window by 60 and 40 pixels, so the remembered size cannot be taken for the
        // default one.
        SetWindowPos(d.window, nullptr, 0, 0, frame.right - frame.left + 60, frame.bottom - frame.top + 40,
                     SWP_NOMOVE | SWP_NOZORDER);
        GetClientRect(d.window, &chosen);
    }
    // Where and as what QSettings keeps them on Windows.
    char size[64] = {};
    // 9 is no page, so a read that fails cannot pass for a remembered one.
    DWORD length = sizeof size, page = 9, pageLength = sizeof page;
    EXPECT_EQ(RegGetValueA(user, (key + "\\window").c_str(), "size", RRF_RT_REG_SZ, nullptr, size, &length), ERROR_SUCCESS);
    // A client rectangle starts at (0,0), so its right and bottom are the width and height. The
    // outer frame is not what is stored.
    EXPECT_EQ(std::string(size), "@Size(" + std::to_string(chosen.right) + " " + std::to_string(chosen.bottom) + ")");
    EXPECT_EQ(RegGetValueA(user, (key + "\\window").c_str(), "page", RRF_RT_REG_DWORD, nullptr, &page, &pageLength),
              ERROR_SUCCESS);
    EXPECT_EQ(page, 1u);
    char ticked[16] = {};
    length = sizeof ticked;
    RegGetValueA(user, (key + "\\network").c_str(), "bootloader", RRF_RT_REG_SZ, nullptr, ticked, &length);
    EXPECT_STREQ(ticked, "true");
    {
        // Remembered keeps the constructor from clearing the registry key, so this dialog starts
        // from what the first one left.
        Dialog d(Dialog::Remembered);
        EXPECT_EQ(SendMessageA(d.dialog.Tabs(), TCM_GETCURSEL, 0, 0), 1);
        EXPECT_TRUE(IsWindowVisible(d.Page(1)));
        EXPECT_FALSE(IsWindowVisible(d.Page(0)));
        RECT client;
        GetClientRect(d.window, &client);
        EXPECT_TRUE(SameRect(client, chosen));
        RECT inside;
        GetClientRect(d.dialog.Tabs(), &inside);
        // The page has to fill the restored size at once, with the same margins as after a resize
        // by hand.
        EXPECT_TRUE(SameRect(PlaceIn(d.dialog.Tabs(), d.Page(1)), {4, 24, inside.right - 6, inside.bottom - 6}));
        EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkPortList)), networkPort);
        EXPECT_EQ(TextOf(d.Item(1, ids::kSerialPortList)), serialPort);
        EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkFile)), image);
        // The session must know the image as well: a path that only appeared in the box would not
        // be what the page works with.
        EXPECT_EQ(d.dialog.Network().Session().ImagePath(), image);
        // The image was chosen on the network page alone, so the serial page must stay empty.
        EXPECT_EQ(TextOf(d.Item(1, ids::kSerialFile)), "");
        EXPECT_EQ(SendMessageA(d.Item(0, ids::kNetworkBootloader), BM_GETCHECK, 0, 0), BST_CHECKED);
        EXPECT_EQ(SendMessageA(d.Item(1, ids::kSerialBootloader), BM_GETCHECK, 0, 0), BST_UNCHECKED);
        EXPECT_EQ(TextOf(d.Item(1, ids::kSerialLayoutList)), "ar7241-8m");
        EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkLayoutList)), "auto");
        EXPECT_EQ(SendMessageA(d.Item(1, ids::kSerialSaveFirst), BM_GETCHECK, 0, 0), BST_CHECKED);
        EXPECT_EQ(SendMessageA(d.Item(0, ids::kNetworkSaveFirst), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    }
    // A port no longer present and an image gone are not restored; no key at all leaves the defaults.
    const std::string gone = (folder.path / "gone.bin").string();
    // The length counts the terminating zero: five characters and one more make 6. The path below
    // gets the same extra byte.
    RegSetKeyValueA(user, (key + "\\network").c_str(), "port", REG_SZ, "COM77", 6);
    RegSetKeyValueA(user, (key + "\\network").c_str(), "image", REG_SZ, gone.c_str(), static_cast<DWORD>(gone.size() + 1));
    // The order matters: the stale values have to be tried before the second round deletes the key
    // that holds them.
    for (const bool keyThere : {true, false}) {
        SCOPED_TRACE(keyThere ? "stale choices" : "no key");
        if (!keyThere)
            ForgetSettings();
        Dialog d(Dialog::Remembered);
        EXPECT_EQ(SendMessageA(d.Item(0, ids::kNetworkPortList), CB_GETCURSEL, 0, 0), 0);
        EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkFile)), "");
        EXPECT_EQ(d.dialog.Network().Session().ImagePath(), "");
        // With stale values the other choices are still remembered, so the defaults below can be
        // expected only in the round without a key.
        if (keyThere)
            continue;
        EXPECT_EQ(SendMessageA(d.dialog.Tabs(), TCM_GETCURSEL, 0, 0), 0);
        EXPECT_TRUE(IsWindowVisible(d.Page(0)));
        RECT client;
        GetClientRect(d.window, &client);
        EXPECT_TRUE(SameRect(client, fresh));
        EXPECT_EQ(SendMessageA(d.Item(0, ids::kNetworkBootloader), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    }
}

TEST(LogPane, TheOpenPortListShowsWholeNames)
{
    Dialog d;
    for (const PaneIds& pane : kPanes) {
        const HWND list = d.Item(pane.tab, pane.ports);
        const HDC context = GetDC(list);
        // A fresh device context has the system font. The list's own font has to be selected, or
        // the widths measured would not be those on the screen.
        SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageA(list, WM_GETFONT, 0, 0)));
        LONG widest = 0;
        for (const std::string& entry : Entries(list).first) {
            SIZE extent{};
            GetTextExtentPoint32A(context, entry.c_str(), static_cast<int>(entry.size()), &extent);
            widest = std::max(widest, extent.cx);
        }
        ReleaseDC(list, context);
        // The scroll bar takes its width from the open list, so the widest name has to fit beside
        // it.
        EXPECT_GE(SendMessageA(list, CB_GETDROPPEDWIDTH, 0, 0), widest + GetSystemMetrics(SM_CXVSCROLL))
            << "page " << pane.tab;
        // The closed field shows its entries whole too.
        COMBOBOXINFO parts{};
        // GetComboBoxInfo fails unless the structure states its own size.
        parts.cbSize = sizeof parts;
        ASSERT_TRUE(GetComboBoxInfo(list, &parts));
        // rcItem is the text field without the arrow button, so this is the room a name really
        // has.
        EXPECT_GE(parts.rcItem.right - parts.rcItem.left, widest) << "page " << pane.tab;
    }
}

TEST(MainDialog, AtItsSmallestNoControlOverlapsAnother)
{
    Dialog d;
    MINMAXINFO limits{};
    // Asks the dialog for its limits in the way Windows does. The structure starts at zero, so a
    // positive value shows that the dialog filled it in.
    SendMessageA(d.window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    ASSERT_GT(limits.ptMinTrackSize.x, 0);
    // Far below the limit, so the window has to end up at exactly the smallest size it allows.
    SetWindowPos(d.window, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
    RECT frame;
    GetWindowRect(d.window, &frame);
    EXPECT_EQ(frame.right - frame.left, limits.ptMinTrackSize.x);
    EXPECT_EQ(frame.bottom - frame.top, limits.ptMinTrackSize.y);
    for (const int tab : {0, 1}) {
        SCOPED_TRACE("page " + std::to_string(tab));
        const HWND page = d.Page(tab);
        RECT inside;
        GetClientRect(page, &inside);
        std::vector<std::pair<int, RECT>> places;
        // Walks every child of the page, so the bar and the status line, which are not in the
        // template's rows, are checked as well.
        for (HWND control = GetWindow(page, GW_CHILD); control; control = GetWindow(control, GW_HWNDNEXT)) {
            const RECT place = PlaceIn(page, control);
            EXPECT_TRUE(place.left >= 0 && place.top >= 0 && place.right <= inside.right && place.bottom <= inside.bottom)
                << GetDlgCtrlID(control) << " is outside the page";
            EXPECT_GT(place.bottom - place.top, 0) << GetDlgCtrlID(control);
            places.emplace_back(GetDlgCtrlID(control), place);
        }
        // Compares each pair once. IntersectRect reports only a shared area, so neighbours that
        // touch at an edge pass: 0 to 10 beside 10 to 20 is no overlap.
        for (std::size_t i = 0; i < places.size(); ++i)
            for (std::size_t j = i + 1; j < places.size(); ++j) {
                RECT both;
                EXPECT_FALSE(IntersectRect(&both, &places[i].second, &places[j].second))
                    << places[i].first << " overlaps " << places[j].first;
            }
    }
}

// The Start checks and the console, on a line that echoes.
class StartChecks : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the bodies can rely on the port
        // being there.
        if (EchoPort() == 0)
            GTEST_SKIP() << "OSTREL_WINE_ECHO_PORT is not set (tests/windows/run.sh sets it)";
        port = "COM" + std::to_string(EchoPort());
    }
    std::string port;
    // A folder for each test. As a fixture member it outlives the dialogs made in the test body,
    // so their image files are removed after the windows are gone.
    ImageFolder images;
};

TEST_F(StartChecks, RefusalsShowTheirBoxesAndLeaveTheConsoleOpen)
{
    struct Page {
        int tab, ports, open, browse, check, start;
    };
    struct Case {
        std::size_t size;
        bool ticked;
        const char* text;
        const char* detail; // BOX stands for the page's check box caption, NAME for the file's path
    };
    // The sentence itself contains BOX, so it has to be put in before BOX is replaced.
    const std::string accepted = "accepted are 65537 to 262144 bytes for a boot loader with the BOX box ticked; "
                                 "exactly 16449536 bytes for firmware, without it.";
    // The sizes sit on the edges of the rules: one byte below 65537, one above 262144 and one
    // above 16449536. Two more are valid sizes with the box in the wrong state, and those name the
    // box as the reason. The empty file gets the same first line as no file at all.
    const Case cases[] = {
        {0, false, messages::kSelectFile, "NAME is empty (0 bytes)."},
        {65536, true, messages::kWrongFile, "The file is 65536 bytes; "},
        {262145, true, messages::kWrongFile, "The file is 262145 bytes; "},
        {200000, false, messages::kWrongFile,
         "The file is 200000 bytes; * That is a boot loader's size: it needs the BOX box ticked."},
        {0xFB0000, true, messages::kWrongFile,
         "The file is 16449536 bytes; * That is a firmware image's size: it goes without the BOX box ticked."},
        {0xFB0001, false, messages::kWrongFile, "The file is 16449537 bytes; "},
    };
    // Builds the expected explanation. "The file is 65536 bytes; " ends in a space, gets a "*",
    // and that becomes the sentence about accepted sizes with the page's own caption for BOX. The
    // path goes in last, so letters in it are not taken for BOX. A replacement must not contain
    // its own placeholder, or the inner loop would not end.
    const auto expand = [&](std::string text, const std::string& box, const std::string& name) {
        if (text.back() == ' ')
            text += "*";
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"*", accepted}, {"BOX", box}, {"NAME", name}})
            for (std::size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        return text;
    };
    for (const Page page : {Page{0, ids::kNetworkPortList, ids::kNetworkOpen, ids::kNetworkBrowse,
                                 ids::kNetworkBootloader, ids::kNetworkStart},
                            Page{1, ids::kSerialPortList, ids::kSerialOpen, ids::kSerialBrowse,
                                 ids::kSerialBootloader, ids::kSerialStart}}) {
        SCOPED_TRACE("page " + std::to_string(page.tab));
        Dialog d;
        BoxWatcher boxes(d.window);
        d.SelectTab(page.tab);
        // A machine without an address has an empty list. The test then adds the loopback address;
        // CB_ADDSTRING returns its index, which CB_SETCURSEL selects.
        if (page.tab == 0 && SendMessageA(d.Item(0, ids::kAddressList), CB_GETCOUNT, 0, 0) == 0)
            SendMessageA(d.Item(0, ids::kAddressList), CB_SETCURSEL,
                         SendMessageA(d.Item(0, ids::kAddressList), CB_ADDSTRING, 0,
                                      reinterpret_cast<LPARAM>("127.0.0.1")),
                         0);
        ASSERT_TRUE(d.SelectEntry(page.tab, page.ports, port));

        // No image chosen yet: the empty box's text; the console opened first stays open, and
        // nobody is told to power the router on.
        d.Click(page.tab, page.start);
        ASSERT_TRUE(boxes.WaitForBoxes(1, 5s));
        // With no file chosen the box holds this text alone. An explanation is added only once
        // there is a file to explain.
        EXPECT_EQ(boxes.Seen().back().text, messages::kSelectFile);
        EXPECT_EQ(boxes.Seen().back().caption, messages::kErrorCaption);
        EXPECT_TRUE(boxes.Seen().back().icon);
        // "Close" on the port's button means that the console is open, so Start opened the port
        // before it refused the image.
        EXPECT_EQ(TextOf(d.Item(page.tab, page.open)), "Close");
        EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(GetDlgItem(d.Page(page.tab), IDC_STATUS)) == "Ready"; }, 2s))
            << Utf8TextOf(GetDlgItem(d.Page(page.tab), IDC_STATUS));
        EXPECT_FALSE(d.Session(page.tab).WorkerRunning());

        // Counts the boxes expected so far, beginning with the one just seen. Each case has to add
        // exactly one, and the newest is the one compared.
        std::size_t shown = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size));
            const std::string image = images.Make("image-" + std::to_string(c.size) + ".bin", c.size);
            d.ChooseImage(page.tab, image, page.browse);
            SendMessageA(d.Item(page.tab, page.check), BM_SETCHECK, c.ticked ? BST_CHECKED : BST_UNCHECKED, 0);
            d.Click(page.tab, page.start);
            ASSERT_TRUE(boxes.WaitForBoxes(++shown, 5s));
            const SeenBox box = boxes.Seen().back();
            // The rule's text, then why.
            EXPECT_EQ(box.text, std::string(c.text) + "\n\n" + expand(c.detail, TextOf(d.Item(page.tab, page.check)), image));
            EXPECT_EQ(box.caption, messages::kErrorCaption);
            EXPECT_TRUE(box.icon);
            EXPECT_EQ(TextOf(d.Item(page.tab, page.start)), "Start");
            EXPECT_FALSE(d.Session(page.tab).DownloadRunning());
        }
        d.Click(page.tab, page.open);
        EXPECT_EQ(TextOf(d.Item(page.tab, page.open)), "Open");
    }
}

TEST_F(StartChecks, StartStopAndTheKeysDuringADownloadAcrossTabSwitches)
{
    Dialog d;
    BoxWatcher boxes(d.window);
    d.SelectTab(1);
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, port));
    d.ChooseImage(1, images.Make("boot.bin", 65537), ids::kSerialBrowse);
    SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_CHECKED, 0);
    d.Click(1, ids::kSerialStart);
    // Start works inside the click, so a refusal would already have shown its box by now.
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_TRUE(d.dialog.Serial().Session().DownloadRunning());

    // The download, its console and captions stay while the other page shows.
    d.SelectTab(0);
    d.SelectTab(1);
    EXPECT_TRUE(d.dialog.Serial().Session().DownloadRunning());
    EXPECT_TRUE(d.dialog.Serial().Session().Console().IsConsoleOpen());
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialStart)), "Close");
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialOpen)), "Close");

    // The keys as the dialog manager routes them: Esc does not end a download; Enter off a
    // button does nothing (the answer to WM_USER, which is DM_GETDEFID, names no button).
    const auto press = [&](WPARAM key) {
        MSG message{GetFocus(), WM_KEYDOWN, key, 0, 0, {}};
        return IsDialogMessageA(d.window, &message);
    };
    SetFocus(d.Item(1, ids::kSerialBootloader));
    EXPECT_TRUE(press(VK_ESCAPE));
    // A close could have been posted and not yet carried out. Pumping gives it the chance to show
    // before the window is checked.
    Pump(50ms);
    ASSERT_TRUE(IsWindow(d.window));
    EXPECT_TRUE(d.dialog.Serial().Session().DownloadRunning());
    EXPECT_TRUE(press(VK_RETURN));
    EXPECT_TRUE(d.dialog.Serial().Session().DownloadRunning());
    SetFocus(d.Item(1, ids::kSerialStart)); // on Start, Enter presses it: Stop
    EXPECT_TRUE(press(VK_RETURN));
    EXPECT_FALSE(d.dialog.Serial().Session().DownloadRunning());
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialStart)), "Start");
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialOpen)), "Open");
    // Stop ends the download at once as far as the page is concerned, but the worker thread
    // finishes a little later, so its end is waited for.
    EXPECT_TRUE(PumpUntil([&] { return !d.dialog.Serial().Session().WorkerRunning(); }, 5s));

    // Enter on a button the focus moved to presses that button.
    SendMessageA(d.window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(d.Item(1, ids::kSerialOpen)), TRUE);
    EXPECT_TRUE(press(VK_RETURN));
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialOpen)), "Close");
    // Without a download Esc ends the program.
    EXPECT_TRUE(press(VK_ESCAPE));
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(d.window); }, 5s));
    EXPECT_EQ(boxes.Count(), 0u);
}

// The file a run started with is the one it checks to its end: "<<" and the File box are not
// taken while it runs (not even a click the button would not pass on), and are again after Stop.
TEST_F(StartChecks, ARunKeepsTheFileItStartedWith)
{
    Dialog d;
    BoxWatcher boxes(d.window);
    d.SelectTab(1);
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, port));
    // Two images that would both be accepted, so a wrong switch to the second would show in the
    // path and not as a refusal.
    const std::string first = images.Make("boot.bin", 65537), other = images.Make("other.bin", 65538);
    d.ChooseImage(1, first, ids::kSerialBrowse);
    SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_CHECKED, 0);
    d.Click(1, ids::kSerialStart);
    ASSERT_TRUE(d.Session(1).DownloadRunning());
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowEnabled(d.Item(1, ids::kSerialBrowse)); }, 2s));
    EXPECT_TRUE(GetWindowLongA(d.Item(1, ids::kSerialFile), GWL_STYLE) & ES_READONLY);
    // Only the chooser is replaced here. ChooseImage would click the button as well, and a
    // disabled button passes no click on.
    d.dialog.Serial().SetFileChooser([&](HWND) { return std::optional<std::string>(other); });
    // Sends the page the command that the button would send, going round its disabled state. The
    // page itself has to refuse it while a run is on.
    SendMessageA(d.Page(1), WM_COMMAND, MAKEWPARAM(ids::kSerialBrowse, BN_CLICKED),
                 reinterpret_cast<LPARAM>(d.Item(1, ids::kSerialBrowse)));
    EXPECT_EQ(d.Session(1).ImagePath(), first);
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialFile)), first);

    d.Click(1, ids::kSerialStart); // Stop
    EXPECT_TRUE(PumpUntil([&] { return IsWindowEnabled(d.Item(1, ids::kSerialBrowse)) != FALSE; }, 2s));
    EXPECT_FALSE(GetWindowLongA(d.Item(1, ids::kSerialFile), GWL_STYLE) & ES_READONLY);
    // The chooser set during the run is still in place, so the same button now yields the second
    // file.
    d.Click(1, ids::kSerialBrowse);
    EXPECT_EQ(d.Session(1).ImagePath(), other);
    EXPECT_TRUE(PumpUntil([&] { return !d.Session(1).WorkerRunning(); }, 5s));
    EXPECT_EQ(boxes.Count(), 0u);
}

// The serial tab is never selected: messages work on a hidden page, and its run must be ended all
// the same when the window goes.
TEST_F(StartChecks, LeavingDuringADownloadEndsEveryThread)
{
    Dialog d;
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, port));
    d.ChooseImage(1, images.Make("boot.bin", 65537), ids::kSerialBrowse);
    SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_CHECKED, 0);
    d.Click(1, ids::kSerialStart);
    ASSERT_TRUE(d.dialog.Serial().Session().WorkerRunning());
    SendMessageA(d.window, WM_CLOSE, 0, 0); // no flash is touched: no question
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(d.window); }, 5s));
    // The dialog object outlives its window, so its session can still be asked after the close.
    EXPECT_FALSE(d.dialog.Serial().Session().WorkerRunning());
}

TEST_F(StartChecks, PortThatCannotOpenShowsTheSystemText)
{
    const char* missing = std::getenv("OSTREL_WINE_DANGLING_PORT");
    if (!missing)
        GTEST_SKIP() << "OSTREL_WINE_DANGLING_PORT is not set";
    Dialog d;
    BoxWatcher boxes(d.window);
    // The list has to hold this port although it cannot be opened. Otherwise the test would stop
    // here and never reach the error it is after.
    ASSERT_TRUE(d.SelectEntry(0, ids::kNetworkPortList, std::string("COM") + missing));
    d.Click(0, ids::kNetworkOpen);
    ASSERT_TRUE(boxes.WaitForBoxes(1, 5s));
    EXPECT_EQ(boxes.Seen()[0].caption, ostrel::win32::ApplicationName());
    EXPECT_TRUE(boxes.Seen()[0].icon);
    // The system's text, then which port it was.
    const std::string text = boxes.Seen()[0].text, last = "\n\nThe serial port COM" + std::string(missing) +
                                                          " could not be opened.";
    // The system's part differs between systems and languages, so only its presence before the
    // known ending is required.
    ASSERT_GT(text.size(), last.size() + 2) << text;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkOpen)), "Open");
}

// A name typed into the COM box, of a port the list does not hold, is opened as typed.
TEST_F(StartChecks, APortNameTypedIntoTheBoxIsOpened)
{
    Dialog d;
    BoxWatcher boxes(d.window);
    const HWND list = d.Item(0, ids::kNetworkPortList);
    const LRESULT index = SendMessageA(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(port.c_str()));
    ASSERT_NE(index, CB_ERR);
    // With the entry removed and the selection cleared, the name can come from nowhere but the
    // text field. The space typed before it must not keep the port from opening.
    SendMessageA(list, CB_DELETESTRING, static_cast<WPARAM>(index), 0);
    SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SetWindowTextA(list, (" " + port).c_str());
    d.Click(0, ids::kNetworkOpen);
    Pump(200ms);
    EXPECT_EQ(boxes.Count(), 0u) << (boxes.Count() ? boxes.Seen()[0].text : "");
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkOpen)), "Close");
    EXPECT_TRUE(d.Session(0).Console().IsConsoleOpen());
    d.Click(0, ids::kNetworkOpen);
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkOpen)), "Open");
}

// The line under the File box says what the file is, chosen or typed; an unknown boot loader
// is written only after a Yes to a question whose default is No.
TEST_F(StartChecks, TheFileKindLineAndTheUnknownBootLoaderQuestion)
{
    Dialog d;
    BoxWatcher boxes(d.window, IDNO);
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, port));
    d.ChooseImage(1, images.Make("boot.bin", 65537), ids::kSerialBrowse);
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialFileKind)), "MIPS boot loader without a version string, 64.0 KiB");
    const std::string unknown = (images.path / "mine.bin").string();
    // 0x20000 is 131072 bytes, or 128 KiB, well inside the sizes accepted for a boot loader. The
    // size rule lets it pass, so the question can come only from the contents.
    std::ofstream(unknown, std::ios::binary) << std::string(0x20000, 'x');
    SetWindowTextA(d.Item(1, ids::kSerialFile), unknown.c_str());
    // The line must be right immediately after the text has changed, without a click or any
    // pumping.
    EXPECT_EQ(TextOf(d.Item(1, ids::kSerialFileKind)), "a format ostrel does not know, 128 KiB");
    SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_CHECKED, 0);
    d.Click(1, ids::kSerialStart);
    ASSERT_TRUE(boxes.WaitForBoxes(1, 5s));
    EXPECT_NE(boxes.Seen()[0].text.find("Write it as the boot loader all the same?"), std::string::npos)
        << boxes.Seen()[0].text;
    EXPECT_FALSE(d.Session(1).DownloadRunning());
    // The answer is atomic, so it can be changed while the watcher is running. It applies to the
    // boxes still to come.
    boxes.SetAnswer(IDYES);
    d.Click(1, ids::kSerialStart);
    ASSERT_TRUE(boxes.WaitForBoxes(2, 5s));
    EXPECT_TRUE(PumpUntil([&] { return d.Session(1).DownloadRunning(); }, 5s));
    // The Yes counts for this run only. Left standing in the session's options, it would let the
    // next unknown file through without a question.
    EXPECT_FALSE(d.Session(1).identityOptions.unknownBootloader);
    d.Click(1, ids::kSerialStart); // Stop
    EXPECT_FALSE(d.Session(1).DownloadRunning());
}

// What the File box shows is what Start takes: a path typed or pasted over the chosen one,
// checked as a chosen one is.
TEST_F(StartChecks, TheFileBoxIsWhatStartTakes)
{
    Dialog d;
    BoxWatcher boxes(d.window);
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, port));
    d.ChooseImage(1, images.Make("chosen.bin", 65537), ids::kSerialBrowse);
    SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_CHECKED, 0);
    const HWND edit = d.Item(1, ids::kSerialFile);

    const std::string typed = images.Make("typed.bin", 12);
    SetWindowTextA(edit, typed.c_str());
    d.Click(1, ids::kSerialStart);
    ASSERT_TRUE(boxes.WaitForBoxes(1, 5s));
    // Only the first line is compared, as the explanation after it depends on the file.
    EXPECT_EQ(boxes.Seen()[0].text.substr(0, boxes.Seen()[0].text.find('\n')), messages::kWrongFile);
    // The session has taken over the typed path although the file was refused, so the refusal was
    // about this file and not the chosen one.
    EXPECT_EQ(d.Session(1).ImagePath(), typed);

    const std::string pasted = images.Make("pasted.bin", 65537);
    // The quotes and the spaces around them have to be stripped, both for opening the file and in
    // the text the box shows afterwards.
    SetWindowTextA(edit, (" \"" + pasted + "\"  ").c_str()); // as "Copy as path" gives it
    d.Click(1, ids::kSerialStart);
    EXPECT_EQ(boxes.Count(), 1u);
    EXPECT_TRUE(d.Session(1).DownloadRunning());
    EXPECT_EQ(d.Session(1).ImagePath(), pasted);
    EXPECT_EQ(TextOf(edit), pasted);
    d.Click(1, ids::kSerialStart); // Stop
    EXPECT_TRUE(PumpUntil([&] { return !d.Session(1).WorkerRunning(); }, 5s));

    const std::string missing = (images.path / "missing.bin").string();
    SetWindowTextA(edit, missing.c_str());
    d.Click(1, ids::kSerialStart);
    ASSERT_TRUE(boxes.WaitForBoxes(2, 5s));
    EXPECT_NE(boxes.Seen()[1].text.find("Cannot open the image file \"" + missing + "\""), std::string::npos)
        << boxes.Seen()[1].text;
    EXPECT_FALSE(d.Session(1).DownloadRunning());
    EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(GetDlgItem(d.Page(1), IDC_STATUS)) == "Ready"; }, 2s));
}

// The port's Close during a run stops the download as Stop does; while the flash may be
// written it asks first, as the window's close does.
TEST_F(StartChecks, ThePortsCloseIsGuardedDuringARun)
{
    struct Case {
        ostrel::Phase phase;
        int answer;
        bool asks, closes;
    };
    // The first case closes without a question, because nothing is being written yet. The other
    // two ask: No has to leave port and run as they were, and Yes has to end both. Checking the
    // flash is guarded like writing it.
    for (const Case c : {Case{ostrel::Phase::WaitingForRouter, IDNO, false, true},
                         Case{ostrel::Phase::Flashing, IDNO, true, false},
                         Case{ostrel::Phase::CheckingFlash, IDYES, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        Dialog d;
        BoxWatcher boxes(d.window, c.answer);
        ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, port));
        d.ChooseImage(1, images.Make("boot.bin", 65537), ids::kSerialBrowse);
        SendMessageA(d.Item(1, ids::kSerialBootloader), BM_SETCHECK, BST_CHECKED, 0);
        d.Click(1, ids::kSerialStart);
        ASSERT_TRUE(d.Session(1).DownloadRunning());
        Pump(300ms); // the worker has told its own first phase
        // Sets the phase by hand, since the echoing line has no router that would bring the run
        // that far.
        d.dialog.Serial().EnterPhase(c.phase);

        d.Click(1, ids::kSerialOpen);

        // The question is asked and answered inside the click, so its count is final here.
        EXPECT_EQ(boxes.Count(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_NE(boxes.Seen()[0].text.find("Close anyway?"), std::string::npos);
        }
        EXPECT_EQ(d.Session(1).Console().IsConsoleOpen(), !c.closes);
        EXPECT_EQ(d.Session(1).DownloadRunning(), !c.closes);
        EXPECT_EQ(TextOf(d.Item(1, ids::kSerialOpen)), c.closes ? "Open" : "Close");
        EXPECT_EQ(TextOf(d.Item(1, ids::kSerialStart)), c.closes ? "Start" : "Close");
        if (!c.closes)
            d.Click(1, ids::kSerialStart); // Stop
        EXPECT_TRUE(PumpUntil([&] { return !d.Session(1).WorkerRunning(); }, 5s));
        // Stopped, and the row says so.
        EXPECT_TRUE(PumpUntil([&] { return Utf8TextOf(GetDlgItem(d.Page(1), IDC_STATUS)) == "Stopped"; }, 2s))
            << Utf8TextOf(GetDlgItem(d.Page(1), IDC_STATUS));
        // After a stop the bar goes back to empty and does not stay where the run ended.
        EXPECT_EQ(SendMessageA(GetDlgItem(d.Page(1), IDC_PROGRESS), PBM_GETPOS, 0, 0), 0);
    }
}

// One port, one page: the second page refuses a port the first has open, and names it.
TEST_F(StartChecks, APortOpenOnOnePageIsRefusedOnTheOther)
{
    Dialog d;
    BoxWatcher boxes(d.window);
    ASSERT_TRUE(d.SelectEntry(0, ids::kNetworkPortList, port));
    // Both lists may have the same port selected. Only opening it a second time is refused.
    ASSERT_TRUE(d.SelectEntry(1, ids::kSerialPortList, port));
    d.Click(0, ids::kNetworkOpen);
    ASSERT_TRUE(d.Session(0).Console().IsConsoleOpen());
    d.SelectTab(1);
    std::size_t shown = 0;
    // Start has to give the same refusal as Open, because it would open the port as its first
    // step.
    for (const int button : {ids::kSerialOpen, ids::kSerialStart}) { // Start opens it first
        d.Click(1, button);
        ASSERT_TRUE(boxes.WaitForBoxes(++shown, 5s));
        EXPECT_EQ(boxes.Seen().back().text, port + " is open on the page \"Using Network cable and Serial Port\": "
                                                   "only one page can use a port. Close it there (its Close button "
                                                   "beside the COM box) first.");
        EXPECT_FALSE(d.Session(1).Console().IsConsoleOpen());
        EXPECT_FALSE(d.Session(1).DownloadRunning());
    }
    // Once the first page lets go of the port, the second gets it without a further box, so the
    // refusal leaves nothing behind.
    d.Click(0, ids::kNetworkOpen);
    d.Click(1, ids::kSerialOpen);
    EXPECT_TRUE(d.Session(1).Console().IsConsoleOpen());
    EXPECT_EQ(boxes.Count(), shown);
}

// The pane keeps the newest lines only; the saved log still holds the whole session.
TEST(LogPane, IsBoundedAndTheSavedLogHoldsTheWholeSession)
{
    Dialog d;
    ImageFolder folder;
    ostrel::win32::PageWindow& page = d.dialog.Network();
    // More than three trims' worth over the limit, so the pane has to drop old lines several
    // times. The odd 17 keeps the total from ending exactly on a trim.
    const int total = ostrel::kPaneLines + 3 * ostrel::kPaneTrimLines + 17;
    std::string burst;
    for (int line = 0; line < total; ++line) {
        burst += "boot loop line " + std::to_string(line) + "\r\n";
        if (burst.size() > 4000) { // the size of a serial read
            page.AppendToLog(burst);
            burst.clear();
        }
    }
    // The rest that never reached 4000 bytes. Without this call the newest lines would be missing.
    page.AppendToLog(burst);
    const std::string shown = TextOf(d.Item(0, ids::kNetworkLog));
    const auto lines = std::count(shown.begin(), shown.end(), '\n');
    // Lines are dropped in blocks, so the number moves between the limit and the limit plus one
    // block.
    EXPECT_LE(lines, ostrel::kPaneLines + ostrel::kPaneTrimLines);
    EXPECT_GE(lines, ostrel::kPaneLines);
    const std::string last = "boot loop line " + std::to_string(total - 1) + "\r\n";
    EXPECT_EQ(shown.substr(shown.size() - last.size()), last);

    const std::filesystem::path saved = folder.path / "whole.log";
    BoxWatcher dialogs(d.window);
    AnswerSaveDialog(dialogs, saved.string());
    SendMessageA(page.Window(), WM_COMMAND, MAKEWPARAM(IDM_SAVE_LOG, 0), 0);
    ASSERT_EQ(dialogs.Count(), 1u);
    const std::string text = FileText(saved);
    std::string expected;
    for (int line = 0; line < total; ++line)
        expected += "boot loop line " + std::to_string(line) + "\r\n";
    // The opening instructions have long left the pane, so finding them shows that the file is not
    // written from what the pane displays.
    EXPECT_NE(text.find("\r\nStep:\r\n"), std::string::npos);
    EXPECT_NE(text.find(expected), std::string::npos) << "the whole session, in order";
}

TEST(FileChoice, TheOpenDialogSetsThePathAndCancelLeavesIt)
{
    Dialog d;
    ImageFolder images;
    const std::string image = images.Make("u-boot.bin", 70000);
    BoxWatcher dialogs(d.window);
    dialogs.SetAction([image](HWND open) {
        // The file name field of the standard Open dialog, then its OK.
        SendMessageA(GetDlgItem(open, 0x47C), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(image.c_str()));
        PostMessageA(open, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    // No chooser is set in this test, so the real Open dialog appears. The click returns once the
    // watcher has answered it.
    d.Click(0, ids::kNetworkBrowse);
    ASSERT_EQ(dialogs.Count(), 1u);
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkFile)), image);
    EXPECT_EQ(d.dialog.Network().Session().ImagePath(), image);

    // Again: the dialog starts in the image's folder and offers *.bin first.
    std::string folder, filter;
    // The action writes to variables of the test from the watcher's thread. That works because it
    // posts Cancel last: the click cannot return, and the test cannot read them, before both are
    // filled.
    dialogs.SetAction([&](HWND open) {
        char text[MAX_PATH] = {};
        SendMessageA(open, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(text));
        folder = text;
        GetWindowTextA(GetDlgItem(open, 0x470), text, MAX_PATH); // the file type box
        filter = text;
        PostMessageA(open, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    d.Click(0, ids::kNetworkBrowse);
    ASSERT_EQ(dialogs.Count(), 2u);
    EXPECT_EQ(std::filesystem::path(folder), images.path);
    EXPECT_NE(filter.find("*.bin"), std::string::npos) << filter;
    // Cancel has to leave both the box and the session at the earlier image.
    EXPECT_EQ(TextOf(d.Item(0, ids::kNetworkFile)), image);
    EXPECT_EQ(d.dialog.Network().Session().ImagePath(), image);
}

TEST(CloseGuard, AsksWhileTheFlashIsWrittenAndClosesOnYes)
{
    Dialog d;
    BoxWatcher boxes(d.window, IDNO);
    // The phase alone sets off the guard. No port is open and no download runs here.
    d.dialog.Network().EnterPhase(ostrel::Phase::Flashing);
    SendMessageA(d.window, WM_CLOSE, 0, 0);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_NE(boxes.Seen()[0].text.find("Close anyway?"), std::string::npos);
    EXPECT_TRUE(IsWindow(d.window));
    // The same window is asked twice, so a No must leave it able to ask again.
    boxes.SetAnswer(IDYES);
    SendMessageA(d.window, WM_CLOSE, 0, 0);
    EXPECT_EQ(boxes.Count(), 2u);
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(d.window); }, 5s));
}

// A port already taken stands in for another TFTP server on the PC. The failure has to be told
// once, repeated when Start is pressed on the network page, and must not keep the serial page from
// working.
TEST(TftpServer, APortInUseIsToldOnceShownAndRefusesStartWhileTheSerialPageWorks)
{
    // Hold a UDP port, then let the window's server ask for it.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET holder = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The address was zeroed, so its port is 0 and the system picks a free one. getsockname then
    // tells which it was.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string held = std::to_string(ntohs(address.sin_port));
    // Stays empty when the variable was not set. Putting an empty value back with _putenv_s
    // removes the variable, so both cases end as they began.
    char previous[16] = {};
    GetEnvironmentVariableA("OSTREL_TFTP_PORT", previous, sizeof previous);
    _putenv_s("OSTREL_TFTP_PORT", held.c_str());
    ForgetSettings();
    {
        // The Dialog helper is not used here: it shows the window and pumps in its constructor, so
        // the box would come up before a watcher existed to close it. The variable has to be set
        // before this point as well.
        ostrel::win32::MainDialog dialog(GetModuleHandleA(nullptr));
        const HWND window = dialog.CreateModeless();
        BoxWatcher boxes(window);
        ShowWindow(window, SW_SHOW);
        ASSERT_TRUE(boxes.WaitForBoxes(1, 5s));
        EXPECT_NE(boxes.Seen()[0].text.find(held), std::string::npos) << boxes.Seen()[0].text;
        EXPECT_EQ(boxes.Seen()[0].caption, ostrel::win32::ApplicationName());
        EXPECT_TRUE(IsWindow(window));

        // The page's log says why it cannot be used and what to do; Start refuses with it.
        const std::string why = "This page cannot be used: the TFTP server that the router fetches the image from "
                                "could not start.\n" +
                                boxes.Seen()[0].text + "\nUDP port " + held + " is held by ";
        const std::string log = TextOf(GetDlgItem(dialog.Network().Window(), ids::kNetworkLog));
        // The pane needs CR LF where the box has LF. Stepping on by 2 passes the pair just
        // written; a smaller step would find the same LF again and never end.
        std::string shownWhy = why;
        for (std::size_t at = 0; (at = shownWhy.find('\n', at)) != std::string::npos; at += 2)
            shownWhy.replace(at, 1, "\r\n");
        EXPECT_NE(log.find(shownWhy), std::string::npos) << log;
        SendMessageA(GetDlgItem(dialog.Network().Window(), ids::kNetworkStart), BM_CLICK, 0, 0);
        ASSERT_TRUE(boxes.WaitForBoxes(2, 5s));
        const std::string refusal = boxes.Seen()[1].text;
        EXPECT_EQ(refusal.rfind(why, 0), 0u) << refusal;
        EXPECT_EQ(boxes.Seen()[1].caption, messages::kErrorCaption);
        // This program holds the port: named where the system tells the owner (Wine does not).
        const std::string holder = "win32app_dialog_tests.exe (process " + std::to_string(GetCurrentProcessId()) + ")";
        const std::string unknown = "another program (`netstat -a -b -p UDP` in a command prompt run as administrator "
                                    "shows which)";
        // Inside this block holder is a text and hides the socket of that name; the closesocket
        // after the block means the socket again. Either wording passes, since whether the owner
        // can be named depends on the system.
        EXPECT_TRUE(refusal.find(holder) != std::string::npos || refusal.find(unknown) != std::string::npos) << refusal;
        EXPECT_NE(refusal.find("\nThe page \"Using Serial Port\" works without it."), std::string::npos) << refusal;
        EXPECT_EQ(TextOf(GetDlgItem(dialog.Network().Window(), ids::kNetworkOpen)), "Open");
        if (EchoPort() != 0) {
            const HWND ports = GetDlgItem(dialog.Serial().Window(), ids::kSerialPortList);
            const std::string echo = "COM" + std::to_string(EchoPort());
            SendMessageA(ports, CB_SETCURSEL,
                         SendMessageA(ports, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(echo.c_str())),
                         0);
            SendMessageA(GetDlgItem(dialog.Serial().Window(), ids::kSerialOpen), BM_CLICK, 0, 0);
            EXPECT_TRUE(dialog.Serial().Session().Console().IsConsoleOpen());
            // Still the two boxes from before: opening the port on the serial page raised no
            // complaint about the server.
            EXPECT_EQ(boxes.Count(), 2u);
        }
        // The window goes before the dialog object does. The watcher is joined at the end of the
        // block, ahead of the dialog's own destruction.
        DestroyWindow(window);
    }
    _putenv_s("OSTREL_TFTP_PORT", previous);
    closesocket(holder);
    WSACleanup();
}

TEST(Program, RunsAsOneModalWindowThatAnswersAndEndsWhenClosed)
{
    const char* program = std::getenv("OSTREL_WINE_OSTREL_EXE");
    if (!program)
        GTEST_SKIP() << "OSTREL_WINE_OSTREL_EXE is not set (tests/windows/run.sh sets it)";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The quotes keep a path with spaces together as one argument. CreateProcessA takes a
    // non-const buffer, so the text is held in a string of its own.
    std::string command = std::string("\"") + program + "\"";
    ASSERT_TRUE(CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process));
    // Waits until the program is ready for input. Its window may still not be up then, so the
    // search below goes on for up to 10 seconds.
    WaitForInputIdle(process.hProcess, 10000);
    struct Search {
        DWORD processId;
        HWND found = nullptr;
    } search{process.dwProcessId};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!search.found && std::chrono::steady_clock::now() < deadline) {
        EnumWindows(
            [](HWND window, LPARAM param) -> BOOL {
                auto* s = reinterpret_cast<Search*>(param);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                // The class alone would also match a message box of the program. The tab control
                // tells the main window apart.
                if (owner == s->processId && ClassOf(window) == "#32770" && IsWindowVisible(window) &&
                    GetDlgItem(window, ids::kTabControl))
                    s->found = window;
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(search.found) << "no main window";
    EXPECT_EQ(TextOf(search.found).rfind("ostrel ", 0), 0u);
    EXPECT_EQ(SendMessageA(search.found, WM_USER, 7, 7), 0x534B0000);
    // Posted, so the test does not wait inside the other program's close. The wait on the process
    // below has a time limit instead.
    PostMessageA(search.found, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    // Starts at a failing value, so an exit code that could not be read is not taken for success.
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    EXPECT_EQ(status, 0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

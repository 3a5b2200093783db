// The port row: the port list and its width, and Open and Close.
#include "win32app/page_window.h"

#include "serial/port_discovery.h"
#include "frontend/messages.h"
#include "upgrade/explain.h"
#include "win32app/application_name.h"

#include <algorithm>
#include <stdexcept>

namespace ostrel::win32 {

namespace {

constexpr int kListMargin = 12;               // beside the longest port name in the open list
constexpr int kWidestPortField = 110;         // the COM field grows to show its entries whole

// What opening the port list's selection fails with when nothing is selected.
SerialError NoPortSelected()
{
    return SerialError(ERROR_INVALID_PARAMETER);
}

// The COM box's text: the entry chosen, or a name typed into it (a port the list lacks, such
// as COM5), without blanks around it; none when it is empty.
std::optional<std::string> PortInBox(HWND box)
{
    const int length = GetWindowTextLengthA(box);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(box, text.data(), length + 1)));
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

void PageWindow::FillPorts()
{
    ShowChoices(Control(ids.ports), FillPortList());
    WidenPortList();
}

void PageWindow::WidenPortList()
{
    // The closed field is the template's narrow one; the open list shows whole names.
    const HWND list = Control(ids.ports);
    const HDC context = GetDC(list);
    const HGDIOBJ previous = SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageA(list, WM_GETFONT, 0, 0)));
    LONG widest = 0;
    for (LRESULT i = 0; i < SendMessageA(list, CB_GETCOUNT, 0, 0); ++i) {
        char entry[256] = {};
        SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry));
        SIZE extent{};
        GetTextExtentPoint32A(context, entry, lstrlenA(entry), &extent);
        widest = std::max(widest, extent.cx);
    }
    SelectObject(context, previous);
    ReleaseDC(list, context);
    const int listWidth = widest + GetSystemMetrics(SM_CXVSCROLL) + kListMargin;
    SendMessageA(list, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(listWidth), 0);
    // The closed field as wide as the longest entry, up to a limit: the selected one shows
    // whole, and the bottom row moves along (its places follow the controls' widths).
    RECT field, dropped;
    GetWindowRect(list, &field);
    SendMessageA(list, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    const int fitting = std::min(listWidth, kWidestPortField);
    if (fitting > field.right - field.left) // a drop-down's height is that of its open list
        SetWindowPos(list, nullptr, 0, 0, fitting, dropped.bottom - dropped.top, SWP_NOMOVE | SWP_NOZORDER);
}

std::string PageWindow::OpenPort() const
{
    return const_cast<PageWindow*>(this)->Session().Console().IsConsoleOpen() ? openPort : std::string();
}

bool PageWindow::MayClosePort()
{
    if (!TouchesFlash(CurrentPhase()))
        return true;
    return ShowBox(ApplicationName(), messages::kCloseWhileFlashing, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) ==
           IDYES;
}

void PageWindow::OnOpenClose()
{
    PageSession& session = Session();
    ConsoleSession& console = session.Console();
    const HWND openButton = Control(ids.open);
    if (console.IsConsoleOpen()) {
        // The port's Close is the window's close for this page: it asks while the flash may
        // be written, and it stops a running download as Stop does.
        if (!MayClosePort())
            return;
        if (session.DownloadRunning()) {
            StopDownload();
            return;
        }
        console.CloseConsole();
        SetWindowTextA(openButton, "Open");
        return;
    }
    const std::optional<std::string> entry = PortInBox(Control(ids.ports));
    if (!entry)
        throw NoPortSelected();
    if (otherPage && otherPage->OpenPort() == *entry)
        throw std::runtime_error(PortOpenOnOtherPage(*entry, otherPage->PageName()));
    try {
        console.OpenConsole(ParsePortNumber(*entry));
    } catch (const SerialError& e) {
        throw std::runtime_error(OpenFailureText(e.what(), *entry));
    }
    openPort = *entry;
    SetWindowTextA(openButton, "Close");
}

} // namespace ostrel::win32

/*
 * Runs the main window: a dialog whose tab control holds the two pages, of which one shows at a
 * time. WM_INITDIALOG builds the tabs and pages, sizes the window to fit them and brings back the
 * last run's choices; WM_DESTROY saves them again. Ending takes two steps, since a worker may be
 * waiting on an open box: End tells both pages to leave and posts a message, and FinishEnd then
 * shuts the sessions down and ends the dialog. A window handle of null means that no dialog
 * exists.
 */
#include "win32app/main_dialog.h"

#include "frontend/messages.h"
#include "frontend/remembered.h"
#include "win32app/application_name.h"
#include "win32app/dialog_proc.h"
#include "win32app/resource.h"

#include <commctrl.h>

#include <algorithm>

namespace ostrel::win32 {

namespace {

constexpr UINT kTellTftpFailure = WM_APP + 10; // once the window shows
constexpr UINT kFinishEnd = WM_APP + 11;       // once the boxes that were open have closed
constexpr LRESULT kUserAnswer = 0x534B0000;

void InsertTab(HWND tabs, int index, const char* text)
{
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    // TCM_INSERTITEM just reads the text, so the cast does not lead to a write into a literal.
    item.pszText = const_cast<char*>(text);
    SendMessageA(tabs, TCM_INSERTITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

// The frame around a client area of this window's style.
SIZE FrameOf(HWND window)
{
    // An empty client area grows to the frame alone. With edges -8, -31, 8 and 8 the result is 16
    // wide and 39 high.
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE)));
    return {frame.right - frame.left, frame.bottom - frame.top};
}

} // namespace

MainDialog::MainDialog(HINSTANCE instance) : instance(instance)
{
    // LoadIconA gives a shared icon, so the destructor has nothing to free.
    icon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_OSTREL));
}

MainDialog::~MainDialog()
{
    // After RunModal the window is already gone and its handle null. A modeless dialog that still
    // stands is ended directly, since a posted kFinishEnd would come after this object is gone.
    if (window)
        FinishEnd();
}

void MainDialog::RunModal()
{
    // Set before the dialog is made: DialogBoxParamA returns when the dialog has ended, and
    // FinishEnd reads the flag while it runs.
    modal = true;
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, &OwnedDialogProc<MainDialog>,
                    reinterpret_cast<LPARAM>(this));
}

HWND MainDialog::CreateModeless()
{
    modal = false;
    return CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, &OwnedDialogProc<MainDialog>,
                              reinterpret_cast<LPARAM>(this));
}

INT_PTR MainDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog();
        return FALSE; // the network page's Start has the focus
    case WM_PAINT:
        // Just the minimised window is painted here; in its normal state the dialog manager does
        // the painting.
        if (!IsIconic(window))
            return FALSE;
        OnPaint();
        return TRUE;
    case WM_QUERYDRAGICON:
        // One of the few messages whose answer is the dialog procedure's return value itself, with
        // no need for DWLP_MSGRESULT.
        return reinterpret_cast<INT_PTR>(icon);
    case WM_NOTIFY: {
        const auto* note = reinterpret_cast<const NMHDR*>(lParam);
        if (note->idFrom != IDC_TAB || note->code != TCN_SELCHANGE)
            return FALSE;
        OnTabSelChange();
        SetWindowLongPtrA(window, DWLP_MSGRESULT, 0);
        return TRUE;
    }
    case WM_USER: // also DM_GETDEFID: "default button 0", so Enter off a button does nothing
        // Returning TRUE merely says that the message was handled; the sender gets its answer from
        // DWLP_MSGRESULT.
        SetWindowLongPtrA(window, DWLP_MSGRESULT, kUserAnswer);
        return TRUE;
    case WM_SIZE:
        OnSize(LOWORD(lParam), HIWORD(lParam));
        return FALSE;
    case WM_GETMINMAXINFO: {
        if (!tabControl)
            return FALSE; // still being made
        // The pages' needs are an inner size, but the tracking limit is for the whole window. An
        // inner 500 by 300 with a frame of 16 by 39 gives 516 by 339.
        const SIZE least = MinimumClientSize(), frame = FrameOf(window);
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {least.cx + frame.cx, least.cy + frame.cy};
        return TRUE;
    }
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), wParam, lParam);
        return TRUE;
    case WM_CLOSE:
        // Handled here with TRUE, so that the dialog manager does not turn the close into
        // IDCANCEL, which OnCommand ignores during a download.
        OnClose();
        return TRUE;
    case kTellTftpFailure:
        networkPage.TellTftpFailure();
        return TRUE;
    case kFinishEnd:
        FinishEnd();
        return TRUE;
    case WM_DESTROY:
        // The child windows still exist at WM_DESTROY, so the controls can be read; by
        // WM_NCDESTROY they are gone.
        SaveSettings();
        return FALSE;
    case WM_NCDESTROY:
        window = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

void MainDialog::OnInitDialog()
{
    tabControl = GetDlgItem(window, IDC_TAB);
    SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    InsertTab(tabControl, 0, "Using Network cable and Serial Port            ");
    InsertTab(tabControl, 1, "Using Serial Port");
    // The pages become children of the tab control and must both exist before the steps below:
    // GrowToHoldPages measures the controls of both, and LayoutPages moves their windows.
    networkPage.Create(instance, tabControl);
    serialPage.Create(instance, tabControl);
    networkPage.SetOtherPage(&serialPage);
    serialPage.SetOtherPage(&networkPage);
    GrowToHoldPages();
    LayoutPages(networkPage);
    LayoutPages(serialPage);
    ShowPage(0);
    SetFocus(GetDlgItem(networkPage.Window(), IDC_NETWORK_START));
    // After the first page is shown and focused, because a remembered serial page replaces both.
    RestoreSettings();
    // Posted, so that the box's message loop does not run inside WM_INITDIALOG and hold up the
    // rest of the start.
    PostMessageA(window, kTellTftpFailure, 0, 0);
}

void MainDialog::RestoreSettings()
{
    const Settings settings;
    networkPage.RestoreChoices(settings, remembered::kNetworkGroup);
    serialPage.RestoreChoices(settings, remembered::kSerialGroup);
    if (settings.Number(remembered::kWindowGroup, remembered::kPage).value_or(0) == 1) {
        // TCM_SETCURSEL sends no TCN_SELCHANGE, so the page has to be switched by hand.
        SendMessageA(tabControl, TCM_SETCURSEL, 1, 0);
        ShowPage(1);
        SetFocus(GetDlgItem(serialPage.Window(), IDC_SERIAL_START));
    }
    if (const std::optional<SIZE> size = settings.Size(remembered::kWindowGroup, remembered::kSize)) {
        // The remembered size is an inner size and is raised to today's minimum. A stored 600 by
        // 400 with a minimum of 640 by 380 becomes 640 by 400, and the frame comes on top.
        const SIZE least = MinimumClientSize(), frame = FrameOf(window);
        const SIZE client{std::max(size->cx, least.cx), std::max(size->cy, least.cy)};
        SetWindowPos(window, nullptr, 0, 0, client.cx + frame.cx, client.cy + frame.cy, SWP_NOMOVE | SWP_NOZORDER);
        RECT inside;
        GetClientRect(window, &inside);
        Layout(inside.right, inside.bottom); // not shown yet: OnSize leaves it
    }
}

void MainDialog::SaveSettings()
{
    Settings settings;
    // The size it has when neither minimised nor maximised.
    WINDOWPLACEMENT place{};
    // GetWindowPlacement needs the length filled in beforehand.
    place.length = sizeof place;
    GetWindowPlacement(window, &place);
    // The frame is taken off here and added again by RestoreSettings, so a frame of another
    // thickness at the next run does not change the room for the pages.
    const SIZE frame = FrameOf(window);
    settings.SetSize(remembered::kWindowGroup, remembered::kSize,
                     {place.rcNormalPosition.right - place.rcNormalPosition.left - frame.cx,
                      place.rcNormalPosition.bottom - place.rcNormalPosition.top - frame.cy});
    settings.SetNumber(remembered::kWindowGroup, remembered::kPage,
                       static_cast<DWORD>(SendMessageA(tabControl, TCM_GETCURSEL, 0, 0)));
    networkPage.SaveChoices(settings, remembered::kNetworkGroup);
    serialPage.SaveChoices(settings, remembered::kSerialGroup);
}

SIZE MainDialog::MinimumClientSize() const
{
    // The pages' smallest size, and around it their margins, the tab control's frame and
    // strip, and the tab control's place in the window.
    RECT outer, inner;
    // The outer size less the inner size is the tab control's own border.
    GetWindowRect(tabControl, &outer);
    GetClientRect(tabControl, &inner);
    const int width = std::max(networkPage.MinimumWidth(), serialPage.MinimumWidth());
    const int height = std::max(networkPage.MinimumHeight(), serialPage.MinimumHeight());
    // The 10 and 30 are LayoutPages' margins (4 + 6 and 24 + 6), the 2 is the offset Layout uses.
    // With no border, a page of 500 by 250 needs 512 by 282: Layout makes the tab control 510 by
    // 280, and LayoutPages leaves 500 by 250.
    return {width + 10 + (outer.right - outer.left) - inner.right + 2,
            height + 30 + (outer.bottom - outer.top) - inner.bottom + 2};
}

void MainDialog::GrowToHoldPages()
{
    // The templates were drawn for the dialog font's metrics on Windows; where the font is
    // wider, the bottom rows would overlap in the place LayoutPages gives the pages. Grow the
    // window by the shortfall (before it shows, so OnSize leaves it alone).
    RECT client;
    GetClientRect(tabControl, &client);
    // The 10 is again the left and right margin of LayoutPages. With 600 inside the tab control
    // and pages needing 620, the place is 590 and the shortfall 30.
    const int place = client.right - client.left - 10;
    const int shortfall = std::max(networkPage.MinimumWidth(), serialPage.MinimumWidth()) - place;
    if (shortfall <= 0)
        return;
    RECT tabs, frame;
    GetWindowRect(tabControl, &tabs);
    GetWindowRect(window, &frame);
    // Both windows grow by the same amount, which keeps the space between them. The heights stay.
    SetWindowPos(tabControl, nullptr, 0, 0, tabs.right - tabs.left + shortfall, tabs.bottom - tabs.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + shortfall, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER);
}

void MainDialog::OnPaint()
{
    PAINTSTRUCT paint;
    // BeginPaint also marks the window as painted; without it WM_PAINT would come again without
    // end.
    const HDC context = BeginPaint(window, &paint);
    SendMessageA(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(context), 0);
    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    RECT client;
    GetClientRect(window, &client);
    // The added 1 rounds half a pixel up: 35 wide with an icon of 32 gives 2.
    const int x = (client.right - client.left - iconWidth + 1) / 2;
    const int y = (client.bottom - client.top - iconHeight + 1) / 2;
    DrawIcon(context, x, y, icon);
    EndPaint(window, &paint);
}

void MainDialog::OnTabSelChange()
{
    // The tab control has already changed its selection when TCN_SELCHANGE arrives, so asking it
    // gives the new page.
    ShowPage(static_cast<int>(SendMessageA(tabControl, TCM_GETCURSEL, 0, 0)));
}

void MainDialog::ShowPage(int index)
{
    switch (index) {
    case 0:
        ShowWindow(networkPage.Window(), SW_SHOW);
        ShowWindow(serialPage.Window(), SW_HIDE);
        break;
    case 1:
        ShowWindow(networkPage.Window(), SW_HIDE);
        ShowWindow(serialPage.Window(), SW_SHOW);
        break;
    // Without a selected tab the index is -1, and the pages stay as they are.
    default:
        break;
    }
}

void MainDialog::LayoutPages(PageWindow& page)
{
    RECT client;
    GetClientRect(tabControl, &client);
    // MinimumClientSize and GrowToHoldPages count on these margins; a change here has to be made
    // there too.
    client.left += 4;
    client.top += 24;
    client.right -= 6;
    client.bottom -= 6;
    MoveWindow(page.Window(), client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
}

void MainDialog::OnSize(int cx, int cy)
{
    // The sizes sent while the window is being built are not acted on.
    if (!IsWindowVisible(window))
        return;
    Layout(cx, cy);
}

void MainDialog::Layout(int cx, int cy)
{
    MoveWindow(GetDlgItem(window, IDC_TAB), 2, 2, cx - 2, cy - 2, TRUE);
    LayoutPages(networkPage);
    LayoutPages(serialPage);
}

PageWindow& MainDialog::VisiblePage()
{
    // IsWindowVisible also looks at the parents, so while the main window is hidden the answer is
    // the network page, whichever tab is chosen.
    if (IsWindowVisible(serialPage.Window()))
        return serialPage;
    return networkPage;
}

void MainDialog::OnCommand(int id, WPARAM wParam, LPARAM lParam)
{
    switch (id) {
    case IDCANCEL: // Esc never ends a download
        if (!networkPage.Session().DownloadRunning() && !serialPage.Session().DownloadRunning())
            End();
        break;
    default: // Enter on a page's button reaches the top-level dialog first
        // The whole wParam goes on, so the page still sees the notification code in its high word.
        // An id the visible page does not have is dropped.
        if (const HWND page = VisiblePage().Window(); GetDlgItem(page, id))
            SendMessageA(page, WM_COMMAND, wParam, lParam);
        break;
    }
}

void MainDialog::OnClose()
{
    if (TouchesFlash(networkPage.CurrentPhase()) || TouchesFlash(serialPage.CurrentPhase())) {
        const int answer = MessageBoxA(window, messages::kCloseWhileFlashing, ApplicationName().c_str(),
                                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
        // Whatever is not a plain Yes keeps the window open, and No is the default button.
        if (answer != IDYES)
            return;
    }
    End();
}

void MainDialog::End()
{
    // A second close, such as one that arrives while the boxes are closing, changes nothing.
    if (ending)
        return;
    ending = true;
    // A worker's box may be open, with this call inside its loop: the box closes first, and
    // only then can the worker that waits for it end.
    networkPage.BeginLeaving();
    serialPage.BeginLeaving();
    PostMessageA(window, kFinishEnd, 0, 0);
}

void MainDialog::FinishEnd()
{
    // Leave begins with BeginLeaving once more, which does no harm after End and is needed when
    // the destructor comes here without it. Both sessions shut down while the windows still exist.
    networkPage.Leave();
    serialPage.Leave();
    // A dialog from DialogBoxParamA has to end through EndDialog, one from CreateDialogParamA
    // through DestroyWindow.
    if (modal)
        EndDialog(window, IDCANCEL);
    else
        DestroyWindow(window);
}

} // namespace ostrel::win32

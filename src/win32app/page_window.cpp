#include "win32app/page_window.h"

#include "serial/port_discovery.h"
#include "upgrade/backup_file.h"
#include "upgrade/explain.h"
#include "board/layout.h"
#include "frontend/messages.h"
#include "upgrade/log_header.h"
#include "frontend/remembered.h"
#include "win32app/application_name.h"
#include "win32app/dialog_proc.h"
#include "win32app/resource.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace ostrel::win32 {

namespace {

constexpr UINT kServeMessage = WM_APP + 1;    // the queue of calls from other threads
constexpr UINT kProgressMessage = WM_APP + 2; // a new phase or progress figure
constexpr UINT_PTR kStatusClock = 1;          // the status line's time, once a second
constexpr int kStatusRow = 18;                // the progress bar's row under the log pane
constexpr int kBottomRow = 32;
constexpr int kUpperRow = 28;                 // the row above the bottom one
constexpr int kProgressWidth = 160;
constexpr int kListMargin = 12;               // beside the longest port name in the open list
constexpr int kWidestPortField = 110;         // the COM field grows to show its entries whole

// Console text as the pane shows it: every line ends in "\r\n", and the other control
// characters (the backspaces of the router's erase progress) are left out.
std::string PaneText(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            shown += "\r\n";
        else if (c == '\t' || (byte >= 0x20 && byte != 0x7F))
            shown += c;
    }
    return shown;
}

std::string WindowText(HWND control)
{
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(control)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// What opening the port list's selection fails with when nothing is selected.
SerialError NoPortSelected()
{
    return SerialError(ERROR_INVALID_PARAMETER);
}

// The standard Open dialog for the image (starting in folder, when given), or the Save
// dialog for a log.
std::optional<std::string> FileDialog(HWND owner, bool save, const std::string& folder = {})
{
    char path[32768] = {};
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFile = path;
    dialog.nMaxFile = sizeof path;
    dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!save) {
        dialog.lpstrTitle = "Choose the image";
        dialog.lpstrFilter = "Images (*.bin)\0*.bin\0All files\0*.*\0";
        dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
        dialog.Flags |= OFN_FILEMUSTEXIST;
        if (!GetOpenFileNameA(&dialog))
            return std::nullopt;
        return std::string(path);
    }
    lstrcpynA(path, "ostrel.log", sizeof path);
    dialog.lpstrTitle = "Save log as";
    dialog.lpstrFilter = "Log files (*.log)\0*.log\0Text files (*.txt)\0*.txt\0All files\0*.*\0";
    dialog.lpstrDefExt = "log";
    dialog.Flags |= OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (!GetSaveFileNameA(&dialog))
        return std::nullopt;
    return std::string(path);
}

// The standard Save dialog for a backup, with the suggested path filled in.
std::optional<std::string> BackupDialog(HWND owner, const std::string& suggested)
{
    char path[32768] = {};
    lstrcpynA(path, suggested.c_str(), sizeof path);
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFile = path;
    dialog.nMaxFile = sizeof path;
    dialog.lpstrTitle = "Save the backup as";
    dialog.lpstrFilter = "Backups (*.bin)\0*.bin\0All files\0*.*\0";
    dialog.lpstrDefExt = "bin";
    dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT;
    if (!GetSaveFileNameA(&dialog))
        return std::nullopt;
    return std::string(path);
}

std::wstring Wide(const std::string& utf8)
{
    std::wstring text(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), static_cast<int>(text.size()));
    text.resize(text.empty() ? 0 : text.size() - 1);
    return text;
}

std::wstring WideWindowText(HWND control)
{
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

} // namespace

// The log pane's own handling: Tab leaves it, and its context menu is the page's.
LRESULT CALLBACK LogPaneProc(HWND pane, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR page)
{
    switch (message) {
    case WM_GETDLGCODE: {
        LRESULT code = DefSubclassProc(pane, message, wParam, lParam);
        const auto* key = reinterpret_cast<const MSG*>(lParam);
        if (key && key->message == WM_KEYDOWN && key->wParam == VK_TAB)
            code &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
        return code;
    }
    case WM_CONTEXTMENU:
        reinterpret_cast<PageWindow*>(page)->ShowLogMenu(lParam);
        return 0;
    case WM_NCDESTROY:
        RemoveWindowSubclass(pane, &LogPaneProc, 0);
        break;
    default:
        break;
    }
    return DefSubclassProc(pane, message, wParam, lParam);
}

PageWindow::PageWindow(int templateId, PageControls controls, std::vector<RowPlace> bottomRow,
                       std::vector<RowPlace> upperRow, Phase transferPhase)
    : templateId(templateId), ids(controls), bottomRow(std::move(bottomRow)), upperRow(std::move(upperRow)),
      status(transferPhase)
{
}

PageWindow::~PageWindow()
{
    if (window)
        DestroyWindow(window);
    if (logFont)
        DeleteObject(logFont);
}

void PageWindow::Create(HINSTANCE instance, HWND parent)
{
    windowThread = GetCurrentThreadId();
    CreateDialogParamA(instance, MAKEINTRESOURCEA(templateId), parent, &OwnedDialogProc<PageWindow>,
                       reinterpret_cast<LPARAM>(this));
}

void PageWindow::SetFileChooser(FileChooser chooser)
{
    fileChooser = std::move(chooser);
}

void PageWindow::SetAreaChooser(AreaChooser chooser)
{
    areaChooser = std::move(chooser);
}

void PageWindow::SetBackupChooser(BackupChooser chooser)
{
    backupChooser = std::move(chooser);
}

INT_PTR PageWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        MakeLogPane();
        MakeStatusRow();
        OnInitDialog();
        return FALSE; // the page has set the focus
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_SIZE:
        OnSize(LOWORD(lParam), HIWORD(lParam));
        return FALSE;
    case kServeMessage:
        ServePending();
        return TRUE;
    case kProgressMessage:
        ShowProgress();
        return TRUE;
    case WM_TIMER:
        if (wParam != kStatusClock)
            return FALSE;
        ShowProgress();
        return TRUE;
    case WM_CTLCOLORSTATIC: // a read-only edit asks as a label does: the log stays white
        if (reinterpret_cast<HWND>(lParam) != Control(ids.log))
            return FALSE;
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
    case WM_NCDESTROY:
        window = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

void PageWindow::OnCommand(int id, int code)
{
    if (id == ids.log && code == EN_SETFOCUS) {
        // The dialog manager selects all of an edit it gives the focus to: not the log's.
        const int end = GetWindowTextLengthA(Control(ids.log));
        SendMessageA(Control(ids.log), EM_SETSEL, end, end);
        return;
    }
    if (code != BN_CLICKED)
        return; // the log pane's change notifications among them: nothing to do
    if (id == IDM_LOG_COPY)
        SendMessageA(Control(ids.log), WM_COPY, 0, 0);
    else if (id == IDM_LOG_SELECT_ALL)
        SendMessageA(Control(ids.log), EM_SETSEL, 0, -1);
    else if (id == IDM_SAVE_LOG)
        Guarded([this] { SaveLogAs(); });
    else if (id == ids.open)
        Guarded([this] { OnOpenClose(); });
    else if (id == ids.start)
        Guarded([this] { OnStartStop(); });
    else if (id == ids.browse)
        Guarded([this] { OnBrowse(); });
    else if (id == ids.backup)
        Guarded([this] { OnBackup(); });
    else
        Guarded([this, id] { OnClicked(id); });
}

void PageWindow::MakeLogPane()
{
    // The template's pane neither wraps nor is read-only, and an edit control's wrapping is
    // fixed when it is made: the page makes it again, in the same place of the tab order.
    const HWND templatePane = Control(ids.log);
    RECT place;
    GetWindowRect(templatePane, &place);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
    const auto style = static_cast<DWORD>(GetWindowLongA(templatePane, GWL_STYLE));
    const HWND pane = CreateWindowExA(
        static_cast<DWORD>(GetWindowLongA(templatePane, GWL_EXSTYLE)), "EDIT", "",
        (style & ~static_cast<DWORD>(ES_AUTOHSCROLL | WS_HSCROLL)) | ES_READONLY, place.left, place.top,
        place.right - place.left, place.bottom - place.top, window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(ids.log)),
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window, GWLP_HINSTANCE)), nullptr);
    SetWindowPos(pane, templatePane, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    DestroyWindow(templatePane);
    SendMessageA(pane, EM_SETLIMITTEXT, 0, 0);
    SetWindowSubclass(pane, &LogPaneProc, 0, reinterpret_cast<DWORD_PTR>(this));
}

HMENU PageWindow::LogMenu() const
{
    DWORD start = 0, end = 0;
    SendMessageA(Control(ids.log), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    const HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | (start == end ? MF_GRAYED : 0), IDM_LOG_COPY, L"&Copy");
    AppendMenuW(menu, MF_STRING, IDM_LOG_SELECT_ALL, L"Select &All");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_SAVE_LOG, L"Save log as\u2026");
    return menu;
}

void PageWindow::ShowLogMenu(LPARAM at)
{
    POINT place{static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
    if (at == -1) { // from the keyboard: at the pane's corner
        place = {8, 8};
        ClientToScreen(Control(ids.log), &place);
    }
    const HMENU menu = LogMenu();
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, place.x, place.y, 0, window, nullptr);
    DestroyMenu(menu);
}

std::string PageWindow::LogHeaderLine() const
{
    return LogHeader({PageName(), WindowText(Control(ids.ports)), const_cast<PageWindow*>(this)->Session().ImagePath()});
}

void PageWindow::SaveLogAs()
{
    const std::optional<std::string> path = FileDialog(GetAncestor(window, GA_ROOT), true);
    if (path) // the whole session, also what the pane no longer shows
        WriteSavedLog(*path, LogHeaderLine() + "\r\n" + (sessionLog.Whole() ? sessionLog.Text() : WindowText(Control(ids.log))) +
                                 "\r\n");
}

void PageWindow::SaveChoices(Settings& settings, const char* group) const
{
    settings.SetText(group, remembered::kPort, WindowText(Control(ids.ports)));
    settings.SetText(group, remembered::kImage, WindowText(Control(ids.file)));
    settings.SetFlag(group, remembered::kBootloader, IsDlgButtonChecked(window, ids.bootloader) == BST_CHECKED);
    settings.SetText(group, remembered::kLayout, SelectedEntry(Control(ids.layouts)).value_or(""));
    settings.SetFlag(group, remembered::kSaveFirst, IsDlgButtonChecked(window, ids.saveFirst) == BST_CHECKED);
}

void PageWindow::RestoreChoices(const Settings& settings, const char* group)
{
    // A port no longer present is not chosen; the image chosen last counts as chosen while
    // it is still there.
    if (const std::optional<std::string> port = settings.Text(group, remembered::kPort)) {
        const LRESULT index = SendMessageA(Control(ids.ports), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(port->c_str()));
        if (index != CB_ERR)
            SendMessageA(Control(ids.ports), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
    const std::optional<std::string> image = settings.Text(group, remembered::kImage);
    std::error_code error;
    if (image && !image->empty() && std::filesystem::is_regular_file(*image, error)) {
        Session().SetImagePath(*image);
        ShowFilePath(*image);
    }
    CheckDlgButton(window, ids.bootloader, settings.Flag(group, remembered::kBootloader) ? BST_CHECKED : BST_UNCHECKED);
    // A layout whose file has gone is not chosen.
    if (const std::optional<std::string> layout = settings.Text(group, remembered::kLayout)) {
        const LRESULT index = SendMessageA(Control(ids.layouts), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(layout->c_str()));
        if (index != CB_ERR)
            SendMessageA(Control(ids.layouts), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
    CheckDlgButton(window, ids.saveFirst, settings.Flag(group, remembered::kSaveFirst) ? BST_CHECKED : BST_UNCHECKED);
}

void PageWindow::MakeStatusRow()
{
    const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window, GWLP_HINSTANCE));
    statusLine = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS, 0, 0, 0,
                                 0, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_STATUS)), instance, nullptr);
    progressBar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_PROGRESS)), instance, nullptr);
    SendMessageA(progressBar, PBM_SETRANGE32, 0, 100);
    SendMessageA(statusLine, WM_SETFONT, SendMessageA(window, WM_GETFONT, 0, 0), FALSE);
    ShowProgress();
}

void PageWindow::InitLogPane(std::span<const char* const> instructionLines)
{
    const HWND log = Control(ids.log);
    logFont = CreateFontA(16, 0, 0, 0, FW_THIN, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "Aerial");
    SendMessageA(log, WM_SETFONT, reinterpret_cast<WPARAM>(logFont), TRUE);
    SetFocus(log);
    const int end = GetWindowTextLengthA(log);
    SendMessageA(log, EM_SETSEL, end, end);
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
    for (const char* line : instructionLines) {
        AppendToLog(line);
        AppendToLog("\r\n");
    }
}

void PageWindow::FillPorts()
{
    ShowChoices(Control(ids.ports), FillPortList());
    WidenPortList();
}

void PageWindow::FillLayouts()
{
    const HWND list = Control(ids.layouts);
    SendMessageA(list, CB_RESETCONTENT, 0, 0);
    for (const Layout& layout : LoadLayouts().layouts)
        SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(layout.name.c_str()));
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kAutoLayoutName));
    SendMessageA(list, CB_SETCURSEL, 0, 0);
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

void PageWindow::ShowChoices(HWND list, const ChoiceList& choices)
{
    SendMessageA(list, CB_RESETCONTENT, 0, 0);
    for (const std::string& entry : choices.entries)
        SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
    // The list sorts as it adds, ignoring letter case as the choice list does: entry 0 is
    // the choice list's first.
    SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(choices.selected), 0);
}

std::optional<std::string> PageWindow::SelectedEntry(HWND list)
{
    const LRESULT selected = SendMessageA(list, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(SendMessageA(list, CB_GETLBTEXTLEN, selected, 0)) + 1, '\0');
    const LRESULT length = SendMessageA(list, CB_GETLBTEXT, selected, reinterpret_cast<LPARAM>(text.data()));
    if (length == CB_ERR)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void PageWindow::Guarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        ShowBox(ApplicationName(), e.what(), MB_OK | MB_ICONSTOP);
    }
}

int PageWindow::ShowBox(const std::string& caption, const std::string& text, UINT style)
{
    return MessageBoxA(GetAncestor(window, GA_ROOT), text.c_str(), caption.c_str(), style);
}

void PageWindow::CloseOpenBoxes()
{
    if (!window)
        return;
    const HWND owner = GetAncestor(window, GA_ROOT);
    EnumThreadWindows(
        windowThread,
        [](HWND box, LPARAM ownerParam) -> BOOL {
            char kind[16] = {};
            GetClassNameA(box, kind, sizeof kind);
            if (std::string(kind) == "#32770" && GetWindow(box, GW_OWNER) == reinterpret_cast<HWND>(ownerParam))
                PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(owner));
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

void PageWindow::StopDownload()
{
    PageSession& session = Session();
    const bool running = session.WorkerRunning();
    session.Stop();
    SetWindowTextA(Control(ids.open), "Open");
    if (running) // else the row keeps how the run ended
        RestartStatus(Phase::Stopped);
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
    const std::optional<std::string> entry = SelectedEntry(Control(ids.ports));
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

void PageWindow::OnStartStop()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        StopDownload();
        return;
    }
    if (const std::optional<StartRefusal> blocked = StartBlocked()) {
        ShowBox(blocked->caption, blocked->text, MB_OK | MB_ICONSTOP);
        return;
    }
    // What the File box shows is what is flashed, typed or chosen.
    const std::string typed = WindowText(Control(ids.file)), path = TypedImagePath(typed);
    session.SetImagePath(path);
    if (path != typed)
        ShowFilePath(path);
    PassChoices();
    if (!session.Link().portOpen)
        OnOpenClose();
    RestartStatus(Phase::WaitingForRouter);
    const bool ticked = IsDlgButtonChecked(window, ids.bootloader) == BST_CHECKED;
    std::optional<StartRefusal> refusal;
    try {
        refusal = session.Start(ticked);
    } catch (const ImageFileError&) {
        RestartStatus(Phase::Idle); // the file cannot be read: nothing started
        throw;
    }
    if (refusal) {
        RestartStatus(Phase::Idle);
        // The rule's text first, then why: the file's size and the accepted sizes.
        const std::string choice = "the " + WindowText(Control(ids.bootloader)) + " box ticked";
        std::string text = refusal->text;
        if (const std::string detail = RefusalDetail(refusal->text, session.ImagePath(), choice); !detail.empty())
            text += "\n\n" + detail;
        ShowBox(refusal->caption, text, MB_OK | MB_ICONSTOP);
    }
}

void PageWindow::OnBrowse()
{
    const std::optional<std::string> chosen = fileChooser ? fileChooser(GetAncestor(window, GA_ROOT))
                                                          : FileDialog(GetAncestor(window, GA_ROOT), false, ImageFolder());
    if (!chosen)
        return;
    Session().SetImagePath(*chosen);
    ShowFilePath(*chosen);
}

void PageWindow::PassChoices()
{
    PageSession& session = Session();
    session.SetLayoutChoice(SelectedEntry(Control(ids.layouts)).value_or(kBuiltInLayoutName));
    session.saveTargetFirst = IsDlgButtonChecked(window, ids.saveFirst) == BST_CHECKED;
}

std::optional<std::string> PageWindow::ChooseArea(const std::vector<std::string>& areas)
{
    const HWND owner = GetAncestor(window, GA_ROOT);
    if (areaChooser)
        return areaChooser(owner, areas);
    const HMENU menu = CreatePopupMenu();
    for (std::size_t i = 0; i < areas.size(); ++i)
        AppendMenuA(menu, MF_STRING, i + 1, areas[i].c_str());
    RECT button;
    GetWindowRect(Control(ids.backup), &button);
    const int chosen = static_cast<int>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, button.left, button.bottom, 0, owner, nullptr));
    DestroyMenu(menu);
    if (chosen <= 0)
        return std::nullopt;
    return areas[static_cast<std::size_t>(chosen - 1)];
}

std::string PageWindow::SuggestedBackupPath(const std::string& area) const
{
    const std::string choice = SelectedEntry(Control(ids.layouts)).value_or(kBuiltInLayoutName);
    const LayoutCatalog catalog = LoadLayouts();
    const Layout* board = catalog.Find(choice);
    std::string error;
    const std::optional<BackupArea> resolved = board ? ResolveArea(area, *board, error) : std::nullopt;
    // With auto the router's map settles the addresses: the name goes without them.
    return resolved ? DefaultBackupPath(board->name, *resolved) : BackupFolder() + choice + "-" + area + ".bin";
}

void PageWindow::OnBackup()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        ShowBox(messages::kErrorCaption, "A run is going on: stop it, or wait for its end, before a backup.",
                MB_OK | MB_ICONSTOP);
        return;
    }
    const std::string choice = SelectedEntry(Control(ids.layouts)).value_or(kBuiltInLayoutName);
    const LayoutCatalog catalog = LoadLayouts();
    const Layout* board = catalog.Find(choice);
    // With auto the router's map tells which of these it has.
    const std::vector<std::string> areas =
        board ? BackupAreaNames(*board) : std::vector<std::string>{"boot-loader", "calibration", "environment", "flash"};
    const std::optional<std::string> area = ChooseArea(areas);
    if (!area)
        return;
    const std::string suggested = SuggestedBackupPath(*area);
    const HWND owner = GetAncestor(window, GA_ROOT);
    const std::optional<std::string> path = backupChooser ? backupChooser(owner, suggested) : BackupDialog(owner, suggested);
    if (!path)
        return;
    PassChoices();
    if (!session.Link().portOpen)
        OnOpenClose();
    RestartStatus(Phase::WaitingForRouter);
    if (const std::optional<StartRefusal> refusal = session.StartBackup(*area, *path)) {
        RestartStatus(Phase::Idle);
        ShowBox(refusal->caption, refusal->text, MB_OK | MB_ICONSTOP);
    }
}

std::string PageWindow::ImageFolder() const
{
    const std::filesystem::path image(TypedImagePath(WindowText(Control(ids.file))));
    std::error_code error;
    const std::filesystem::path folder = image.parent_path();
    return !folder.empty() && std::filesystem::is_directory(folder, error) ? folder.string() : std::string();
}

void PageWindow::ShowFilePath(const std::string& path)
{
    // A long path shows its end: the file's name.
    const HWND edit = Control(ids.file);
    SetWindowTextA(edit, path.c_str());
    SendMessageA(edit, EM_SETSEL, path.size(), path.size());
    SendMessageA(edit, EM_SCROLLCARET, 0, 0);
}

void PageWindow::OnSize(int cx, int cy)
{
    const HWND log = Control(ids.log);
    if (!log || !progressBar)
        return;
    const int rowTop = cy - kBottomRow - kUpperRow - kStatusRow;
    MoveWindow(log, 0, 0, cx, rowTop, TRUE);
    MoveWindow(statusLine, 0, rowTop + 3, cx - kProgressWidth - 5, kStatusRow - 4, TRUE);
    MoveWindow(progressBar, cx - kProgressWidth, rowTop + 3, kProgressWidth, kStatusRow - 6, TRUE);
    int x = 0;
    for (const RowPlace& place : bottomRow) {
        const HWND control = Control(place.id);
        RECT r;
        GetWindowRect(control, &r);
        SetWindowPos(control, nullptr, x, cy - place.up, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        x += (r.right - r.left) + 5;
    }
    x = 0;
    for (const RowPlace& place : upperRow) {
        const HWND control = Control(place.id);
        RECT r;
        GetWindowRect(control, &r);
        SetWindowPos(control, nullptr, x, cy - kUpperRow - place.up, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        x += (r.right - r.left) + 5;
    }
    RECT start, check;
    GetWindowRect(Control(ids.start), &start);
    GetWindowRect(Control(ids.bootloader), &check);
    const int startWidth = start.right - start.left;
    SetWindowPos(Control(ids.start), nullptr, cx - startWidth, cy - 26, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SetWindowPos(Control(ids.bootloader), nullptr, cx - startWidth - 5 - (check.right - check.left), cy - 24, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER);
    InvalidateRect(window, nullptr, TRUE);
}

int PageWindow::MinimumWidth() const
{
    const auto width = [this](int id) {
        RECT r;
        GetWindowRect(Control(id), &r);
        return static_cast<int>(r.right - r.left);
    };
    int total = width(ids.bootloader) + 5 + width(ids.start);
    for (const RowPlace& place : bottomRow)
        total += width(place.id) + 5;
    int upper = 0;
    for (const RowPlace& place : upperRow)
        upper += width(place.id) + 5;
    return std::max(total, upper);
}

int PageWindow::MinimumHeight() const
{
    const HWND log = Control(ids.log);
    const HDC context = GetDC(log);
    const HGDIOBJ previous = SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageA(log, WM_GETFONT, 0, 0)));
    TEXTMETRICA metrics{};
    GetTextMetricsA(context, &metrics);
    SelectObject(context, previous);
    ReleaseDC(log, context);
    RECT outer, inner;
    GetWindowRect(log, &outer);
    GetClientRect(log, &inner);
    const int frame = (outer.bottom - outer.top) - (inner.bottom - inner.top);
    // The log keeps a few lines above the status row.
    return kBottomRow + kUpperRow + kStatusRow + 4 * (metrics.tmHeight + metrics.tmExternalLeading) + frame;
}

void PageWindow::BeginLeaving()
{
    leaving = true;
    CloseOpenBoxes();
}

void PageWindow::Leave()
{
    BeginLeaving();
    Session().Shutdown();
}

bool PageWindow::OnWindowThread() const
{
    return GetCurrentThreadId() == windowThread;
}

void PageWindow::RunOnWindowThread(const std::function<void()>& work)
{
    if (OnWindowThread()) {
        work();
        return;
    }
    calls.RunAndWait(work, [this] { PostMessageA(window, kServeMessage, 0, 0); });
}

void PageWindow::ServePending()
{
    if (OnWindowThread())
        calls.ServeAll();
}

void PageWindow::AppendToLog(const std::string& text)
{
    RunOnWindowThread([&] { AppendText(text); });
}

void PageWindow::AppendText(const std::string& text)
{
    // At the end, whatever the technician selected or wherever the caret was.
    const HWND log = Control(ids.log);
    const std::string shown = PaneText(text);
    sessionLog.Keep(shown);
    SendMessageA(log, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF); // past the end: at the end
    SendMessageA(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(shown.c_str()));
    paneLines += static_cast<int>(std::count(shown.begin(), shown.end(), '\n'));
    if (paneLines > kPaneLines + kPaneTrimLines)
        TrimLog();
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
}

void PageWindow::TrimLog()
{
    // The oldest lines go in one block, so that appending stays cheap.
    const HWND log = Control(ids.log);
    const std::string text = WindowText(log);
    std::size_t end = 0;
    int dropped = 0;
    for (; dropped < paneLines - kPaneLines; ++dropped) {
        const std::size_t lineEnd = text.find('\n', end);
        if (lineEnd == std::string::npos)
            break;
        end = lineEnd + 1;
    }
    if (dropped == 0)
        return;
    SendMessageA(log, EM_SETSEL, 0, static_cast<LPARAM>(end));
    SendMessageA(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
    paneLines -= dropped;
    SendMessageA(log, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF);
}

void PageWindow::ShowMessage(const std::string& text)
{
    if (leaving)
        return;
    RunOnWindowThread([&] {
        if (!leaving)
            ShowBox(ApplicationName(), text, MB_OK);
    });
}

void PageWindow::EnableStart(bool enabled)
{
    RunOnWindowThread([&] { EnableWindow(Control(ids.start), enabled); });
}

void PageWindow::SetStartCaption(const std::string& caption)
{
    RunOnWindowThread([&] { SetWindowTextA(Control(ids.start), caption.c_str()); });
}

void PageWindow::EnterPhase(Phase entered)
{
    status.EnterPhase(entered);
    PostStatusRefresh();
}

void PageWindow::Progress(std::uint64_t done, std::uint64_t total)
{
    status.Progress(done, total);
    PostStatusRefresh();
}

void PageWindow::RestartStatus(Phase restarted)
{
    status.Restart(restarted);
    ShowProgress();
}

void PageWindow::PostStatusRefresh()
{
    // Many figures per second may come: one refresh at a time waits in the queue.
    if (!progressPosted.exchange(true))
        PostMessageA(window, kProgressMessage, 0, 0);
}

void PageWindow::ShowProgress()
{
    progressPosted = false;
    const StatusRow::Shown shown = status.Show();
    // Busy, without figures, while the boot monitor tells no progress.
    const bool busy = shown.percent < 0;
    const auto style = static_cast<DWORD>(GetWindowLongA(progressBar, GWL_STYLE));
    if (busy != ((style & PBS_MARQUEE) != 0)) {
        SetWindowLongA(progressBar, GWL_STYLE, static_cast<LONG>(style ^ PBS_MARQUEE));
        SendMessageA(progressBar, PBM_SETMARQUEE, busy, 40);
    }
    if (!busy)
        SendMessageA(progressBar, PBM_SETPOS, static_cast<WPARAM>(shown.percent), 0);
    if (const std::wstring text = Wide(shown.text); WideWindowText(statusLine) != text)
        SetWindowTextW(statusLine, text.c_str());
    if (shown.ticking != statusTicking) {
        statusTicking = shown.ticking;
        if (statusTicking)
            SetTimer(window, kStatusClock, 1000, nullptr);
        else
            KillTimer(window, kStatusClock);
    }
}

} // namespace ostrel::win32

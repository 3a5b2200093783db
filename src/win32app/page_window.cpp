// The page itself: its dialog and the messages it handles, the log pane and its menu, the
// boxes, the placing of the rows, the remembered choices, and the calls from other threads.
#include "win32app/page_window.h"

#include "upgrade/log_header.h"
#include "frontend/remembered.h"
#include "win32app/application_name.h"
#include "win32app/dialog_proc.h"
#include "win32app/page_window_parts.h"
#include "win32app/resource.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace ostrel::win32 {

namespace {

// OnSize takes these heights off the page and MinimumHeight adds them up, so a change reaches
// both.
constexpr int kStatusRow = 18;                // the progress bar's row under the log pane
constexpr int kBottomRow = 32;
constexpr int kUpperRow = 28;                 // the row above the bottom one
constexpr int kFileKindRow = 16;              // the line under the File box, below the bottom row
constexpr int kProgressWidth = 160;

} // namespace

std::string WindowText(HWND control)
{
    // One more than the reported length, for the terminating zero. That length can be too large,
    // so the text is cut to what was really copied.
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(control)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring WideWindowText(HWND control)
{
    // As WindowText, but it keeps characters the ANSI code page lacks; TrimLog needs that to count
    // positions correctly.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring Wide(const std::string& utf8)
{
    // A length of -1 makes the count include the terminating zero, which the last resize drops:
    // "abc" gives 4, then 3. A failed conversion counts 0 and gives an empty text, and a zero byte
    // inside the input ends it there.
    std::wstring text(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), static_cast<int>(text.size()));
    text.resize(text.empty() ? 0 : text.size() - 1);
    return text;
}

// The log pane's own handling: Tab leaves it, and its context menu is the page's.
LRESULT CALLBACK LogPaneProc(HWND pane, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR page)
{
    switch (message) {
    case WM_GETDLGCODE: {
        // The edit control answers first, then its claim on the key is taken back for Tab alone,
        // so that the dialog manager moves the focus. Without a message in lParam the question is
        // a general one, and the answer stays.
        LRESULT code = DefSubclassProc(pane, message, wParam, lParam);
        const auto* key = reinterpret_cast<const MSG*>(lParam);
        if (key && key->message == WM_KEYDOWN && key->wParam == VK_TAB)
            code &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
        return code;
    }
    case WM_CONTEXTMENU:
        // The page pointer is the reference data MakeLogPane gave with the subclass.
        reinterpret_cast<PageWindow*>(page)->ShowLogMenu(lParam);
        return 0;
    case WM_NCDESTROY:
        // A subclass has to be removed before its window is gone; the message still goes on to the
        // control below.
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
    // Null when the parent's end has already taken the page with it. The window goes before the
    // font, which the pane uses until then.
    if (window)
        DestroyWindow(window);
    if (logFont)
        DeleteObject(logFont);
}

void PageWindow::Create(HINSTANCE instance, HWND parent)
{
    // Noted before the dialog is made: OnInitDialog already writes to the log, and
    // RunOnWindowThread would take this thread for a foreign one and wait for itself.
    windowThread = GetCurrentThreadId();
    CreateDialogParamA(instance, MAKEINTRESOURCEA(templateId), parent, &OwnedDialogProc<PageWindow>,
                       reinterpret_cast<LPARAM>(this));
}

void PageWindow::SetFileChooser(FileChooser chooser)
{
    fileChooser = std::move(chooser);
}

void PageWindow::SetSaveChooser(FileChooser chooser)
{
    // Used by SaveLogAs in place of the file dialog; an empty chooser brings the dialog back.
    saveChooser = std::move(chooser);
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
        // The pane is replaced before OnInitDialog, since the instructions written there would be
        // lost with the template's pane.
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
        // Other timers are left to the default handling.
        if (wParam != kStatusClock)
            return FALSE;
        ShowProgress();
        return TRUE;
    case WM_CTLCOLORSTATIC: // a read-only edit asks as a label does: the log stays white
        if (reinterpret_cast<HWND>(lParam) != Control(ids.log))
            return FALSE;
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        // The brush is the dialog procedure's direct return value. It belongs to the system and is
        // not to be deleted.
        return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
    case WM_NCDESTROY:
        // From here on the destructor does not destroy the window a second time, and
        // CloseOpenBoxes returns at once.
        window = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

void PageWindow::OnCommand(int id, int code)
{
    // The edit notifications are looked at first, because the test for BN_CLICKED below drops
    // whatever else is no click.
    if (id == ids.log && code == EN_SETFOCUS) {
        // The dialog manager selects all of an edit it gives the focus to: not the log's.
        const int end = GetWindowTextLengthA(Control(ids.log));
        SendMessageA(Control(ids.log), EM_SETSEL, end, end);
        return;
    }
    if (id == ids.file && code == EN_CHANGE) {
        ShowFileKind();
        return;
    }
    // BN_CLICKED is 0, and a menu command also has 0 in its high word, so the log menu's entries
    // pass this test too.
    if (code != BN_CLICKED)
        return; // the log pane's change notifications among them: nothing to do
    // Copy and Select All just send a message to the pane. The handlers further down can throw, so
    // they go through Guarded.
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
    // Converts the rectangle's two corners from the screen to the page, which is what
    // CreateWindowExW expects for a child.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
    const auto style = static_cast<DWORD>(GetWindowLongA(templatePane, GWL_STYLE));
    // A Unicode control: it keeps every character of the text it is given.
    const HWND pane = CreateWindowExW(
        static_cast<DWORD>(GetWindowLongA(templatePane, GWL_EXSTYLE)), L"EDIT", L"",
        (style & ~static_cast<DWORD>(ES_AUTOHSCROLL | WS_HSCROLL)) | ES_READONLY, place.left, place.top,
        place.right - place.left, place.bottom - place.top, window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(ids.log)),
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window, GWLP_HINSTANCE)), nullptr);
    // Tab order follows the window order, so the new pane is put right behind the old one while
    // that still exists. Both carry the same id until the old one is destroyed; after that
    // Control(ids.log) finds the new pane.
    SetWindowPos(pane, templatePane, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    DestroyWindow(templatePane);
    // Zero asks for the largest limit the control has, in place of its default of some 32,000
    // characters.
    SendMessageA(pane, EM_SETLIMITTEXT, 0, 0);
    // LogPaneProc removes the subclass by the same procedure and id 0. The pointer stays good
    // because the page's destructor destroys the window first.
    SetWindowSubclass(pane, &LogPaneProc, 0, reinterpret_cast<DWORD_PTR>(this));
}

HMENU PageWindow::LogMenu() const
{
    // Equal ends mean that nothing is selected, and Copy is greyed. The menu is built anew for
    // each showing, and the caller has to destroy it.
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
    // The halves are signed: on a screen left of the main one a low word of 0xFF38 means -200,
    // which would otherwise become 65336.
    POINT place{static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
    if (at == -1) { // from the keyboard: at the pane's corner
        place = {8, 8};
        ClientToScreen(Control(ids.log), &place);
    }
    const HMENU menu = LogMenu();
    // The choice comes back to the page as WM_COMMAND and is carried out in OnCommand. The call
    // returns when the menu has closed, so it can then be destroyed.
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, place.x, place.y, 0, window, nullptr);
    DestroyMenu(menu);
}

std::string PageWindow::LogHeaderLine() const
{
    // Session() is not const, hence the cast; the line merely reads the image path.
    return LogHeader({PageName(), WindowText(Control(ids.ports)), const_cast<PageWindow*>(this)->Session().ImagePath()});
}

void PageWindow::SaveLogAs()
{
    // The page is a child window, so the dialog is owned by the top-level window. A cancelled
    // choice gives no path, and nothing is written.
    const HWND owner = GetAncestor(window, GA_ROOT);
    const std::optional<std::string> path = saveChooser ? saveChooser(owner) : FileDialog(owner, true);
    if (path) // the whole session, also what the pane no longer shows
        WriteSavedLog(*path, LogHeaderLine() + "\r\n" + (sessionLog.Whole() ? sessionLog.Text() : WindowText(Control(ids.log))) +
                                 "\r\n");
}

void PageWindow::SaveChoices(Settings& settings, const char* group) const
{
    // Entries are kept as text and not as positions, since the lists may hold other entries at the
    // next run.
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
        // Starting at -1 searches the list from its top. The match covers the whole entry, so COM1
        // does not choose COM10.
        const LRESULT index = SendMessageA(Control(ids.ports), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(port->c_str()));
        if (index != CB_ERR)
            SendMessageA(Control(ids.ports), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
    const std::optional<std::string> image = settings.Text(group, remembered::kImage);
    std::error_code error;
    // With the error code argument, a path that cannot be looked up counts as absent instead of
    // throwing.
    if (image && !image->empty() && std::filesystem::is_regular_file(*image, error)) {
        // The session and the File box are told separately; one does not set the other here.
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

void PageWindow::InitLogPane(std::span<const char* const> instructionLines)
{
    const HWND log = Control(ids.log);
    logFont = CreateFontA(16, 0, 0, 0, FW_THIN, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "Aerial");
    // The pane keeps just the handle, so the font has to live as long as the pane; the destructor
    // deletes it after the window.
    SendMessageA(log, WM_SETFONT, reinterpret_cast<WPARAM>(logFont), TRUE);
    SetFocus(log);
    const int end = GetWindowTextLengthA(log);
    SendMessageA(log, EM_SETSEL, end, end);
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
    // Written through AppendToLog, so the instructions are in the saved log as well and count
    // towards the pane's lines.
    for (const char* line : instructionLines) {
        AppendToLog(line);
        AppendToLog("\r\n");
    }
}

void PageWindow::ShowChoices(HWND list, const ChoiceList& choices)
{
    // Empties the list together with its selection, so a refresh does not double the entries.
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
    // The reported length leaves out the terminating zero, for which the buffer has one more
    // place; the resize below takes it off again.
    std::string text(static_cast<std::size_t>(SendMessageA(list, CB_GETLBTEXTLEN, selected, 0)) + 1, '\0');
    const LRESULT length = SendMessageA(list, CB_GETLBTEXT, selected, reinterpret_cast<LPARAM>(text.data()));
    if (length == CB_ERR)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void PageWindow::Guarded(const std::function<void()>& handler)
{
    // An exception must not leave through the window procedure into the system's code that called
    // it, so it ends here as a box.
    try {
        handler();
    } catch (const std::exception& e) {
        ShowBox(ApplicationName(), e.what(), MB_OK | MB_ICONSTOP);
    }
}

int PageWindow::ShowBox(const std::string& caption, const std::string& text, UINT style)
{
    // The box runs its own message loop, so calls from workers are still served while it is open.
    // CloseOpenBoxes finds the box by this same owner.
    return MessageBoxA(GetAncestor(window, GA_ROOT), text.c_str(), caption.c_str(), style);
}

void PageWindow::CloseOpenBoxes()
{
    if (!window)
        return;
    const HWND owner = GetAncestor(window, GA_ROOT);
    // Message boxes are windows of the dialog class "#32770". The owner test leaves out the main
    // dialog, which has that class too but does not own itself.
    EnumThreadWindows(
        windowThread,
        [](HWND box, LPARAM ownerParam) -> BOOL {
            char kind[16] = {};
            GetClassNameA(box, kind, sizeof kind);
            if (std::string(kind) == "#32770" && GetWindow(box, GW_OWNER) == reinterpret_cast<HWND>(ownerParam))
                PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            // Goes on to the next window, as more than one box may be open.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(owner));
}

void PageWindow::OnSize(int cx, int pageHeight)
{
    const HWND log = Control(ids.log);
    // A size can arrive before the log pane and the status row are made; there is nothing to place
    // yet.
    if (!log || !progressBar)
        return;
    // The rows stand on the line under the File box.
    const int cy = pageHeight - kFileKindRow;
    // A page 400 high gives cy 384 and rowTop 306. The log fills 0 to 306 and the status row
    // follows. A control with up 26 stands at 330 in the upper row and at 358 in the bottom one.
    const int rowTop = cy - kBottomRow - kUpperRow - kStatusRow;
    MoveWindow(log, 0, 0, cx, rowTop, TRUE);
    MoveWindow(statusLine, 0, rowTop + 3, cx - kProgressWidth - 5, kStatusRow - 4, TRUE);
    MoveWindow(progressBar, cx - kProgressWidth, rowTop + 3, kProgressWidth, kStatusRow - 6, TRUE);
    int x = 0;
    // Widths are read from the controls, so a row closes up by itself, with a gap of 5 after each
    // control.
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
    // Start stands at the right edge and the bootloader box to its left. In a page 600 wide, with
    // widths of 80 and 100, they begin at 520 and 415.
    const int startWidth = start.right - start.left;
    SetWindowPos(Control(ids.start), nullptr, cx - startWidth, cy - 26, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SetWindowPos(Control(ids.bootloader), nullptr, cx - startWidth - 5 - (check.right - check.left), cy - 24, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER);
    // Measured after the rows have been placed, since the line below spans from the File box's
    // left edge to Browse's right edge.
    RECT file, browse;
    GetWindowRect(Control(ids.file), &file);
    GetWindowRect(Control(ids.browse), &browse);
    POINT fileAt{file.left, file.top};
    ScreenToClient(window, &fileAt);
    MoveWindow(Control(ids.fileKind), fileAt.x, cy + 1, static_cast<int>(browse.right - file.left), kFileKindRow - 2,
               TRUE);
    // Erases the background as well, so that no trace of the controls stays in their old places.
    InvalidateRect(window, nullptr, TRUE);
}

int PageWindow::MinimumWidth() const
{
    const auto width = [this](int id) {
        RECT r;
        GetWindowRect(Control(id), &r);
        return static_cast<int>(r.right - r.left);
    };
    // Uses the same gaps of 5 as OnSize. Widths of 100 and 80 with three row controls of 60 need
    // 100 + 5 + 80 + 195 = 380; the upper row decides when it is wider.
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
    // Text is measured in the pane's own font, so the minimum follows that font. The earlier font
    // is put back before the context is released.
    const HGDIOBJ previous = SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageA(log, WM_GETFONT, 0, 0)));
    TEXTMETRICA metrics{};
    GetTextMetricsA(context, &metrics);
    SelectObject(context, previous);
    ReleaseDC(log, context);
    RECT outer, inner;
    GetWindowRect(log, &outer);
    GetClientRect(log, &inner);
    // The pane's border comes on top of the text: the rows take 32 + 28 + 18 + 16 = 94, so four
    // lines of 16 and a border of 4 make 162.
    const int frame = (outer.bottom - outer.top) - (inner.bottom - inner.top);
    // The log keeps a few lines above the status row.
    return kBottomRow + kUpperRow + kStatusRow + kFileKindRow + 4 * (metrics.tmHeight + metrics.tmExternalLeading) + frame;
}

void PageWindow::BeginLeaving()
{
    // Set before the boxes are closed, so that a worker cannot open a new one behind them:
    // ShowWorkerBox looks at the flag.
    leaving = true;
    CloseOpenBoxes();
}

void PageWindow::Leave()
{
    BeginLeaving();
    // Comes last: a worker that waits for an answer to its box can end only after the box has been
    // told to close.
    Session().Shutdown();
}

bool PageWindow::OnWindowThread() const
{
    return GetCurrentThreadId() == windowThread;
}

void PageWindow::RunOnWindowThread(const std::function<void()>& work)
{
    // On the window's own thread the work runs at once; queued, it would wait for a message this
    // thread is not there to handle.
    if (OnWindowThread()) {
        work();
        return;
    }
    // The posted message wakes the window's loop, which runs the queued work in ServePending.
    // Callers capture their locals by reference and count on this wait.
    calls.RunAndWait(work, [this] { PostMessageA(window, kServeMessage, 0, 0); });
}

void PageWindow::ServePending()
{
    // A call from another thread does nothing, so queued work runs on the window's thread alone.
    if (OnWindowThread())
        calls.ServeAll();
}

void PageWindow::AppendToLog(const std::string& text)
{
    // May be called from any thread. The log, the pane and the line count are touched on the
    // window's thread alone, and so need no lock here.
    RunOnWindowThread([&] { AppendText(text); });
}

void PageWindow::AppendText(const std::string& text)
{
    // At the end, whatever the technician selected or wherever the caret was.
    const HWND log = Control(ids.log);
    sessionLog.Keep(text); // the bytes as they came
    const std::wstring shown = Wide(paneText.Shown(text));
    SendMessageW(log, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF); // past the end: at the end
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(shown.c_str()));
    paneLines += static_cast<int>(std::count(shown.begin(), shown.end(), L'\n'));
    // The slack of kPaneTrimLines keeps the costly cut rare. Were the two limits 1000 and 200, the
    // cut would come at 1201 lines and drop 201.
    if (paneLines > kPaneLines + kPaneTrimLines)
        TrimLog();
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
}

void PageWindow::TrimLog()
{
    // The oldest lines go in one block, so that appending stays cheap.
    const HWND log = Control(ids.log);
    const std::wstring text = WideWindowText(log);
    std::size_t end = 0;
    int dropped = 0;
    for (; dropped < paneLines - kPaneLines; ++dropped) {
        // The cut falls right after a line end, so no half line stays at the top. If the text
        // holds fewer line ends than were counted, the loop stops and paneLines is lowered by what
        // was really found.
        const std::size_t lineEnd = text.find(L'\n', end);
        if (lineEnd == std::string::npos)
            break;
        end = lineEnd + 1;
    }
    if (dropped == 0)
        return;
    // The positions count UTF-16 units, as in the text read above, so the wide message has to be
    // used.
    SendMessageW(log, EM_SETSEL, 0, static_cast<LPARAM>(end));
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
    paneLines -= dropped;
    // The replacement left the caret at the top; AppendText scrolls to the caret next and would
    // show the oldest lines.
    SendMessageA(log, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF);
}

void PageWindow::ShowMessage(const std::string& text)
{
    ShowWorkerBox(text, MB_OK);
}

void PageWindow::ShowOutcome(const std::string& text, BoxTone tone)
{
    // A tone other than success or stopped gets the error icon.
    ShowWorkerBox(text, MB_OK | (tone == BoxTone::Success   ? MB_ICONINFORMATION
                                 : tone == BoxTone::Stopped ? MB_ICONWARNING
                                                            : MB_ICONSTOP));
}

void PageWindow::ShowWorkerBox(const std::string& text, UINT style)
{
    // Looked at twice: here, so that a worker does not wait for nothing, and again on the window's
    // thread, because the page may have begun to leave while the call was queued.
    if (leaving)
        return;
    RunOnWindowThread([&] {
        if (!leaving)
            ShowBox(ApplicationName(), text, style);
    });
}

} // namespace ostrel::win32

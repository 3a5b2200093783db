#include "win32app/page_window.h"

#include "serial/port_discovery.h"
#include "win32app/application_name.h"
#include "win32app/status_text.h"
#include "win32app/dialog_proc.h"
#include "win32app/resource.h"

#include <commctrl.h>
#include <commdlg.h>

#include <exception>

namespace ostrel::win32 {

namespace {

constexpr UINT kServeMessage = WM_APP + 1;    // the queue of calls from other threads
constexpr UINT kProgressMessage = WM_APP + 2; // a new phase or progress figure
constexpr int kStatusRow = 18;                // the progress bar's row under the log pane
constexpr int kProgressWidth = 160;
constexpr int kProgressSteps = 1000;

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

std::optional<std::string> OpenFileDialog(HWND owner)
{
    char path[32768] = {};
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFile = path;
    dialog.nMaxFile = sizeof path;
    dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameA(&dialog))
        return std::nullopt;
    return std::string(path);
}

} // namespace

PageWindow::PageWindow(int templateId, PageControls controls, std::vector<RowPlace> bottomRow)
    : templateId(templateId), ids(controls), bottomRow(std::move(bottomRow))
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

INT_PTR PageWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        SendMessageA(Control(ids.log), EM_SETLIMITTEXT, 0, 0);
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
    if (id == ids.open)
        Guarded([this] { OnOpenClose(); });
    else if (id == ids.start)
        Guarded([this] { OnStartStop(); });
    else if (id == ids.browse)
        Guarded([this] { OnBrowse(); });
    else
        Guarded([this, id] { OnClicked(id); });
}

void PageWindow::MakeStatusRow()
{
    const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window, GWLP_HINSTANCE));
    statusLine = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS, 0, 0, 0,
                                 0, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_STATUS)), instance, nullptr);
    progressBar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_PROGRESS)), instance, nullptr);
    SendMessageA(progressBar, PBM_SETRANGE32, 0, kProgressSteps);
    SendMessageA(statusLine, WM_SETFONT, SendMessageA(window, WM_GETFONT, 0, 0), FALSE);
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

void PageWindow::OnOpenClose()
{
    ConsoleSession& console = Session().Console();
    const HWND openButton = Control(ids.open);
    if (console.IsConsoleOpen()) {
        console.CloseConsole();
        SetWindowTextA(openButton, "Open");
        return;
    }
    const std::optional<std::string> entry = SelectedEntry(Control(ids.ports));
    if (!entry)
        throw NoPortSelected();
    console.OpenConsole(ParsePortNumber(*entry));
    SetWindowTextA(openButton, "Close");
}

void PageWindow::OnStartStop()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        session.Stop();
        SetWindowTextA(Control(ids.open), "Open");
        return;
    }
    if (const std::optional<StartRefusal> blocked = StartBlocked()) {
        ShowBox(blocked->caption, blocked->text, MB_OK | MB_ICONSTOP);
        return;
    }
    if (!session.Link().portOpen)
        OnOpenClose();
    progressDone = 0;
    progressTotal = 0;
    phase = Phase::Idle;
    ShowProgress();
    const bool ticked = IsDlgButtonChecked(window, ids.bootloader) == BST_CHECKED;
    if (const std::optional<StartRefusal> refusal = session.Start(ticked))
        ShowBox(refusal->caption, refusal->text, MB_OK | MB_ICONSTOP);
}

void PageWindow::OnBrowse()
{
    const std::optional<std::string> chosen =
        fileChooser ? fileChooser(GetAncestor(window, GA_ROOT)) : OpenFileDialog(GetAncestor(window, GA_ROOT));
    if (!chosen)
        return;
    Session().SetImagePath(*chosen);
    SetWindowTextA(Control(ids.file), chosen->c_str());
}

void PageWindow::OnSize(int cx, int cy)
{
    const HWND log = Control(ids.log);
    if (!log || !progressBar)
        return;
    const int rowTop = cy - 32 - kStatusRow;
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
    return total;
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
    SendMessageA(log, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF); // past the end: at the end
    SendMessageA(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(PaneText(text).c_str()));
    SendMessageA(log, EM_SCROLLCARET, 0, 0);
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
    phase = entered;
    if (!progressPosted.exchange(true))
        PostMessageA(window, kProgressMessage, 0, 0);
}

void PageWindow::Progress(std::uint64_t done, std::uint64_t total)
{
    progressDone = done;
    progressTotal = total;
    if (!progressPosted.exchange(true))
        PostMessageA(window, kProgressMessage, 0, 0);
}

void PageWindow::ShowProgress()
{
    progressPosted = false;
    const std::uint64_t done = progressDone, total = progressTotal;
    const int position = total == 0 ? 0 : static_cast<int>(done * kProgressSteps / total);
    SendMessageA(progressBar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    const std::string status = StatusText(phase, done, total);
    if (WindowText(statusLine) != status)
        SetWindowTextA(statusLine, status.c_str());
}

} // namespace ostrel::win32

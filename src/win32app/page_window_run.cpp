// The run's controls: Start and Stop, the Router choice and the save-first box, the status row.
#include "win32app/page_window.h"

#include "board/layout.h"
#include "win32app/application_name.h"
#include "win32app/page_window_parts.h"
#include "win32app/resource.h"

#include <commctrl.h>

namespace ostrel::win32 {

void PageWindow::ShowStartState(StartState state)
{
    PageUi::ShowStartState(state);
    RunOnWindowThread([&] {
        EnableWindow(Control(ids.browse), state == StartState::Ready);
        SendMessageA(Control(ids.file), EM_SETREADONLY, state != StartState::Ready, 0);
    });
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

void PageWindow::FillLayouts()
{
    const HWND list = Control(ids.layouts);
    SendMessageA(list, CB_RESETCONTENT, 0, 0);
    for (const Layout& layout : LoadLayouts().layouts)
        SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(layout.name.c_str()));
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kAutoLayoutName));
    SendMessageA(list, CB_SETCURSEL, 0, 0);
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
    TakeFileBox();
    PassChoices();
    if (!session.Link().portOpen)
        OnOpenClose();
    RestartStatus(Phase::WaitingForRouter);
    const bool ticked = IsDlgButtonChecked(window, ids.bootloader) == BST_CHECKED;
    std::optional<StartRefusal> refusal;
    try {
        refusal = session.Start(ticked);
        // An unknown boot loader: written only when the technician says Yes to this one Start.
        if (refusal && !refusal->question.empty() &&
            ShowBox(ApplicationName(), refusal->question, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES) {
            session.identityOptions.unknownBootloader = true;
            refusal = session.Start(ticked);
            session.identityOptions.unknownBootloader = false;
        } else if (refusal && !refusal->question.empty()) {
            RestartStatus(Phase::Idle);
            return;
        }
    } catch (const ImageFileError&) {
        session.identityOptions.unknownBootloader = false;
        RestartStatus(Phase::Idle); // the file cannot be read: nothing started
        throw;
    }
    if (refusal) {
        RestartStatus(Phase::Idle);
        ShowBox(refusal->caption, StartRefusalText(*refusal), MB_OK | MB_ICONSTOP);
    }
}

void PageWindow::PassChoices()
{
    PageSession& session = Session();
    session.SetLayoutChoice(SelectedEntry(Control(ids.layouts)).value_or(kBuiltInLayoutName));
    session.saveTargetFirst = IsDlgButtonChecked(window, ids.saveFirst) == BST_CHECKED;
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
        if (!busy)
            SendMessageA(progressBar, PBM_SETMARQUEE, FALSE, 0);
        SetWindowLongA(progressBar, GWL_STYLE, static_cast<LONG>(style ^ PBS_MARQUEE));
        if (busy)
            SendMessageA(progressBar, PBM_SETMARQUEE, TRUE, 40);
    }
    if (!busy) {
        SendMessageA(progressBar, PBM_SETPOS, static_cast<WPARAM>(shown.percent), 0);
        // The bar redraws only what a new position changes: after the busy display, all of it.
        if (style & PBS_MARQUEE)
            InvalidateRect(progressBar, nullptr, TRUE);
    }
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

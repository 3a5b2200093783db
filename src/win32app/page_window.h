#pragma once
#include "frontend/choice_list.h"
#include "frontend/call_queue.h"
#include "upgrade/page_session.h"
#include "upgrade/log_header.h"
#include "frontend/page_ui.h"
#include "frontend/pane_text.h"
#include "frontend/status_line.h"
#include "win32app/settings.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::win32 {

// The controls every page has, by number.
struct PageControls {
    int log, ports, open, file, browse, bootloader, start;
    int layouts, backup, saveFirst; // the Router choice, Back up, the box for saving the target first
    int fileKind;                   // the line under the File box: what the file is
};

// One control of the bottom row and its distance from the page's bottom edge.
struct RowPlace {
    int id;
    int up;
};

// What both pages share: a child dialog from its template, the console and Start handlers,
// the file choice, the bottom-row layout, the progress bar and status line, the log pane and
// its "Save log as..." menu, the remembered choices, and the page's side of PageUi.
//
// PageUi calls come from the console reader and the download worker as well as from the
// window thread. A call from another thread is queued, the page is posted a message, and the
// caller waits until the window thread has carried the call out; ServePending carries out
// what is queued, from that message and while the window thread itself waits for a worker.
class PageWindow : public PageUi, public ProgressSink {
public:
    ~PageWindow() override;
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    // Builds the page from its template as a child of parent (the tab control).
    void Create(HINSTANCE instance, HWND parent);
    HWND Window() const { return window; }
    HWND Control(int id) const { return GetDlgItem(window, id); }
    virtual PageSession& Session() = 0;
    // The page's name, as its tab shows it.
    virtual const char* PageName() const = 0;

    // The window's other page: a port open there is refused here.
    void SetOtherPage(const PageWindow* page) { otherPage = page; }
    // The port entry whose console is open on this page; empty when none is.
    std::string OpenPort() const;

    // How OnBrowse asks for the image and "Save log as..." for the file: the chosen path, or
    // none when cancelled.
    using FileChooser = std::function<std::optional<std::string>(HWND owner)>;
    void SetFileChooser(FileChooser chooser);
    void SetSaveChooser(FileChooser chooser);
    // How Back up asks for the area (one of areas) and for the file (suggested first); none
    // when cancelled.
    using AreaChooser = std::function<std::optional<std::string>(HWND owner, const std::vector<std::string>& areas)>;
    using BackupChooser = std::function<std::optional<std::string>(HWND owner, const std::string& suggested)>;
    void SetAreaChooser(AreaChooser chooser);
    void SetBackupChooser(BackupChooser chooser);

    // The program is ending: close the boxes the page shows and show no new ones.
    void BeginLeaving();
    // Then stop the download and wait for the page's threads.
    void Leave();
    Phase CurrentPhase() const { return status.CurrentPhase(); }
    // The narrowest the page can be with its bottom row, Start and the box side by side.
    int MinimumWidth() const;
    // The lowest: a few lines of the log over the status row and the bottom row.
    int MinimumHeight() const;

    // The log pane's context menu: Copy, Select All and "Save log as..."; the caller destroys it.
    HMENU LogMenu() const;
    // Writes the header line and the pane's text to a file the technician chooses.
    void SaveLogAs();
    std::string LogHeaderLine() const;

    // The port, image, Router choice and check boxes of the last run, and back.
    void SaveChoices(Settings& settings, const char* group) const;
    void RestoreChoices(const Settings& settings, const char* group);

    void AppendToLog(const std::string& text) override;
    void ServePending() override;
    void ShowMessage(const std::string& text) override;
    void ShowOutcome(const std::string& text, BoxTone tone) override;
    void EnableStart(bool enabled) override;
    void SetStartCaption(const std::string& caption) override;
    // Also "<<" and the File box, which are not taken while a run goes on.
    void ShowStartState(StartState state) override;
    void EnterPhase(Phase entered) override;
    void Progress(std::uint64_t done, std::uint64_t total) override;

    void OnOpenClose();
    void OnStartStop();
    // Whether the port's Close may go on: asks while the router may write its flash.
    bool MayClosePort();
    void OnBrowse();
    // Asks for the area and the file, and reads the area from the router into it.
    void OnBackup();
    // Where the open dialog starts: the folder of the image in the File box, if it exists.
    std::string ImageFolder() const;
    void OnSize(int cx, int cy);

protected:
    // transferPhase: what an image transfer is on this page, for the status line.
    // upperRow: the row above the bottom one, left to right.
    PageWindow(int templateId, PageControls controls, std::vector<RowPlace> bottomRow, std::vector<RowPlace> upperRow,
               Phase transferPhase);

    virtual void OnInitDialog() = 0;
    // A click on a control the base does not handle.
    virtual void OnClicked(int id) { (void)id; }
    // Why Start cannot run at all, if it cannot.
    virtual std::optional<StartRefusal> StartBlocked() { return std::nullopt; }

    // The log font, the caret at the end, the instruction lines, each followed by "\r\n".
    void InitLogPane(std::span<const char* const> instructionLines);
    void FillPorts();
    // The Router choice: the built-in layout, the layout files' ones, "auto".
    void FillLayouts();
    static void ShowChoices(HWND list, const ChoiceList& choices);
    static std::optional<std::string> SelectedEntry(HWND list);

    // Runs work on the window thread and returns when it has run.
    void RunOnWindowThread(const std::function<void()>& work);
    // Runs a handler; an exception that escapes it is shown in an error box.
    void Guarded(const std::function<void()>& handler);
    // A box owned by the main window; returns the button pressed.
    int ShowBox(const std::string& caption, const std::string& text, UINT style);
    // Closes the boxes the page shows now, each as its OK button would.
    void CloseOpenBoxes();

    HWND window = nullptr;
    HWND progressBar = nullptr;
    HWND statusLine = nullptr;

private:
    template <class Owner>
    friend INT_PTR CALLBACK OwnedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void OnCommand(int id, int code);
    void MakeLogPane();
    void ShowLogMenu(LPARAM at);
    void WidenPortList();
    void ShowFilePath(const std::string& path);
    // The line under the File box, for the path it shows now.
    void ShowFileKind();
    // Hands the session the image the File box shows, showing it as the path it stands for.
    void TakeFileBox();
    // A refusal's text, and after it what the image's checks found: its size and the accepted sizes.
    std::string StartRefusalText(const StartRefusal& refusal);
    // The page's choices that Start and Back up hand to the session.
    void PassChoices();
    std::optional<std::string> ChooseArea(const std::vector<std::string>& areas);
    void StopDownload();
    void TrimLog();
    void MakeStatusRow();
    void RestartStatus(Phase phase);
    void PostStatusRefresh();
    void ShowProgress();
    void AppendText(const std::string& text);
    void ShowWorkerBox(const std::string& text, UINT style);
    bool OnWindowThread() const;
    friend LRESULT CALLBACK LogPaneProc(HWND pane, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                        DWORD_PTR page);

    const int templateId;
    const PageControls ids;
    const std::vector<RowPlace> bottomRow;
    const std::vector<RowPlace> upperRow;
    DWORD windowThread = 0;
    HFONT logFont = nullptr;
    FileChooser fileChooser, saveChooser;
    AreaChooser areaChooser;
    BackupChooser backupChooser;
    const PageWindow* otherPage = nullptr;
    std::string openPort;
    SessionLog sessionLog; // everything the router sent, as it came
    PaneText paneText{"\r\n", PaneText::Characters::Ascii};
    int paneLines = 0; // the line ends the pane holds

    CallQueue calls;

    std::atomic<bool> leaving{false};
    StatusRow status;
    bool statusTicking = false;
    std::atomic<bool> progressPosted{false};
};

} // namespace ostrel::win32

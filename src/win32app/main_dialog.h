#pragma once
#include "win32app/pages.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ostrel::win32 {

// The main window (template 102): one tab control with the network page and the serial page.
class MainDialog {
public:
    explicit MainDialog(HINSTANCE instance);
    ~MainDialog();
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    // Runs the dialog modally until it ends.
    void RunModal();
    // Creates the dialog and returns at once; it ends by DestroyWindow (for tests).
    HWND CreateModeless();
    HWND Window() const { return window; }
    HWND Tabs() const { return tabControl; }
    NetworkPage& Network() { return networkPage; }
    SerialPage& Serial() { return serialPage; }

    void OnTabSelChange();
    // The page to the tab control's client area, less the tab strip and a margin.
    void LayoutPages(PageWindow& page);
    void OnSize(int cx, int cy);
    // The smallest inner size at which no control of either page overlaps another.
    SIZE MinimumClientSize() const;

private:
    template <class Owner>
    friend INT_PTR CALLBACK OwnedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void GrowToHoldPages();
    void Layout(int cx, int cy);
    // The last run's page, size and each page's choices (see Settings), and back.
    void RestoreSettings();
    void SaveSettings();
    void ShowPage(int index);
    void OnPaint();
    void OnCommand(int id, WPARAM wParam, LPARAM lParam);
    // The close box, Alt+F4: asks first while a page may be writing the flash.
    void OnClose();
    // Both pages close their boxes, stop and let go of their threads, then the dialog ends.
    void End();
    void FinishEnd();
    PageWindow& VisiblePage();

    HINSTANCE instance;
    bool modal = false;
    bool ending = false; // End has run: the boxes close, the rest follows
    HWND window = nullptr;
    HICON icon = nullptr;
    HWND tabControl = nullptr;
    NetworkPage networkPage;
    SerialPage serialPage;
};

} // namespace ostrel::win32

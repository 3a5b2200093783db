#pragma once
// Driving the window program's dialog in-process: the test thread is its window thread and
// pumps its messages; a watcher thread reads and closes the boxes it shows, as a technician
// would.
#include "../support/bootloader_head.h"
#include "win32app/main_dialog.h"
#include "wine_ports.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dialog_test {

// Carries out the window thread's messages until done() holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

inline void Pump(std::chrono::milliseconds duration)
{
    PumpUntil([] { return false; }, duration);
}

inline std::string TextOf(HWND window)
{
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// A window's text as UTF-8 (the status line's dash is not in every code page).
inline std::string Utf8TextOf(HWND window)
{
    std::wstring wide(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    wide.resize(static_cast<std::size_t>(GetWindowTextW(window, wide.data(), static_cast<int>(wide.size()))));
    std::string text(static_cast<std::size_t>(
                         WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr)),
                     '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
    text.resize(text.empty() ? 0 : text.size() - 1);
    return text;
}

// The registry key the dialogs of this test program remember their choices in (not the
// user's): HKEY_CURRENT_USER\Software\ostrel-tests\PROGRAM. Child processes inherit it.
inline const std::string& TestSettingsKey()
{
    static const std::string key = [] {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string name = path;
        name.erase(0, name.find_last_of("\\/") + 1);
        const std::string subkey = "Software\\ostrel-tests\\" + name;
        _putenv_s("OSTREL_SETTINGS_KEY", subkey.c_str());
        return subkey;
    }();
    return key;
}
inline const bool kTestSettingsChosen = !TestSettingsKey().empty();

// Forgets what earlier dialogs of this program remembered.
inline void ForgetSettings()
{
    RegDeleteTreeA(HKEY_CURRENT_USER, TestSettingsKey().c_str());
}

inline std::string ClassOf(HWND window)
{
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// A message box as the technician sees it.
struct SeenBox {
    std::string caption;
    std::string text;
    bool icon = false;
};

// Watches for message boxes owned by one window, records each, and presses a button on it,
// or, when the answer is 0, asks the owner to close instead.
class BoxWatcher {
public:
    explicit BoxWatcher(HWND owner, int answer = IDOK) : owner(owner), answer(answer)
    {
        watcher = std::thread([this] { Watch(); });
    }
    ~BoxWatcher()
    {
        stop = true;
        watcher.join();
    }
    void SetAnswer(int button) { answer = button; }
    // Instead of a button, what to do with each box (on the watcher's thread).
    void SetAction(std::function<void(HWND box)> act)
    {
        std::lock_guard guard(lock);
        action = std::move(act);
    }
    std::vector<SeenBox> Seen()
    {
        std::lock_guard guard(lock);
        return seen;
    }
    std::size_t Count()
    {
        std::lock_guard guard(lock);
        return seen.size();
    }
    // Pumps the window thread until count boxes have been seen and closed.
    bool WaitForBoxes(std::size_t count, std::chrono::milliseconds timeout)
    {
        return PumpUntil([&] { return Count() >= count; }, timeout);
    }

private:
    void Watch()
    {
        while (!stop) {
            EnumWindows(
                [](HWND box, LPARAM self) -> BOOL {
                    reinterpret_cast<BoxWatcher*>(self)->Visit(box);
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(this));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void Visit(HWND box)
    {
        if (ClassOf(box) != "#32770" || GetWindow(box, GW_OWNER) != owner || !IsWindowVisible(box))
            return;
        if (std::find(handled.begin(), handled.end(), box) != handled.end() && IsWindow(box))
            return;
        SeenBox seenBox{TextOf(box), TextOf(GetDlgItem(box, 0xFFFF)), false};
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if (ClassOf(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                SendMessageA(child, STM_GETICON, 0, 0))
                seenBox.icon = true;
        handled.push_back(box);
        std::function<void(HWND)> act;
        {
            std::lock_guard guard(lock);
            seen.push_back(seenBox);
            act = action;
        }
        if (act)
            act(box);
        else if (answer != 0)
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(answer.load(), BN_CLICKED), 0);
        else
            PostMessageA(owner, WM_CLOSE, 0, 0);
    }

    HWND owner;
    std::atomic<int> answer;
    std::atomic<bool> stop{false};
    std::vector<HWND> handled;
    std::mutex lock;
    std::vector<SeenBox> seen;
    std::function<void(HWND)> action;
    std::thread watcher;
};

// The main dialog, created from its resources and shown; it starts from the defaults unless
// told to keep what the last dialog remembered.
struct Dialog {
    enum Start { Fresh, Remembered };
    explicit Dialog(Start start = Fresh)
    {
        if (start == Fresh)
            ForgetSettings();
        window = dialog.CreateModeless();
        ShowWindow(window, SW_SHOW);
        Pump(std::chrono::milliseconds(50));
    }
    ~Dialog()
    {
        if (IsWindow(window))
            DestroyWindow(window);
    }
    HWND Page(int tab) { return tab == 0 ? dialog.Network().Window() : dialog.Serial().Window(); }
    ostrel::PageSession& Session(int tab)
    {
        return tab == 0 ? static_cast<ostrel::PageSession&>(dialog.Network().Session()) : dialog.Serial().Session();
    }
    HWND Item(int tab, int id) { return GetDlgItem(Page(tab), id); }
    void Click(int tab, int id) { SendMessageA(Item(tab, id), BM_CLICK, 0, 0); }
    void SelectTab(int tab)
    {
        SendMessageA(dialog.Tabs(), TCM_SETCURSEL, static_cast<WPARAM>(tab), 0);
        NMHDR note{dialog.Tabs(), 1001, static_cast<UINT>(TCN_SELCHANGE)};
        SendMessageA(window, WM_NOTIFY, 1001, reinterpret_cast<LPARAM>(&note));
    }
    // Selects the list entry of this text; false when the list has none.
    bool SelectEntry(int tab, int id, const std::string& entry)
    {
        const LRESULT index = SendMessageA(Item(tab, id), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(entry.c_str()));
        if (index == CB_ERR)
            return false;
        SendMessageA(Item(tab, id), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        return true;
    }
    // The image the file dialog of a page answers with.
    void ChooseImage(int tab, const std::string& path, int browseId)
    {
        ostrel::win32::PageWindow& page = tab == 0 ? static_cast<ostrel::win32::PageWindow&>(dialog.Network())
                                                   : dialog.Serial();
        page.SetFileChooser([path](HWND) { return std::optional<std::string>(path); });
        Click(tab, browseId);
    }

    ostrel::win32::MainDialog dialog{GetModuleHandleA(nullptr)};
    HWND window = nullptr;
};

// A folder of image files that goes away with the test.
struct ImageFolder {
    ImageFolder()
    {
        char base[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, base);
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test->name();
        std::replace(name.begin(), name.end(), '/', '-'); // a parameterised test's: one folder, not nested ones
        path = std::filesystem::path(base) / ("ostrel-" + name + "-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(path);
    }
    ~ImageFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string Make(const std::string& name, std::size_t size)
    {
        std::string bytes(size, '\0');
        unsigned state = static_cast<unsigned>(size);
        for (char& b : bytes) {
            state = state * 1103515245u + 12345u;
            b = static_cast<char>(state >> 16);
        }
        const auto file = path / name;
        std::ofstream(file, std::ios::binary) << ostrel::AsBootloaderWhenSized(bytes);
        return file.string();
    }
    std::filesystem::path path;
};

} // namespace dialog_test

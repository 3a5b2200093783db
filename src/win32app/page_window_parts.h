#pragma once
// What the page's files share among themselves.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <optional>
#include <string>

namespace ostrel::win32 {

inline constexpr UINT kServeMessage = WM_APP + 1;    // the queue of calls from other threads
inline constexpr UINT kProgressMessage = WM_APP + 2; // a new phase or progress figure
inline constexpr UINT_PTR kStatusClock = 1;          // the status line's time, once a second

std::string WindowText(HWND control);
std::wstring WideWindowText(HWND control);
// UTF-8 text for the W calls.
std::wstring Wide(const std::string& utf8);
// The standard Open dialog for the image (starting in folder, when given), or the Save
// dialog for a log.
std::optional<std::string> FileDialog(HWND owner, bool save, const std::string& folder = {});

} // namespace ostrel::win32

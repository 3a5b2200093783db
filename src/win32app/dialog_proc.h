#pragma once
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ostrel::win32 {

// The dialog procedure of an object that handles its dialog's messages itself: the object
// comes as WM_INITDIALOG's parameter, is told its window, and is kept in the user data.
template <class Owner>
INT_PTR CALLBACK OwnedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        reinterpret_cast<Owner*>(lParam)->window = dialog;
    }
    auto* owner = reinterpret_cast<Owner*>(GetWindowLongPtrA(dialog, DWLP_USER));
    return owner ? owner->Handle(message, wParam, lParam) : FALSE;
}

} // namespace ostrel::win32

// ostrel.exe: the window program on Windows.
#include "win32app/application_name.h"
#include "win32app/main_dialog.h"
#include "win32app/resource.h"

#include <winsock2.h>
#include <commctrl.h>

// Winsock is started before the dialog exists and released after it has gone. A failed start shows
// one message and still exits with 0.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    WSADATA sockets{};
    if (WSAStartup(MAKEWORD(1, 1), &sockets) != 0 || sockets.wVersion != MAKEWORD(1, 1)) {
        WSACleanup();
        wchar_t text[256] = {};
        LoadStringW(instance, IDS_SOCKETS_FAILED, text, 256);
        const std::string caption = ostrel::win32::ApplicationName();
        wchar_t wideCaption[MAX_PATH] = {};
        // The name comes in the ANSI code page, while MessageBoxW needs UTF-16.
        MultiByteToWideChar(CP_ACP, 0, caption.c_str(), -1, wideCaption, MAX_PATH);
        MessageBoxW(nullptr, text, wideCaption, MB_OK | MB_ICONEXCLAMATION);
        return 0;
    }
    {
        // The inner scope destroys the dialog, and the pages with it, before WSACleanup.
        ostrel::win32::MainDialog dialog(instance);
        dialog.RunModal();
    }
    WSACleanup();
    return 0;
}

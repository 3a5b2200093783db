/*
 * Starts Winsock on Windows, where a failure ends the application with a warning, and then runs
 * the main dialog until it closes.
 */
#include "app/ostrel_app.h"

#include "app/ostrel_dlg.h"

#ifdef _WIN32
#include "app/application_name.h"

#include <QMessageBox>
#include <winsock2.h>
#endif

namespace {

#ifdef _WIN32
// Windows Sockets 1.1, released when the application ends.
struct SocketLayer {
    bool started = false;
    SocketLayer()
    {
        WSADATA data;
        if (WSAStartup(MAKEWORD(1, 1), &data) != 0)
            return;
        // A successful WSAStartup must be matched by one WSACleanup, so a version other than 1.1
        // is released here and started stays false for the destructor.
        if (LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
            WSACleanup();
            return;
        }
        started = true;
    }
    ~SocketLayer()
    {
        if (started)
            WSACleanup();
    }
};
#endif

} // namespace

COstrelApp::COstrelApp(int& argc, char** argv) : QApplication(argc, argv) {}

bool COstrelApp::InitInstance()
{
#ifdef _WIN32
    static SocketLayer sockets;
    if (!sockets.started) {
        QMessageBox::warning(nullptr, ApplicationName(),
                             QString::fromUtf8("Windows 套接字初始化失败。"));
        return false;
    }
#endif
    COstrelDlg dialog;
    dialog.exec();
    return false;
}

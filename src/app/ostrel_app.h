#pragma once
#include <QApplication>

// The application: starts the socket layer where the host has one, runs the main dialog
// modally, and ends when it closes.
class COstrelApp : public QApplication {
    Q_OBJECT
public:
    COstrelApp(int& argc, char** argv);

    // Always false: the application ends when it returns.
    bool InitInstance();
};

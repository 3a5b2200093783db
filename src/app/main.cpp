#include "app/main_window.h"

#include <QApplication>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--version") { // before Qt, which needs a display
        std::puts("ostrel " OSTREL_VERSION);
        return 0;
    }
    QApplication app(argc, argv);
    ostrel::MainWindow window;
    window.exec();
    return 0;
}

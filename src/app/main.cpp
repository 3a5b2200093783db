#include "app/main_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ostrel::MainWindow window;
    window.exec();
    return 0;
}

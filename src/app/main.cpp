/*
 * Answers the help and version options on the console, and otherwise runs the main window until it
 * closes. The early answer comes back as an optional status, and an empty one lets main go on to
 * create the application.
 */
#include "app/main_window.h"

#include <QApplication>

#include <cstdio>
#include <optional>
#include <string_view>

namespace {

constexpr char kHelp[] = R"(Usage: ostrel [--help | --version] [Qt options]
The window program of ostrel: writes a new boot loader or firmware image into the flash of
a router whose boot monitor prompt is "ar7240>", over its serial console. Pick the page of
the method, the port (and, on the network page, this PC's address), the image and the
Bootloader box, press Start, then power the router on.

Options:
  -h, --help     show this text and exit
  --version      show the version and exit

Qt's own options, such as -platform NAME, go to Qt.

Environment:
  OSTREL_PORTS      more serial ports for the port list: device paths separated by ':'
  OSTREL_TFTP_PORT  the UDP port of the window's TFTP server instead of 69
)";

// --help and --version answer before QApplication, which needs a display. Status when answered.
std::optional<int> AnswerWithoutWindow(int argc, char** argv)
{
    // The first known option wins; other arguments are passed over here and left for QApplication.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--help" || argument == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (argument == "--version") {
            // Joined at compile time, so OSTREL_VERSION must be a string literal.
            std::puts("ostrel " OSTREL_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> status = AnswerWithoutWindow(argc, argv))
        return *status;
    // Must be created before the window and, being declared first, is destroyed after it; Qt
    // widgets need a living QApplication.
    QApplication app(argc, argv);
    ostrel::MainWindow window;
    window.exec();
    return 0;
}

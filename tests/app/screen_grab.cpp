// Waits until something is drawn on the X server's screen, then saves what is drawn (the
// screen cut to the windows on it).
//   app_screen_grab OUTPUT.png [TIMEOUT_MS]
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {
// The rectangle around every pixel that differs from the screen's corner.
QRect Drawn(const QImage& screen)
{
    const QRgb background = screen.pixel(0, 0);
    QRect drawn;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x)
            if (screen.pixel(x, y) != background)
                drawn |= QRect(x, y, 1, 1);
    return drawn;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [TIMEOUT_MS]\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : 10000;
    QElapsedTimer clock;
    clock.start();
    QPixmap shot;
    do {
        shot = QGuiApplication::primaryScreen()->grabWindow(0);
        if (!Drawn(shot.toImage()).isEmpty()) {
            // One more moment for the window to finish drawing, then the picture.
            QThread::msleep(300);
            const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            return screen.copy(Drawn(screen)).save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        }
        QThread::msleep(50);
    } while (clock.elapsed() < timeoutMs);
    std::fprintf(stderr, "nothing was drawn within %d ms\n", timeoutMs);
    return 1;
}

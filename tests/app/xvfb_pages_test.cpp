// The main window on a real X server: each page, selected by its tab, is drawn on the
// screen. The pictures are kept in the build folder.
#include "app/main_window.h"

#include <QDir>
#include <QScreen>
#include <QTest>

using namespace ostrel;

namespace {
QImage GrabOnScreen(QWidget& window)
{
    return window.screen()->grabWindow(window.winId()).toImage();
}
} // namespace

class XvfbPagesTest : public QObject {
    Q_OBJECT
private slots:
    void bothPagesShowOnTheScreen()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server");
        qputenv("OSTREL_TFTP_PORT", "0");
        MainWindow dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QDir().mkpath(OSTREL_SCREENSHOT_DIR);
        QImage shown[2];
        const char* names[2] = {"ostrel-xvfb-network-page.png", "ostrel-xvfb-serial-page.png"};
        for (int tab : {0, 1}) {
            dialog.Tabs().Bar().setCurrentIndex(tab);
            QTest::qWait(200); // the X server has the new picture
            shown[tab] = GrabOnScreen(dialog);
            QCOMPARE(shown[tab].size(), dialog.size() * dialog.devicePixelRatio());
            QVERIFY(shown[tab].save(QStringLiteral(OSTREL_SCREENSHOT_DIR "/") + names[tab]));
        }
        QVERIFY(dialog.Serial().isVisible() && !dialog.Network().isVisible());
        // The network page has a row the serial page lacks: the two pictures differ there.
        QVERIFY(shown[0] != shown[1]);
    }
};

QTEST_MAIN(XvfbPagesTest)
#include "xvfb_pages_test.moc"

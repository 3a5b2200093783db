// The main window on a real X server: each page, selected by its tab, is drawn on the
// screen, also in the middle of a firmware upgrade with its progress bar. The pictures are
// kept in the build folder.
#include "app/main_window.h"
#include "router_bench.h"

#include <QComboBox>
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
    void initTestCase() { UseTemporarySettings(); }

    // A firmware image on its way into the router's RAM, on each page.
    void pagesMidTransfer_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QList<int>>("ids"); // ports, "<<", box, Start
        QTest::addColumn<QString>("name");
        QTest::newRow("network") << 0 << QList<int>{1003, 1009, 1008, 1010} << "ostrel-network-transfer.png";
        QTest::newRow("serial") << 1 << QList<int>{1012, 1015, 1016, 1017} << "ostrel-serial-transfer.png";
    }
    void pagesMidTransfer()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server");
        QFETCH(int, tab);
        QFETCH(QList<int>, ids);
        QFETCH(QString, name);
        RouterBench bench(0xFB0000);
        bench.StartRouter();
        QVERIFY(QTest::qWaitForWindowExposed(bench.dialog.get()));
        bench.dialog->Tabs().Bar().setCurrentIndex(tab);
        UpgradePage& page = tab == 0 ? static_cast<UpgradePage&>(bench.dialog->Network()) : bench.dialog->Serial();
        if (auto* addresses = ControlOf<QComboBox>(page, 1005); addresses && addresses->count() == 0)
            addresses->addItem(QStringLiteral("127.0.0.1"));
        bench.StartUpgrade(page, ids[0], ids[1], ids[2], ids[3], false);
        QTRY_VERIFY_WITH_TIMEOUT(page.ProgressPercent() >= 30, 60000);
        QTest::qWait(100); // the X server has the new picture
        QVERIFY(page.StatusLine().contains(QStringLiteral(" left")));
        QVERIFY(bench.Screenshot(name));
    }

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

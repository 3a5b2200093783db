// The main window: its tabs and pages, page switching, layout, and leaving it while the
// pages' downloads run.
#include "app/dialog_units.h"
#include "app/main_window.h"
#include "gui_support.h"
#include "support/pty_pair.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace ostrel;

namespace {

QString Text(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

// Both pages offer a pseudo-terminal of their own, selected, and a chosen boot loader image.
struct DialogOnPtys {
    DialogOnPtys()
    {
        qputenv("OSTREL_PORTS", QByteArray::fromStdString(networkPty.SlavePath() + ":" + serialPty.SlavePath()));
        dialog = std::make_unique<MainWindow>();
        image = MakeImage(folder, "boot.bin", 65537);
        Prepare(Network(), 1003, 1009, 1008, networkPty);
        Prepare(Serial(), 1012, 1015, 1016, serialPty);
        if (auto* addresses = ControlOf<QComboBox>(Network(), 1005); addresses->count() == 0)
            addresses->addItem(QStringLiteral("127.0.0.1"));
    }
    void Prepare(UpgradePage& page, int ports, int browse, int check, const PtyPair& pty)
    {
        SelectPort(*ControlOf<QComboBox>(page, ports), Text(pty.SlavePath()));
        page.SetFileChooser([this](QWidget*) { return image; });
        ControlOf<QPushButton>(page, browse)->click();
        ControlOf<QCheckBox>(page, check)->setChecked(true);
    }
    NetworkPage& Network() { return dialog->Network(); }
    SerialPage& Serial() { return dialog->Serial(); }
    // Leaves as the technician does, then lets the window go.
    std::int64_t LeaveAndDestroy()
    {
        dialog->reject();
        return MillisecondsOf([this] { dialog.reset(); });
    }

    PtyPair networkPty, serialPty;
    QTemporaryDir folder;
    QString image;
    std::unique_ptr<MainWindow> dialog;
};

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QuietOffscreenNotes();
        qputenv("OSTREL_TFTP_PORT", "0");
    }

    void tabsAndPages()
    {
        MainWindow dialog;
        TabControl& tabs = dialog.Tabs();
        QCOMPARE(tabs.objectName(), QStringLiteral("1001"));
        QCOMPARE(tabs.Bar().count(), 2);
        const QString first = QStringLiteral("Using Network cable and Serial Port") + QString(12, ' ');
        QCOMPARE(tabs.Bar().tabText(0), first);
        QCOMPARE(tabs.Bar().tabText(1), QStringLiteral("Using Serial Port"));
        // The blanks make the first tab wider than its words.
        QVERIFY(tabs.Bar().tabRect(0).width() > tabs.Bar().fontMetrics().horizontalAdvance(first.trimmed()) +
                                                   tabs.Bar().fontMetrics().horizontalAdvance(QString(10, ' ')));
        QCOMPARE(dialog.Network().parentWidget(), &tabs);
        QCOMPARE(dialog.Serial().parentWidget(), &tabs);
        QVERIFY(dialog.windowTitle().contains(QStringLiteral("ostrel 1.0.0")));
        const QList<QSize> iconSizes = dialog.windowIcon().availableSizes();
        QVERIFY(iconSizes.contains(QSize(48, 48)) && iconSizes.contains(QSize(32, 32)));
        QCOMPARE(dialog.font().pointSize(), 9);

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(tabs.GetCurSel(), 0);
        QVERIFY(dialog.Network().isVisible());
        QVERIFY(!dialog.Serial().isVisible());
    }

    void pagesFillTheTabControl()
    {
        // Until the visible window is resized, the tab control keeps its template's place.
        MainWindow dialog;
        const DialogUnits units(dialog.font());
        const QRect templatePlace = dialog.Tabs().geometry();
        QCOMPARE(templatePlace.topLeft(), QPoint(0, 0));
        QVERIFY(templatePlace.width() >= units.X(420) && templatePlace.height() >= units.Y(287));
        const QRect client = dialog.Tabs().ClientRect();
        const QRect page(client.x() + 4, client.y() + 24, client.width() - 10, client.height() - 30);
        QCOMPARE(dialog.Network().geometry(), page);
        QCOMPARE(dialog.Serial().geometry(), page);
        // The pages' templates fit: the window grew where the desktop's font is wider.
        const DialogUnits pageUnits(dialog.Network().font());
        QVERIFY(page.width() >= pageUnits.X(484) && page.height() >= pageUnits.Y(293));

        dialog.resize(dialog.size() + QSize(50, 50)); // hidden: not acted on
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.Tabs().geometry(), templatePlace);

        dialog.resize(600, 400);
        QTRY_COMPARE(dialog.Tabs().geometry(), QRect(2, 2, 598, 398));
        QCOMPARE(dialog.Tabs().ClientRect(), QRect(2, 2, 594, 394));
        for (UpgradePage* shown : {static_cast<UpgradePage*>(&dialog.Network()),
                                   static_cast<UpgradePage*>(&dialog.Serial())})
            QCOMPARE(shown->geometry(), QRect(6, 26, 584, 364));
        QPushButton* start = ControlOf<QPushButton>(dialog.Network(), 1010);
        QCOMPARE(start->pos(), QPoint(584 - start->width(), 364 - 26));
    }

    void tabSwitchKeepsState()
    {
        DialogOnPtys fixture;
        MainWindow& dialog = *fixture.dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        ControlOf<QPushButton>(fixture.Network(), 1004)->click(); // console open
        fixture.networkPty.Send("ar7240> printenv\r\n");
        auto* networkLog = ControlOf<QPlainTextEdit>(fixture.Network(), 1002);
        QTRY_VERIFY(networkLog->toPlainText().endsWith("ar7240> printenv\n"));
        ControlOf<QPushButton>(fixture.Serial(), 1017)->click(); // download waiting for the router
        QVERIFY(fixture.Serial().Session().DownloadRunning());

        const QString networkText = networkLog->toPlainText();
        const QString serialText = ControlOf<QPlainTextEdit>(fixture.Serial(), 1011)->toPlainText();
        QTabBar& bar = dialog.Tabs().Bar();
        for (const int tab : {1, 0, 1, 0}) {
            bar.setCurrentIndex(tab);
            QCOMPARE(fixture.Network().isVisible(), tab == 0);
            QCOMPARE(fixture.Serial().isVisible(), tab == 1);
            QCOMPARE(networkLog->toPlainText(), networkText);
            QCOMPARE(ControlOf<QPlainTextEdit>(fixture.Serial(), 1011)->toPlainText(), serialText);
            QCOMPARE(ControlOf<QComboBox>(fixture.Network(), 1003)->currentText(), Text(fixture.networkPty.SlavePath()));
            QVERIFY(fixture.Network().Session().Console().IsConsoleOpen());
            QVERIFY(fixture.Serial().Session().DownloadRunning());
            QCOMPARE(ControlOf<QPushButton>(fixture.Serial(), 1017)->text(), QStringLiteral("Close"));
        }
        // The serial page's worker is still at it: the router's console sees its interrupts.
        QVERIFY(fixture.serialPty.ReceiveUntil("\x03\x03", 2000).find("\x03\x03") != std::string::npos);
    }

    void leavingDuringDownloads()
    {
        DialogOnPtys fixture;
        fixture.dialog->show();
        ControlOf<QPushButton>(fixture.Network(), 1010)->click();
        ControlOf<QPushButton>(fixture.Serial(), 1017)->click();
        QVERIFY(fixture.Network().Session().DownloadRunning() && fixture.Serial().Session().DownloadRunning());
        // Both routers keep talking, so both readers keep handing text to the window.
        Chatter networkRouter(fixture.networkPty.MasterFd()), serialRouter(fixture.serialPty.MasterFd());
        QTest::qWait(50);

        const std::int64_t ms = fixture.LeaveAndDestroy();
        qInfo("left two running downloads in %lld ms", static_cast<long long>(ms));
        QVERIFY(ms < 5000);
    }

    void leavingDuringAWorkersBox()
    {
        DialogOnPtys fixture;
        fixture.dialog->show();
        fixture.Network().Session().timeouts.addressMs = 50; // no answer to "setenv": a box soon
        QList<QString> shown;
        BoxWatcher boxes([&](QMessageBox& box) {
            shown.append(box.text());
            fixture.dialog->reject(); // the technician leaves; the box stays open meanwhile
        });
        ControlOf<QPushButton>(fixture.Network(), 1010)->click();
        fixture.networkPty.ReceiveUntil("\x03", 2000);
        fixture.networkPty.Send("ar7240> ");

        QVERIFY(boxes.WaitForBoxes(1));
        QCOMPARE(shown, QList<QString>{"set server ip fail"});
        QTRY_VERIFY(!fixture.dialog->isVisible());
        const std::int64_t ms = MillisecondsOf([&] { fixture.dialog.reset(); });
        qInfo("left during a worker's box in %lld ms", static_cast<long long>(ms));
        QVERIFY(ms < 5000);
        QCOMPARE(boxes.seen.size(), 1);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"

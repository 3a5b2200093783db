// The main window: its tabs and pages, page switching, layout, and leaving it while the
// pages' downloads run.
#include "app/dialog_units.h"
#include "app/main_window.h"
#include "gui_support.h"
#include "support/pty_pair.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace ostrel;

namespace {

// Device paths arrive as std::string while the combo boxes and message boxes hold QString, so
// paths go through this one conversion before they are selected or compared.
QString Text(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

// Both pages offer a pseudo-terminal of their own, selected, and a chosen boot loader image.
struct DialogOnPtys {
    // The order matters: the port list is set before the window that reads it is built, and the
    // image file exists before Prepare presses the browse button that picks it.
    DialogOnPtys()
    {
        // The two paths are joined with a colon, for example "/dev/pts/3:/dev/pts/4", and both
        // pages are offered both ports. Prepare then gives each page its own.
        qputenv("OSTREL_PORTS", QByteArray::fromStdString(networkPty.SlavePath() + ":" + serialPty.SlavePath()));
        dialog = std::make_unique<MainWindow>();
        image = MakeImage(folder, "boot.bin", 65537);
        Prepare(Network(), 1003, 1009, 1008, networkPty);
        Prepare(Serial(), 1012, 1015, 1016, serialPty);
        // A machine with no network leaves the address box empty. Loopback is added then, so that
        // the network page has an address to start a download with.
        if (auto* addresses = ControlOf<QComboBox>(Network(), 1005); addresses->count() == 0)
            addresses->addItem(QStringLiteral("127.0.0.1"));
    }
    // Fills in a page through its own controls, as a user would. The chooser is replaced before
    // the browse button is clicked, otherwise a real file dialog would open and block the test.
    // The lambda reads image through this at the moment of the click, so image must be set by then
    // and the fixture must stay where it was built.
    void Prepare(UpgradePage& page, int ports, int browse, int check, const PtyPair& pty)
    {
        SelectPort(*ControlOf<QComboBox>(page, ports), Text(pty.SlavePath()));
        page.SetFileChooser([this](QWidget*) { return image; });
        ControlOf<QPushButton>(page, browse)->click();
        ControlOf<QCheckBox>(page, check)->setChecked(true);
    }
    // Both accessors dereference dialog, so they and any page reference taken from them are
    // unusable once the window has been reset.
    NetworkPage& Network() { return dialog->Network(); }
    SerialPage& Serial() { return dialog->Serial(); }
    // Leaves as the technician does, then lets the window go.
    std::int64_t LeaveAndDestroy()
    {
        // The window is rejected before the measurement starts, so the returned time covers its
        // destruction alone, including whatever it has to stop on the way out.
        dialog->reject();
        return MillisecondsOf([this] { dialog.reset(); });
    }

    // Members are destroyed in reverse order: the window goes first, while the pseudo-terminals it
    // reads and the folder holding its image still exist. Moving dialog above them would pull the
    // ports away from running downloads.
    PtyPair networkPty, serialPty;
    QTemporaryDir folder;
    QString image;
    std::unique_ptr<MainWindow> dialog;
};

} // namespace

// Each private slot is one test on a fresh window. QtTest runs initTestCase once and init before
// every test, so remembered choices do not leak from one test to the next. Most of the tests use
// DialogOnPtys, where the test plays the router on the master side of each pseudo-terminal; the
// rest build a bare MainWindow. Controls are addressed by number, the network and serial page each
// having their own: Start is 1010 on the first and 1017 on the second.
class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { PrepareWindowTests(); }
    // Every case starts as a first run.
    void init() { QSettings(QStringLiteral("ostrel"), QStringLiteral("ostrel")).clear(); }

    void tabsAndPages()
    {
        MainWindow dialog;
        TabControl& tabs = dialog.Tabs();
        QCOMPARE(tabs.objectName(), QStringLiteral("1001"));
        QCOMPARE(tabs.Bar().count(), 2);
        // The twelve trailing blanks belong to the tab's text, so the exact comparison counts
        // them. The width check below asks for the words plus ten blanks, two fewer than are
        // there.
        const QString first = QStringLiteral("Using Network cable and Serial Port") + QString(12, ' ');
        QCOMPARE(tabs.Bar().tabText(0), first);
        QCOMPARE(tabs.Bar().tabText(1), QStringLiteral("Using Serial Port"));
        // The blanks make the first tab wider than its words.
        QVERIFY(tabs.Bar().tabRect(0).width() > tabs.Bar().fontMetrics().horizontalAdvance(first.trimmed()) +
                                                   tabs.Bar().fontMetrics().horizontalAdvance(QString(10, ' ')));
        // The pages are children of the tab control, so their geometry is in its coordinates,
        // which the layout test relies on.
        QCOMPARE(dialog.Network().parentWidget(), &tabs);
        QCOMPARE(dialog.Serial().parentWidget(), &tabs);
        QVERIFY(dialog.windowTitle().contains(QStringLiteral("ostrel 1.0.0")));
        const QList<QSize> iconSizes = dialog.windowIcon().availableSizes();
        QVERIFY(iconSizes.contains(QSize(48, 48)) && iconSizes.contains(QSize(32, 32)));
        QCOMPARE(dialog.font().pointSize(), 9);

        // Visibility is checked only after the window is on screen, because isVisible() is false
        // for every child of a hidden window.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(tabs.GetCurSel(), 0);
        QVERIFY(dialog.Network().isVisible());
        QVERIFY(!dialog.Serial().isVisible());
    }

    // Checks the layout in two stages: first the place the templates give, which a resize of the
    // hidden window must not disturb, then the place computed from the window's size once it is
    // resized while visible.
    void pagesFillTheTabControl()
    {
        // Until the visible window is resized, the tab control keeps its template's place.
        MainWindow dialog;
        // Template sizes are in dialog units, which depend on the font, so they are converted with
        // the font of the window they belong to. The pages get a converter of their own further
        // down.
        const DialogUnits units(dialog.font());
        const QRect templatePlace = dialog.Tabs().geometry();
        QCOMPARE(templatePlace.topLeft(), QPoint(0, 0));
        QVERIFY(templatePlace.width() >= units.X(420) && templatePlace.height() >= units.Y(287));
        const QRect client = dialog.Tabs().ClientRect();
        // A page starts 4 pixels in and 24 down, below the row of tabs. Taking 10 from the width
        // and 30 from the height therefore leaves 6 free pixels at the right and at the bottom.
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

        // 600 by 400, or the smallest size that keeps the controls apart.
        const int width = std::max(600, dialog.minimumWidth()), height = std::max(400, dialog.minimumHeight());
        // At 600 by 400 the tab control becomes 598 by 398 at (2, 2), its client area 594 by 394,
        // and each page 584 by 364 at (6, 26). The hidden serial page is resized along with the
        // visible one.
        dialog.resize(width, height);
        QTRY_COMPARE(dialog.Tabs().geometry(), QRect(2, 2, width - 2, height - 2));
        QCOMPARE(dialog.Tabs().ClientRect(), QRect(2, 2, width - 6, height - 6));
        for (UpgradePage* shown : {static_cast<UpgradePage*>(&dialog.Network()),
                                   static_cast<UpgradePage*>(&dialog.Serial())})
            QCOMPARE(shown->geometry(), QRect(6, 26, width - 16, height - 36));
        // At 600 by 400 the button's top is at 364 - 16 - 26 = 322, and its right edge meets the
        // page's right edge at 584.
        QPushButton* start = ControlOf<QPushButton>(dialog.Network(), 1010);
        // The bottom row stands on the line under the File box (16 pixels).
        QCOMPARE(start->pos(), QPoint(width - 16 - start->width(), height - 36 - 16 - 26));
    }

    // Puts the two pages into different states, an open console on one and a running download on
    // the other, then switches back and forth and compares everything with what it was before.
    void tabSwitchKeepsState()
    {
        DialogOnPtys fixture;
        MainWindow& dialog = *fixture.dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        ControlOf<QPushButton>(fixture.Network(), 1004)->click(); // console open
        fixture.networkPty.Send("ar7240> printenv\r\n");
        auto* networkLog = ControlOf<QPlainTextEdit>(fixture.Network(), 1002);
        // The text crosses the pseudo-terminal and reaches the pane through the event loop, so the
        // check has to retry. The carriage return and line feed that were sent show up as a single
        // line end.
        QTRY_VERIFY(networkLog->toPlainText().endsWith("ar7240> printenv\n"));
        // Nothing answers on this pseudo-terminal, so the download keeps waiting and its button
        // reads "Close" through all the switches.
        ControlOf<QPushButton>(fixture.Serial(), 1017)->click(); // download waiting for the router
        QVERIFY(fixture.Serial().Session().DownloadRunning());

        // The test sends nothing more from here on, so the panes have to match these two copies
        // exactly after each switch.
        const QString networkText = networkLog->toPlainText();
        const QString serialText = ControlOf<QPlainTextEdit>(fixture.Serial(), 1011)->toPlainText();
        QTabBar& bar = dialog.Tabs().Bar();
        // The window starts on tab 0, so beginning with 1 makes each step a real change; setting
        // the current index again would switch nothing. Each page is left and returned to.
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

    // Leaves with a worker running on each page and input still pouring in. The window has to stop
    // both without waiting for the routers to fall silent.
    void leavingDuringDownloads()
    {
        DialogOnPtys fixture;
        fixture.dialog->show();
        ControlOf<QPushButton>(fixture.Network(), 1010)->click();
        ControlOf<QPushButton>(fixture.Serial(), 1017)->click();
        QVERIFY(fixture.Network().Session().DownloadRunning() && fixture.Serial().Session().DownloadRunning());
        // Both routers keep talking, so both readers keep handing text to the window.
        Chatter networkRouter(fixture.networkPty.MasterFd()), serialRouter(fixture.serialPty.MasterFd());
        // Runs the event loop for a moment, so that the text is already flowing into the panes
        // when the window is left.
        QTest::qWait(50);

        const std::int64_t ms = fixture.LeaveAndDestroy();
        qInfo("left two running downloads in %lld ms", static_cast<long long>(ms));
        QVERIFY(ms < 5000);
    }

    // The worker's failure box opens, and while it is still up the watcher's callback rejects the
    // main window. The window must hide and be destroyed promptly even though a worker was in the
    // middle of reporting.
    void leavingDuringAWorkersBox()
    {
        DialogOnPtys fixture;
        fixture.dialog->show();
        // Must be set before Start is clicked, so that the worker gives up on the address command
        // after 50 ms rather than after its usual wait.
        fixture.Network().Session().timeouts.addressMs = 50; // no echo, no answer to "setenv": a box soon
        QList<QString> shown;
        BoxWatcher boxes([&](QMessageBox& box) {
            shown.append(box.text());
            fixture.dialog->reject(); // the technician leaves; the box stays open meanwhile
        });
        ControlOf<QPushButton>(fixture.Network(), 1010)->click();
        // Waits for the worker's interrupt first, so the boot text below is sent only once the
        // worker is talking to the port.
        fixture.networkPty.ReceiveUntil("\x03", 2000);
        // The text ends with the prompt and no line end, as a monitor waiting for input leaves it.
        // Nothing answers the command that follows, which is what brings up the box.
        fixture.networkPty.Send("\r\nU-Boot 1.1.4\r\nDRAM:  64 MB\r\nFlash: 16 MB\r\nar7240> "); // a router just powered on

        QVERIFY(boxes.WaitForBoxes(1));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.front().section('\n', 0, 0), QString("set server ip fail"));
        QTRY_VERIFY(!fixture.dialog->isVisible());
        // The window is already hidden by now. What is timed is its destruction, which has to deal
        // with the worker whose box was up.
        const std::int64_t ms = MillisecondsOf([&] { fixture.dialog.reset(); });
        qInfo("left during a worker's box in %lld ms", static_cast<long long>(ms));
        QVERIFY(ms < 5000);
        // Counted again after the destruction: taking the window down must not raise a second box.
        QCOMPARE(boxes.seen.size(), 1);
    }

    // While the router writes its flash, the close box asks; No keeps the window.
    // One port, one page: the second page refuses a port the first has open, and names it.
    void aPortOpenOnOnePageIsRefusedOnTheOther()
    {
        PtyPair pty;
        // One path only, so both pages offer the same port and the two selections below collide on
        // purpose.
        qputenv("OSTREL_PORTS", QByteArray::fromStdString(pty.SlavePath()));
        MainWindow dialog;
        const QString port = Text(pty.SlavePath());
        QVERIFY(SelectPort(*ControlOf<QComboBox>(dialog.Network(), 1003), port));
        QVERIFY(SelectPort(*ControlOf<QComboBox>(dialog.Serial(), 1012), port));
        BoxWatcher boxes;
        // This button works both ways: the click here opens the port, and the second click on it
        // further down closes it and frees it for the other page.
        ControlOf<QPushButton>(dialog.Network(), 1004)->click();
        QVERIFY(dialog.Network().Session().Console().IsConsoleOpen());

        for (const int button : {1013, 1017}) { // Open, and Start (which opens it first)
            ControlOf<QPushButton>(dialog.Serial(), button)->click();
            QVERIFY(!dialog.Serial().Session().Console().IsConsoleOpen());
            QVERIFY(!dialog.Serial().Session().DownloadRunning());
            QTest::qWait(20); // the watcher sees the box gone before the next one comes
        }
        // One box for each refused click. A Start that first reported the port and then its own
        // failure would make three.
        QCOMPARE(boxes.seen.size(), 2);
        for (const SeenBox& box : boxes.seen)
            QCOMPARE(box.text, port + QStringLiteral(" is open on the page \"Using Network cable and Serial Port\": only "
                                                     "one page can use a port. Close it there (its Close button beside "
                                                     "the COM box) first."));

        // Closed there, it opens here.
        ControlOf<QPushButton>(dialog.Network(), 1004)->click();
        ControlOf<QPushButton>(dialog.Serial(), 1013)->click();
        QVERIFY(dialog.Serial().Session().Console().IsConsoleOpen());
        // Still the two boxes from before: the open that succeeded raised none.
        QCOMPARE(boxes.seen.size(), 2);
    }

    // EnterPhase puts the serial page into each phase directly, so no router or running download
    // is needed. The network tab stays in front, which shows that the question depends on either
    // page's work and not just on the visible one.
    void closingDuringAFlashAsksFirst()
    {
        DialogOnPtys fixture;
        fixture.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.dialog.get()));
        for (const Phase phase : {Phase::CheckingRam, Phase::Flashing, Phase::CheckingFlash}) {
            fixture.Serial().EnterPhase(phase);
            // A new watcher for each phase keeps the count at one per close attempt. After No,
            // close() returns false because the window refused the close event.
            BoxWatcher refuse([](QMessageBox& box) { box.button(QMessageBox::No)->click(); });
            QVERIFY(!fixture.dialog->close());
            QVERIFY(fixture.dialog->isVisible());
            QCOMPARE(refuse.seen.size(), 1);
            QCOMPARE(refuse.seen.front().text, MainWindow::CloseQuestion());
            QCOMPARE(refuse.seen.front().icon, QMessageBox::Warning);
        }
        // The page is still in the last phase of the loop, CheckingFlash, so the question comes
        // once more, and this time Yes lets the window close.
        BoxWatcher agree([](QMessageBox& box) { box.button(QMessageBox::Yes)->click(); });
        QVERIFY(fixture.dialog->close());
        QVERIFY(!fixture.dialog->isVisible());
        QCOMPARE(agree.seen.size(), 1);
    }

    // Before the flash is touched the close box closes at once; Esc never ends a download.
    void escapeLeavesARunningDownloadAlone()
    {
        DialogOnPtys fixture;
        MainWindow& dialog = *fixture.dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        ControlOf<QPushButton>(fixture.Serial(), 1017)->click(); // waiting for the router
        QVERIFY(fixture.Serial().Session().DownloadRunning());
        BoxWatcher boxes;
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        // Flashing is the phase in which the close box would ask. Esc must do neither: the window
        // stays and no question appears.
        fixture.Serial().EnterPhase(Phase::Flashing);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        QVERIFY(boxes.seen.isEmpty());

        // The download is still running, but the phase is back to one before any writing. The same
        // window that ignored Esc now closes through its close box without a question.
        fixture.Serial().EnterPhase(Phase::WaitingForRouter);
        QVERIFY(dialog.close()); // nothing written yet: no question
        QVERIFY(boxes.seen.isEmpty());

        // The counterpart: with no download started on either page, Esc closes the window as in an
        // ordinary dialog.
        DialogOnPtys idle;
        idle.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(idle.dialog.get()));
        QTest::keyClick(idle.dialog.get(), Qt::Key_Escape);
        QVERIFY(!idle.dialog->isVisible());
    }

    // No server on the TFTP port: the Part's box, then the window works on without the
    // network page.
    void windowStaysOpenWhenTheTftpPortIsTaken()
    {
        // This socket occupies a port for the window to collide with. The zeroed address asks for
        // port 0 on all interfaces, so the system picks a free one, and getsockname then tells
        // which.
        const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        QCOMPARE(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        socklen_t length = sizeof any;
        ::getsockname(held, reinterpret_cast<sockaddr*>(&any), &length);
        // The port comes back in network byte order and is converted before it is written as
        // decimal text. It has to be in the environment before the fixture builds its window.
        qputenv("OSTREL_TFTP_PORT", QByteArray::number(ntohs(any.sin_port)));
        // Declared before the fixture because the box comes up while the window is being built,
        // before it is ever shown.
        BoxWatcher boxes;
        DialogOnPtys fixture;
        // Set back to 0 once this window has been built, so that the windows of later tests do not
        // ask for the port held here.
        qputenv("OSTREL_TFTP_PORT", "0");
        ::close(held);
        fixture.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.dialog.get()));
        QCOMPARE(boxes.seen.size(), 1);
        QVERIFY(boxes.seen.front().text.contains(QStringLiteral("already in use")));

        // Start on the page without a server gives its reason twice, in a box and in the log pane,
        // and starts nothing.
        ControlOf<QPushButton>(fixture.Network(), 1010)->click();
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen.back().text, fixture.Network().Unavailable());
        QVERIFY(!fixture.Network().Session().DownloadRunning());
        QVERIFY(ControlOf<QPlainTextEdit>(fixture.Network(), 1002)->toPlainText().contains(fixture.Network().Unavailable()));

        fixture.dialog->Tabs().Bar().setCurrentIndex(1);
        ControlOf<QPushButton>(fixture.Serial(), 1017)->click();
        QVERIFY(fixture.Serial().Session().DownloadRunning());
        // An interrupt arriving on the serial port shows that the download really got going,
        // beyond the session's flag being set.
        QVERIFY(fixture.serialPty.ReceiveUntil("\x03", 2000).find('\x03') != std::string::npos);
        QCOMPARE(boxes.seen.size(), 2);
        QVERIFY(fixture.dialog->isVisible());
    }

    // The second window opens as the first was left.
    void choicesAreRememberedBetweenRuns()
    {
        QString image;
        // Both are declared outside the inner block, so the image file is still there when the
        // second window looks for the remembered path.
        QTemporaryDir folder;
        {
            DialogOnPtys first;
            image = MakeImage(folder, "firmware.bin", 0xFB0000);
            // Replaces the fixture's chooser, so the serial page ends up with a different image
            // from the network page and a mix-up between the two would show.
            first.Serial().SetFileChooser([&](QWidget*) { return image; });
            ControlOf<QPushButton>(first.Serial(), 1015)->click();
            // The fixture ticked this box on both pages. Clearing it here alone shows later that
            // each page remembers its own; the save box, 1032, is set on this page only for the
            // same reason.
            ControlOf<QCheckBox>(first.Serial(), 1016)->setChecked(false);
            ControlOf<QComboBox>(first.Serial(), 1030)->setCurrentText(QStringLiteral("ar7241-8m"));
            ControlOf<QCheckBox>(first.Serial(), 1032)->setChecked(true);
            ControlOf<QComboBox>(first.Network(), 1026)->setCurrentText(QStringLiteral("auto"));
            first.dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(first.dialog.get()));
            first.dialog->Tabs().Bar().setCurrentIndex(1);
            // The offset makes the size differ from the minimum in both directions, so a second
            // window that merely opened at its minimum would fail the comparison.
            first.dialog->resize(first.dialog->minimumSize() + QSize(111, 77));
            QTRY_COMPARE(first.dialog->size(), first.dialog->minimumSize() + QSize(111, 77));
            const QSize left = first.dialog->size();
            // The first window is left and destroyed before the second is built, so its choices
            // are stored and its ports are released. The fixture itself lives on, which keeps the
            // pseudo-terminals open.
            first.dialog->reject();
            first.dialog.reset();

            // The same ports are offered again: the pseudo-terminals of the first fixture.
            qputenv("OSTREL_PORTS", QByteArray::fromStdString(first.networkPty.SlavePath() + ":" + first.serialPty.SlavePath()));
            // A bare window, with no Prepare: whatever it shows below comes from the remembered
            // choices.
            MainWindow second;
            second.show();
            QVERIFY(QTest::qWaitForWindowExposed(&second));
            QCOMPARE(second.Tabs().GetCurSel(), 1);
            QVERIFY(second.Serial().isVisible() && !second.Network().isVisible());
            QTRY_COMPARE(second.size(), left);
            QCOMPARE(ControlOf<QComboBox>(second.Serial(), 1012)->currentText(), Text(first.serialPty.SlavePath()));
            QCOMPARE(ControlOf<QComboBox>(second.Network(), 1003)->currentText(), Text(first.networkPty.SlavePath()));
            QCOMPARE(ControlOf<QLineEdit>(second.Serial(), 1014)->text(), image);
            // The path must reach the session too. A restored edit box alone would leave an
            // upgrade without its image.
            QCOMPARE(QString::fromStdString(second.Serial().Session().ImagePath()), image);
            QVERIFY(!ControlOf<QCheckBox>(second.Serial(), 1016)->isChecked());
            QVERIFY(ControlOf<QCheckBox>(second.Network(), 1008)->isChecked());
            QCOMPARE(ControlOf<QComboBox>(second.Serial(), 1030)->currentText(), QStringLiteral("ar7241-8m"));
            QCOMPARE(ControlOf<QComboBox>(second.Network(), 1026)->currentText(), QStringLiteral("auto"));
            QVERIFY(ControlOf<QCheckBox>(second.Serial(), 1032)->isChecked());
            QVERIFY(!ControlOf<QCheckBox>(second.Network(), 1028)->isChecked());
        }
    }

    // At its smallest the window still keeps every control clear of the others.
    void minimumSizeKeepsControlsApart()
    {
        MainWindow dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Qt raises a size below the minimum to the minimum, so asking for 100 by 100 gives the
        // smallest window allowed.
        dialog.resize(100, 100);
        QTRY_COMPARE(dialog.size(), dialog.minimumSize());
        for (const int tab : {0, 1}) {
            dialog.Tabs().Bar().setCurrentIndex(tab); // a hidden page is laid out when shown
            UpgradePage* page = tab == 0 ? static_cast<UpgradePage*>(&dialog.Network()) : &dialog.Serial();
            QVERIFY(page->isVisible());
            // The empty name matches every widget. Only direct children are taken, because the
            // parts inside a control, such as a text pane's viewport, naturally overlap it.
            const QList<QWidget*> controls = page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
            for (qsizetype i = 0; i < controls.size(); ++i) {
                QVERIFY2(page->rect().contains(controls[i]->geometry()), qPrintable(controls[i]->objectName()));
                // Starting at i + 1 compares each pair once and no control with itself: three
                // controls give 0-1, 0-2 and 1-2. Controls whose edges merely touch do not count
                // as intersecting.
                for (qsizetype j = i + 1; j < controls.size(); ++j)
                    QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                             qPrintable(controls[i]->objectName() + " and " + controls[j]->objectName()));
            }
        }
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"

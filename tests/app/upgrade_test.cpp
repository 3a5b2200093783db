// Whole upgrades from the main window, against the router simulator: the technician picks
// the port and the image, ticks the box, presses Start and powers the router on. Each test
// leaves a screenshot of its page in the build folder.
#include "app/application_name.h"
#include "app/main_window.h"
#include "gui_support.h"
#include "router_bench.h"
#include "frontend/messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace ostrel;

namespace {

constexpr qint64 kBootLoaderSize = 131079;

// Whole upgrades on the bench, with the box that ends them.
struct Bench : RouterBench {
    Bench() : RouterBench(kBootLoaderSize) {}
    void RunUpgrade(UpgradePage& page, int ports, int browse, int check, int start)
    {
        StartUpgrade(page, ports, browse, check, start, true);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(boxes.WaitForBoxes(1, 60000), router->Diagnostics().c_str());
    }
    void VerifySuccess(UpgradePage& page, int start)
    {
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.front().text.section('\n', 0, 0), QStringLiteral("Download Success!"));
        QCOMPARE(boxes.seen.front().title, ApplicationName());
        QCOMPARE(boxes.seen.front().icon, QMessageBox::Information); // a success's box, with its icon
        QTRY_COMPARE(ControlOf<QPushButton>(page, start)->text(), QStringLiteral("Start"));
        QVERIFY(ControlOf<QPushButton>(page, start)->isEnabled());
        QVERIFY(!page.Session().DownloadRunning());
        // The boot loader landed at the start of the flash.
        QFile flash(flashFile), written(image);
        QVERIFY(flash.open(QIODevice::ReadOnly) && written.open(QIODevice::ReadOnly));
        QCOMPARE(flash.read(kBootLoaderSize), written.readAll());
        // The status row followed the transfer to its end, and the upgrade to its.
        const std::optional<TransferFigures> transfer = page.LastTransfer();
        QVERIFY(transfer);
        QCOMPARE(transfer->done, std::uint64_t(kBootLoaderSize));
        QCOMPARE(transfer->total, std::uint64_t(kBootLoaderSize));
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Done"));
        QCOMPARE(page.ProgressPercent(), 100);
    }
    void Screenshot(int tab, const QString& name)
    {
        dialog->Tabs().Bar().setCurrentIndex(tab);
        QVERIFY(RouterBench::Screenshot(name));
    }
};

QStringList LinesOf(const QPlainTextEdit& log)
{
    return log.toPlainText().split('\n');
}

} // namespace

class UpgradeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { PrepareWindowTests(); }
    void init() { QSettings(QStringLiteral("ostrel"), QStringLiteral("ostrel")).clear(); }

    void networkUpgrade()
    {
        Bench bench;
        bench.StartRouter();
        NetworkPage& page = bench.dialog->Network();
        if (auto* addresses = ControlOf<QComboBox>(page, 1005); addresses->count() == 0)
            addresses->addItem(QStringLiteral("127.0.0.1")); // the router is told to use loopback anyway
        bench.RunUpgrade(page, 1003, 1009, 1008, 1010);
        if (QTest::currentTestFailed())
            return;
        bench.VerifySuccess(page, 1010);

        const QString log = ControlOf<QPlainTextEdit>(page, 1002)->toPlainText();
        QVERIFY(log.contains(QStringLiteral("ar7240> ")));
        QVERIFY(log.contains(QStringLiteral("tftp 81000000 boot.bin")));
        QVERIFY(log.contains(QStringLiteral("Bytes transferred = %1").arg(kBootLoaderSize)));
        bench.Screenshot(0, QStringLiteral("ostrel-network-page.png"));
    }

    // The window shows the checks' outcomes with the same first lines as the command line.
    void failedChecks_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("firstLine");
        for (int tab : {0, 1}) {
            const QString page = tab == 0 ? QStringLiteral("network") : QStringLiteral("serial");
            QTest::newRow(qPrintable(page + ": image changed in RAM"))
                << tab << QStringLiteral("--ram-corrupt=100") << QString::fromUtf8(messages::kRamMismatch);
            QTest::newRow(qPrintable(page + ": flash keeps old bytes"))
                << tab << QStringLiteral("--flash-fail") << QString::fromUtf8(messages::kWriteFlashFail);
        }
        QTest::newRow("serial: a monitor without loady")
            << 1 << QStringLiteral("--without=loady") << QString::fromUtf8(messages::kNoLoady);
    }
    void failedChecks()
    {
        QFETCH(int, tab);
        QFETCH(QString, fault);
        QFETCH(QString, firstLine);
        Bench bench;
        const std::vector<std::string> extra = fault.contains('=')
            ? std::vector<std::string>{fault.section('=', 0, 0).toStdString(), fault.section('=', 1).toStdString()}
            : std::vector<std::string>{fault.toStdString()};
        bench.StartRouter(extra);
        bench.dialog->Tabs().Bar().setCurrentIndex(tab);
        if (tab == 0) {
            NetworkPage& page = bench.dialog->Network();
            if (auto* addresses = ControlOf<QComboBox>(page, 1005); addresses->count() == 0)
                addresses->addItem(QStringLiteral("127.0.0.1"));
            bench.RunUpgrade(page, 1003, 1009, 1008, 1010);
        } else {
            bench.RunUpgrade(bench.dialog->Serial(), 1012, 1015, 1016, 1017);
        }
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(bench.boxes.seen.size(), 1);
        QCOMPARE(bench.boxes.seen.front().text.section('\n', 0, 0), firstLine);
        QCOMPARE(bench.boxes.seen.front().icon, QMessageBox::Critical);
        // The run has ended: Start is offered again, and the port stays open.
        UpgradePage& page = tab == 0 ? static_cast<UpgradePage&>(bench.dialog->Network()) : bench.dialog->Serial();
        QTRY_VERIFY(!page.Session().WorkerRunning());
        QCOMPARE(ControlOf<QPushButton>(page, tab == 0 ? 1010 : 1017)->text(), QStringLiteral("Start"));
        QVERIFY(!page.Session().DownloadRunning());
        QCOMPARE(ControlOf<QPushButton>(page, tab == 0 ? 1004 : 1013)->text(), QStringLiteral("Close"));
    }

    void serialUpgrade()
    {
        Bench bench;
        bench.StartRouter();
        SerialPage& page = bench.dialog->Serial();
        bench.dialog->Tabs().Bar().setCurrentIndex(1);
        bench.RunUpgrade(page, 1012, 1015, 1016, 1017);
        if (QTest::currentTestFailed())
            return;
        bench.VerifySuccess(page, 1017);

        // During the transfer the pane shows its progress lines, one every 10% (the status row
        // shows the rest), and nothing else.
        const QStringList lines = LinesOf(*ControlOf<QPlainTextEdit>(page, 1011));
        // The first one follows the receiver's 'C' requests that came before the transfer.
        static const QRegularExpression progress(
            QStringLiteral("^C* *\\d+ bytes of %1 - +\\d+% $").arg(kBootLoaderSize));
        const qsizetype first = lines.indexOf(progress);
        const qsizetype last = lines.lastIndexOf(progress);
        QVERIFY(first > 0);
        QCOMPARE(last - first + 1, 11);
        for (qsizetype i = first; i <= last; ++i)
            QVERIFY2(progress.match(lines[i]).hasMatch(), qPrintable(lines[i]));
        QVERIFY(lines[first].endsWith(QStringLiteral("       0 bytes of 131079 -   0% ")));
        QCOMPARE(lines[last], QStringLiteral("  131079 bytes of 131079 - 100% "));
        // Before it the router's words, after it the router's output again.
        QVERIFY(lines.mid(0, first).join('\n').contains(QStringLiteral("loady 81000000")));
        QVERIFY(lines.mid(last + 1).join('\n').contains(QStringLiteral("cp.b 81000000 9f000000 40000")));
        bench.Screenshot(1, QStringLiteral("ostrel-serial-page.png"));

        // The run read the router's map: Back up offers its protected partitions too.
        QStringList offered;
        page.SetAreaChooser([&](QWidget*, const QStringList& areas) {
            offered = areas;
            return QString(); // cancelled
        });
        ControlOf<QPushButton>(page, 1031)->click();
        QVERIFY2(offered.contains(QStringLiteral("art")) && offered.contains(QStringLiteral("u-boot-env")),
                 qPrintable(offered.join(',')));
    }

    // The Router choice and the box for saving the target first reach the session: the
    // built-in layout is refused on another board, that board's own layout flashes it, after
    // saving the boot loader area it erases.
    void routerChoiceAndSaveFirst_data()
    {
        QTest::addColumn<int>("tab");
        QTest::newRow("network page") << 0;
        QTest::newRow("serial page") << 1;
    }
    void routerChoiceAndSaveFirst()
    {
        QFETCH(int, tab);
        constexpr qint64 kSmallBootLoader = 100000; // the board's area is 128 KiB
        RouterBench bench(kSmallBootLoader);
        qputenv("XDG_DATA_HOME", QFile::encodeName(bench.folder.filePath("data")));
        bench.StartRouter({"--board", "ar7241-8m"});
        bench.dialog->Tabs().Bar().setCurrentIndex(tab);
        UpgradePage& page = tab == 0 ? static_cast<UpgradePage&>(bench.dialog->Network()) : bench.dialog->Serial();
        const int ports = tab == 0 ? 1003 : 1012, browse = tab == 0 ? 1009 : 1015, check = tab == 0 ? 1008 : 1016,
                  start = tab == 0 ? 1010 : 1017, routers = tab == 0 ? 1026 : 1030, saveFirst = tab == 0 ? 1028 : 1032;
        if (auto* addresses = ControlOf<QComboBox>(bench.dialog->Network(), 1005); addresses->count() == 0)
            addresses->addItem(QStringLiteral("127.0.0.1"));
        QCOMPARE(ControlOf<QComboBox>(page, routers)->currentText(), QStringLiteral("ar7240-16m"));
        bench.StartUpgrade(page, ports, browse, check, start, true);
        QVERIFY2(bench.boxes.WaitForBoxes(1, 60000), bench.router->Diagnostics().c_str());
        QCOMPARE(bench.boxes.seen.front().text.section('\n', 0, 0), QString::fromLatin1(messages::kTargetRefused));
        QTRY_VERIFY(!page.Session().WorkerRunning());
        if (page.Session().DownloadRunning())
            ControlOf<QPushButton>(page, start)->click(); // the failed run's Close

        ControlOf<QComboBox>(page, routers)->setCurrentText(QStringLiteral("ar7241-8m"));
        ControlOf<QCheckBox>(page, saveFirst)->setChecked(true);
        bench.boxes.seen.clear();
        ControlOf<QPushButton>(page, start)->click();
        QVERIFY(page.Session().DownloadRunning());
        QVERIFY2(bench.boxes.WaitForBoxes(1, 60000), bench.router->Diagnostics().c_str());
        QCOMPARE(bench.boxes.seen.front().text.section('\n', 0, 0), QString::fromLatin1(messages::kSuccess));
        QCOMPARE(QString::fromStdString(page.Session().LayoutChoice()), QStringLiteral("ar7241-8m"));
        QVERIFY(page.Session().saveTargetFirst);
        QFile flash(bench.flashFile), written(bench.image);
        QVERIFY(flash.open(QIODevice::ReadOnly) && written.open(QIODevice::ReadOnly));
        const QByteArray before = flash.read(0x20000);
        QCOMPARE(before.left(kSmallBootLoader), written.readAll());
        // The area it erased was saved first, into the backups folder.
        const QStringList saved = QDir(bench.folder.filePath("data/ostrel/backups")).entryList(QDir::Files);
        QCOMPARE(saved.size(), 1);
        QVERIFY2(saved.front().startsWith(QStringLiteral("ar7241-8m-boot-loader-9f000000-")), qPrintable(saved.front()));
        QVERIFY(ControlOf<QPlainTextEdit>(page, tab == 0 ? 1002 : 1011)->toPlainText().contains(QStringLiteral("is saved to")));
        qunsetenv("XDG_DATA_HOME");
    }

    // Back up reads the chosen area into the chosen file: the file is what the flash holds,
    // and the save dialog suggested the backups folder's name for it.
    void backUpSavesTheArea()
    {
        RouterBench bench(kBootLoaderSize);
        qputenv("XDG_DATA_HOME", QFile::encodeName(bench.folder.filePath("data")));
        bench.StartRouter({"--board", "ar7241-8m"});
        bench.dialog->Tabs().Bar().setCurrentIndex(1);
        SerialPage& page = bench.dialog->Serial();
        QVERIFY(SelectPort(*ControlOf<QComboBox>(page, 1012), bench.routerTty));
        ControlOf<QComboBox>(page, 1030)->setCurrentText(QStringLiteral("ar7241-8m"));
        QStringList offered;
        page.SetAreaChooser([&](QWidget*, const QStringList& areas) {
            offered = areas;
            return QStringLiteral("calibration");
        });
        QString suggested;
        const QString target = bench.folder.filePath("art.bin");
        page.SetBackupChooser([&](QWidget*, const QString& name) {
            suggested = name;
            return target;
        });
        ControlOf<QPushButton>(page, 1031)->click();
        QVERIFY(page.Session().DownloadRunning());
        QCOMPARE(ControlOf<QPushButton>(page, 1017)->text(), QStringLiteral("Close")); // Stop ends it
        // A second one while it runs is refused.
        ControlOf<QPushButton>(page, 1031)->click();
        QVERIFY(bench.boxes.WaitForBoxes(1, 5000));
        QCOMPARE(bench.boxes.seen.front().icon, QMessageBox::Critical);
        QVERIFY2(bench.boxes.seen.front().text.startsWith(QStringLiteral("A run is going on")),
                 qPrintable(bench.boxes.seen.front().text));
        bench.boxes.seen.clear();
        bench.router->PowerOn();
        // The status row follows the reading as the command line's bar does, then says "Done".
        static const QRegularExpression reading(QStringLiteral(
            "^Reading the flash \u2014 \\d+%, [\\d.]+ KiB of 64\\.0 KiB, [\\d.]+ KiB/s, [\\d.:]+ s? ?left$"));
        QTRY_VERIFY2_WITH_TIMEOUT(reading.match(page.StatusLine()).hasMatch() && page.ProgressPercent() > 0, qPrintable(page.StatusLine()), 30000);
        QVERIFY2(bench.boxes.WaitForBoxes(1, 60000), bench.router->Diagnostics().c_str());
        QCOMPARE(bench.boxes.seen.front().text.section('\n', 0, 0), QString::fromLatin1(messages::kBackupSaved));
        QCOMPARE(bench.boxes.seen.front().icon, QMessageBox::Information);
        // The log's result line stands on its own, not after the monitor's prompt.
        static const QRegularExpression result(QStringLiteral("^art \\(0x9f7f0000, 64 KiB, CRC-32 [0-9a-f]{8}\\) is saved to "));
        const QStringList logLines = ControlOf<QPlainTextEdit>(page, 1011)->toPlainText().split('\n');
        QVERIFY2(std::any_of(logLines.begin(), logLines.end(), [](const QString& line) { return result.match(line).hasMatch(); }),
                 qPrintable(logLines.join('\n').right(600)));
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Done"));
        QCOMPARE(page.ProgressPercent(), 100);
        QCOMPARE(offered, QStringList({"boot-loader", "calibration", "flash", "art"}));
        QVERIFY2(QFileInfo(suggested).fileName().startsWith(QStringLiteral("ar7241-8m-art-9f7f0000-")), qPrintable(suggested));
        QFile flash(bench.flashFile), backup(target);
        QVERIFY(flash.open(QIODevice::ReadOnly) && backup.open(QIODevice::ReadOnly));
        QVERIFY(flash.seek(0x7f0000));
        const QByteArray saved = backup.readAll();
        QCOMPARE(saved.size(), 0x10000);
        QVERIFY(saved == flash.read(0x10000));
        QTRY_COMPARE(ControlOf<QPushButton>(page, 1017)->text(), QStringLiteral("Start"));
        qunsetenv("XDG_DATA_HOME");
    }

    // The serial page's Stop during the YMODEM send: the send ends at once, the flash is
    // not touched, and the page is ready again.
    void stopDuringTheSend()
    {
        RouterBench bench(0xFB0000);
        bench.StartRouter();
        SerialPage& page = bench.dialog->Serial();
        bench.dialog->Tabs().Bar().setCurrentIndex(1);
        bench.StartUpgrade(page, 1012, 1015, 1016, 1017, false);
        auto* start = ControlOf<QPushButton>(page, 1017);
        QTRY_VERIFY_WITH_TIMEOUT(page.LastTransfer() && page.LastTransfer()->done > 64 * 1024, 30000);
        QCOMPARE(page.CurrentPhase(), Phase::Sending);
        QVERIFY(start->isEnabled());
        QCOMPARE(start->text(), QStringLiteral("Close"));

        start->click();
        QVERIFY(QTest::qWaitFor([&] { return !page.Session().WorkerRunning(); }, 10000));
        QVERIFY(bench.boxes.WaitForBoxes(1, 5000));
        QCOMPARE(bench.boxes.seen.front().text,
                 QStringLiteral("Stop\nStopped: the load was cancelled; the router is at its prompt"));
        QVERIFY(!page.Session().DownloadRunning());
        QVERIFY(!page.Session().Console().IsConsoleOpen());
        QTRY_COMPARE(start->text(), QStringLiteral("Start"));
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Stopped"));
        QVERIFY(page.LastTransfer()->done < page.LastTransfer()->total);
    }
};

QTEST_MAIN(UpgradeTest)
#include "upgrade_test.moc"

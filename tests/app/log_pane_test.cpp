// The log pane takes any byte the router sends: the pane shows text, with control bytes and
// bytes that are not UTF-8 text escaped, and the saved log keeps the bytes as they came.
#include "gui_support.h"
#include "app/network_page.h"
#include "app/serial_page.h"
#include "support/pane_bytes.h"
#include "support/pty_pair.h"

#include <QComboBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <memory>
#include <thread>

using namespace ostrel;
using namespace pane_bytes;

namespace {

struct PaneIds {
    int log, ports, open;
};

} // namespace

class LogPaneTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { PrepareWindowTests(); }

    void anyBytes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("singleBytes");
        const auto every = QByteArray::fromStdString(EveryByteValue());
        const auto random = QByteArray::fromStdString(RandomBytes(1 << 20));
        QTest::newRow("network page, every byte value") << "network" << every << true;
        QTest::newRow("serial page, every byte value") << "serial" << every << true;
        QTest::newRow("network page, a megabyte of random bytes") << "network" << random << false;
        QTest::newRow("serial page, a megabyte of random bytes") << "serial" << random << false;
    }
    // The bytes come over the console line as a router would send them, read by the page's
    // own reader in whatever pieces the line gives.
    void anyBytes()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, singleBytes);
        const bool network = kind == QLatin1String("network");
        const PaneIds ids = network ? PaneIds{1002, 1003, 1004} : PaneIds{1011, 1012, 1013};
        PtyPair pty;
        qputenv("OSTREL_PORTS", QByteArray::fromStdString(pty.SlavePath()));
        std::unique_ptr<UpgradePage> page;
        if (network)
            page = std::make_unique<NetworkPage>();
        else
            page = std::make_unique<SerialPage>();
        QVERIFY(SelectPort(*ControlOf<QComboBox>(*page, ids.ports), QString::fromStdString(pty.SlavePath())));
        ControlOf<QPushButton>(*page, ids.open)->click();
        QCOMPARE(ControlOf<QPushButton>(*page, ids.open)->text(), QStringLiteral("Close"));

        const std::string sent = kBefore + bytes.toStdString() + kAfter;
        std::thread router([&] { pty.Send(sent); }); // the window thread shows what comes meanwhile
        auto* log = ControlOf<QPlainTextEdit>(*page, ids.log);
        QTRY_VERIFY_WITH_TIMEOUT(log->document()->lastBlock().previous().text() == QStringLiteral("--- the bytes end"), 60000);
        router.join();

        const QString pane = log->toPlainText();
        const qsizetype begin = pane.indexOf(QStringLiteral("--- the bytes begin\n"));
        QVERIFY(begin >= 0);
        const std::string shown = pane.mid(begin).toUtf8().toStdString();
        if (singleBytes) {
            QCOMPARE(shown, "--- the bytes begin\n" + ExpectedForSingleBytes(bytes.toStdString(), "\n") + "\n--- the bytes end\n");
        }
        for (const QChar c : pane) // nothing the pane would lay out as a control
            QVERIFY2(c == QLatin1Char('\n') || c == QLatin1Char('\t') || c.category() != QChar::Other_Control,
                     qPrintable(QString::number(c.unicode(), 16)));
        QVERIFY(!pane.contains(QChar::ReplacementCharacter));

        QTemporaryDir folder;
        const QString saved = folder.filePath(QStringLiteral("bytes.log"));
        page->SetSaveChooser([&](QWidget*) { return saved; });
        page->SaveLogAs();
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll().contains(QByteArray::fromStdString(sent)), "the saved log keeps the bytes as they came");
    }
};

QTEST_MAIN(LogPaneTest)
#include "log_pane_test.moc"

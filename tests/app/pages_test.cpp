// The two upgrade pages on their own: their templates, handlers, Start checks, layout, log
// pane and the TFTP server's start.
#include "app/application_name.h"
#include "app/dialog_units.h"
#include "gui_support.h"
#include "support/image_fixtures.h"
#include "app/network_page.h"
#include "host/host_addresses.h"
#include "support/pty_pair.h"
#include "app/serial_page.h"
#include "upgrade/log_header.h"
#include "upgrade/serial_upgrade.h"
#include "ymodem/in_file.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextLayout>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;

namespace {

// The numbers of the controls both pages have.
struct PageIds {
    int log, ports, open, file, browse, check, start;
};
constexpr PageIds kNetworkIds{1002, 1003, 1004, 1006, 1009, 1008, 1010};
constexpr PageIds kSerialIds{1011, 1012, 1013, 1014, 1015, 1016, 1017};

struct Expected {
    int id;
    const char* className;
    const char* caption;
    int x, y, width, height;
};

// The templates in their order, which is the tab order.
const std::vector<Expected> kNetworkTemplate = {
    {1018, "QLabel", "COM:", 3, 277, 19, 8},
    {1003, "QComboBox", "", 25, 275, 39, 30},
    {1004, "QPushButton", "Open", 66, 274, 23, 14},
    {1005, "QComboBox", "", 105, 275, 79, 30},
    {1019, "QLabel", "IP:", 93, 277, 10, 8},
    {1020, "QLabel", "File:", 220, 277, 14, 8},
    {1006, "QLineEdit", "", 234, 275, 113, 14},
    {1007, "QPushButton", "Reflash", 186, 275, 30, 14},
    {1008, "QCheckBox", "Bootloader", 380, 277, 51, 10},
    {1009, "QPushButton", "<<", 350, 275, 19, 14},
    {1010, "QPushButton", "Start", 439, 274, 35, 14},
    {1002, "QPlainTextEdit", "", 0, 0, 483, 272},
    {1025, "QLabel", "Router:", 3, 261, 26, 8},
    {1026, "QComboBox", "", 31, 259, 80, 60},
    {1027, "QPushButton", "Back up", 115, 258, 35, 14},
    {1028, "QCheckBox", "Save the area before writing", 156, 260, 110, 10},
};
const std::vector<Expected> kSerialTemplate = {
    {1011, "QPlainTextEdit", "", 0, 0, 483, 272},
    {1023, "QLabel", "COM:", 3, 277, 19, 8},
    {1012, "QComboBox", "", 22, 275, 40, 30},
    {1013, "QPushButton", "Open", 65, 274, 33, 14},
    {1024, "QLabel", "File:", 104, 277, 14, 8},
    {1014, "QLineEdit", "", 121, 274, 135, 14},
    {1015, "QPushButton", "<<", 261, 274, 23, 14},
    {1016, "QCheckBox", "BootLoader", 301, 276, 53, 10},
    {1017, "QPushButton", "Start", 369, 274, 38, 14},
    {1029, "QLabel", "Router:", 3, 261, 26, 8},
    {1030, "QComboBox", "", 31, 259, 80, 60},
    {1031, "QPushButton", "Back up", 115, 258, 35, 14},
    {1032, "QCheckBox", "Save the area before writing", 156, 260, 110, 10},
};

bool IsNetwork(const QString& kind)
{
    return kind == QLatin1String("network");
}

std::unique_ptr<UpgradePage> MakePage(const QString& kind)
{
    if (IsNetwork(kind))
        return std::make_unique<NetworkPage>();
    return std::make_unique<SerialPage>();
}

const PageIds& IdsOf(const QString& kind)
{
    return IsNetwork(kind) ? kNetworkIds : kSerialIds;
}

QString CaptionOf(const QWidget& control)
{
    if (auto* button = qobject_cast<const QAbstractButton*>(&control))
        return button->text();
    if (auto* label = qobject_cast<const QLabel*>(&control))
        return label->text();
    return {};
}

// The page's numbered controls in the order the Tab key visits them.
std::vector<int> TabOrder(QWidget& page)
{
    std::vector<int> order;
    for (QWidget* widget = page.nextInFocusChain(); widget != &page; widget = widget->nextInFocusChain()) {
        bool numbered = false;
        const int id = widget->objectName().toInt(&numbered);
        if (numbered && (widget->focusPolicy() & Qt::TabFocus) && page.isAncestorOf(widget))
            order.push_back(id);
    }
    return order;
}

QString Text(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

void ChooseImage(UpgradePage& page, const PageIds& ids, const QString& path)
{
    page.SetFileChooser([path](QWidget*) { return path; });
    ControlOf<QPushButton>(page, ids.browse)->click();
}

// A page whose port list offers a pseudo-terminal, selected.
struct PageOnPty {
    explicit PageOnPty(const QString& kind) : ids(IdsOf(kind))
    {
        qputenv("OSTREL_PORTS", QByteArray::fromStdString(pty.SlavePath()));
        page = MakePage(kind);
        SelectPort(*ControlOf<QComboBox>(*page, ids.ports), Text(pty.SlavePath()));
        // A machine without a network address still runs the network page's cases.
        if (auto* addresses = ControlOf<QComboBox>(*page, 1005); addresses && addresses->count() == 0)
            addresses->addItem(QStringLiteral("127.0.0.1"));
    }
    QPushButton* Button(int id) const { return ControlOf<QPushButton>(*page, id); }

    PtyPair pty;
    const PageIds& ids;
    std::unique_ptr<UpgradePage> page;
};

// A UDP port of this machine held for the test's lifetime.
struct HeldUdpPort {
    HeldUdpPort()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t length = sizeof any;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
        port = ntohs(any.sin_port);
    }
    ~HeldUdpPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

} // namespace

class PagesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { PrepareWindowTests(); }

    void templateControls_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("network page") << "network";
        QTest::newRow("serial page") << "serial";
    }
    void templateControls()
    {
        QFETCH(QString, kind);
        const auto page = MakePage(kind);
        const std::vector<Expected>& controls = IsNetwork(kind) ? kNetworkTemplate : kSerialTemplate;
        const DialogUnits units(page->font());
        QCOMPARE(page->font().pointSize(), 8);
        QCOMPARE(page->metaObject()->className(), IsNetwork(kind) ? "ostrel::NetworkPage" : "ostrel::SerialPage");
        QCOMPARE(page->size(), QSize(units.X(484), units.Y(IsNetwork(kind) ? 293 : 290)));
        std::vector<int> tabStops;
        for (const Expected& expected : controls) {
            QWidget* control = ControlOf<QWidget>(*page, expected.id);
            QVERIFY2(control, qPrintable(QString::number(expected.id)));
            QVERIFY2(control->inherits(expected.className), qPrintable(QString::number(expected.id)));
            QCOMPARE(CaptionOf(*control), QString::fromLatin1(expected.caption));
            QRect place = units.Rect(expected.x, expected.y, expected.width, expected.height);
            if (qobject_cast<QComboBox*>(control))
                place.setHeight(control->sizeHint().height());
            if (expected.id == IdsOf(kind).ports) // the COM field grows to show its entries whole
                place.setWidth(std::max(place.width(), control->width()));
            QCOMPARE(control->geometry(), place);
            if (std::string_view(expected.className) != "QLabel")
                tabStops.push_back(expected.id);
        }
        QCOMPARE(TabOrder(*page), tabStops);

        const PageIds& ids = IdsOf(kind);
        auto* log = ControlOf<QPlainTextEdit>(*page, ids.log);
        QVERIFY(log->isReadOnly());
        QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(log->font().pixelSize(), 16);
        QCOMPARE(log->font().weight(), QFont::Thin);
        QCOMPARE(log->font().family(), QStringLiteral("Aerial"));
        QVERIFY(!ControlOf<QCheckBox>(*page, ids.check)->isChecked());
        QVERIFY(ControlOf<QComboBox>(*page, ids.ports)->isEditable());
        // The Router choice: the built-in layout, the layout files' ones, auto; nothing typed.
        auto* routers = ControlOf<QComboBox>(*page, IsNetwork(kind) ? 1026 : 1030);
        QVERIFY(!routers->isEditable());
        QStringList names;
        for (int i = 0; i < routers->count(); ++i)
            names << routers->itemText(i);
        QCOMPARE(names, QStringList({"ar7240-16m", "ar7240-outdoor-8m", "ar7241-8m", "ar9132-8m", "ar9331-4m", "auto"}));
        QCOMPARE(routers->currentIndex(), 0);
        QVERIFY(!ControlOf<QCheckBox>(*page, IsNetwork(kind) ? 1028 : 1032)->isChecked());
    }

    void instructionLines_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("lines");
        const QString step = "Step:", note = "\t<Note: Please do not connect power supply for the router>",
                      serial = "\t*.Connect router's serial port to PC's serial port",
                      browse = "\t*.Click the button of \"<<\", and select the image",
                      start = "\t*.Click the button of \"Start\"", power = "\t*.Power on the router";
        QTest::newRow("network page")
            << "network"
            << QStringList{step, note, serial, "\t*.Connect router's ethernet port to PC's NIC",
                           "\t*.Select the IP address of your PC which is the same segment with the Router",
                           "\t*.Turn off the firewall of your PC and other Antivirus software",
                           "\t  (or, narrower: let UDP port 69 in on the router's side: sudo ufw allow in on eth0 to "
                           "any port 69 proto udp)",
                           browse, start, power};
        QTest::newRow("serial page") << "serial" << QStringList{step, note, serial, browse, start, power};
    }
    void instructionLines()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, lines);
        const auto page = MakePage(kind);
        QCOMPARE(ControlOf<QPlainTextEdit>(*page, IdsOf(kind).log)->toPlainText(), lines.join('\n') + '\n');
    }

    void startChecks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("size"); // -1: no file chosen
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<bool>("noAddress");
        QTest::addColumn<QString>("text"); // empty: accepted; "*": the file error's own text
        QTest::addColumn<QString>("caption");
        const QString wrong = "file you selected is error", error = "Error";
        struct Row {
            const char* name;
            qint64 size;
            bool ticked;
            QString text;
            QString caption;
        };
        const Row rows[] = {
            {"65536, ticked", 65536, true, wrong, error},
            {"65537, ticked", 65537, true, "", ""},
            {"262143, ticked", 262143, true, "", ""},
            {"262144, ticked", 262144, true, "", ""},
            {"262145, ticked", 262145, true, wrong, error},
            {"0xFB0000, not ticked", 0xFB0000, false, "", ""},
            {"0xFB0000, ticked", 0xFB0000, true, wrong, error},
            {"0xFB0001, not ticked", 0xFB0001, false, wrong, error},
            {"0x1000001, not ticked", 0x1000001, false, wrong, error},
            {"boot loader, not ticked", 100000, false, wrong, error},
            {"empty file", 0, false, "please select the downloaded file", error},
            {"no file chosen", -1, true, "please select the downloaded file", error},
        };
        for (const char* kind : {"network", "serial"})
            for (const Row& row : rows)
                QTest::addRow("%s: %s", kind, row.name)
                    << kind << row.size << row.ticked << false << row.text << row.caption;
        QTest::newRow("network: no PC address") << "network" << qint64(65537) << true << true
                                            << "your pc'NIC is not avaiable" << "";
    }
    void startChecks()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, size);
        QFETCH(bool, ticked);
        QFETCH(bool, noAddress);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        PageOnPty fixture(kind);
        UpgradePage& page = *fixture.page;
        const PageIds& ids = fixture.ids;
        QTemporaryDir folder;
        if (size >= 0)
            ChooseImage(page, ids, MakeImage(folder, "image.bin", size));
        ControlOf<QCheckBox>(page, ids.check)->setChecked(ticked);
        if (noAddress)
            ControlOf<QComboBox>(page, 1005)->clear();
        BoxWatcher boxes;
        QPushButton* start = fixture.Button(ids.start);
        QPushButton* open = fixture.Button(ids.open);
        QVERIFY(!page.Session().Console().IsConsoleOpen());

        start->click();

        QVERIFY(page.Session().Console().IsConsoleOpen()); // Start opened it, whatever came next
        QCOMPARE(open->text(), QStringLiteral("Close"));
        if (text.isEmpty()) {
            QVERIFY(boxes.seen.isEmpty());
            QVERIFY(page.Session().DownloadRunning());
            QCOMPARE(start->text(), QStringLiteral("Close"));
            start->click(); // Stop
            QVERIFY(!page.Session().DownloadRunning());
            QVERIFY(!page.Session().Console().IsConsoleOpen());
            QCOMPARE(start->text(), QStringLiteral("Start"));
            QCOMPARE(open->text(), QStringLiteral("Open"));
            return;
        }
        QCOMPARE(boxes.seen.size(), 1);
        const SeenBox& box = boxes.seen.front();
        if (text == "*") {
            QVERIFY(!box.text.isEmpty());
        } else {
            QCOMPARE(box.text.split('\n').front(), text);
        }
        if (text == "file you selected is error") {
            // Then why: the size, the accepted sizes.
            QVERIFY2(box.text.contains(QStringLiteral("The file is %1 bytes; accepted are 65537 to 262144 bytes for "
                                                      "a boot loader with the %2 box ticked; exactly 16449536 bytes "
                                                      "for firmware")
                                           .arg(size)
                                           .arg(ControlOf<QCheckBox>(page, ids.check)->text())),
                     qPrintable(box.text));
        }
        QCOMPARE(box.title, caption);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY(!page.Session().DownloadRunning());
        QCOMPARE(start->text(), QStringLiteral("Start"));
        // A refusal leaves the router alone: nobody is told to power it on.
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Ready"));
        QVERIFY(!page.Session().WorkerRunning());
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("viaStart");
        QTest::addColumn<bool>("missingDevice"); // else: nothing selected
        QTest::addColumn<int>("error");
        for (const char* kind : {"network", "serial"})
            for (const bool viaStart : {false, true}) {
                const char* button = viaStart ? "Start" : "Open";
                QTest::addRow("%s, %s: no such device", kind, button) << kind << viaStart << true << ENOENT;
                QTest::addRow("%s, %s: nothing selected", kind, button) << kind << viaStart << false << EINVAL;
            }
    }
    void openFailures()
    {
        QFETCH(QString, kind);
        QFETCH(bool, viaStart);
        QFETCH(bool, missingDevice);
        QFETCH(int, error);
        const PageIds& ids = IdsOf(kind);
        qputenv("OSTREL_PORTS", "/nonexistent/ostrel-tty");
        const auto page = MakePage(kind);
        auto* ports = ControlOf<QComboBox>(*page, ids.ports);
        if (missingDevice)
            QVERIFY(SelectPort(*ports, "/nonexistent/ostrel-tty"));
        else
            ports->setCurrentIndex(-1);
        QTemporaryDir folder;
        ChooseImage(*page, ids, MakeImage(folder, "image.bin", 65537));
        ControlOf<QCheckBox>(*page, ids.check)->setChecked(true);
        BoxWatcher boxes;

        ControlOf<QPushButton>(*page, viaStart ? ids.start : ids.open)->click();

        QCOMPARE(boxes.seen.size(), 1);
        // The system's text first, then the port it was, when there was one.
        const QString systemText = Text(SerialError(static_cast<std::uint32_t>(error)).what());
        QCOMPARE(boxes.seen.front().text.split('\n').front(), systemText);
        if (missingDevice)
            QVERIFY(boxes.seen.front().text.contains(QStringLiteral("The serial port /nonexistent/ostrel-tty could not be opened.")));
        QCOMPARE(boxes.seen.front().title, ApplicationName());
        QCOMPARE(boxes.seen.front().icon, QMessageBox::Critical);
        QVERIFY(!page->Session().Console().IsConsoleOpen());
        QVERIFY(!page->Session().DownloadRunning());
        QCOMPARE(ControlOf<QPushButton>(*page, ids.open)->text(), QStringLiteral("Open"));
        QCOMPARE(ControlOf<QPushButton>(*page, ids.start)->text(), QStringLiteral("Start"));
    }

    void openAndClose_data() { templateControls_data(); }
    void openAndClose()
    {
        QFETCH(QString, kind);
        PageOnPty fixture(kind);
        QPushButton* open = fixture.Button(fixture.ids.open);
        open->click();
        QVERIFY(fixture.page->Session().Console().IsConsoleOpen());
        QCOMPARE(open->text(), QStringLiteral("Close"));
        fixture.pty.Send("U-Boot 1.1.4\r\nar7240> ");
        auto* log = ControlOf<QPlainTextEdit>(*fixture.page, fixture.ids.log);
        QTRY_VERIFY(log->toPlainText().endsWith("U-Boot 1.1.4\nar7240> "));
        open->click();
        QVERIFY(!fixture.page->Session().Console().IsConsoleOpen());
        QCOMPARE(open->text(), QStringLiteral("Open"));
    }

    void fileChoice_data() { templateControls_data(); }
    void fileChoice()
    {
        QFETCH(QString, kind);
        PageOnPty fixture(kind);
        UpgradePage& page = *fixture.page;
        const PageIds& ids = fixture.ids;
        QTemporaryDir folder;
        const QString chosen = MakeImage(folder, "boot.bin", 65537);
        const QString typed = MakeImage(folder, "typed.bin", 12);
        auto* edit = ControlOf<QLineEdit>(page, ids.file);

        ChooseImage(page, ids, chosen);
        QCOMPARE(edit->text(), chosen);
        QCOMPARE(Text(page.Session().ImagePath()), chosen);

        ChooseImage(page, ids, QString()); // cancelled
        QCOMPARE(edit->text(), chosen);
        QCOMPARE(Text(page.Session().ImagePath()), chosen);

        // What the box shows is what Start takes: a path typed or pasted over the chosen one,
        // checked as a chosen one is.
        ControlOf<QCheckBox>(page, ids.check)->setChecked(true);
        BoxWatcher boxes;
        edit->clear();
        QTest::keyClicks(edit, typed);
        QTest::keyClick(edit, Qt::Key_Return); // Start is the page's default button
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.back().text.section('\n', 0, 0), QStringLiteral("file you selected is error"));
        QCOMPARE(Text(page.Session().ImagePath()), typed);
        QVERIFY(!page.Session().DownloadRunning());

        const QString pasted = MakeImage(folder, "pasted.bin", 65537);
        edit->setText(QStringLiteral("  \"%1\" ").arg(pasted)); // as Windows' "Copy as path" gives it
        fixture.Button(ids.start)->click();
        QCOMPARE(boxes.seen.size(), 1);
        QVERIFY(page.Session().DownloadRunning());
        QCOMPARE(Text(page.Session().ImagePath()), pasted);
        QCOMPARE(edit->text(), pasted);
        fixture.Button(ids.start)->click(); // Stop

        const QString missing = folder.filePath(QStringLiteral("missing.bin"));
        edit->setText(missing);
        fixture.Button(ids.start)->click();
        QCOMPARE(boxes.seen.size(), 2);
        QVERIFY2(boxes.seen.back().text.contains(QStringLiteral("Cannot open the image file \"%1\"").arg(missing)),
                 qPrintable(boxes.seen.back().text));
        QVERIFY(!page.Session().DownloadRunning());
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Ready"));
    }

    void fileKindAndTheUnknownBootLoaderQuestion_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("network page") << "network";
        QTest::newRow("serial page") << "serial";
    }
    // The line under the File box says what the file is, chosen or typed; an unknown boot loader
    // is written only after a Yes to a question whose default is No.
    void fileKindAndTheUnknownBootLoaderQuestion()
    {
        QFETCH(QString, kind);
        PageOnPty fixture(kind);
        UpgradePage& page = *fixture.page;
        const PageIds& ids = fixture.ids;
        QTemporaryDir folder;
        const auto write = [&](const QString& name, const ostrel::fixtures::Bytes& bytes) {
            QFile file(folder.filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
            return file.fileName();
        };
        auto* kindLine = ControlOf<QLabel>(page, kind == "network" ? 1033 : 1034);
        QVERIFY(kindLine);
        QCOMPARE(kindLine->text(), QString());
        ChooseImage(page, ids, write("u-boot.bin", ostrel::fixtures::BootloaderImage(0x20000)));
        QCOMPARE(kindLine->text(), QStringLiteral("U-Boot 1.1.4 boot loader, 128 KiB"));
        ControlOf<QLineEdit>(page, ids.file)->setText(write("openwrt.bin", ostrel::fixtures::Legacy(0x3a0000)));
        QCOMPARE(kindLine->text(),
                 QStringLiteral("OpenWrt firmware, legacy image 'MIPS OpenWrt Linux-4.14.221', CRC good, 3.6 MiB"));

        ControlOf<QLineEdit>(page, ids.file)->setText(write("mine.bin", ostrel::fixtures::Random(0x20000)));
        QCOMPARE(kindLine->text(), QStringLiteral("a format ostrel does not know, 128 KiB"));
        ControlOf<QCheckBox>(page, ids.check)->setChecked(true);
        QPushButton* start = fixture.Button(ids.start);
        bool defaultNo = false;
        {
            BoxWatcher no([&](QMessageBox& box) {
                defaultNo = box.defaultButton() == box.button(QMessageBox::No);
                box.button(QMessageBox::No)->click();
            });
            start->click();
            QCOMPARE(no.seen.size(), 1);
            QVERIFY2(no.seen.front().text.contains(QStringLiteral("Write it as the boot loader all the same?")),
                     qPrintable(no.seen.front().text));
        }
        QVERIFY(defaultNo);
        QVERIFY(!page.Session().DownloadRunning());
        QCOMPARE(start->text(), QStringLiteral("Start"));
        BoxWatcher yes([](QMessageBox& box) { box.button(QMessageBox::Yes)->click(); });
        start->click();
        QCOMPARE(yes.seen.size(), 1);
        QVERIFY(page.Session().DownloadRunning());
        QVERIFY(!page.Session().identityOptions.unknownBootloader); // for that Start only
        start->click(); // Stop
        QVERIFY(!page.Session().DownloadRunning());
    }

    void resizeTo600x400_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QList<int>>("row"); // left to right, then Start and the check box
        QTest::addColumn<QList<int>>("upper"); // the row above it, left to right
        QTest::newRow("network page") << "network"
                                      << QList<int>{1018, 1003, 1004, 1019, 1005, 1007, 1020, 1006, 1009, 1010, 1008}
                                      << QList<int>{1025, 1026, 1027, 1028};
        QTest::newRow("serial page") << "serial" << QList<int>{1023, 1012, 1013, 1024, 1014, 1015, 1017, 1016}
                                     << QList<int>{1029, 1030, 1031, 1032};
    }
    void resizeTo600x400()
    {
        QFETCH(QString, kind);
        QFETCH(QList<int>, row);
        QFETCH(QList<int>, upper);
        const auto page = MakePage(kind);
        page->show();
        page->resize(600, 400);
        auto* log = ControlOf<QWidget>(*page, IdsOf(kind).log);
        // Between the log and the two rows, the status row; under the rows the File box's line.
        QTRY_COMPARE(log->geometry(), QRect(0, 0, 600, 302));
        QCOMPARE(page->findChild<QWidget*>(QStringLiteral("progress"))->geometry().bottom() < 324, true);
        QCOMPARE(page->findChild<QWidget*>(QStringLiteral("progress"))->geometry().top() >= 302, true);
        int left = 0;
        for (const int id : upper) {
            QWidget* control = ControlOf<QWidget>(*page, id);
            const int y = qobject_cast<QLabel*>(control) ? 334 : qobject_cast<QCheckBox*>(control) ? 332 : 330;
            QCOMPARE(control->pos(), QPoint(left, y));
            left += control->width() + 5;
        }

        const int checkId = row.takeLast(), startId = row.takeLast();
        int x = 0;
        for (const int id : row) {
            QWidget* control = ControlOf<QWidget>(*page, id);
            const int y = qobject_cast<QLabel*>(control) ? 362 : 358;
            QCOMPARE(control->pos(), QPoint(x, y));
            x += control->width() + 5;
        }
        QWidget* start = ControlOf<QWidget>(*page, startId);
        QWidget* check = ControlOf<QWidget>(*page, checkId);
        QCOMPARE(start->pos(), QPoint(600 - start->width(), 358));
        QCOMPARE(check->pos(), QPoint(600 - start->width() - 5 - check->width(), 360));
        QWidget* file = ControlOf<QWidget>(*page, row[row.size() - 2]);
        QWidget* kindLine = ControlOf<QWidget>(*page, kind == "network" ? 1033 : 1034);
        QCOMPARE(kindLine->pos(), QPoint(file->x(), 385));
    }

    void appendsGoToTheEnd()
    {
        SerialPage page;
        auto* log = ControlOf<QPlainTextEdit>(page, kSerialIds.log);
        const QString before = log->toPlainText();
        QTextCursor selection(log->document());
        selection.setPosition(0);
        selection.setPosition(4, QTextCursor::KeepAnchor); // the technician selected "Step"
        log->setTextCursor(selection);

        std::atomic<bool> done{false};
        std::thread worker([&] {
            page.AppendToLog("from the\b\b\b reader\r\n"); // control characters are left out
            done = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return done.load(); }, 5000));
        worker.join();
        page.AppendToLog("from the window");

        QCOMPARE(log->toPlainText(), before + "from the reader\nfrom the window");
        QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
    }

    void firmwareProgressLines()
    {
        // A firmware image's transfer writes one line per KiB: all of them reach the pane.
        SerialPage page;
        auto* log = ControlOf<QPlainTextEdit>(page, kSerialIds.log);
        const int before = log->blockCount();
        QTemporaryDir folder;
        const QByteArray path = QFile::encodeName(MakeImage(folder, "firmware.bin", 0xFB0000));
        std::atomic<int> lines{0};
        QEventLoop loop;
        QElapsedTimer clock;
        clock.start();
        std::thread worker([&] {
            std::FILE* file = std::fopen(path.constData(), "rb");
            InFile image(file, 0xFB0000,
                         [&page](const std::string& line, std::uint32_t, std::uint32_t) { page.AppendToLog(line); });
            std::uint8_t block[1024];
            while (image.Read(block, sizeof block) > 0)
                ++lines;
            ++lines; // the line before the end
            std::fclose(file);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        worker.join();
        qInfo("16065 progress lines shown in %lld ms", static_cast<long long>(clock.elapsed()));
        QCOMPARE(lines.load(), 16065);
        QCOMPARE(log->blockCount(), before + 16065);
        QCOMPARE(log->document()->findBlockByNumber(log->blockCount() - 2).text(),
                 QStringLiteral("16449536 bytes of 16449536 - 100% "));
    }

    void reflashRefreshesAddresses()
    {
        NetworkPage page;
        auto* addresses = ControlOf<QComboBox>(page, 1005);
        addresses->clear();
        ControlOf<QPushButton>(page, 1007)->click();
        const ChoiceList expected = RefreshAddressList();
        QCOMPARE(addresses->count(), static_cast<int>(expected.entries.size()));
        for (int i = 0; i < addresses->count(); ++i)
            QCOMPARE(addresses->itemText(i), Text(expected.entries[i]));
        QCOMPARE(addresses->currentIndex(), expected.selected);
        QCOMPARE(page.Session().ServerIp(), expected.Selected() ? *expected.Selected() : std::string());
    }

    void tftpStartFailures_data()
    {
        QTest::addColumn<bool>("portInUse"); // else: the setting is no port
        QTest::newRow("port in use") << true;
        QTest::newRow("not a port number") << false;
    }
    void tftpStartFailures()
    {
        QFETCH(bool, portInUse);
        HeldUdpPort held;
        qputenv("OSTREL_TFTP_PORT", portInUse ? QByteArray::number(held.port) : QByteArray("70000"));
        BoxWatcher boxes;
        NetworkPage page;
        qputenv("OSTREL_TFTP_PORT", "0");
        QCOMPARE(page.TftpPort(), 0);

        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.front().icon, QMessageBox::Critical);
        QCOMPARE(boxes.seen.front().title, ApplicationName());
        if (portInUse)
            QCOMPARE(boxes.seen.front().text, QStringLiteral("Error: Port %1 already in use.").arg(held.port));
        else
            QVERIFY(boxes.seen.front().text.contains("OSTREL_TFTP_PORT"));

        // The page stays, says why it cannot be used and how to fix it, and refuses Start so.
        const QString why = page.Unavailable();
        QVERIFY(!why.isEmpty());
        if (portInUse) // this test holds the port: the page names it
            QVERIFY2(why.contains(QStringLiteral("is held by %1 (process %2)")
                                      .arg(QCoreApplication::applicationName().left(15))
                                      .arg(QCoreApplication::applicationPid())),
                     qPrintable(why));
        const QString log = ControlOf<QPlainTextEdit>(page, 1002)->toPlainText();
        QVERIFY2(log.contains(why), qPrintable(log));
        ControlOf<QPushButton>(page, 1010)->click();
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen.back().text, why);
        QCOMPARE(boxes.seen.back().title, QStringLiteral("Error"));
        QVERIFY(!page.Session().Console().IsConsoleOpen());
        QVERIFY(!page.Session().DownloadRunning());
    }

    // The status row in each phase a sequence tells: words, figures, the time so far.
    void statusRowFollowsThePhases()
    {
        NetworkPage page;
        QCOMPARE(page.StatusLine(), QStringLiteral("Ready"));
        page.EnterPhase(Phase::WaitingForRouter);
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Waiting for the router: power it on now"));
        page.EnterPhase(Phase::Fetching);
        std::thread server([&] { page.Progress(0, 2 * 1048576); }); // as the TFTP server's thread reports
        server.join();
        QTest::qWait(300);
        page.Progress(1048576, 2 * 1048576);
        QTRY_VERIFY2(page.StatusLine().startsWith(QStringLiteral("Router fetching the image — 50%, 1.0 MiB of 2.0 MiB, ")),
                     qPrintable(page.StatusLine()));
        QVERIFY2(page.StatusLine().endsWith(QStringLiteral(" left")), qPrintable(page.StatusLine()));
        QCOMPARE(page.ProgressPercent(), 50);
        page.EnterPhase(Phase::Flashing);
        QTRY_VERIFY2(page.StatusLine().startsWith(QStringLiteral("Erasing and writing the flash — 0 s so far")),
                     qPrintable(page.StatusLine()));
        QCOMPARE(page.ProgressPercent(), -1); // busy: the boot monitor tells no progress
        QTRY_VERIFY_WITH_TIMEOUT(page.StatusLine().contains(QStringLiteral("— 1 s so far")), 3000);
        page.EnterPhase(Phase::Done);
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Done"));
        QCOMPARE(page.ProgressPercent(), 100);
    }

    // The pane is for reading: keys do not edit it, Tab moves on, long lines wrap.
    void logPaneIsReadOnlyAndWraps_data() { templateControls_data(); }
    void logPaneIsReadOnlyAndWraps()
    {
        QFETCH(QString, kind);
        const auto page = MakePage(kind);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        auto* log = ControlOf<QPlainTextEdit>(*page, IdsOf(kind).log);
        const QString sectors = QString(400, QLatin1Char('#'));
        page->AppendToLog(sectors.toStdString());
        const QString before = log->toPlainText();
        log->setFocus();
        QTest::keyClicks(log, QStringLiteral("typed"));
        QTest::keyClick(log, Qt::Key_Backspace);
        QTest::keyClick(log, Qt::Key_Delete);
        QCOMPARE(log->toPlainText(), before);
        QTest::keyClick(log, Qt::Key_Tab);
        QVERIFY(!log->hasFocus());
        QCOMPARE(log->toPlainText(), before);
        // The 400 marks take several lines of the pane, none wider than it.
        QTextBlock last = log->document()->lastBlock();
        QVERIFY(last.layout()->lineCount() > 1);
        QCOMPARE(log->horizontalScrollBar()->maximum(), 0);
        // The newest text is in sight.
        QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    }

    void logIsSavedWithItsHeaderLine()
    {
        PageOnPty fixture(QStringLiteral("serial"));
        UpgradePage& page = *fixture.page;
        QTemporaryDir folder;
        ChooseImage(page, fixture.ids, MakeImage(folder, "u-boot.bin", 65537));
        const QString saved = folder.filePath(QStringLiteral("ostrel.log"));
        page.SetSaveChooser([&](QWidget*) { return saved; });
        std::unique_ptr<QMenu> menu(page.LogContextMenu());
        QAction* save = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Save log as\u2026"))
                save = action;
        QVERIFY(save);
        save->trigger();

        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromLocal8Bit(file.readAll());
        const QString header = text.section('\n', 0, 0);
        static const QRegularExpression expected(
            QStringLiteral("^ostrel \\d+\\.\\d+\\.\\d+ log of \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [-+]\\d{4}; "
                           "page: Using Serial Port; port: %1; image: u-boot\\.bin \\(65537 bytes\\)$")
                .arg(QRegularExpression::escape(Text(fixture.pty.SlavePath()))));
        QVERIFY2(expected.match(header).hasMatch(), qPrintable(header));
        // The bytes as they came: the instruction lines end in "\r\n", as they were appended.
        QCOMPARE(text.section('\n', 1),
                 ControlOf<QPlainTextEdit>(page, fixture.ids.log)->toPlainText().replace('\n', QStringLiteral("\r\n")) + '\n');
    }

    // A port name of the usual length shows whole in the closed field; a long one grows the
    // field only so far, and the open list and the tooltip show it whole.
    void portListShowsWholeNames()
    {
        const QByteArray usual = "/dev/ttyUSB0";
        const QByteArray longName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        qputenv("OSTREL_PORTS", usual);
        {
            SerialPage page;
            auto* ports = ControlOf<QComboBox>(page, kSerialIds.ports);
            SelectPort(*ports, QString::fromLatin1(usual));
            QVERIFY(ports->lineEdit()->width() > ports->fontMetrics().horizontalAdvance(QString::fromLatin1(usual)));
        }
        qputenv("OSTREL_PORTS", longName);
        SerialPage page;
        auto* ports = ControlOf<QComboBox>(page, kSerialIds.ports);
        SelectPort(*ports, QString::fromLatin1(longName));
        QCOMPARE(ports->toolTip(), QString::fromLatin1(longName));
        QVERIFY(ports->view()->minimumWidth() > ports->view()->fontMetrics().horizontalAdvance(QString::fromLatin1(longName)));
        QVERIFY(ports->width() < ports->view()->minimumWidth());
    }

    // The port's Close during a run: it stops the download as Stop does, and while the flash
    // may be written it asks first, as the window's close does.
    void portCloseIsGuarded_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("yes"); // the answer to the question, when there is one
        for (const char* kind : {"network", "serial"}) {
            QTest::addRow("%s: waiting for the router", kind) << kind << int(Phase::WaitingForRouter) << false;
            QTest::addRow("%s: flashing, No", kind) << kind << int(Phase::Flashing) << false;
            QTest::addRow("%s: checking the flash, Yes", kind) << kind << int(Phase::CheckingFlash) << true;
        }
    }
    void portCloseIsGuarded()
    {
        QFETCH(QString, kind);
        QFETCH(int, phase);
        QFETCH(bool, yes);
        PageOnPty fixture(kind);
        UpgradePage& page = *fixture.page;
        QTemporaryDir folder;
        ChooseImage(page, fixture.ids, MakeImage(folder, "boot.bin", 65537));
        ControlOf<QCheckBox>(page, fixture.ids.check)->setChecked(true);
        fixture.Button(fixture.ids.start)->click();
        QVERIFY(page.Session().DownloadRunning());
        fixture.pty.ReceiveUntil("\x03", 5000); // the worker has told its first phase and catches the router
        page.EnterPhase(static_cast<Phase>(phase));
        BoxWatcher boxes([yes](QMessageBox& box) { box.button(yes ? QMessageBox::Yes : QMessageBox::No)->click(); });

        fixture.Button(fixture.ids.open)->click();

        const bool asks = TouchesFlash(static_cast<Phase>(phase));
        QCOMPARE(boxes.seen.size(), asks ? 1 : 0);
        if (asks)
            QVERIFY(boxes.seen.front().text.endsWith(QStringLiteral("Close anyway?")));
        const bool closes = !asks || yes;
        QCOMPARE(page.Session().Console().IsConsoleOpen(), !closes);
        QCOMPARE(page.Session().DownloadRunning(), !closes);
        QCOMPARE(fixture.Button(fixture.ids.open)->text(), closes ? QStringLiteral("Open") : QStringLiteral("Close"));
        QCOMPARE(fixture.Button(fixture.ids.start)->text(), closes ? QStringLiteral("Start") : QStringLiteral("Close"));
        if (!closes)
            fixture.Button(fixture.ids.start)->click(); // Stop
        QVERIFY(QTest::qWaitFor([&] { return !page.Session().WorkerRunning(); }, 5000));
    }

    // After a run that did not end well, the status row says so and the bar is not full.
    void endedRunsShowHowTheyEnded()
    {
        PageOnPty fixture(QStringLiteral("serial"));
        UpgradePage& page = *fixture.page;
        static_cast<SerialUpgrade&>(page.Session()).receiverStartMs = 300;
        QTemporaryDir folder;
        ChooseImage(page, fixture.ids, MakeImage(folder, "boot.bin", 65537));
        ControlOf<QCheckBox>(page, fixture.ids.check)->setChecked(true);
        BoxWatcher boxes;

        // Stopped while waiting for the router.
        fixture.Button(fixture.ids.start)->click();
        fixture.Button(fixture.ids.start)->click();
        QVERIFY(QTest::qWaitFor([&] { return !page.Session().WorkerRunning(); }, 5000));
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Stopped"));
        QCOMPARE(page.ProgressPercent(), 0);

        // Failed: the boot monitor answers its catch, and then nothing more.
        fixture.Button(fixture.ids.start)->click();
        fixture.pty.ReceiveUntil("\x03", 5000);
        fixture.pty.Send("\r\nar7240> ");
        QVERIFY(boxes.WaitForBoxes(1, 30000));
        const QString first = boxes.seen.front().text.section('\n', 0, 0);
        QVERIFY2(first != QStringLiteral("Download Success!") && first != QStringLiteral("Stop"), qPrintable(first));
        QTRY_COMPARE(page.StatusLine(), QStringLiteral("Failed"));
        QVERIFY(page.ProgressPercent() < 100);
    }

    // The pane keeps the newest lines only; the saved log still holds the whole session.
    void logPaneIsBoundedAndTheSavedLogWhole()
    {
        PageOnPty fixture(QStringLiteral("network"));
        UpgradePage& page = *fixture.page;
        auto* log = ControlOf<QPlainTextEdit>(page, fixture.ids.log);
        const int total = kPaneLines + 3 * kPaneTrimLines + 17;
        std::string burst;
        for (int line = 0; line < total; ++line) {
            burst += "boot loop line " + std::to_string(line) + "\r\n";
            if (burst.size() > 4000) { // the size of a serial read
                page.AppendToLog(burst);
                burst.clear();
            }
        }
        page.AppendToLog(burst);
        QVERIFY(log->blockCount() <= kPaneLines + kPaneTrimLines + 1);
        QVERIFY(log->blockCount() >= kPaneLines);
        QCOMPARE(log->document()->lastBlock().previous().text(), QStringLiteral("boot loop line %1").arg(total - 1));

        QTemporaryDir folder;
        const QString saved = folder.filePath(QStringLiteral("whole.log"));
        page.SetSaveChooser([&](QWidget*) { return saved; });
        page.SaveLogAs();
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLocal8Bit(file.readAll()).remove('\r').split('\n');
        const qsizetype first = lines.indexOf(QStringLiteral("boot loop line 0"));
        QVERIFY(first > 1); // after the header line and the instructions
        QCOMPARE(lines[1], QStringLiteral("Step:"));
        for (int line = 0; line < total; ++line)
            QCOMPARE(lines[first + line], QStringLiteral("boot loop line %1").arg(line));
    }

    // The file a run started with is the one it checks to its end: "<<" and the File box are
    // not taken while it runs, and are again once it has stopped.
    void theRunKeepsItsFile_data() { templateControls_data(); }
    void theRunKeepsItsFile()
    {
        QFETCH(QString, kind);
        PageOnPty fixture(kind);
        UpgradePage& page = *fixture.page;
        QTemporaryDir folder;
        const QString first = MakeImage(folder, "u-boot.bin", 65537), other = MakeImage(folder, "other.bin", 65538);
        ChooseImage(page, fixture.ids, first);
        ControlOf<QCheckBox>(page, fixture.ids.check)->setChecked(true);
        fixture.Button(fixture.ids.start)->click(); // no router answers: the run waits for it
        QVERIFY(page.Session().DownloadRunning());
        auto* browse = fixture.Button(fixture.ids.browse);
        auto* file = ControlOf<QLineEdit>(page, fixture.ids.file);
        QTRY_VERIFY(!browse->isEnabled());
        QVERIFY(file->isReadOnly());
        ChooseImage(page, fixture.ids, other);
        page.Session().SetImagePath(QFile::encodeName(other).toStdString());
        QCOMPARE(QString::fromStdString(page.Session().ImagePath()), first);
        QCOMPARE(file->text(), first);

        fixture.Button(fixture.ids.start)->click(); // Stop
        QTRY_VERIFY(browse->isEnabled());
        QVERIFY(!file->isReadOnly());
        ChooseImage(page, fixture.ids, other);
        QCOMPARE(QString::fromStdString(page.Session().ImagePath()), other);
    }

    // The open dialog offers *.bin and starts in the folder of the image in the File box.
    void openDialogStartsInTheImagesFolder()
    {
        SerialPage page;
        QTemporaryDir folder;
        const QString image = MakeImage(folder, "u-boot.bin", 65537);
        ControlOf<QLineEdit>(page, kSerialIds.file)->setText(image);
        QString shownFolder;
        QStringList filters;
        QTimer look;
        look.setInterval(20);
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                shownFolder = dialog->directory().absolutePath();
                filters = dialog->nameFilters();
                dialog->reject();
            }
        });
        look.start();
        ControlOf<QPushButton>(page, kSerialIds.browse)->click();
        QCOMPARE(shownFolder, QFileInfo(image).absolutePath());
        QVERIFY2(!filters.isEmpty() && filters.front().contains(QStringLiteral("*.bin")), qPrintable(filters.join(';')));
        QCOMPARE(ControlOf<QLineEdit>(page, kSerialIds.file)->text(), image); // cancelled: unchanged
    }

    // A long path in the File box shows its end, the file's name.
    void fileBoxShowsTheNamesEnd()
    {
        SerialPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QString path = QStringLiteral("/home/technician/Downloads/firmware/router-models/ar7240/") +
                             QString(80, QLatin1Char('x')) + QStringLiteral("/u-boot-2024.bin");
        page.SetFileChooser([&](QWidget*) { return path; });
        ControlOf<QPushButton>(page, kSerialIds.browse)->click();
        auto* edit = ControlOf<QLineEdit>(page, kSerialIds.file);
        edit->clearFocus();
        edit->repaint(); // where the text scrolls to is worked out as it is drawn
        const QRect caret = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        QVERIFY2(edit->rect().contains(caret.center()), qPrintable(QStringLiteral("%1,%2").arg(caret.x()).arg(edit->width())));
    }

    // The pane wraps between words; only a word longer than a line is cut.
    void logPaneWrapsAtWords()
    {
        SerialPage page;
        page.resize(500, 300);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto* log = ControlOf<QPlainTextEdit>(page, kSerialIds.log);
        QString sentence;
        for (int i = 0; i < 40; ++i)
            sentence += QStringLiteral("privileges%1 ").arg(i);
        page.AppendToLog(sentence.toStdString() + "\r\n");
        QTextBlock block = log->document()->lastBlock().previous();
        QTextLayout* layout = block.layout();
        QVERIFY(layout->lineCount() > 1);
        for (int i = 0; i + 1 < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const QChar last = block.text().at(line.textStart() + line.textLength() - 1);
            QVERIFY2(last == QLatin1Char(' '), qPrintable(block.text().mid(line.textStart(), line.textLength())));
        }
    }
};

QTEST_MAIN(PagesTest)
#include "pages_test.moc"

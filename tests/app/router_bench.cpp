/*
 * Puts a main window and a router simulator together for upgrade tests. The constructor builds the
 * window and an image, StartRouter hands the window's TFTP port to the simulator and links its
 * terminal to the fixed path, and StartUpgrade works a page's controls and powers the router on.
 * They have to run in that order, since each uses what the one before it made.
 */
#include "router_bench.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

RouterBench::RouterBench(qint64 imageSize)
{
    qputenv("OSTREL_PORTS", QFile::encodeName(routerTty));
    dialog = std::make_unique<ostrel::MainWindow>();
    dialog->show();
    // Only a size of exactly 0xFB0000 gives "firmware.bin"; 131079, for one, gives "boot.bin".
    image = MakeImage(folder, imageSize == 0xFB0000 ? "firmware.bin" : "boot.bin", imageSize, true);
}

void RouterBench::StartRouter(const std::vector<std::string>& extra)
{
    const std::string tftpPort = std::to_string(dialog->Network().TftpPort());
    std::vector<std::string> flags = {
        "--banner-ms", "20", "--countdown", "300", "--no-boot-os", "--erase-ms-per-sector", "0",
        "--write-ms-per-kib", "0", "--flash-file", QFile::encodeName(flashFile).toStdString(),
        "--tftp-host", "127.0.0.1", "--tftp-port", tftpPort, "--tftp-timeout", "500"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    router = std::make_unique<SimProcess>(flags);
    QFile::link(QString::fromStdString(router->SlavePath()), routerTty);
}

void RouterBench::StartUpgrade(ostrel::UpgradePage& page, int ports, int browse, int check, int start, bool bootloader)
{
    // A failing QVERIFY returns from this function alone, so a caller has to ask
    // QTest::currentTestFailed() before it goes on.
    QVERIFY(SelectPort(*ControlOf<QComboBox>(page, ports), routerTty));
    page.SetFileChooser([this](QWidget*) { return image; });
    ControlOf<QPushButton>(page, browse)->click();
    ControlOf<QCheckBox>(page, check)->setChecked(bootloader);
    ControlOf<QPushButton>(page, start)->click();
    QVERIFY(page.Session().DownloadRunning());
    router->PowerOn();
}

bool RouterBench::Screenshot(const QString& name)
{
    QDir().mkpath(OSTREL_SCREENSHOT_DIR);
    const QString path = QStringLiteral(OSTREL_SCREENSHOT_DIR "/") + name;
    const bool onScreen = QGuiApplication::platformName() == QLatin1String("xcb");
    const QPixmap picture = onScreen ? dialog->screen()->grabWindow(dialog->winId()) : dialog->grab();
    qInfo("screenshot: %s", qPrintable(path));
    return picture.save(path);
}

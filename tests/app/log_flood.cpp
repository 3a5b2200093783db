// Measures the window under a router that prints without end (another baud rate, a boot
// loop): a pseudo-terminal floods the network page's open console with 29 MB of console
// lines, and the program reports its resident memory and processor time before and after.
// Not a test: run it by hand, as `app_log_flood [MEGABYTES]`.
#include "app/main_window.h"
#include "gui_support.h"
#include "support/pty_pair.h"

#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("OSTREL_TFTP_PORT", "0");
    QApplication application(argc, argv);
    const long megabytes = argc > 1 ? std::stol(argv[1]) : 29;
    PtyPair pty;
    qputenv("OSTREL_PORTS", QByteArray::fromStdString(pty.SlavePath()));
    ostrel::MainWindow window;
    window.show();
    QTest::qWait(200);
    SelectPort(*ControlOf<QComboBox>(window.Network(), 1003), QString::fromStdString(pty.SlavePath()));
    ControlOf<QPushButton>(window.Network(), 1004)->click();
    QTest::qWait(200);
    const long rssBefore = ResidentKiB();
    const double cpuBefore = CpuSeconds();

    std::atomic<bool> done{false};
    std::thread flood([&] {
        const std::string line = "U-Boot 1.1.4 (Oct 10 2010 - 12:00:00) DRAM: 32 MB Flash: 16 MB  boot loop\r\n";
        std::string block;
        while (block.size() < 4096)
            block += line;
        const long long total = megabytes * 1024 * 1024;
        for (long long sent = 0; sent < total;) {
            const ssize_t wrote = ::write(pty.MasterFd(), block.data(), block.size());
            if (wrote > 0)
                sent += wrote;
        }
        done = true;
    });
    while (!done)
        QTest::qWait(50);
    flood.join();
    QTest::qWait(2000); // the reader takes what is left in the line
    const long rssAfter = ResidentKiB();
    const double cpuAfter = CpuSeconds();
    const int lines = ControlOf<QPlainTextEdit>(window.Network(), 1002)->blockCount();
    std::printf("flood %ld MB: resident %ld -> %ld KiB (+%ld KiB), processor %.1f s, pane %d lines\n", megabytes,
                rssBefore, rssAfter, rssAfter - rssBefore, cpuAfter - cpuBefore, lines);
    ControlOf<QPushButton>(window.Network(), 1004)->click();
    return 0;
}

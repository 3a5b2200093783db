/*
 * Helpers that let window tests run unattended. A timer on the window thread finds visible message
 * boxes, records each and passes it to an answer function, so boxes are handled only while events
 * are processed. The rest writes image files, picks ports, floods a pseudo-terminal from a second
 * thread and sets up the process before windows exist.
 */
#include "gui_support.h"
#include "support/bootloader_head.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTest>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

// Inside the initializer, answer is the parameter; an empty one would throw when called, so
// ClickOk replaces it.
BoxWatcher::BoxWatcher(Answer answer) : answer(answer ? std::move(answer) : Answer(ClickOk))
{
    connect(&timer, &QTimer::timeout, this, [this] { Look(); });
    timer.start(5);
}

void BoxWatcher::ClickOk(QMessageBox& box)
{
    box.button(QMessageBox::Ok)->click();
}

void BoxWatcher::Look()
{
    QSet<QMessageBox*> showing;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (!box || !box->isVisible())
            continue;
        showing.insert(box);
        if (answered.contains(box))
            continue;
        // Marked and recorded before answering: the answer may close the box or run events that
        // re-enter Look, which must not answer it twice.
        answered.insert(box);
        seen.append({box->text(), box->windowTitle(), box->icon()});
        answer(*box);
    }
    answered.intersect(showing); // a later box may be built where a closed one was
}

bool BoxWatcher::WaitForBoxes(int count, int timeoutMs)
{
    // qWaitFor keeps processing events, so the timer still fires during the wait.
    return QTest::qWaitFor([&] { return seen.size() >= count; }, timeoutMs);
}

QString MakeImage(const QTemporaryDir& folder, const QString& name, std::int64_t size, bool random)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QByteArray bytes(size, '\0');
    if (random) {
        // Seeding with the size gives equal sizes equal bytes on every run.
        QRandomGenerator generator(static_cast<quint32>(size));
        for (char& byte : bytes)
            byte = static_cast<char>(generator.bounded(256));
    }
    file.write(ostrel::AsBootloaderWhenSized(bytes));
    return path;
}

bool SelectPort(QComboBox& portList, const QString& path)
{
    const int index = portList.findText(path);
    // An unlisted path gives index -1, which clears the selection.
    portList.setCurrentIndex(index);
    return index >= 0;
}

Chatter::Chatter(int masterFd)
{
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    thread = std::thread([this, masterFd] {
        static const char line[] = "router talks while the window closes\r\n";
        while (running) {
            // The descriptor is non-blocking, so a full terminal fails the write instead of
            // stalling the thread and the destructor's join.
            [[maybe_unused]] const ssize_t written = ::write(masterFd, line, sizeof line - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

Chatter::~Chatter()
{
    running = false;
    thread.join();
}

void QuietOffscreenNotes()
{
    // The static installs the handler once; a second call cannot make previous point at this
    // lambda and recurse.
    static const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message != QLatin1String("This plugin does not support propagateSizeHints()"))
                previous(type, context, message);
        });
}

void UseTemporarySettings()
{
    // Static, so the folder lasts until the process exits.
    static QTemporaryDir folder;
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, folder.path());
}

void PrepareWindowTests()
{
    QuietOffscreenNotes();
    UseTemporarySettings();
    qputenv("OSTREL_TFTP_PORT", "0");
}

std::int64_t MillisecondsOf(const std::function<void()>& fn)
{
    QElapsedTimer timer;
    timer.start();
    fn();
    return timer.elapsed();
}

#pragma once
// What the window tests share: message boxes seen and answered, image files, controls by
// number, and a pseudo-terminal that keeps talking.
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace ostrel {
class UpgradePage;
}
using ostrel::UpgradePage;
class QComboBox;
class QPushButton;

struct SeenBox {
    QString text;
    QString title;
    QMessageBox::Icon icon;
};

// Watches for message boxes and answers each one, by default with its OK button, the way a
// technician would. It also works inside a box's own event loop.
class BoxWatcher : public QObject {
public:
    using Answer = std::function<void(QMessageBox& box)>;
    explicit BoxWatcher(Answer answer = {});

    QList<SeenBox> seen;
    // True once count boxes have been seen, false after timeoutMs.
    bool WaitForBoxes(int count, int timeoutMs = 5000);

    static void ClickOk(QMessageBox& box);

private:
    void Look();

    Answer answer;
    QTimer timer;
    QSet<QMessageBox*> answered;
};

// A file of size bytes (sparse, or random bytes when random is set) in folder.
QString MakeImage(const QTemporaryDir& folder, const QString& name, std::int64_t size, bool random = false);

template <class Control>
Control* ControlOf(const QWidget& page, int id)
{
    return page.findChild<Control*>(QString::number(id));
}

// Selects the entry of the page's port list that is path; false when it is not listed.
bool SelectPort(QComboBox& portList, const QString& path);

// Writes a line of router chatter to a pseudo-terminal's master every millisecond until
// destroyed; writes that do not fit are dropped.
class Chatter {
public:
    explicit Chatter(int masterFd);
    ~Chatter();

private:
    std::atomic<bool> running{true};
    std::thread thread;
};

// Leaves out the offscreen platform's note that it cannot pass size hints on, which every
// message box would otherwise print.
void QuietOffscreenNotes();

// The window's settings go to a folder of the test's own, never to the user's.
void UseTemporarySettings();

// What a window test starts with: the offscreen notes left out, settings of its own, and a
// TFTP server on a port the system picks.
void PrepareWindowTests();

// Milliseconds that fn takes.
std::int64_t MillisecondsOf(const std::function<void()>& fn);

#include "app/upgrade_page.h"

#include "serial/port_discovery.h"

#include "app/application_name.h"
#include "app/dialog_units.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace ostrel {

namespace {

QWidget* MakeControl(const TemplateControl& control, QWidget* page)
{
    const QString caption = QString::fromLatin1(control.caption ? control.caption : "");
    switch (control.kind) {
    case TemplateControl::Label: {
        auto* label = new QLabel(caption, page);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    case TemplateControl::DropDown: {
        auto* list = new QComboBox(page);
        list->setEditable(true);
        // Typed text never becomes an entry: the handlers use the selected entry only.
        list->setInsertPolicy(QComboBox::NoInsert);
        return list;
    }
    case TemplateControl::Button:
        return new QPushButton(caption, page);
    case TemplateControl::FileEdit:
        return new QLineEdit(page);
    case TemplateControl::CheckBox:
        return new QCheckBox(caption, page);
    case TemplateControl::LogPane: {
        auto* pane = new QPlainTextEdit(page);
        pane->setLineWrapMode(QPlainTextEdit::NoWrap);
        pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // Appends cannot be undone; an undo history of a firmware's progress lines would
        // only cost memory.
        pane->setUndoRedoEnabled(false);
        return pane;
    }
    }
    return nullptr;
}

// What opening the port list's selection fails with when nothing is selected.
SerialError NoPortSelected()
{
#ifdef _WIN32
    return SerialError(0x80070057u); // E_INVALIDARG
#else
    return SerialError(EINVAL);
#endif
}

// Console text as the pane shows it: line ends become the pane's own, and the other control
// characters (the backspaces of the router's erase progress) are left out.
QString PaneText(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(shown), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\n' || c == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
    return QString::fromLatin1(shown.data(), static_cast<qsizetype>(shown.size()));
}

} // namespace

UpgradePage::UpgradePage(QWidget* parent) : QWidget(parent)
{
    setFont(TemplateFont(8));
}

UpgradePage::~UpgradePage() = default;

void UpgradePage::SetFileChooser(FileChooser chooser)
{
    fileChooser = std::move(chooser);
}

void UpgradePage::BuildTemplate(QSize pageUnits, std::initializer_list<TemplateControl> controls)
{
    const DialogUnits units(font());
    resize(units.X(pageUnits.width()), units.Y(pageUnits.height()));
    for (const TemplateControl& control : controls) {
        QWidget* widget = MakeControl(control, this);
        widget->setObjectName(QString::number(control.id));
        QRect place = units.Rect(control.x, control.y, control.width, control.height);
        if (control.kind == TemplateControl::DropDown)
            place.setHeight(widget->sizeHint().height()); // the closed field; the rest is the list
        widget->setGeometry(place);
        built[control.id] = widget;
    }
}

void UpgradePage::ConnectHandlers()
{
    connect(openButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnOpenClose(); }); });
    connect(startButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnStartStop(); }); });
    connect(browseButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnBrowse(); }); });
}

void UpgradePage::InitLogPane(std::initializer_list<const char*> instructionLines)
{
    logFont = QFont(QStringLiteral("Aerial"));
    logFont.setPixelSize(16);
    logFont.setWeight(QFont::Thin);
    log->setFont(logFont);

    log->setFocus();
    log->moveCursor(QTextCursor::End);
    log->ensureCursorVisible();
    for (const char* line : instructionLines) {
        AppendToLog(line);
        AppendToLog("\r\n");
    }
}

void UpgradePage::FillPorts()
{
    ShowChoices(*portList, FillPortList());
}

void UpgradePage::ShowChoices(QComboBox& list, const ChoiceList& choices)
{
    list.clear();
    for (const std::string& entry : choices.entries)
        list.addItem(QString::fromLocal8Bit(entry.c_str()));
    list.setCurrentIndex(choices.selected);
}

void UpgradePage::Guarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromLocal8Bit(e.what()));
    }
}

void UpgradePage::ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
    box.exec();
}

void UpgradePage::ShowErrorBox(const QString& text)
{
    ShowBox(QMessageBox::Critical, ApplicationName(), text);
}

void UpgradePage::OnOpenClose()
{
    ConsoleSession& console = Session().Console();
    if (console.IsConsoleOpen()) {
        console.CloseConsole();
        openButton->setText(QStringLiteral("Open"));
        return;
    }
    const int selected = portList->currentIndex();
    if (selected < 0)
        throw NoPortSelected();
    const std::string entry = portList->itemText(selected).toLocal8Bit().toStdString();
#ifdef _WIN32
    console.OpenConsole(ParsePortNumber(entry));
#else
    console.OpenConsole(entry); // the entries are device paths here
#endif
    openButton->setText(QStringLiteral("Close"));
}

void UpgradePage::OnStartStop()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        session.Stop();
        openButton->setText(QStringLiteral("Open"));
        return;
    }
    if (!session.Link().portOpen)
        OnOpenClose();
    if (const std::optional<StartRefusal> refusal = session.Start(bootloaderCheck->isChecked()))
        ShowBox(QMessageBox::Critical, QString::fromStdString(refusal->caption),
                QString::fromLocal8Bit(refusal->text.c_str()));
}

void UpgradePage::OnBrowse()
{
    const QString chosen = fileChooser ? fileChooser(this) : QFileDialog::getOpenFileName(this);
    if (chosen.isEmpty())
        return;
    const QString path = QDir::toNativeSeparators(chosen);
    Session().SetImagePath(QFile::encodeName(path).toStdString());
    fileEdit->setText(path);
}

void UpgradePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    OnSize(event->size().width(), event->size().height());
}

void UpgradePage::OnSize(int cx, int cy)
{
    if (!log)
        return;
    log->setGeometry(0, 0, cx, cy - 32);
    int x = 0;
    for (const RowPlace& place : bottomRow) {
        place.control->move(x, cy - place.up);
        x += place.control->width() + 5;
    }
    startButton->move(cx - startButton->width(), cy - 26);
    bootloaderCheck->move(cx - startButton->width() - 5 - bootloaderCheck->width(), cy - 24);
}

void UpgradePage::keyPressEvent(QKeyEvent* event)
{
    // Start is the page's default button.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && event->modifiers() == Qt::NoModifier && startButton && startButton->isEnabled()) {
        startButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void UpgradePage::BeginLeaving()
{
    leaving = true;
    for (QMessageBox* box : std::vector<QMessageBox*>(workerBoxes))
        box->done(QMessageBox::Ok);
}

void UpgradePage::RunOnWindowThread(const std::function<void()>& work)
{
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    PendingCall call{&work};
    {
        std::lock_guard guard(pendingLock);
        pending.push_back(&call);
    }
    QMetaObject::invokeMethod(this, [this] { ServePending(); }, Qt::QueuedConnection);
    std::unique_lock wait(pendingLock);
    pendingDone.wait(wait, [&call] { return call.done; });
}

void UpgradePage::ServePending()
{
    if (QThread::currentThread() != thread())
        return;
    for (;;) {
        PendingCall* call = nullptr;
        {
            std::lock_guard guard(pendingLock);
            if (pending.empty())
                return;
            call = pending.front();
            pending.pop_front();
        }
        try {
            (*call->work)();
        } catch (...) {
            // The caller waits for its call to end, however it ends.
        }
        {
            std::lock_guard guard(pendingLock);
            call->done = true;
        }
        pendingDone.notify_all();
    }
}

void UpgradePage::AppendToLog(const std::string& text)
{
    RunOnWindowThread([&] { AppendText(text); });
}

void UpgradePage::AppendText(const std::string& text)
{
    // At the end, whatever the technician selected or wherever the caret was.
    log->moveCursor(QTextCursor::End);
    log->insertPlainText(PaneText(text));
    log->ensureCursorVisible();
}

void UpgradePage::ShowMessage(const std::string& text)
{
    if (leaving)
        return;
    const QString message = QString::fromLocal8Bit(text.c_str());
    RunOnWindowThread([&] {
        if (!leaving)
            RunWorkerBox(message);
    });
}

void UpgradePage::RunWorkerBox(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, ApplicationName(), text, QMessageBox::Ok, this);
    workerBoxes.push_back(&box);
    box.exec();
    std::erase(workerBoxes, &box);
}

void UpgradePage::EnableStart(bool enabled)
{
    RunOnWindowThread([&] { startButton->setEnabled(enabled); });
}

void UpgradePage::SetStartCaption(const std::string& caption)
{
    RunOnWindowThread([&] { startButton->setText(QString::fromStdString(caption)); });
}

} // namespace ostrel

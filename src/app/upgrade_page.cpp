// The page itself: its controls from the template, the log pane and its menu, the boxes,
// the placing of the rows, the remembered choices, and the calls from other threads.
#include "app/upgrade_page.h"

#include "app/application_name.h"
#include "app/dialog_units.h"
#include "upgrade/log_header.h"
#include "frontend/remembered.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSettings>
#include <QTextCursor>
#include <QThread>

#include <algorithm>
#include <exception>

namespace ostrel {

namespace {

// The page becomes the parent and so owns the control. Each kind of the enum returns inside the
// switch, and BuildTemplate uses the result without a test, so a new kind needs its own case here.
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
    case TemplateControl::ChoiceList:
        return new QComboBox(page); // one of its entries, nothing typed
    case TemplateControl::Button:
        return new QPushButton(caption, page);
    case TemplateControl::FileEdit:
        return new QLineEdit(page);
    case TemplateControl::CheckBox:
        return new QCheckBox(caption, page);
    case TemplateControl::LogPane: {
        auto* pane = new QPlainTextEdit(page);
        // Long lines wrap (the erase's sector counter would push the text out of sight), the
        // keyboard reads but does not edit, and Tab moves on to the next control.
        pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        // At word boundaries; a row of hash marks, one long word, anywhere.
        pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        pane->setReadOnly(true);
        pane->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        pane->setTabChangesFocus(true);
        pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        pane->setContextMenuPolicy(Qt::CustomContextMenu);
        // Appends cannot be undone; an undo history of a firmware's progress lines would
        // only cost memory.
        pane->setUndoRedoEnabled(false);
        pane->setMaximumBlockCount(kPaneLines); // a router may print without end
        return pane;
    }
    }
    return nullptr;
}

// The status row between the log pane and the bottom row.
constexpr int kStatusRowHeight = 22;
constexpr int kProgressBarWidth = 180;

// The bottom row's height; the row above it lies this much higher.
constexpr int kRowHeight = 32;
// The line under the File box, below the bottom row.
constexpr int kFileKindHeight = 16;
constexpr int kUpperRowHeight = 28;

} // namespace

UpgradePage::UpgradePage(QWidget* parent, Phase transferPhase) : QWidget(parent), statusRow(transferPhase)
{
    setFont(TemplateFont(8));
    // The timer is only set up here. RefreshStatus starts and stops it, as the status row says
    // whether its text changes with time.
    clockTick.setInterval(1000);
    connect(&clockTick, &QTimer::timeout, this, [this] { RefreshStatus(); });
}

UpgradePage::~UpgradePage() = default;

// A chooser set here takes the place of Qt's file dialog; with an empty function OnBrowse falls
// back to that dialog. The three setters below work the same way for their own questions.
void UpgradePage::SetFileChooser(FileChooser chooser)
{
    fileChooser = std::move(chooser);
}

void UpgradePage::SetSaveChooser(FileChooser chooser)
{
    saveChooser = std::move(chooser);
}

void UpgradePage::SetAreaChooser(AreaChooser chooser)
{
    areaChooser = std::move(chooser);
}

void UpgradePage::SetBackupChooser(BackupChooser chooser)
{
    backupChooser = std::move(chooser);
}

void UpgradePage::BuildTemplate(QSize pageUnits, std::initializer_list<TemplateControl> controls)
{
    // The units come from the page's font, so the font set in the constructor must stand before
    // the template is built.
    const DialogUnits units(font());
    resize(units.X(pageUnits.width()), units.Y(pageUnits.height()));
    for (const TemplateControl& control : controls) {
        QWidget* widget = MakeControl(control, this);
        widget->setObjectName(QString::number(control.id));
        QRect place = units.Rect(control.x, control.y, control.width, control.height);
        if (control.kind == TemplateControl::DropDown || control.kind == TemplateControl::ChoiceList)
            place.setHeight(widget->sizeHint().height()); // the closed field; the rest is the list
        widget->setGeometry(place);
        // The number is the key by which Built finds the control, so it must be unique within a
        // template. Built casts without a check: the type asked for has to match the control's
        // kind.
        built[control.id] = widget;
    }
    BuildStatusRow();
}

void UpgradePage::ConnectHandlers()
{
    connect(openButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnOpenClose(); }); });
    connect(startButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnStartStop(); }); });
    connect(browseButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnBrowse(); }); });
    connect(backupButton, &QPushButton::clicked, this, [this] { Guarded([this] { OnBackup(); }); });
    connect(log, &QPlainTextEdit::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = LogContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(log->viewport()->mapToGlobal(at));
    });
    connect(portList, &QComboBox::currentIndexChanged, this, [this] { ShowPortTooltip(); });
    connect(fileEdit, &QLineEdit::textChanged, this, [this] { ShowFileKind(); });
}

void UpgradePage::InitLogPane(std::span<const char* const> instructionLines)
{
    logFont = QFont(QStringLiteral("Aerial"));
    logFont.setPixelSize(16);
    logFont.setWeight(QFont::Thin);
    log->setFont(logFont);

    log->setFocus();
    log->moveCursor(QTextCursor::End);
    log->ensureCursorVisible();
    // The instructions take the same way as console text, so they are also kept in sessionLog and
    // appear in a saved log.
    for (const char* line : instructionLines) {
        AppendToLog(line);
        AppendToLog("\r\n");
    }
}

void UpgradePage::ShowChoices(QComboBox& list, const ChoiceList& choices)
{
    list.clear();
    for (const std::string& entry : choices.entries)
        list.addItem(QString::fromLocal8Bit(entry.c_str()));
    // An index of -1 leaves nothing selected, which OnOpenClose later reports as an error.
    list.setCurrentIndex(choices.selected);
}

// Qt's event loop is no place for an exception to pass through, so a handler's failure has to end
// here. The text is read in the local 8-bit encoding, the one OnOpenClose uses for the port names
// it puts into its messages.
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

void UpgradePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    OnSize(event->size().width(), event->size().height());
}

void UpgradePage::OnSize(int cx, int pageHeight)
{
    if (!log)
        return;
    // The rows stand on the line under the File box.
    const int cy = pageHeight - kFileKindHeight;
    fileKindLabel->setGeometry(fileEdit->x(), cy + 1, browseButton->x() + browseButton->width() - fileEdit->x(),
                               kFileKindHeight - 2);
    const int statusTop = cy - kRowHeight - kUpperRowHeight - kStatusRowHeight;
    log->setGeometry(0, 0, cx, statusTop);
    const int barWidth = std::min(kProgressBarWidth, cx / 3);
    progressBar->setGeometry(0, statusTop + 3, barWidth, kStatusRowHeight - 6);
    statusLabel->setGeometry(barWidth + 6, statusTop + 2, std::max(0, cx - barWidth - 6), kStatusRowHeight - 4);
    int x = 0;
    for (const RowPlace& place : bottomRow) {
        place.control->move(x, cy - place.up);
        x += place.control->width() + 5;
    }
    x = 0;
    for (const RowPlace& place : upperRow) {
        place.control->move(x, cy - kUpperRowHeight - place.up);
        x += place.control->width() + 5;
    }
    startButton->move(cx - startButton->width(), cy - 26);
    bootloaderCheck->move(cx - startButton->width() - 5 - bootloaderCheck->width(), cy - 24);
}

QSize UpgradePage::MinimumPageSize() const
{
    int row = 0;
    int tallest = 0;
    for (const RowPlace& place : bottomRow) {
        row += place.control->width() + 5;
        tallest = std::max(tallest, place.up);
    }
    int upper = 0;
    for (const RowPlace& place : upperRow)
        upper += place.control->width() + 5;
    const int width = std::max(row + bootloaderCheck->width() + 5 + startButton->width(), upper);
    // The log keeps a few lines above the status row.
    const int height = kRowHeight + kUpperRowHeight + kStatusRowHeight + kFileKindHeight +
                       4 * log->fontMetrics().lineSpacing() + 2 * log->frameWidth();
    return {width, std::max(height, tallest + kUpperRowHeight + kStatusRowHeight + kFileKindHeight)};
}

void UpgradePage::BeginLeaving()
{
    // Set before the boxes are closed, so that a worker released by its closing box cannot put up
    // another.
    leaving = true;
    // A copy is walked, because RunWorkerBox takes its box out of workerBoxes when exec returns.
    for (QMessageBox* box : std::vector<QMessageBox*>(workerBoxes))
        box->done(QMessageBox::Ok);
}

void UpgradePage::RunOnWindowThread(const std::function<void()>& work)
{
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    // The window thread took the direct way above, since waiting for itself would never end. For
    // another thread the work is queued and a ServePending posted to the event loop; a window
    // thread that is itself waiting for a worker can call ServePending instead, which is what
    // keeps the two from blocking each other.
    calls.RunAndWait(work, [this] { QMetaObject::invokeMethod(this, [this] { ServePending(); }, Qt::QueuedConnection); });
}

void UpgradePage::ServePending()
{
    if (QThread::currentThread() == thread())
        calls.ServeAll();
}

void UpgradePage::AppendToLog(const std::string& text)
{
    // Capturing by reference holds here and in the calls below because RunOnWindowThread returns
    // only after the work has run.
    RunOnWindowThread([&] { AppendText(text); });
}

void UpgradePage::AppendText(const std::string& text)
{
    // At the end, whatever the technician selected or wherever the caret was.
    log->moveCursor(QTextCursor::End);
    sessionLog.Keep(text); // the bytes as they came
    const QString shown = QString::fromUtf8(paneText.Shown(text));
    log->insertPlainText(shown); // beyond kPaneLines the pane drops its oldest lines
    log->ensureCursorVisible();
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum()); // the newest text
}

void UpgradePage::ShowMessage(const std::string& text)
{
    ShowWorkerBox(text, QMessageBox::NoIcon);
}

void UpgradePage::ShowOutcome(const std::string& text, BoxTone tone)
{
    ShowWorkerBox(text, tone == BoxTone::Success   ? QMessageBox::Information
                        : tone == BoxTone::Stopped ? QMessageBox::Warning
                                                   : QMessageBox::Critical);
}

void UpgradePage::ShowWorkerBox(const std::string& text, QMessageBox::Icon icon)
{
    if (leaving)
        return;
    const QString message = QString::fromLocal8Bit(text.c_str());
    RunOnWindowThread([&] {
        if (!leaving)
            RunWorkerBox(message, icon);
    });
}

void UpgradePage::RunWorkerBox(const QString& text, QMessageBox::Icon icon)
{
    QMessageBox box(icon, ApplicationName(), text, QMessageBox::Ok, this);
    workerBoxes.push_back(&box);
    box.exec();
    std::erase(workerBoxes, &box);
}

QMenu* UpgradePage::LogContextMenu()
{
    QMenu* menu = log->createStandardContextMenu();
    menu->addSeparator();
    menu->addAction(QStringLiteral("Save log as\u2026"), this, [this] { Guarded([this] { SaveLogAs(); }); });
    return menu;
}

std::string UpgradePage::LogHeaderLine()
{
    // The port is the one the list shows at this moment, which need not be the one that is open.
    return LogHeader({PageName(), portList->currentText().toLocal8Bit().toStdString(), Session().ImagePath()});
}

void UpgradePage::SaveLogAs()
{
    const QString path = saveChooser ? saveChooser(this)
                                     : QFileDialog::getSaveFileName(this, QStringLiteral("Save log as"),
                                                                    QStringLiteral("ostrel.log"));
    if (path.isEmpty())
        return;
    // The whole session, also what the pane no longer shows.
    const std::string shown = sessionLog.Whole() ? sessionLog.Text() : log->toPlainText().toUtf8().toStdString();
    WriteSavedLog(QFile::encodeName(path).toStdString(), LogHeaderLine() + '\n' + shown + '\n');
}

// Texts are stored, not indices, because the ports and layouts listed can differ at the next run.
void UpgradePage::SaveChoices(QSettings& settings) const
{
    settings.setValue(QString::fromLatin1(remembered::kPort), portList->currentText());
    settings.setValue(QString::fromLatin1(remembered::kImage), fileEdit->text());
    settings.setValue(QString::fromLatin1(remembered::kBootloader), bootloaderCheck->isChecked());
    settings.setValue(QString::fromLatin1(remembered::kLayout), layoutList->currentText());
    settings.setValue(QString::fromLatin1(remembered::kSaveFirst), saveFirstCheck->isChecked());
}

// The port and layout lists must be filled before this, as the remembered texts are looked up in
// them. A text not found, or never saved, leaves the selection the list already has; a check box
// without a saved value is cleared.
void UpgradePage::RestoreChoices(const QSettings& settings)
{
    const int port = portList->findText(settings.value(QString::fromLatin1(remembered::kPort)).toString());
    if (port >= 0)
        portList->setCurrentIndex(port);
    // The image chosen last counts as chosen, while it is still there.
    const QString image = settings.value(QString::fromLatin1(remembered::kImage)).toString();
    if (!image.isEmpty() && QFileInfo(image).isFile()) {
        Session().SetImagePath(QFile::encodeName(image).toStdString());
        ShowFilePath(image);
    }
    bootloaderCheck->setChecked(settings.value(QString::fromLatin1(remembered::kBootloader), false).toBool());
    // A layout whose file has gone is not chosen.
    const int layout = layoutList->findText(settings.value(QString::fromLatin1(remembered::kLayout)).toString());
    if (layout >= 0)
        layoutList->setCurrentIndex(layout);
    saveFirstCheck->setChecked(settings.value(QString::fromLatin1(remembered::kSaveFirst), false).toBool());
}

} // namespace ostrel

#include "app/upgrade_page.h"

#include "serial/port_discovery.h"

#include "app/application_name.h"
#include "app/dialog_units.h"
#include "upgrade/backup_file.h"
#include "upgrade/explain.h"
#include "upgrade/log_header.h"
#include "frontend/messages.h"
#include "board/layout.h"
#include "frontend/remembered.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSettings>
#include <QTextCursor>
#include <QTextDocumentFragment>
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

// The status row between the log pane and the bottom row.
constexpr int kStatusRowHeight = 22;
constexpr int kProgressBarWidth = 180;

// Room to the list's scroll bar and frame beside the longest entry.
constexpr int kListMargin = 40;
// The widest the COM field grows to show its longest entry whole; the tooltip has the rest.
constexpr int kWidestPortField = 140;

constexpr char kImageFilter[] = "Images (*.bin);;All files (*)";
constexpr char kBackupFilter[] = "Backups (*.bin);;All files (*)";

// The bottom row's height; the row above it lies this much higher.
constexpr int kRowHeight = 32;
constexpr int kUpperRowHeight = 28;

} // namespace

UpgradePage::UpgradePage(QWidget* parent, Phase transferPhase) : QWidget(parent), statusRow(transferPhase)
{
    setFont(TemplateFont(8));
    clockTick.setInterval(1000);
    connect(&clockTick, &QTimer::timeout, this, [this] { RefreshStatus(); });
}

UpgradePage::~UpgradePage() = default;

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
    const DialogUnits units(font());
    resize(units.X(pageUnits.width()), units.Y(pageUnits.height()));
    for (const TemplateControl& control : controls) {
        QWidget* widget = MakeControl(control, this);
        widget->setObjectName(QString::number(control.id));
        QRect place = units.Rect(control.x, control.y, control.width, control.height);
        if (control.kind == TemplateControl::DropDown || control.kind == TemplateControl::ChoiceList)
            place.setHeight(widget->sizeHint().height()); // the closed field; the rest is the list
        widget->setGeometry(place);
        built[control.id] = widget;
    }
    BuildStatusRow();
}

void UpgradePage::BuildStatusRow()
{
    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progress"));
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    statusLabel = new QLabel(QString::fromStdString(PhaseWords(Phase::Idle)), this);
    statusLabel->setObjectName(QStringLiteral("status"));
    statusLabel->setTextFormat(Qt::PlainText);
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
    for (const char* line : instructionLines) {
        AppendToLog(line);
        AppendToLog("\r\n");
    }
}

void UpgradePage::FillPorts()
{
    ShowChoices(*portList, FillPortList());
    FitPortField();
    // The open list shows whole names, however long, and the field's tooltip the selected one.
    int widest = 0;
    for (int i = 0; i < portList->count(); ++i)
        widest = std::max(widest, portList->view()->fontMetrics().horizontalAdvance(portList->itemText(i)));
    portList->view()->setMinimumWidth(widest + kListMargin);
    ShowPortTooltip();
}

void UpgradePage::FillLayouts()
{
    layoutList->clear();
    for (const Layout& layout : LoadLayouts().layouts)
        layoutList->addItem(QString::fromStdString(layout.name));
    layoutList->addItem(QString::fromLatin1(kAutoLayoutName));
    layoutList->setCurrentIndex(0);
}

void UpgradePage::FitPortField()
{
    // Wide enough for the longest entry, so that the selected one shows whole; the bottom
    // row moves along (its places follow the controls' widths).
    int widest = 0;
    for (int i = 0; i < portList->count(); ++i)
        widest = std::max(widest, portList->fontMetrics().horizontalAdvance(portList->itemText(i)));
    const int fitting = std::min(widest + kListMargin, kWidestPortField); // the arrow and frame beside it
    portList->resize(std::max(portList->width(), fitting), portList->height());
    resize(size().expandedTo(MinimumPageSize())); // the window grows to hold the page
}

void UpgradePage::ShowPortTooltip()
{
    portList->setToolTip(portList->currentText());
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

QString UpgradePage::OpenPort() const
{
    return const_cast<UpgradePage*>(this)->Session().Console().IsConsoleOpen() ? openPort : QString();
}

bool UpgradePage::MayClosePort()
{
    if (!FlashAtRisk())
        return true;
    QMessageBox box(QMessageBox::Warning, ApplicationName(), QString::fromLatin1(messages::kCloseWhileFlashing),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void UpgradePage::StopDownload()
{
    PageSession& session = Session();
    const bool running = session.WorkerRunning();
    session.Stop();
    openButton->setText(QStringLiteral("Open"));
    if (running) // else the row keeps how the run ended
        EnterPhase(Phase::Stopped);
}

void UpgradePage::OnOpenClose()
{
    PageSession& session = Session();
    ConsoleSession& console = session.Console();
    if (console.IsConsoleOpen()) {
        // The port's Close is the window's close for this page: it asks while the flash may
        // be written, and it stops a running download as Stop does.
        if (!MayClosePort())
            return;
        if (session.DownloadRunning()) {
            StopDownload();
            return;
        }
        console.CloseConsole();
        openButton->setText(QStringLiteral("Open"));
        return;
    }
    const int selected = portList->currentIndex();
    if (selected < 0)
        throw NoPortSelected();
    const QString chosen = portList->itemText(selected);
    const std::string entry = chosen.toLocal8Bit().toStdString();
    if (otherPage && otherPage->OpenPort() == chosen)
        throw std::runtime_error(PortOpenOnOtherPage(entry, otherPage->PageName()));
    try {
#ifdef _WIN32
        console.OpenConsole(ParsePortNumber(entry));
#else
        console.OpenConsole(entry); // the entries are device paths here
#endif
    } catch (const SerialError& e) {
        throw std::runtime_error(OpenFailureText(e.what(), entry));
    }
    openPort = chosen;
    openButton->setText(QStringLiteral("Close"));
}

void UpgradePage::OnStartStop()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        StopDownload();
        return;
    }
    if (const std::optional<QString> refusal = PageRefusal()) {
        ShowBox(QMessageBox::Critical, QString::fromLatin1(messages::kErrorCaption), *refusal);
        return;
    }
    // What the File box shows is what is flashed, typed or chosen.
    const QString typed = QString::fromStdString(TypedImagePath(fileEdit->text().toStdString()));
    const QString path = typed.isEmpty() ? typed : QDir::toNativeSeparators(typed);
    session.SetImagePath(QFile::encodeName(path).toStdString());
    if (path != fileEdit->text())
        ShowFilePath(path);
    PassChoices();
    if (!session.Link().portOpen)
        OnOpenClose();
    statusRow.Restart(Phase::WaitingForRouter);
    PostStatusRefresh();
    std::optional<StartRefusal> refusal;
    try {
        refusal = session.Start(bootloaderCheck->isChecked());
    } catch (const ImageFileError&) {
        EnterPhase(Phase::Idle); // the file cannot be read: nothing started
        throw;
    }
    if (refusal) {
        EnterPhase(Phase::Idle);
        // The rule's text first, then why: the file's size and the accepted sizes.
        QString text = QString::fromLocal8Bit(refusal->text.c_str());
        const std::string choice = "the " + bootloaderCheck->text().toStdString() + " box ticked";
        if (const std::string detail = RefusalDetail(refusal->text, session.ImagePath(), choice); !detail.empty())
            text += QStringLiteral("\n\n") + QString::fromLocal8Bit(detail.c_str());
        ShowBox(QMessageBox::Critical, QString::fromStdString(refusal->caption), text);
    }
}

void UpgradePage::PassChoices()
{
    PageSession& session = Session();
    session.SetLayoutChoice(layoutList->currentText().toStdString());
    session.saveTargetFirst = saveFirstCheck->isChecked();
}

QString UpgradePage::ChooseArea(const QStringList& areas)
{
    if (areaChooser)
        return areaChooser(this, areas);
    QMenu menu(this);
    for (const QString& area : areas)
        menu.addAction(area);
    const QAction* chosen = menu.exec(backupButton->mapToGlobal(QPoint(0, backupButton->height())));
    return chosen ? chosen->text() : QString();
}

QString UpgradePage::SuggestedBackupPath(const QString& area) const
{
    const std::string choice = layoutList->currentText().toStdString();
    const LayoutCatalog catalog = LoadLayouts();
    const Layout* board = catalog.Find(choice);
    std::string error;
    const std::optional<BackupArea> resolved =
        board ? ResolveArea(area.toStdString(), *board, error) : std::nullopt;
    // With auto the router's map settles the addresses: the name goes without them.
    const std::string path = resolved ? DefaultBackupPath(board->name, *resolved)
                                      : BackupFolder() + choice + "-" + area.toStdString() + ".bin";
    return QDir::toNativeSeparators(QFile::decodeName(path.c_str()));
}

void UpgradePage::OnBackup()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        ShowBox(QMessageBox::Critical, QString::fromLatin1(messages::kErrorCaption),
                QStringLiteral("A run is going on: stop it, or wait for its end, before a backup."));
        return;
    }
    const std::string choice = layoutList->currentText().toStdString();
    const LayoutCatalog catalog = LoadLayouts();
    QStringList areas;
    if (const Layout* board = catalog.Find(choice)) {
        for (const std::string& name : BackupAreaNames(*board))
            areas << QString::fromStdString(name);
    } else { // auto: the router's map tells which of these it has
        areas << QStringLiteral("boot-loader") << QStringLiteral("calibration") << QStringLiteral("environment")
              << QStringLiteral("flash");
    }
    const QString area = ChooseArea(areas);
    if (area.isEmpty())
        return;
    const QString suggested = SuggestedBackupPath(area);
    const QString path = backupChooser ? backupChooser(this, suggested)
                                       : QFileDialog::getSaveFileName(this, QStringLiteral("Save the backup as"),
                                                                      suggested, QString::fromLatin1(kBackupFilter));
    if (path.isEmpty())
        return;
    PassChoices();
    if (!session.Link().portOpen)
        OnOpenClose();
    statusRow.Restart(Phase::WaitingForRouter);
    PostStatusRefresh();
    const std::optional<StartRefusal> refusal =
        session.StartBackup(area.toStdString(), QFile::encodeName(QDir::toNativeSeparators(path)).toStdString());
    if (refusal) {
        EnterPhase(Phase::Idle);
        ShowBox(QMessageBox::Critical, QString::fromStdString(refusal->caption), QString::fromLocal8Bit(refusal->text.c_str()));
    }
}

QString UpgradePage::ImageFolder() const
{
    const QFileInfo image(QString::fromStdString(TypedImagePath(fileEdit->text().toStdString())));
    return !image.filePath().isEmpty() && image.dir().exists() ? image.absolutePath() : QString();
}

void UpgradePage::OnBrowse()
{
    const QString chosen = fileChooser ? fileChooser(this)
                                       : QFileDialog::getOpenFileName(this, QStringLiteral("Choose the image"),
                                                                      ImageFolder(), QString::fromLatin1(kImageFilter));
    if (chosen.isEmpty())
        return;
    const QString path = QDir::toNativeSeparators(chosen);
    Session().SetImagePath(QFile::encodeName(path).toStdString());
    ShowFilePath(path);
}

void UpgradePage::ShowFilePath(const QString& path)
{
    // A long path shows its end: the file's name.
    fileEdit->setText(path);
    fileEdit->setCursorPosition(static_cast<int>(path.size()));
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
    const int height = kRowHeight + kUpperRowHeight + kStatusRowHeight + 4 * log->fontMetrics().lineSpacing() +
                       2 * log->frameWidth();
    return {width, std::max(height, tallest + kUpperRowHeight + kStatusRowHeight)};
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
    calls.RunAndWait(work, [this] { QMetaObject::invokeMethod(this, [this] { ServePending(); }, Qt::QueuedConnection); });
}

void UpgradePage::ServePending()
{
    if (QThread::currentThread() == thread())
        calls.ServeAll();
}

void UpgradePage::AppendToLog(const std::string& text)
{
    RunOnWindowThread([&] { AppendText(text); });
}

void UpgradePage::AppendText(const std::string& text)
{
    // At the end, whatever the technician selected or wherever the caret was.
    log->moveCursor(QTextCursor::End);
    const QString shown = PaneText(text);
    sessionLog.Keep(shown.toLocal8Bit().toStdString());
    log->insertPlainText(shown); // beyond kPaneLines the pane drops its oldest lines
    log->ensureCursorVisible();
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum()); // the newest text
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

namespace ostrel {


bool UpgradePage::FlashAtRisk()
{
    return TouchesFlash(statusRow.CurrentPhase());
}

void UpgradePage::EnterPhase(Phase entered)
{
    statusRow.EnterPhase(entered);
    PostStatusRefresh();
}

void UpgradePage::Progress(std::uint64_t done, std::uint64_t total)
{
    statusRow.Progress(done, total);
    PostStatusRefresh();
}

void UpgradePage::PostStatusRefresh()
{
    // Many figures per second may come: one refresh at a time waits in the queue.
    if (refreshPosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshPosted = false;
            RefreshStatus();
        },
        Qt::QueuedConnection);
}

void UpgradePage::RefreshStatus()
{
    const StatusRow::Shown shown = statusRow.Show();
    statusLabel->setText(QString::fromStdString(shown.text));
    if (shown.ticking && !clockTick.isActive())
        clockTick.start();
    else if (!shown.ticking)
        clockTick.stop();
    if (shown.percent < 0) {
        progressBar->setRange(0, 0); // busy: the boot monitor tells no progress
        return;
    }
    progressBar->setRange(0, 100);
    progressBar->setValue(shown.percent);
}

QString UpgradePage::StatusLine() const
{
    return statusLabel->text();
}

int UpgradePage::ProgressPercent() const
{
    return progressBar->maximum() == 0 ? -1 : progressBar->value();
}

std::optional<TransferFigures> UpgradePage::LastTransfer() const
{
    return statusRow.LastTransfer();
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
    const std::string shown = sessionLog.Whole() ? sessionLog.Text() : log->toPlainText().toLocal8Bit().toStdString();
    WriteSavedLog(QFile::encodeName(path).toStdString(), LogHeaderLine() + '\n' + shown + '\n');
}

void UpgradePage::SaveChoices(QSettings& settings) const
{
    settings.setValue(QString::fromLatin1(remembered::kPort), portList->currentText());
    settings.setValue(QString::fromLatin1(remembered::kImage), fileEdit->text());
    settings.setValue(QString::fromLatin1(remembered::kBootloader), bootloaderCheck->isChecked());
    settings.setValue(QString::fromLatin1(remembered::kLayout), layoutList->currentText());
    settings.setValue(QString::fromLatin1(remembered::kSaveFirst), saveFirstCheck->isChecked());
}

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

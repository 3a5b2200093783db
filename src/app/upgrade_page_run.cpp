// The run's controls: Start and Stop, the Router choice and the save-first box, the status row.
#include "app/upgrade_page.h"

#include "board/layout.h"
#include "frontend/messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace ostrel {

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

void UpgradePage::FillLayouts()
{
    // Cleared first, so that a second call does not list the layouts twice. The item texts are the
    // names PassChoices hands to the session.
    layoutList->clear();
    for (const Layout& layout : LoadLayouts().layouts)
        layoutList->addItem(QString::fromStdString(layout.name));
    layoutList->addItem(QString::fromLatin1(kAutoLayoutName));
    layoutList->setCurrentIndex(0);
}

void UpgradePage::StopDownload()
{
    PageSession& session = Session();
    // Asked before Stop, since Stop ends the worker the question is about.
    const bool running = session.WorkerRunning();
    session.Stop();
    openButton->setText(QStringLiteral("Open"));
    if (running) // else the row keeps how the run ended
        EnterPhase(Phase::Stopped);
}

// With a download running the button stops it. Otherwise PageRefusal, the File box, the page's
// choices and the port come before the session's own checks in Start. A refusal is shown in a box;
// an exception goes on to the caller.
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
    TakeFileBox();
    PassChoices();
    // Comes after PageRefusal, so that a refused start opens no port. The test is needed because
    // OnOpenClose closes a console that is open.
    if (!session.Link().portOpen)
        OnOpenClose();
    statusRow.Restart(Phase::WaitingForRouter);
    PostStatusRefresh();
    std::optional<StartRefusal> refusal;
    try {
        refusal = session.Start(bootloaderCheck->isChecked());
        // An unknown boot loader: written only when the technician says Yes to this one Start.
        if (refusal && !refusal->question.empty() && AskToWriteAnyway(*refusal)) {
            session.identityOptions.unknownBootloader = true;
            refusal = session.Start(bootloaderCheck->isChecked());
            session.identityOptions.unknownBootloader = false;
        } else if (refusal && !refusal->question.empty()) {
            // The technician has read the refusal in the question and said No, so no second box
            // follows.
            EnterPhase(Phase::Idle);
            return;
        }
    } catch (const ImageFileError&) {
        session.identityOptions.unknownBootloader = false;
        EnterPhase(Phase::Idle); // the file cannot be read: nothing started
        throw;
    }
    if (refusal) {
        EnterPhase(Phase::Idle);
        ShowBox(QMessageBox::Critical, QString::fromStdString(refusal->caption), StartRefusalText(*refusal));
    }
}

// Shared by Start and Back up: a further choice that both need from the page belongs here rather
// than in either handler.
void UpgradePage::PassChoices()
{
    PageSession& session = Session();
    session.SetLayoutChoice(layoutList->currentText().toStdString());
    session.saveTargetFirst = saveFirstCheck->isChecked();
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

void UpgradePage::EnableStart(bool enabled)
{
    // The lambda may capture by reference because RunOnWindowThread returns when the work has run.
    RunOnWindowThread([&] { startButton->setEnabled(enabled); });
}

void UpgradePage::SetStartCaption(const std::string& caption)
{
    RunOnWindowThread([&] { startButton->setText(QString::fromStdString(caption)); });
}

void UpgradePage::ShowStartState(StartState state)
{
    PageUi::ShowStartState(state);
    // The File box becomes read-only rather than disabled, so its path can still be selected and
    // copied.
    RunOnWindowThread([&] {
        browseButton->setEnabled(state == StartState::Ready);
        fileEdit->setReadOnly(state != StartState::Ready);
    });
}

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
    // Queued on the window thread too, so the refresh runs from the event loop and a worker that
    // posts it does not wait for it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the row is read, so that a figure arriving during RefreshStatus posts
            // another refresh. Cleared afterwards, the last figure could stay unshown.
            refreshPosted = false;
            RefreshStatus();
        },
        Qt::QueuedConnection);
}

void UpgradePage::RefreshStatus()
{
    const StatusRow::Shown shown = statusRow.Show();
    statusLabel->setText(QString::fromStdString(shown.text));
    // An active timer is left alone: start() begins its interval anew, and frequent refreshes
    // would keep it from firing.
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
    // RefreshStatus marks a busy bar with a maximum of 0; a transfer at 0 percent has a maximum of
    // 100.
    return progressBar->maximum() == 0 ? -1 : progressBar->value();
}

std::optional<TransferFigures> UpgradePage::LastTransfer() const
{
    return statusRow.LastTransfer();
}

} // namespace ostrel

// The backup flow: the area, the file it goes to, and the run that reads it.
#include "app/upgrade_page.h"

#include "board/layout.h"
#include "frontend/messages.h"
#include "upgrade/backup_file.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>

namespace ostrel {

namespace {

constexpr char kBackupFilter[] = "Backups (*.bin);;All files (*)";

} // namespace

// Returns an empty text when the menu is dismissed, which OnBackup takes as cancelled. An
// installed areaChooser replaces the menu altogether.
QString UpgradePage::ChooseArea(const QStringList& areas)
{
    if (areaChooser)
        return areaChooser(this, areas);
    QMenu menu(this);
    for (const QString& area : areas)
        menu.addAction(area);
    // The menu hangs from the button's lower left corner. exec gives null when nothing is picked,
    // so chosen is tested before its text is read.
    const QAction* chosen = menu.exec(backupButton->mapToGlobal(QPoint(0, backupButton->height())));
    return chosen ? chosen->text() : QString();
}

void UpgradePage::OnBackup()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        ShowBox(QMessageBox::Critical, QString::fromLatin1(messages::kErrorCaption),
                QStringLiteral("A run is going on: stop it, or wait for its end, before a backup."));
        return;
    }
    // Goes first, so that the session holds the Router choice shown now when it is asked for its
    // areas and for a file name.
    PassChoices();
    QStringList areas;
    for (const std::string& name : session.BackupChoices())
        areas << QString::fromStdString(name);
    const QString area = ChooseArea(areas);
    if (area.isEmpty())
        return;
    const QString suggested =
        QDir::toNativeSeparators(QFile::decodeName(session.SuggestedBackupPath(area.toStdString()).c_str()));
    const QString path = backupChooser ? backupChooser(this, suggested)
                                       : QFileDialog::getSaveFileName(this, QStringLiteral("Save the backup as"),
                                                                      suggested, QString::fromLatin1(kBackupFilter));
    if (path.isEmpty())
        return;
    // OnOpenClose throws when no port is selected or the port does not open; the status row has
    // not been touched by then.
    if (!session.Link().portOpen)
        OnOpenClose();
    // Reset before StartBackup, so that this phase does not overwrite one that the run reports.
    statusRow.Restart(Phase::WaitingForRouter);
    PostStatusRefresh();
    const std::optional<StartRefusal> refusal =
        session.StartBackup(area.toStdString(), QFile::encodeName(QDir::toNativeSeparators(path)).toStdString());
    if (refusal) {
        EnterPhase(Phase::Idle);
        ShowBox(QMessageBox::Critical, QString::fromStdString(refusal->caption), QString::fromLocal8Bit(refusal->text.c_str()));
    }
}

} // namespace ostrel

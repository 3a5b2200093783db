// The File box: choosing the image, showing its path, and what Start makes of it.
#include "app/upgrade_page.h"

#include "app/application_name.h"
#include "upgrade/explain.h"
#include "upgrade/image_check.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace ostrel {

namespace {

constexpr char kImageFilter[] = "Images (*.bin);;All files (*)";

} // namespace

QString UpgradePage::ImageFolder() const
{
    const QFileInfo image(QString::fromStdString(TypedImagePath(fileEdit->text().toStdString())));
    return !image.filePath().isEmpty() && image.dir().exists() ? image.absolutePath() : QString();
}

void UpgradePage::OnBrowse()
{
    if (Session().DownloadRunning())
        return; // the run keeps the file it started with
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

void UpgradePage::TakeFileBox()
{
    // What the File box shows is what is flashed, typed or chosen.
    const QString typed = QString::fromStdString(TypedImagePath(fileEdit->text().toStdString()));
    const QString path = typed.isEmpty() ? typed : QDir::toNativeSeparators(typed);
    Session().SetImagePath(QFile::encodeName(path).toStdString());
    if (path != fileEdit->text())
        ShowFilePath(path);
}

void UpgradePage::ShowFileKind()
{
    const QString typed = QString::fromStdString(TypedImagePath(fileEdit->text().toStdString()));
    const std::string path = typed.isEmpty() ? "" : QFile::encodeName(QDir::toNativeSeparators(typed)).toStdString();
    const QString line = QString::fromLocal8Bit(ImageFileLine(path).c_str());
    fileKindLabel->setText(line);
    fileKindLabel->setToolTip(line);
}

bool UpgradePage::AskToWriteAnyway(const StartRefusal& refusal)
{
    QMessageBox box(QMessageBox::Warning, ApplicationName(), QString::fromLocal8Bit(refusal.question.c_str()),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString UpgradePage::StartRefusalText(const StartRefusal& refusal)
{
    // The rule's text first, then why: the file's size and the accepted sizes.
    QString text = QString::fromLocal8Bit(refusal.text.c_str());
    const std::string choice = "the " + bootloaderCheck->text().toStdString() + " box ticked";
    if (const std::string detail = RefusalDetail(refusal.text, Session().ImagePath(), choice); !detail.empty())
        text += QStringLiteral("\n\n") + QString::fromLocal8Bit(detail.c_str());
    return text;
}

} // namespace ostrel

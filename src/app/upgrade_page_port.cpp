// The port row: the port list, its tooltip and width, and Open and Close.
#include "app/upgrade_page.h"

#include "serial/port_discovery.h"

#include "app/application_name.h"
#include "frontend/messages.h"
#include "upgrade/explain.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace ostrel {

namespace {

// What opening the port list's selection fails with when nothing is selected.
SerialError NoPortSelected()
{
#ifdef _WIN32
    return SerialError(0x80070057u); // E_INVALIDARG
#else
    return SerialError(EINVAL);
#endif
}

// Room to the list's scroll bar and frame beside the longest entry.
constexpr int kListMargin = 40;
// The widest the COM field grows to show its longest entry whole; the tooltip has the rest.
constexpr int kWidestPortField = 140;

} // namespace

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

} // namespace ostrel

/*
 * Builds a two-tab window for router upgrades, keeps its pages fitted to it and guards the ways
 * out of it. The constructor sizes everything in dialog units, enlarges the window if a page needs
 * more room, then fills the tabs and reads the stored choices. After that, resizes pass through
 * OnSize to LayoutPages, and tab changes swap which page is visible. Closing passes through
 * closeEvent's question to done, and the destructor stores the state for the next run.
 */
#include "app/main_window.h"

#include "app/application_name.h"
#include "app/dialog_units.h"
#include "frontend/control_ids.h"
#include "upgrade/log_header.h"
#include "frontend/messages.h"
#include "frontend/remembered.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QResizeEvent>
#include <QSettings>

namespace ostrel {

MainWindow::MainWindow()
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      tabControl(this), networkPage(&tabControl), serialPage(&tabControl)
{
    icon.addFile(QStringLiteral(":/ostrel/ostrel-48.png"), QSize(48, 48));
    icon.addFile(QStringLiteral(":/ostrel/ostrel-32.png"), QSize(32, 32));

    // The font must be set before the units are taken from it: at an average character width of 8
    // pixels, 420 units make 840 pixels.
    setFont(TemplateFont(9));
    const DialogUnits units(font());
    setWindowTitle(QStringLiteral("ostrel " OSTREL_VERSION " - router boot loader and firmware upgrade"));
    tabControl.setObjectName(QString::number(ids::kTabControl));
    tabControl.setGeometry(units.Rect(0, 0, 420, 287));
    resize(units.X(419), units.Y(287));
    // Has to run before OnInitDialog: LayoutPages overwrites the page sizes that the shortfall is
    // measured from.
    GrowToHoldPages();
    networkPage.SetOtherPage(&serialPage);
    serialPage.SetOtherPage(&networkPage);
    connect(&tabControl, &TabControl::SelChange, this, &MainWindow::OnTabSelChange);
    OnInitDialog();
    KeepControlsApart();
    RestoreSettings();
}

MainWindow::~MainWindow()
{
    SaveSettings();
}

void MainWindow::KeepControlsApart()
{
    // The page's smallest size, and around it the tab control's frame and strip, the pages'
    // margins and the tab control's place in the window.
    const QSize page = networkPage.MinimumPageSize().expandedTo(serialPage.MinimumPageSize());
    const QSize frame = tabControl.size() - tabControl.ClientRect().size();
    // 10 and 30 are the sums of LayoutPages' margins (4 + 6 and 24 + 6), and 2 is the offset
    // OnSize gives the tab control. Change them together.
    setMinimumSize(page + QSize(10, 30) + frame + QSize(2, 2));
}

namespace {
QString WindowKey(const char* key)
{
    return QString::fromLatin1(remembered::kWindowGroup) + QLatin1Char('/') + QString::fromLatin1(key);
}
} // namespace

std::array<std::pair<QString, UpgradePage*>, 2> MainWindow::PageGroups()
{
    return {{{QString::fromLatin1(remembered::kNetworkGroup), &networkPage}, {QString::fromLatin1(remembered::kSerialGroup), &serialPage}}};
}

void MainWindow::RestoreSettings()
{
    QSettings settings(QString::fromLatin1(remembered::kOrganization), QString::fromLatin1(remembered::kApplication));
    restoredSize = settings.value(WindowKey(remembered::kSize)).toSize();
    for (const auto& [group, page] : PageGroups()) {
        settings.beginGroup(group);
        page->RestoreChoices(settings);
        // Without this the second page's group would nest inside the first, and the page number
        // below would be looked up there too.
        settings.endGroup();
    }
    const int page = settings.value(WindowKey(remembered::kPage), 0).toInt();
    // Page 0 is already showing, and any other stored number is ignored, so a bad value leaves the
    // network page in front.
    if (page == 1)
        tabControl.Bar().setCurrentIndex(page);
}

void MainWindow::SaveSettings()
{
    QSettings settings(QString::fromLatin1(remembered::kOrganization), QString::fromLatin1(remembered::kApplication));
    settings.setValue(WindowKey(remembered::kSize), size());
    settings.setValue(WindowKey(remembered::kPage), tabControl.GetCurSel());
    for (const auto& [group, page] : PageGroups()) {
        settings.beginGroup(group);
        page->SaveChoices(settings);
        settings.endGroup();
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // With no stored size this is invalid and the built size stays. A stored 300x900 under a
    // minimum of 500x400 becomes 500x900. It is cleared after use, so that a later show keeps the
    // size the user has chosen.
    if (restoredSize.isValid()) {
        resize(restoredSize.expandedTo(minimumSize()));
        restoredSize = {};
    }
}

const QString& MainWindow::CloseQuestion()
{
    static const QString question = QString::fromLatin1(messages::kCloseWhileFlashing);
    return question;
}

bool MainWindow::FlashAtRisk()
{
    return networkPage.FlashAtRisk() || serialPage.FlashAtRisk();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (FlashAtRisk()) {
        QMessageBox box(QMessageBox::Warning, ApplicationName(), CloseQuestion(), QMessageBox::Yes | QMessageBox::No,
                        this);
        box.setDefaultButton(QMessageBox::No);
        // Anything but Yes, including dismissing the box, keeps the window open.
        if (box.exec() != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    QDialog::closeEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Esc alone never ends a download; the close box asks when it matters.
    const bool escape = event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier;
    if (escape && (networkPage.Session().DownloadRunning() || serialPage.Session().DownloadRunning())) {
        // Returning here keeps the key from QDialog, which answers Esc with reject() and would end
        // the window without closeEvent's question.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MainWindow::GrowToHoldPages()
{
    // The templates were drawn for a narrower font than most desktops have: in dialog units
    // of the host's font the pages' own templates can be larger than the place LayoutPages
    // gives them, and their bottom rows would overlap. Grow the window by the shortfall.
    const QSize pages = networkPage.size().expandedTo(serialPage.size());
    const QSize place = tabControl.ClientRect().size() - QSize(10, 30);
    // Clamped at zero, so a roomy window never shrinks. Pages of 600x400 in a place of 570x420
    // give a shortfall of 30x0.
    const QSize shortfall = (pages - place).expandedTo(QSize(0, 0));
    tabControl.resize(tabControl.size() + shortfall);
    resize(size() + shortfall);
}

void MainWindow::OnInitDialog()
{
    setWindowIcon(icon);
    // OnTabSelChange and the stored page number rely on these indexes.
    tabControl.InsertItem(0, QString::fromLatin1(kNetworkPageName) + QString(12, QLatin1Char(' ')));
    tabControl.InsertItem(1, QString::fromLatin1(kSerialPageName));
    LayoutPages(networkPage);
    LayoutPages(serialPage);
    networkPage.show();
    serialPage.hide();
}

void MainWindow::done(int result)
{
    networkPage.BeginLeaving();
    serialPage.BeginLeaving();
    QDialog::done(result);
}

void MainWindow::OnTabSelChange()
{
    switch (tabControl.GetCurSel()) {
    case 0:
        networkPage.show();
        serialPage.hide();
        break;
    case 1:
        networkPage.hide();
        serialPage.show();
        break;
    default:
        break;
    }
}

void MainWindow::LayoutPages(QWidget& page)
{
    const QRect client = tabControl.ClientRect();
    const int left = client.x() + 4;
    const int top = client.y() + 24;
    const int right = client.x() + client.width() - 6;
    const int bottom = client.y() + client.height() - 6;
    // A client area of 400x300 at 0,0 gives a page of 390x270 at 4,24.
    page.setGeometry(left, top, right - left, bottom - top);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    OnSize(event->size().width(), event->size().height());
}

void MainWindow::OnSize(int cx, int cy)
{
    // The sizes sent while the window is being built are not acted on.
    if (!isVisible())
        return;
    // The offset is taken off the size, so the right and bottom edges meet the window's: at a
    // width of 800 the control runs from 2 for 798 pixels.
    tabControl.setGeometry(2, 2, cx - 2, cy - 2);
    LayoutPages(networkPage);
    LayoutPages(serialPage);
}

} // namespace ostrel

#include "app/main_window.h"

#include "app/dialog_units.h"
#include "upgrade/control_ids.h"

#include <QResizeEvent>

namespace ostrel {

MainWindow::MainWindow()
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      tabControl(this), networkPage(&tabControl), serialPage(&tabControl)
{
    icon.addFile(QStringLiteral(":/ostrel/ostrel-48.png"), QSize(48, 48));
    icon.addFile(QStringLiteral(":/ostrel/ostrel-32.png"), QSize(32, 32));

    setFont(TemplateFont(9));
    const DialogUnits units(font());
    setWindowTitle(QStringLiteral("ostrel " OSTREL_VERSION " - router boot loader and firmware upgrade"));
    tabControl.setObjectName(QString::number(ids::kTabControl));
    tabControl.setGeometry(units.Rect(0, 0, 420, 287));
    resize(units.X(419), units.Y(287));
    GrowToHoldPages();
    connect(&tabControl, &TabControl::SelChange, this, &MainWindow::OnTabSelChange);
    OnInitDialog();
}

MainWindow::~MainWindow() = default;

void MainWindow::GrowToHoldPages()
{
    // The templates were drawn for a narrower font than most desktops have: in dialog units
    // of the host's font the pages' own templates can be larger than the place LayoutPages
    // gives them, and their bottom rows would overlap. Grow the window by the shortfall.
    const QSize pages = networkPage.size().expandedTo(serialPage.size());
    const QSize place = tabControl.ClientRect().size() - QSize(10, 30);
    const QSize shortfall = (pages - place).expandedTo(QSize(0, 0));
    tabControl.resize(tabControl.size() + shortfall);
    resize(size() + shortfall);
}

void MainWindow::OnInitDialog()
{
    setWindowIcon(icon);
    tabControl.InsertItem(0, QStringLiteral("Using Network cable and Serial Port            "));
    tabControl.InsertItem(1, QStringLiteral("Using Serial Port"));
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
    tabControl.setGeometry(2, 2, cx - 2, cy - 2);
    LayoutPages(networkPage);
    LayoutPages(serialPage);
}

} // namespace ostrel

/*
 * Runs a dialog with two pages over one tab control, where selecting a tab shows its page and
 * hides the other. The constructor grows the window to the pages' built sizes, connects the tab
 * signal and only then lets OnInitDialog add the tabs and lay the pages out. Once the window is
 * visible, resizeEvent passes each new size through OnSize to LayoutPages. Ending the dialog goes
 * through done, which has both pages begin leaving before QDialog closes it.
 */
#include "app/ostrel_dlg.h"

#include "app/dialog_units.h"

#include <QResizeEvent>

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef OSTREL_VERSION
// Has to be a string literal, because the window title joins it to its neighbours at compile time.
#define OSTREL_VERSION "0"
#endif

COstrelDlg::COstrelDlg()
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      tabControl(this), lanPage(&tabControl), ymodemPage(&tabControl)
{
    icon.addFile(QStringLiteral(":/ostrel/ostrel-48.png"), QSize(48, 48));
    icon.addFile(QStringLiteral(":/ostrel/ostrel-32.png"), QSize(32, 32));

    setFont(TemplateFont(9));
    const DialogUnits units(font());
    setWindowTitle(QStringLiteral("ostrel " OSTREL_VERSION " - router boot loader and firmware upgrade"));
    tabControl.setObjectName(QStringLiteral("1001"));
    tabControl.setGeometry(units.Rect(0, 0, 420, 287));
    resize(units.X(419), units.Y(287));
    GrowToHoldPages();
    connect(&tabControl, &TabControl::SelChange, this, &COstrelDlg::OnTabSelChange);
    OnInitDialog();
}

COstrelDlg::~COstrelDlg() = default;

void COstrelDlg::GrowToHoldPages()
{
    // The templates were drawn for a narrower font than most desktops have: in dialog units
    // of the host's font the pages' own templates can be larger than the place LayoutPages
    // gives them, and their bottom rows would overlap. Grow the window by the shortfall.
    const QSize pages = lanPage.size().expandedTo(ymodemPage.size());
    // The 10 by 30 are the margins LayoutPages takes off, 4 and 6 across and 24 and 6 down; change
    // them together.
    const QSize place = tabControl.ClientRect().size() - QSize(10, 30);
    // Negative differences become 0, so a page smaller than its place does not shrink the window.
    const QSize shortfall = (pages - place).expandedTo(QSize(0, 0));
    tabControl.resize(tabControl.size() + shortfall);
    resize(size() + shortfall);
}

void COstrelDlg::OnInitDialog()
{
    setWindowIcon(icon);
    tabControl.InsertItem(0, QStringLiteral("Using Network cable and Serial Port            "));
    tabControl.InsertItem(1, QStringLiteral("Using Serial Port"));
    LayoutPages(lanPage);
    LayoutPages(ymodemPage);
    lanPage.show();
    ymodemPage.hide();
}

void COstrelDlg::done(int result)
{
    lanPage.BeginLeaving();
    ymodemPage.BeginLeaving();
    QDialog::done(result);
}

qintptr COstrelDlg::OnUserMessage(quintptr, qintptr)
{
    return 0x534B0000;
}

void COstrelDlg::OnTabSelChange()
{
    switch (tabControl.GetCurSel()) {
    case 0:
        lanPage.show();
        ymodemPage.hide();
        break;
    case 1:
        lanPage.hide();
        ymodemPage.show();
        break;
    // With no tab selected the pages stay as they are.
    default:
        break;
    }
}

void COstrelDlg::LayoutPages(QWidget& page)
{
    const QRect client = tabControl.ClientRect();
    const int left = client.x() + 4;
    const int top = client.y() + 24;
    const int right = client.x() + client.width() - 6;
    const int bottom = client.y() + client.height() - 6;
    page.setGeometry(left, top, right - left, bottom - top);
}

void COstrelDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    OnSize(event->size().width(), event->size().height());
}

void COstrelDlg::OnSize(int cx, int cy)
{
    // The sizes sent while the window is being built are not acted on.
    if (!isVisible())
        return;
    tabControl.setGeometry(2, 2, cx - 2, cy - 2);
    LayoutPages(lanPage);
    LayoutPages(ymodemPage);
}

bool COstrelDlg::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
#ifdef _WIN32
    const MSG* msg = static_cast<const MSG*>(message);
    // The event type is tested first because only under this name does the pointer lead to a MSG.
    // Returning true keeps Qt from handling the message further.
    if (eventType == "windows_generic_MSG" && msg->message == WM_USER) {
        *result = OnUserMessage(msg->wParam, msg->lParam);
        return true;
    }
#endif
    return QDialog::nativeEvent(eventType, message, result);
}

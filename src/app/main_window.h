#pragma once
#include "app/tab_control.h"
#include "app/network_page.h"
#include "app/serial_page.h"

#include <QDialog>

#include <array>
#include <utility>
#include <QIcon>

namespace ostrel {

// The main window: one tab control with the network page and the serial page.
//
// While a page's router may be writing its flash, closing asks first; Esc never closes it
// while a download runs. The last page, the pages' choices and the window's size are kept
// between runs (QSettings, organisation and application "ostrel").
class MainWindow : public QDialog {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // Ending the dialog, however it ends, closes the workers' boxes first.
    void done(int result) override;

    void OnTabSelChange();
    // The page to the tab control's client area, less the tab strip and a margin.
    void LayoutPages(QWidget& page);
    void OnSize(int cx, int cy);

    // The question asked before closing while a router writes or checks its flash.
    static const QString& CloseQuestion();

    TabControl& Tabs() { return tabControl; }
    NetworkPage& Network() { return networkPage; }
    SerialPage& Serial() { return serialPage; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void OnInitDialog();
    void GrowToHoldPages();
    void KeepControlsApart();
    void RestoreSettings();
    void SaveSettings();
    // Each page's choices live in a settings group of its own.
    std::array<std::pair<QString, UpgradePage*>, 2> PageGroups();
    bool FlashAtRisk();

    QSize restoredSize; // applied once the window shows, so that the pages follow it
    QIcon icon;
    TabControl tabControl;
    NetworkPage networkPage;
    SerialPage serialPage;
};

} // namespace ostrel

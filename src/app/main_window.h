#pragma once
#include "app/tab_control.h"
#include "app/network_page.h"
#include "app/serial_page.h"

#include <QDialog>
#include <QIcon>

namespace ostrel {

// The main window: one tab control with the network page and the serial page.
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

    TabControl& Tabs() { return tabControl; }
    NetworkPage& Network() { return networkPage; }
    SerialPage& Serial() { return serialPage; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnInitDialog();
    void GrowToHoldPages();

    QIcon icon;
    TabControl tabControl;
    NetworkPage networkPage;
    SerialPage serialPage;
};

} // namespace ostrel

#pragma once
#include "app/tab_control.h"
#include "lan/download_lan.h"
#include "ymodem/download_ymodem.h"

#include <QDialog>
#include <QIcon>

// The main window: one tab control with the network page and the serial page.
class COstrelDlg : public QDialog {
    Q_OBJECT
public:
    COstrelDlg();
    ~COstrelDlg() override;

    // Ending the dialog, however it ends, closes the workers' boxes first.
    void done(int result) override;

    // WM_USER: always 0x534B0000, whatever the arguments; nothing else happens.
    static qintptr OnUserMessage(quintptr wParam, qintptr lParam);
    void OnTabSelChange();
    // The page to the tab control's client area, less the tab strip and a margin.
    void LayoutPages(QWidget& page);
    void OnSize(int cx, int cy);

    TabControl& Tabs() { return tabControl; }
    DownloadLan& LanPage() { return lanPage; }
    DownloadYmodem& YmodemPage() { return ymodemPage; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void OnInitDialog();
    void GrowToHoldPages();

    QIcon icon;
    TabControl tabControl;
    DownloadLan lanPage;
    DownloadYmodem ymodemPage;
};

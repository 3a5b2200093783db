#pragma once
#include "app/upgrade_page.h"
#include "ymodem/serial_flash.h"

#include <memory>

class QLabel;

// The page "Using Serial Port": the image goes to the router over the console line.
class DownloadYmodem : public UpgradePage {
    Q_OBJECT
public:
    explicit DownloadYmodem(QWidget* parent = nullptr);
    ~DownloadYmodem() override;

    YmodemSession& Session() override { return *session; }

private:
    void OnInitDialog();

    std::unique_ptr<YmodemSession> session;
    QLabel* comLabel = nullptr;
    QLabel* fileLabel = nullptr;
};

#pragma once
#include "app/upgrade_page.h"
#include "upgrade/serial_upgrade.h"

#include <memory>

class QLabel;

namespace ostrel {

// The page "Using Serial Port": the image goes to the router over the console line.
class SerialPage : public UpgradePage {
    Q_OBJECT
public:
    explicit SerialPage(QWidget* parent = nullptr);
    ~SerialPage() override;

    SerialUpgrade& Session() override { return *session; }
    const char* PageName() const override;

protected:

private:
    void OnInitDialog();

    std::unique_ptr<SerialUpgrade> session;
    QLabel* comLabel = nullptr;
    QLabel* fileLabel = nullptr;
};

} // namespace ostrel

#pragma once
// The main window and a router simulator on a pseudo-terminal that the port list offers under
// a fixed name: the window is built first, so its TFTP port can go to the simulator.
#include "app/main_window.h"
#include "gui_support.h"
#include "sim/launcher.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

struct RouterBench {
    // An image of imageSize random bytes, "boot.bin" or "firmware.bin" by its size.
    explicit RouterBench(qint64 imageSize);
    // The simulator, with these flags after the quick ones.
    void StartRouter(const std::vector<std::string>& extra = {});
    // Port, image and box, then Start; the router is powered on once Start has been pressed.
    void StartUpgrade(ostrel::UpgradePage& page, int ports, int browse, int check, int start, bool bootloader);
    // Saves the window as the X server shows it (or, without one, as it draws itself).
    bool Screenshot(const QString& name);

    QTemporaryDir folder;
    const QString routerTty = folder.filePath("router-tty");
    const QString flashFile = folder.filePath("flash.bin");
    QString image;
    std::unique_ptr<ostrel::MainWindow> dialog;
    std::unique_ptr<SimProcess> router;
    BoxWatcher boxes;
};

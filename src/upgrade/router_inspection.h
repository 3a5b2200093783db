#pragma once
#include "upgrade/page_session.h"

#include <string>

namespace ostrel {

// Catches the boot monitor and reads its map, writing nothing: what is in this router, beside
// the chosen layout.
class RouterInspection : public PageSession {
public:
    explicit RouterInspection(PageUi& ui);
    ~RouterInspection() override;

    // Starts the wait for the router; refuses a layout name that no file gives.
    std::optional<StartRefusal> Start(bool bootloaderTicked) override;
    // The map beside the layout, once the worker has read it; empty before, or when it failed.
    std::string Description();

private:
    Outcome RunDownload() override;
    std::string description; // under the page lock
};

} // namespace ostrel

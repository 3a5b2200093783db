// The backup flow: the area, the file it goes to, and the run that reads it.
#include "win32app/page_window.h"

#include "board/layout.h"
#include "frontend/messages.h"
#include "upgrade/backup_file.h"

#include <commdlg.h>

namespace ostrel::win32 {

namespace {

// The standard Save dialog for a backup, with the suggested path filled in.
std::optional<std::string> BackupDialog(HWND owner, const std::string& suggested)
{
    char path[32768] = {};
    lstrcpynA(path, suggested.c_str(), sizeof path);
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFile = path;
    dialog.nMaxFile = sizeof path;
    dialog.lpstrTitle = "Save the backup as";
    dialog.lpstrFilter = "Backups (*.bin)\0*.bin\0All files\0*.*\0";
    dialog.lpstrDefExt = "bin";
    dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT;
    if (!GetSaveFileNameA(&dialog))
        return std::nullopt;
    return std::string(path);
}

} // namespace

std::optional<std::string> PageWindow::ChooseArea(const std::vector<std::string>& areas)
{
    const HWND owner = GetAncestor(window, GA_ROOT);
    if (areaChooser)
        return areaChooser(owner, areas);
    const HMENU menu = CreatePopupMenu();
    for (std::size_t i = 0; i < areas.size(); ++i)
        AppendMenuA(menu, MF_STRING, i + 1, areas[i].c_str());
    RECT button;
    GetWindowRect(Control(ids.backup), &button);
    const int chosen = static_cast<int>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, button.left, button.bottom, 0, owner, nullptr));
    DestroyMenu(menu);
    if (chosen <= 0)
        return std::nullopt;
    return areas[static_cast<std::size_t>(chosen - 1)];
}

void PageWindow::OnBackup()
{
    PageSession& session = Session();
    if (session.DownloadRunning()) {
        ShowBox(messages::kErrorCaption, "A run is going on: stop it, or wait for its end, before a backup.",
                MB_OK | MB_ICONSTOP);
        return;
    }
    PassChoices();
    const std::optional<std::string> area = ChooseArea(session.BackupChoices());
    if (!area)
        return;
    const std::string suggested = session.SuggestedBackupPath(*area);
    const HWND owner = GetAncestor(window, GA_ROOT);
    const std::optional<std::string> path = backupChooser ? backupChooser(owner, suggested) : BackupDialog(owner, suggested);
    if (!path)
        return;
    if (!session.Link().portOpen)
        OnOpenClose();
    RestartStatus(Phase::WaitingForRouter);
    if (const std::optional<StartRefusal> refusal = session.StartBackup(*area, *path)) {
        RestartStatus(Phase::Idle);
        ShowBox(refusal->caption, refusal->text, MB_OK | MB_ICONSTOP);
    }
}

} // namespace ostrel::win32

// Back up from a page: its start, what it offers (the chosen layout's areas and the protected
// partitions of the map a run read), and the name the command line gives the file.
#include "upgrade/page_session.h"

#include "upgrade/backup_file.h"
#include "frontend/messages.h"

#include <filesystem>

namespace ostrel {

// Checks a backup request, keeps it for the download worker, and works out which areas and file
// name to offer. StartBackup refuses before the console is used, then leaves the area name and
// path under the page lock and starts the worker. BackupBoard supplies the layout for the check,
// the offered list and the suggested name, so the three agree as long as the choice and the last
// map stay the same.
std::optional<StartRefusal> PageSession::StartBackup(const std::string& areaName, const std::string& path)
{
    if (std::optional<StartRefusal> refusal = ChooseLayout())
        return refusal;
    if (path.empty())
        return StartRefusal{"Choose the file the backup goes to.", messages::kErrorCaption};
    if (const std::optional<std::string> failure = CheckBackupTarget(path, true))
        return StartRefusal{"The backup could not be saved: " + *failure + ".", messages::kErrorCaption};
    // With "auto" and no map read yet there is no board, so the area name goes to the worker
    // unresolved and no duration is logged.
    if (const std::optional<Layout> board = BackupBoard()) {
        std::string error;
        const std::optional<BackupArea> area = ResolveArea(areaName, *board, error);
        if (!area)
            return StartRefusal{error, messages::kErrorCaption};
        ui.AppendToLog("\r\nReading " + area->name + " (" + SizeText(area->range.length) + ") takes " +
                       ReadDurationText(area->range.length) + " at 115200 baud.\r\n");
    }
    {
        std::lock_guard guard(lock);
        backupAreaName = areaName;
        backupPath = path;
    }
    // Both flags are set before LaunchWorker, so the worker finds them from its first step;
    // downloadRunning at 0 would make its failures count as a stop.
    backupAsked = true;
    link->downloadRunning = 1;
    ui.ShowStartState(StartState::Stoppable);
    LaunchWorker();
    return std::nullopt;
}

std::optional<Layout> PageSession::BackupBoard()
{
    // The map is copied under the lock because ReadMap replaces lastMap on the worker; the layout
    // files are then read without holding it.
    std::optional<RouterMap> map;
    {
        std::lock_guard guard(lock);
        map = lastMap;
    }
    const LayoutCatalog catalog = LoadLayouts();
    std::optional<Layout> board;
    // A named layout wins over the map, which then only adds its protected partitions.
    if (const Layout* named = catalog.Find(LayoutChoice()))
        board = *named;
    else if (map)
        board = AutoLayout(*map).layout;
    if (board && map)
        board = WithMapProtected(*board, *map);
    return board;
}

std::vector<std::string> PageSession::BackupChoices()
{
    if (const std::optional<Layout> board = BackupBoard())
        return BackupAreaNames(*board);
    return {"boot-loader", "calibration", "environment", "flash"}; // auto: the map tells which it has
}

std::string PageSession::SuggestedBackupPath(const std::string& areaName)
{
    const std::string folder = BackupFolder();
    if (folder.empty())
        return {};
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored); // the dialog starts there
    const std::optional<Layout> board = BackupBoard();
    std::string error;
    // The reason an area does not resolve is dropped, as this is only a suggestion: the name is
    // then built from the choice, as in "auto-" plus the area's word and ".bin".
    const std::optional<BackupArea> area = board ? ResolveArea(areaName, *board, error) : std::nullopt;
    return area ? DefaultBackupPath(board->name, *area) : folder + LayoutChoice() + "-" + AreaFileWord(areaName) + ".bin";
}

} // namespace ostrel

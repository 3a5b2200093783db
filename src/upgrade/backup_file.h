#pragma once
#include "console/flash_reader.h"
#include "board/layout.h"
#include "board/router_map.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// A range to back up, and the name its file goes by.
struct BackupArea {
    std::string name; // "boot-loader", "art", "flash", ...; "range" for one given as ADDRESS:LENGTH
    FlashRange range;
};

// What --area names, on the board of layout: an area of the layout by its name ("boot-loader",
// "firmware", "ART", ...), "flash" (the whole flash), "calibration" or "environment" (the
// protected area that holds it, by its usual names); the area keeps the layout's name for it,
// as a file name takes it. Or ADDRESS:LENGTH, the address in
// hex with 0x, the length in hex with 0x or in decimal with an optional k or m (KiB, MiB) after
// it ("0x9f000000:256k"), inside the layout's flash. Sets error and returns none for anything else.
std::optional<BackupArea> ResolveArea(const std::string& text, const Layout& layout, std::string& error);

// The names a page offers to back up on the layout's board: the boot loader, the calibration and
// the environment where the layout has them, the whole flash, each protected area.
std::vector<std::string> BackupAreaNames(const Layout& layout);

// The layout with the protected partitions of the router's map that it lacks (by name, and not
// overlapping an area it has) as protected areas: what Back up offers once the map is read.
Layout WithMapProtected(Layout layout, const RouterMap& map);

// About how long md takes to read length bytes over a 115200 baud console, checks included
// ("about 1 h 46 min").
std::string ReadDurationText(std::uint64_t length);

// "BOARD-AREA-ADDRESS-YYYYMMDD.bin", e.g. "ar7240-16m-boot-loader-9f000000-20261225.bin".
std::string BackupFileName(const std::string& board, const BackupArea& area, const std::tm& date);
// The data folder's "backups" folder, with its separator; empty when the host names none.
std::string BackupFolder();
// Where a backup made now goes by default: the backups folder and BackupFileName, with "-2",
// "-3", ... before ".bin" when a file of that name exists already; empty without a folder.
std::string DefaultBackupPath(const std::string& board, const BackupArea& area);

// Whether a backup can be written to path, before anything is read: the folder is made when
// missing and the temporary file beside path created and removed again. The failure with its
// reason, or none.
std::optional<std::string> CheckBackupTarget(const std::string& path, bool replace);

// Writes bytes to path through a temporary file beside it, renamed into place once whole: a
// path never holds part of a backup. An existing path is replaced only with replace set. The
// folder is made when missing. Returns the failure in words, or none.
std::optional<std::string> WriteBackupFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                           bool replace);

} // namespace ostrel

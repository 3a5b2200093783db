#pragma once
#include "console/monitor_commands.h"

#include <string>
#include <vector>

namespace ostrel {

// What a sequence types into the boot monitor, by command: asked of the monitor's help before
// the first line that could change its flash, so that a monitor without one of them is refused
// with nothing written.
struct MonitorPlan {
    std::vector<std::string> lines; // the other lines typed, by their command word
    std::string flashLine;          // the flash command line, or the layout's form of it
    bool fill = false;              // mw.b fills the RAM window before the load
    bool checks = false;            // the RAM and flash checks: crc32, or md without it
    bool readsFlash = false;        // backups read the flash with md (crc32 where it is)
};

// The commands of the network and serial upgrades, the backup and the map-only inspection.
MonitorPlan NetworkPlan(const std::string& flashLine, bool checks);
MonitorPlan SerialPlan(const std::string& flashLine, bool checks);
MonitorPlan BackupPlan(bool readsMap);
MonitorPlan InspectionPlan();

// The command word of each ';'-separated command of a line ("cp.b" of "cp.b 81000000 ...").
std::vector<std::string> LineCommands(const std::string& line);

// The plan's commands the monitor lacks, named as typed without a size suffix ("cp" for
// "cp.b"), a check without crc32 or md as "crc32 or md"; none when its help was not read.
std::vector<std::string> MissingCommands(const MonitorCommands& commands, const MonitorPlan& plan);

// The box's detail beneath messages::kMissingCommands.
std::string MissingCommandsDetail(const std::vector<std::string>& missing);

} // namespace ostrel

#pragma once
// The TFTP server's settings: globals loaded from the [TFTP-OPTIONS] section of the settings
// file, and the home folder shared with the network page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr std::size_t TftpHomeFolderCapacity = 512; // 511 characters and the NUL
inline constexpr std::size_t TftpSettingsCapacity = 4096;  // the entry list of the section

// The folder put in front of every requested name. The start value is "." and the folder
// separator; LoadTftpSettings replaces that with the user's TFTP folder.
// SetTftpHomeFolder refuses a folder longer than 511 characters or holding a NUL: it returns
// false and the previous folder stays. Both may be called from any thread.
bool SetTftpHomeFolder(std::string_view folder);
std::string GetTftpHomeFolder();
// The folder copied into out under the same lock, without allocating; returns its length.
std::size_t CopyTftpHomeFolder(char (&out)[TftpHomeFolderCapacity]);

// Written by LoadTftpSettings on the server thread before its socket exists, then only read.
extern std::uint32_t TftpListenAddress; // network byte order, 0 = any local address
extern std::uint16_t TftpMaxBlockSize;  // 512 to 4096
extern std::uint16_t TftpInterval;      // seconds, 1 to 60
extern bool TftpOverwrite;
extern std::string TftpSettingsPath; // the file read, or the first one looked for
// Set by a front end before the server starts: every write request is refused.
extern bool TftpReadOnly;

// Replaces the running executable's path for finding the settings file and the program's
// folder; empty restores the real one. For tests and front ends with their own file.
void SetTftpExecutablePath(std::string path);
// The folder of the running executable, with its separator.
std::string TftpProgramFolder();

// The settings file of an executable: "ini" after the last "." of the file name, or
// ".ini" appended when the file name has no ".".
std::string SettingsPathFor(const std::string& executablePath);
// The settings files in the order they are looked for: beside the program, the user's
// (XDG_CONFIG_HOME/ostrel/ostrel.ini, or APPDATA on Windows), the system's (/etc/ostrel).
std::vector<std::string> TftpSettingsCandidates();
// ostrel's data folder: XDG_DATA_HOME/ostrel (LOCALAPPDATA\ostrel on Windows), with its
// separator; empty when the host names no such folder.
std::string OstrelDataFolder();
// The folder served when no "home" is set: the data folder's "tftp", with its separator;
// empty when the host names no data folder.
std::string DefaultTftpFolder();

// Resets the numeric settings to their start values, then reads the first settings file
// that exists and says in the log which one it was.
void LoadTftpSettings();
// Fills entries with the lines of the section of TftpSettingsPath, each ended by a NUL, the
// list by an empty entry. Returns 1 when the section header was found, else 0.
int ReadSettingsSection(char (&entries)[TftpSettingsCapacity]);
// The first usable entry (beginning with an ASCII letter or digit) from entry on, after
// moving past entry itself when skipCurrent is set; the empty entry at the end of the list.
const char* NextSettingsEntry(const char* entry, bool skipCurrent);
// Compares after folding A to Z to a to z: 0 when equal, else by the first differing byte
// taken as unsigned.
int CompareNoCase(const char* a, const char* b);

} // namespace ostrel

#pragma once

// The names under which the window programs remember the last run's choices (QSettings's
// organisation and application, its groups and keys). On Windows they are the registry's:
// HKEY_CURRENT_USER\Software\ostrel\ostrel, one subkey per group.
namespace ostrel::remembered {

inline constexpr char kOrganization[] = "ostrel";
inline constexpr char kApplication[] = "ostrel";

inline constexpr char kWindowGroup[] = "window";
inline constexpr char kSize[] = "size"; // the window's inner size, as QSize's "@Size(W H)"
inline constexpr char kPage[] = "page"; // 0: the network page, 1: the serial page

inline constexpr char kNetworkGroup[] = "network";
inline constexpr char kSerialGroup[] = "serial";
inline constexpr char kPort[] = "port";
inline constexpr char kImage[] = "image";           // restored only while it is a file
inline constexpr char kBootloader[] = "bootloader"; // "true" or "false"
inline constexpr char kLayout[] = "layout";         // the Router choice, restored while it is offered
inline constexpr char kSaveFirst[] = "save-first";  // "true" or "false"

} // namespace ostrel::remembered

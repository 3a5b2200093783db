#pragma once

namespace ostrel {

// Every text the technician reads in a box, written once. Both pages and the command line
// show these; the command line also maps them to its exit statuses.
namespace messages {
// Start checks
inline constexpr char kNoPcAddress[] = "your pc'NIC is not avaiable";
inline constexpr char kSelectFile[] = "please select the downloaded file";
inline constexpr char kWrongFile[] = "file you selected is error";
inline constexpr char kUnsafeFileName[] =
    "The image's file name is typed into a boot monitor command: it may not hold blanks or "
    "any of ; ' \" \\ $ or control characters. Rename the file.";
inline constexpr char kFolderTooLong[] =
    "The image's folder path is too long for the TFTP server (at most 511 characters); "
    "move the image to a shorter path.";
inline constexpr char kImageNameServed[] =
    "The TFTP server already serves another router an image of this file name from another "
    "folder; the routers ask for it by name. Copy one of the two under another name.";
inline constexpr char kErrorCaption[] = "Error";
// The start of the refusal of a layout name that no layout has.
inline constexpr char kNoLayoutNamed[] = "There is no router layout named";

// Flashing sequences
inline constexpr char kSetServerIpFail[] = "set server ip fail";
inline constexpr char kSetLocalIpFail[] = "set local ip fail";
inline constexpr char kGetImageFail[] = "get img fail";
inline constexpr char kWriteFlashFail[] = "write to flash fail....";
inline constexpr char kFileTransferError[] = "Error during file transfer";
inline constexpr char kStop[] = "Stop";
inline constexpr char kSuccess[] = "Download Success!";
inline constexpr char kRamMismatch[] = "The image in the router's RAM does not match the file";
inline constexpr char kNoLoady[] =
    "This boot monitor has no loady command, so it cannot take an image over the serial line: use the network "
    "method (an Ethernet cable and the page \"Using Network cable and Serial Port\")";
inline constexpr char kMissingCommands[] =
    "This boot monitor lacks commands ostrel types: nothing was written to its flash";
inline constexpr char kLineDamaged[] = "The serial line damages what is typed to the router";
// What to check when the line damages what is typed, or garbles the router's echo of it.
inline constexpr char kCheckTheLine[] =
    "Check the ground wire between the adapter and the router, use a shorter serial cable, try "
    "another USB serial adapter, and check that the router's console runs at 115200 baud.";
inline constexpr char kTargetRefused[] = "This router's flash does not allow the write";
inline constexpr char kBackupSaved[] = "The backup is saved";
inline constexpr char kBackupFailed[] = "The backup failed: nothing was saved";

// The window's question before it closes while the router may be writing its flash.
inline constexpr char kCloseWhileFlashing[] =
    "The router is writing or checking its flash. It goes on with that whatever ostrel does: "
    "closing now only hides when it ends, and powering the router off before then can leave it "
    "unable to start.\n\nClose anyway?";

// The advice beneath a failure's first line
inline constexpr char kFlashUntouched[] = "The flash was not touched: start again.";
inline constexpr char kDoNotPowerOff[] = "Do not power the router off: start again.";
inline constexpr char kPowerCycleNow[] = "Power-cycle the router now.";
// The README's narrower fix beside the step list's firewall line.
#ifdef _WIN32
inline constexpr char kNarrowerFirewallFix[] =
    "\t  (or, narrower: allow ostrel.exe, or UDP port 69, in Windows Defender Firewall on the router's network)";
#else
inline constexpr char kNarrowerFirewallFix[] =
    "\t  (or, narrower: let UDP port 69 in on the router's side: sudo ufw allow in on eth0 to any port 69 proto udp)";
#endif
// The instruction lines each page's log pane starts with.
inline constexpr const char* kNetworkInstructions[] = {
    "Step:",
    "\t<Note: Please do not connect power supply for the router>",
    "\t*.Connect router's serial port to PC's serial port",
    "\t*.Connect router's ethernet port to PC's NIC",
    "\t*.Select the IP address of your PC which is the same segment with the Router",
    "\t*.Turn off the firewall of your PC and other Antivirus software",
    kNarrowerFirewallFix,
    "\t*.Click the button of \"<<\", and select the image",
    "\t*.Click the button of \"Start\"",
    "\t*.Power on the router",
};
inline constexpr const char* kSerialInstructions[] = {
    "Step:",
    "\t<Note: Please do not connect power supply for the router>",
    "\t*.Connect router's serial port to PC's serial port",
    "\t*.Click the button of \"<<\", and select the image",
    "\t*.Click the button of \"Start\"",
    "\t*.Power on the router",
};
} // namespace messages

} // namespace ostrel

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// One router to flash: where its console is, what goes into it and how.
struct RouterJob {
    std::string port;
    std::string image;
    std::string method = "network"; // or "serial"
    bool bootloader = false;
    std::string routerAddress; // the network method with several routers; empty: the one the PC address gives
    std::string logPath;       // several routers: where its console goes
};

struct FlashOptions {
    std::vector<std::string> ports; // one router each
    std::string image;
    std::string method = "network"; // or "serial": YMODEM over the console line
    bool bootloader = false;
    std::string layout = "ar7240-16m"; // a layout's name, or "auto": from the router's map
    std::string area; // write into this area of the layout (a backup written back); empty: by the kind
    bool backupFirst = false; // save the area to the backups folder before it is erased
    bool unknownBootloader = false; // write a file that is no boot loader ostrel knows as the boot loader
    bool firmwarePart = false;      // of a TP-Link file with a boot loader inside, write the firmware part
    bool replaceUnitData = false;   // write the image's own bytes over the layout's unit data
    std::optional<std::string> address;
    std::uint16_t tftpPort = 69;
    std::string logPath;
    std::string benchFile;      // a line per router: port, image, kind, method
    std::string routerAddresses; // FIRST-LAST: the routers' addresses, several routers
    std::string logDir = ".";   // several routers: a console log file each
    bool verify = true; // false: no size and CRC checks; the prompt after the flash line is success
    // The sequence's waits for the boot monitor's answers: address, fetch, flash (a test seam).
    std::optional<std::vector<std::uint32_t>> timeoutsMs;
    // When the wait for the boot monitor hints at a silent port, and at a shell that ignores us.
    std::optional<std::vector<std::uint32_t>> hintsMs;
};

struct MapOptions {
    std::string port;
    std::string layout = "ar7240-16m";
    std::optional<std::vector<std::uint32_t>> hintsMs;
};

struct TftpdOptions {
    std::optional<std::string> home;
    std::uint16_t tftpPort = 69;
    bool readOnly = false; // refuse every upload
};

struct BackupOptions {
    std::string port;
    std::string area;   // an area of the layout, or ADDRESS:LENGTH
    std::string layout = "ar7240-16m";
    std::string output; // empty: a file named after the board, area and date in the data folder
    bool force = false; // replace an existing file
};

struct InspectOptions {
    std::string image;
    bool json = false;
};

// Each returns the program's exit status.
int ListPorts();
int ListAddresses();
int RunFlash(const FlashOptions& options);
int RunTftpd(const TftpdOptions& options);
int ListLayouts();
int RunMap(const MapOptions& options);
int RunBackup(const BackupOptions& options);
int RunInspect(const InspectOptions& options);

} // namespace ostrel

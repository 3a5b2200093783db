// ostrel-cli: flashes a boot loader or firmware image into a router whose boot monitor prompt
// is "ar7240>", from the command line. The same sequences as the window program.
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/help_format.h"
#include "board/flash_target.h"
#include "board/layout.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>

namespace ostrel {

namespace {

// The examples and paths as this system names them.
#ifdef _WIN32
constexpr char kExamples[] = R"(Examples:
  ostrel-cli ports
  ostrel-cli addresses
  ostrel-cli flash --port COM3 --image u-boot.bin --bootloader
  ostrel-cli flash --port COM3 --image C:\images\firmware.bin --address 192.168.1.2
  ostrel-cli flash -p COM3 -i u-boot.bin -b -m serial --log flash.log
  ostrel-cli flash -p COM3 -p COM4 -i u-boot.bin -b --log-dir logs
  ostrel-cli flash --bench bench.txt --router-addresses 192.168.1.20-192.168.1.29
  ostrel-cli tftpd --home C:\images
  ostrel-cli backup --port COM3 --area boot-loader -o u-boot-backup.bin
  ostrel-cli inspect u-boot.bin
)";
constexpr char kSettingsFiles[] = "The settings file ([TFTP-OPTIONS]) is read at start: ostrel-cli.ini beside the "
                                  "program, else %APPDATA%\\ostrel\\ostrel.ini.";
constexpr char kDefaultHome[] = "Folder to serve (default: the settings file's home, else %LOCALAPPDATA%\\ostrel\\tftp)";
constexpr char kPortHelp[] = "Serial port wired to the router's console (COM3; ostrel-cli ports lists them)";
#else
constexpr char kExamples[] = R"(Examples:
  ostrel-cli ports
  ostrel-cli addresses
  ostrel-cli flash --port /dev/ttyUSB0 --image u-boot.bin --bootloader
  ostrel-cli flash --port /dev/ttyUSB0 --image firmware.bin --address 192.168.1.2
  ostrel-cli flash -p /dev/ttyUSB0 -i u-boot.bin -b -m serial --log flash.log
  ostrel-cli flash -p /dev/ttyUSB0 -p /dev/ttyUSB1 -i u-boot.bin -b --log-dir logs
  ostrel-cli flash --bench bench.txt --router-addresses 192.168.1.20-192.168.1.29
  ostrel-cli tftpd --home /srv/images
  ostrel-cli backup --port /dev/ttyUSB0 --area boot-loader -o u-boot-backup.bin
  ostrel-cli inspect u-boot.bin
)";
constexpr char kSettingsFiles[] = "The settings file ([TFTP-OPTIONS]) is read at start: ostrel-cli.ini beside the "
                                  "program, else $XDG_CONFIG_HOME/ostrel/ostrel.ini, else /etc/ostrel/ostrel.ini.";
constexpr char kDefaultHome[] = "Folder to serve (default: the settings file's home, else ~/.local/share/ostrel/tftp)";
constexpr char kPortHelp[] = "Serial port wired to the router's console (/dev/ttyUSB0; ostrel-cli ports lists them)";
#endif

// The raw string starts right after its opening parenthesis, so the text has no blank first line;
// it ends with a newline, which lets the footer append the next part directly.
constexpr char kFlashSteps[] = R"(Wire the router's serial console (and, for the network method, its Ethernet port)
to this PC, run the command with the router powered off, then power the router on when
asked. The router's console appears on standard output; every message the window program
shows in a box appears as a line "ostrel: TEXT".
)";

constexpr char kSeveralRouters[] = R"(Several routers at once: repeat --port (one image for all), or list them in a bench file
(--bench), each line PORT [IMAGE [KIND [METHOD]]]. Each router is its own upgrade, all at
once through one TFTP server; with the network method each router gets an address of its
own (--router-addresses, or counted down from the usual one). A line per router shows its
phase, percent, speed and time left; the consoles go to a log per port in --log-dir. At the
end a table; the exit status is 0 when every router succeeded, else the first failure's:

  $ ostrel-cli flash -p /dev/ttyUSB0 -p /dev/ttyUSB1 -p /dev/ttyUSB2 -i u-boot.bin -b \
        -a 192.168.1.10 --log-dir logs
  (while they run, on standard error, a line each, redrawn in place)
  /dev/ttyUSB0  192.168.1.9      TFTP fetch     45%  1.1 MiB/s  8.2 s left
  /dev/ttyUSB1  192.168.1.8      flash write   12 s so far
  /dev/ttyUSB2  192.168.1.7      waiting for the boot monitor
  (at the end, on standard output)
  port          address          method   status  result
  /dev/ttyUSB0  192.168.1.9      network  0       Download Success!
  /dev/ttyUSB1  192.168.1.8      network  0       Download Success!
  /dev/ttyUSB2  192.168.1.7      network  13      write to flash fail....
  2 of 3 routers flashed; consoles in logs
)";

// The sizes each kind takes, from the default layout.
std::string ImageSizesHelp()
{
    // Uses the built-in layout because the help is put together before the command line is parsed,
    // when the value of --layout is not known yet.
    const Layout& layout = BuiltInLayout();
    return "Images: the sizes the layout (--layout) takes; 'ostrel-cli layouts' lists them. The\n"
           "default layout, " + layout.name + ", takes a boot loader of " + SizesText(layout.Sizes(Bootloader)) +
           " with --bootloader,\nor a firmware image of " + SizesText(layout.Sizes(Firmware)) + " without it.\n";
}

// Shared by flash and map, which both accept auto. The string is bound by reference and written
// during parsing, so it must outlive the parser; capture_default_str reads its present value for
// the help, so the default has to be set beforehand.
void AddLayoutOption(CLI::App& command, std::string& layout)
{
    command.add_option("-l,--layout", layout,
                       "The router's board layout: a name that 'ostrel-cli layouts' lists, or auto (built "
                       "from the router's own flash map)")
        ->capture_default_str();
}

void AddFlash(CLI::App& app, FlashOptions& options)
{
    CLI::App* flash = app.add_subcommand("flash", "Write an image into the router's flash");
    flash->footer(std::string(kFlashSteps) + ImageSizesHelp() + "\n" + kSeveralRouters + "\n" + ExitStatusHelp());
    flash->add_option("-p,--port", options.ports,
                      std::string(kPortHelp) + "; repeat it to flash several routers at once")
        ->take_all();
    flash->add_option("-i,--image", options.image, "The image file (several routers: the one for all)");
    flash->add_option("-m,--method", options.method, "network: the router fetches the image over TFTP; "
                                          "serial: it is sent over the console with YMODEM")
        ->check(CLI::IsMember({"network", "serial"}))
        ->capture_default_str();
    flash->add_flag("-b,--bootloader", options.bootloader, "The image is a boot loader (else a firmware image)");
    AddLayoutOption(*flash, options.layout);
    flash->add_option("--area", options.area,
                      "Write the image into this area of the layout instead (boot-loader, firmware, or a "
                      "protected one such as ART): a backup written back; a protected area takes only a file "
                      "of exactly its size");
    flash->add_option("-a,--address", options.address,
                      "This PC's IPv4 address facing the router (default: the first of "
                      "'ostrel-cli addresses')")
        ->check(CLI::ValidIPV4);
    flash->add_option("--tftp-port", options.tftpPort, "UDP port of the TFTP server (network method)")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    flash->add_option("--log", options.logPath,
                      "Append the console and the messages to this file, after a line naming the date, "
                      "version, method, port and image");
    flash->add_option("--bench", options.benchFile,
                      "Several routers at once: a file with a line per router, PORT [IMAGE [KIND [METHOD]]] "
                      "(KIND bootloader or firmware, '-' keeps the command line's; images relative to the file)")
        ->type_name("FILE");
    flash->add_option("--router-addresses", options.routerAddresses,
                      "Several routers, network method: their addresses, FIRST-LAST (default: counted down from the "
                      "one the PC address gives, skipping the PC's own)")
        ->type_name("FIRST-LAST");
    flash->add_option("--log-dir", options.logDir,
                      "Several routers: the folder of their console logs, a file per port (appended)")
        ->type_name("DIR")
        ->capture_default_str();
    flash->add_flag("--unknown-bootloader", options.unknownBootloader,
                    "With --bootloader: write a file that is no boot loader ostrel recognises (no U-Boot MIPS "
                    "reset vectors at its start) all the same");
    flash->add_flag("--firmware-part", options.firmwarePart,
                    "Of a TP-Link file with a boot loader inside, write only its firmware part (from the boot "
                    "loader's end) to the firmware area");
    flash->add_flag("--replace-unit-data", options.replaceUnitData,
                    "Write the image's own bytes over the unit's own data that the layout names (unit-data: "
                    "the MAC address, model and WPS PIN), instead of keeping the router's");
    flash->add_flag("--backup", options.backupFirst,
                    "Save the area the image goes to (read back with md and checked) to the backups folder "
                    "before it is erased; a protected area the write covers is always saved first");
    flash->add_flag_callback("--no-verify", [&options] { options.verify = false; },
                    "Check nothing: no size or CRC-32 comparison of the router's RAM and flash with the "
                    "file; the flash counts as written when the prompt comes back (for boot monitors "
                    "whose crc32 misbehaves)");
    // Tests wait milliseconds, not minutes, for an answer that does not come.
    flash->add_option("--timeouts-ms", options.timeoutsMs, "address,fetch,flash waits")
        ->expected(3)
        ->delimiter(',')
        ->group("");
    flash->add_option("--hints-ms", options.hintsMs, "silent-port,no-reboot hint delays")
        ->expected(2)
        ->delimiter(',')
        ->group("");
}

// Needs only a port and a layout; unlike flash it takes a single port and no image.
void AddMap(CLI::App& app, MapOptions& options)
{
    CLI::App* map = app.add_subcommand("map", "Catch the boot monitor and print the router's flash map beside "
                                              "the layout; nothing is written");
    // Required here, since there is no bench file that could name the port, so RunMap can rely on
    // the parser for it.
    map->add_option("-p,--port", options.port, "Serial port wired to the router's console")->required();
    AddLayoutOption(*map, options.layout);
    // The count must stay at two, because RunMap reads the values at indexes 0 and 1.
    map->add_option("--hints-ms", options.hintsMs, "silent-port,no-reboot hint delays")
        ->expected(2)
        ->delimiter(',')
        ->group("");
}

// Every option has a default or may be left out, so "ostrel-cli tftpd" alone is a complete
// command.
void AddTftpd(CLI::App& app, TftpdOptions& options)
{
    CLI::App* tftpd = app.add_subcommand("tftpd", "Run the TFTP server alone until Ctrl-C, logging each transfer");
    tftpd->footer(kSettingsFiles);
    // Bound to an optional, which stays empty when --home is missing; that is how the default
    // folder can be told from a folder that was typed.
    tftpd->add_option("--home", options.home, kDefaultHome);
    tftpd->add_flag("--read-only", options.readOnly, "Refuse every upload (write request)");
    // Accepts 0, which flash does not: a server that runs alone can listen on whatever port the
    // system picks.
    tftpd->add_option("--tftp-port", options.tftpPort, "UDP port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
}

// Port and area are both required, while the output file is not, because a name can be made from
// the board, the area and the date.
void AddBackup(CLI::App& app, BackupOptions& options)
{
    CLI::App* backup = app.add_subcommand("backup", "Read an area of the router's flash into a file");
    backup->footer("The router is caught at its boot monitor as for flash; the area is read with md and saved "
                   "only when it matches the router's crc32 of the area. Without -o the file goes to the data "
                   "folder's backups ($XDG_DATA_HOME/ostrel/backups, %LOCALAPPDATA%\\ostrel\\backups on "
                   "Windows), named after the board, the area, its address and the date.");
    backup->add_option("-p,--port", options.port, "Serial port wired to the router's console")->required();
    // The text is either an area's name or ADDRESS:LENGTH, and no check is attached, so a wrong
    // name passes the parser and has to be dealt with when the backup runs.
    backup->add_option("--area", options.area,
                       "boot-loader, firmware, flash, calibration, environment or another area of the layout "
                       "('ostrel-cli layouts'), or ADDRESS:LENGTH: ADDRESS in hex with 0x, LENGTH in hex with 0x "
                       "or in decimal with k or m (0x9f000000:256k)")
        ->required();
    // Registered separately instead of through AddLayoutOption, because the help of that one
    // offers auto and this command's help does not.
    backup->add_option("-l,--layout", options.layout, "The router's board layout: a name that 'ostrel-cli layouts' lists")
        ->capture_default_str();
    backup->add_option("-o,--output", options.output, "The file to write");
    // Bound to a field that starts as false, so replacing a file takes an explicit request.
    backup->add_flag("--force", options.force, "Replace the file when it exists");
}

void AddInspect(CLI::App& app, InspectOptions& options)
{
    CLI::App* inspect = app.add_subcommand("inspect", "Say what an image file is: its format, every field, each "
                                                      "check with its result, the area it goes to and the "
                                                      "layouts whose sizes take it; nothing is written");
    inspect->add_option("image", options.image, "The image file")->required();
    inspect->add_flag("--json", options.json, "Print it as JSON, for scripts");
}

} // namespace

} // namespace ostrel

using namespace ostrel;

int main(int argc, char** argv)
{
#ifdef SIGPIPE // Windows has none: a write to a closed pipe just fails there
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe on standard output must not end a flash
#endif
    CLI::App app{"ostrel-cli: flash a boot loader or firmware image into a router through its U-Boot boot monitor"};
    app.formatter(std::make_shared<HelpFormatter>()); // the subcommands take it over
    app.footer(std::string(kExamples) + "\n" + ExitStatusHelp());
    app.set_version_flag("--version", std::string("ostrel-cli ") + OSTREL_VERSION);
    app.require_subcommand(1);
    CLI::App* ports = app.add_subcommand("ports", "List the serial ports, as the window's port list shows them, "
                                                  "each with what it is (a USB adapter's maker and product)");
    CLI::App* addresses =
        app.add_subcommand("addresses", "List this PC's IPv4 addresses; '*' marks the one used by default");
    CLI::App* layouts = app.add_subcommand("layouts", "List the board layouts with their areas, and the layout "
                                                      "files refused");
    FlashOptions flash;
    MapOptions map;
    TftpdOptions tftpd;
    BackupOptions backup;
    InspectOptions inspect;
    AddFlash(app, flash);
    AddMap(app, map);
    AddTftpd(app, tftpd);
    AddBackup(app, backup);
    AddInspect(app, inspect);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
    }
    try {
        if (ports->parsed())
            return ListPorts();
        if (addresses->parsed())
            return ListAddresses();
        if (app.got_subcommand("flash"))
            return RunFlash(flash);
        if (layouts->parsed())
            return ListLayouts();
        if (app.got_subcommand("map"))
            return RunMap(map);
        if (app.got_subcommand("backup"))
            return RunBackup(backup);
        if (app.got_subcommand("inspect"))
            return RunInspect(inspect);
        return RunTftpd(tftpd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-cli: %s\n", e.what());
        return kExitInternal;
    }
}

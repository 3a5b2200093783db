/*
 * Plays the router's life on one serial console, from power-on to power loss. Run waits for the
 * power, then hands over to RunPowered, whose loop goes through banner, countdown, monitor or
 * system shell, and reboot without ever returning normally. It is left by exception: PowerLost
 * takes control back to Run, which resets the console and waits for the power again, and StopRun
 * ends the run from wherever it is thrown. Input that comes in a phase nobody reads is thrown
 * away.
 */
#include "sim/router.h"

#include "sim/line_editor.h"
#include "sim/monitor.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace routersim {
namespace {

// What the router prints between power-on and the countdown, after the monitor's version.
// It holds neither '#' nor the monitor's prompt: a client that sees '#' takes it for a
// running system's shell.
std::string Banner(const Board& board, bool newer)
{
    return board.cpuLine + "\n" + MemoryBanner(board, newer) +
           "Using default environment\n\n"
           "In:    serial\n"
           "Out:   serial\n"
           "Err:   serial\n"
           "Net:   " + board.netLine + "\n"
           "No valid address in Flash. Using fixed address\n"
           "eth0: 00:03:7f:09:0b:ad\n"
           "eth0 up\n"
           "eth0\n";
}

// "AR7240" of "AP99 (AR7240) U-boot".
std::string Chip(const Board& board)
{
    const auto open = board.cpuLine.find('(');
    // In "AP99 (AR7240) U-boot" the brackets stand at 5 and 12, so 12 - 5 - 1 = 6 characters are
    // taken. Without a '(' npos + 1 wraps to 0 and the text starts at the beginning of the line.
    return board.cpuLine.substr(open + 1, board.cpuLine.find(')') - open - 1);
}

// From the end of the countdown to the shell prompt; no '#' either.
std::string BootText(const Board& board)
{
    // The last word of bootcmd is the image address: "bootm 9f020000" gives "9f020000". A command
    // without a space is taken whole, as npos + 1 is 0.
    const std::string image = board.bootcmd.substr(board.bootcmd.rfind(' ') + 1);
    const std::uint32_t at = LenientHex(image);
    return Format("Booting image at %08x ...\n", at) +
           "   Image Name:   MIPS OpenWrt Linux-2.6.31\n"
           "   Created:      2012-10-12  10:13:37 UTC\n"
           "   Image Type:   MIPS Linux Kernel Image (lzma compressed)\n"
           "   Data Size:    851968 Bytes = 832 kB\n"
           "   Load Address: 80002000\n"
           "   Entry Point:  80006000\n" +
           Format("   Verifying Checksum at 0x%08x ...OK\n", at + 0x40) +
           "   Uncompressing Kernel Image ... OK\n\n"
           "Starting kernel ...\n\n"
           "Linux version 2.6.31 (builder@buildhost) (gcc version 4.3.3) Fri Oct 12 10:13:37 UTC 2012\n" +
           Format("flash_size passed from bootloader = %u\n", board.flashMib) +
           "CPU revision is: 00019374 (MIPS 24Kc)\n" + "Ath: Atheros " + Chip(board) + " board\n"
           "Determined physical RAM map:\n" +
           Format(" memory: %08x @ 00000000 (usable)\n", board.dramMib << 20) +
           "Kernel command line: " + board.bootargs + "\n" +
           Format("Memory: %uk/%uk available (2004k kernel code, 4352k reserved, 405k data, 120k init)\n",
                  board.dramMib * 1024 - 4352, board.dramMib * 1024) +
           "NET: Registered protocol family 16\n"
           "eth0: link up, 100Mb/s, full duplex\n"
           "VFS: Mounted root (squashfs filesystem) readonly on device 31:2.\n"
           "Freeing unused kernel memory: 120k freed\n\n\n"
           "BusyBox v1.13.4 (2012-10-12 10:13:37 UTC) built-in shell (ash)\n"
           "Enter 'help' for a list of built-in commands.\n\n";
}

// The '#' here is the sign of a running system that Banner and BootText must not give early.
const char* const kShellPrompt = "root@router:~# ";

// Splits text at line ends into at most n pieces of about the same number of lines.
std::vector<std::string> Pieces(const std::string& text, int n)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line + "\n");
    // The text must have at least one line, since clamp needs an upper bound not below 1. The
    // result is then never 0, so callers can divide by the number of pieces.
    const std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(n), 1, lines.size());
    std::vector<std::string> pieces(count);
    for (std::size_t i = 0; i < lines.size(); ++i)
        pieces[i * count / lines.size()] += lines[i];
    return pieces;
}

}  // namespace

// The parameter hides the member of the same name, so this->options hands on the router's own
// copy, which lives as long as the router. The members are built in the order of their
// declaration, and console needs power and diag built before it.
Router::Router(const Options& options, int masterFd, Controls& controls, Diag::Sink diagnostics)
    : options(options), diag(std::move(diagnostics)), power(this->options, controls, diag),
      memory(this->options.board, this->options.flashFile), console(masterFd, power, this->options, diag),
      runLog(this->options.runLog)
{
}

int Router::Run()
{
    if (options.powerOnDelayMs)
        diag.Log("powered off; the power comes on in %d ms", *options.powerOnDelayMs);
    else
        diag.Log("powered off; waiting for the power-on signal (SIGUSR1)");
    // StopRun is caught outside the loop, so it ends the run also when it is thrown while waiting
    // for the power or while GoOff handles a loss.
    try {
        for (;;) {
            std::size_t lost = 0;
            power.WaitForOn([&] { lost += console.DiscardInput(); });
            if (lost)
                diag.Log("%zu bytes that came while the power was off were lost", lost);
            try {
                RunPowered();
            } catch (const PowerLost& event) {
                console.Reset();
                power.GoOff(event);
            }
        }
    } catch (const StopRun&) {
        diag.Log("simulator ends");
        return 0;
    }
}

void Router::RunPowered()
{
    // Done once per power-on; a reboot goes round the loop below and gets only ResetProtection.
    memory.PowerUp();
    for (;;) {
        PrintBanner();
        const bool stopped = Countdown();
        bool boot = !stopped && options.bootOs;
        if (!boot) {
            diag.Log(stopped ? "monitor prompt" : "countdown ended, staying in the monitor (--no-boot-os)");
            // A monitor that ends with anything but BootOs skips the system and goes straight to
            // the reboot.
            boot = Monitor(console, memory, options, diag, runLog).Run() == Monitor::Exit::BootOs;
        }
        if (boot) {
            BootSystem();
            RunShell();
        }
        Reboot();
    }
}

void Router::PrintBanner()
{
    diag.Log("boot banner");
    const auto pieces = Pieces(std::string("\n\n") + MonitorVersion(options.bannerNewer) + "\n\n" +
                                   Banner(options.board, options.bannerNewer),
                               options.bannerChunks);
    // Whole milliseconds for each piece: 1000 ms over 7 pieces makes 142 each, 994 in all.
    const int pause = options.bannerMs / static_cast<int>(pieces.size());
    std::size_t lost = console.DiscardInput(); // the UART is set up with its first line
    for (const std::string& piece : pieces) {
        console.Print(piece);
        lost += options.uartFifo ? console.Hold(pause, static_cast<std::size_t>(options.uartFifo)) : console.Drain(pause);
    }
    if (lost)
        diag.Log("%zu bytes that came during the boot were thrown away", lost);
}

bool Router::Countdown()
{
    // Rounded up, so that 1500 ms counts down from 2, in steps of 1500 / 2 = 750 ms; the whole
    // wait stays as configured.
    const int seconds = (options.countdownMs + 999) / 1000;
    console.Print(Format("Hit any key to stop autoboot: %2d ", seconds));
    // With no countdown, only a key that is already waiting stops the boot. Returning here also
    // keeps the division by seconds below from meeting a zero.
    if (seconds == 0) {
        const int key = console.Get(0);
        console.Print("\n");
        return key >= 0;
    }
    for (int left = seconds; left > 0;) {
        --left;
        const int key = console.Get(options.countdownMs / seconds);
        if (key >= 0) {
            diag.Log("countdown stopped by byte 0x%02x", key);
            // Three backspaces cover exactly the number field, two digits and a space.
            console.Print("\b\b\b 0 \n");
            return true;
        }
        console.Print(Format("\b\b\b%2d ", left));
    }
    console.Print("\n");
    return false;
}

void Router::BootSystem()
{
    diag.Log("booting the system");
    const auto pieces = Pieces(BootText(options.board), 4);
    const int pause = options.bootOsMs / static_cast<int>(pieces.size());
    for (const std::string& piece : pieces) {
        console.Print(piece);
        // Input during the boot is dropped without a log line, unlike during the banner and the
        // reboot.
        console.Drain(pause);
    }
}

void Router::RunShell()
{
    diag.Log("system shell prompt");
    LineEditor editor(console);
    for (;;) {
        console.Print(kShellPrompt);
        const auto line = editor.Read();
        // No line means that the entry was broken off; the shell shows ^C and prompts again.
        if (!line) {
            console.Print("^C\n");
            continue;
        }
        std::istringstream words(*line);
        std::string command;
        if (!(words >> command))
            continue;
        diag.Log("shell: %s", line->c_str());
        // Only the first word counts, so "reboot now" restarts as well. Returning lets RunPowered
        // go on to Reboot.
        if (command == "reboot") {
            console.Print("reboot: Restarting system\n");
            return;
        }
        if (command == "help")
            console.Print("Built-in commands:\n-------------------\n\thelp reboot\n");
        else
            console.Print("-ash: " + command + ": not found\n");
    }
}

void Router::Reboot()
{
    diag.Log("reboot");
    const std::size_t lost = console.Drain(options.rebootMs);
    if (lost)
        diag.Log("%zu bytes that came during the reboot were thrown away", lost);
    memory.ResetProtection();
}

}  // namespace routersim

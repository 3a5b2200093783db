/*
 * Runs the boot monitor's prompt: a line is read, split at semicolons and then into words, and
 * each command is looked up in one table and handed to its handler. A handler returns 0 for
 * success; that result and the table's repeatable flag travel back through RunCommand and RunLine
 * to Run, which decides whether an empty line may run the text again. Handlers end the session by
 * setting exit, and a Ctrl-C drops the rest of a line through interrupted. The download commands
 * share loadAddress and the environment, which keep their values from one command to the next.
 */
#include "sim/monitor.h"

#include "sim/console.h"
#include "sim/diag.h"
#include "sim/memory.h"
#include "sim/options.h"
#include "sim/run_log.h"
#include "sim/tftp_client.h"
#include "sim/ymodem_receiver.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace routersim {

const char* const kMonitorVersion = "U-Boot 1.1.4 (Oct 12 2012 - 10:13:37)";

const char* MonitorVersion(bool newer)
{
    return newer ? "U-Boot 2023.01 (Jan 10 2023 - 12:00:00 +0000)" : kMonitorVersion;
}

namespace {

constexpr std::size_t kMaxArgs = 16;
constexpr std::size_t kEnvSpace = 0x10000 - 4;

// Joins with single spaces, so blanks that SplitWords dropped are not restored. A start index past
// the last word gives an empty string.
std::string Join(const std::vector<std::string>& words, std::size_t from)
{
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i)
        text += (i > from ? " " : "") + words[i];
    return text;
}

// Splits a line at ';' outside single quotes; the quotes themselves are dropped.
std::vector<std::string> SplitCommands(const std::string& line)
{
    // Starts with one empty command so that back() is valid from the first character. "echo
    // 'a;b';reset" gives "echo a;b" and "reset"; after an unclosed quote the rest of the line
    // stays one command.
    std::vector<std::string> commands(1);
    bool quoted = false;
    for (const char c : line) {
        if (c == '\'')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            commands.emplace_back();
        else
            commands.back() += c;
    }
    return commands;
}

std::vector<std::string> SplitWords(const std::string& command)
{
    std::vector<std::string> words;
    std::string word;
    // The appended blank ends the last word, which would otherwise never be pushed.
    for (const char c : command + ' ') {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

std::optional<in_addr> Ipv4(const std::optional<std::string>& text)
{
    in_addr address{};
    if (!text || ::inet_pton(AF_INET, text->c_str(), &address) != 1 || address.s_addr == 0)
        return std::nullopt;
    return address;
}

std::string Dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Drops double quotes wherever they stand. SplitCommands removes only single quotes, so file names
// can still carry double ones.
std::string Unquoted(const std::string& text)
{
    std::string result;
    for (const char c : text)
        if (c != '"')
            result += c;
    return result;
}

}  // namespace

std::uint32_t LenientHex(const std::string& text)
{
    std::size_t i = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
    std::uint32_t value = 0;
    // The casts keep bytes above 0x7F from reaching isxdigit and tolower as negative values, which
    // is undefined. More than eight digits wrap to the low 32 bits: "123456789" gives 0x23456789.
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

std::optional<std::uint32_t> StrictHex(const std::string& text)
{
    const std::size_t start = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
    // Refuses a bare "0x" and empty text. The limit of eight digits, leading zeros included, means
    // LenientHex cannot overflow below.
    if (text.size() == start || text.size() - start > 8)
        return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    return LenientHex(text);
}

std::optional<unsigned> ItemSize(const std::string& command)
{
    // The length test comes first because it keeps size() - 2 from wrapping. "md.b" goes on to the
    // switch and gives 1, "md.x" gives none, while "md" and "md.long" both leave here with 4.
    if (command.size() <= 2 || command[command.size() - 2] != '.')
        return 4;
    switch (command.back()) {
    case 'b':
        return 1;
    case 'w':
        return 2;
    case 'l':
        return 4;
    default:
        return std::nullopt;
    }
}

// Console, memory, options, diag and run log are kept as references, so they must outlive the
// monitor. The environment starts from the board's settings and the options' own.
Monitor::Monitor(Console& console, Memory& memory, const Options& options, const Diag& diag, const RunLog& runLog)
    : console(console), memory(memory), options(options), diag(diag), runLog(runLog),
      environment(options.board, options.env),
      editor(console, TypedDamage{options.damageTypedAt, options.damageTypedLines})
{
}

// The one table behind lookup, help and the list of names; help prints it in this order. The bool
// says whether a successful run may be repeated by an empty line, which is false for loady, reset
// and setenv.
const std::vector<Monitor::Command>& Monitor::Commands()
{
    static const std::vector<Command> commands = {
        {"?", &Monitor::DoHelp, true, "alias for 'help'", "? [command ...]"},
        {"bootm", &Monitor::DoBootM, true, "boot application image from memory",
         "bootm [addr]\n    - boot the system image in flash"},
        {"cmp", &Monitor::DoCompare, true, "memory compare",
         "cmp [.b, .w, .l] addr1 addr2 count\n    - compare memory"},
        {"cp", &Monitor::DoCopy, true, "memory copy", "cp [.b, .w, .l] source target count\n    - copy memory"},
        {"crc32", &Monitor::DoCrc32, true, "checksum calculation", "crc32 address count [addr]\n    - compute CRC32 checksum [save at addr]"},
        {"echo", &Monitor::DoEcho, true, "echo args to console", "echo [args..]\n    - echo args to console"},
        {"erase", &Monitor::DoErase, true, "erase FLASH memory",
         "erase start end\n    - erase FLASH from addr 'start' to addr 'end'\n"
         "erase start +len\n    - erase FLASH from addr 'start' to the end of sect w/addr 'start'+'len'-1\n"
         "erase all\n    - erase all FLASH banks"},
        {"help", &Monitor::DoHelp, true, "print online help", "help [command ...]\n    - show help information"},
        {"loady", &Monitor::DoLoadY, false, "load binary file over serial line (ymodem mode)",
         "loady [ off ] [ baud ]\n    - load binary file over serial line with offset 'off' and baudrate 'baud'"},
        {"md", &Monitor::DoMemoryDisplay, true, "memory display", "md [.b, .w, .l] address [count]\n    - memory display"},
        {"mw", &Monitor::DoMemoryWrite, true, "memory write (fill)",
         "mw [.b, .w, .l] address value [count]\n    - write memory"},
        {"printenv", &Monitor::DoPrintEnv, true, "print environment variables",
         "printenv\n    - print values of all environment variables\n"
         "printenv name ...\n    - print value of environment variable 'name'"},
        {"protect", &Monitor::DoProtect, true, "enable or disable FLASH write protection",
         "protect on|off start end\n    - protect/unprotect FLASH from addr 'start' to addr 'end'\n"
         "protect on|off start +len\n    - protect/unprotect FLASH from addr 'start' to end of sect "
         "w/addr 'start'+'len'-1\nprotect on|off all\n    - protect/unprotect all FLASH banks"},
        {"reset", &Monitor::DoReset, false, "Perform RESET of the CPU", "reset\n    - Perform RESET of the CPU"},
        {"setenv", &Monitor::DoSetEnv, false, "set environment variables",
         "setenv name value ...\n    - set environment variable 'name' to 'value ...'\n"
         "setenv name\n    - delete environment variable 'name'"},
        {"tftpboot", &Monitor::DoTftp, true, "boot image via network using TFTP protocol",
         "tftpboot [loadAddress] [bootfilename]"},
        {"version", &Monitor::DoVersion, true, "print monitor version", "version"},
    };
    return commands;
}

// Whether this build of the monitor has the command.
bool Monitor::Built(const Command& command) const
{
    return options.without.count(command.name) == 0;
}

// Compares whole names against the full table: abbreviations do not count, and commands left out
// by options.without still do.
bool IsMonitorCommand(const std::string& name)
{
    return std::any_of(Monitor::Commands().begin(), Monitor::Commands().end(),
                       [&](const auto& command) { return name == command.name; });
}

std::string MonitorCommandNames()
{
    std::string names;
    for (const auto& command : Monitor::Commands())
        names += (names.empty() ? "" : ",") + std::string(command.name);
    return names;
}

// Exact names first, then a unique abbreviation, as U-Boot finds its commands; the part
// after a '.' is the command's size suffix.
const Monitor::Command* Monitor::Find(const std::string& word) const
{
    const std::string name = word.substr(0, word.find('.'));
    const Command* abbreviated = nullptr;
    int matches = 0;
    for (const Command& command : Commands()) {
        // A command left out of the build is skipped before counting, so it cannot make an
        // abbreviation ambiguous: "p" fits both printenv and protect, but finds printenv when
        // protect is left out.
        if (!Built(command))
            continue;
        if (name == command.name)
            return &command;
        // An empty name, as from a word that starts with '.', would be a prefix of every command,
        // hence the first test.
        if (!name.empty() && std::string(command.name).rfind(name, 0) == 0) {
            abbreviated = &command;
            ++matches;
        }
    }
    // "er" finds erase, but "e" fits echo and erase and so finds nothing.
    return matches == 1 ? abbreviated : nullptr;
}

Monitor::Exit Monitor::Run()
{
    for (bool first = true;; first = false) {
        console.Print(options.board.prompt);
        if (first && options.mute)
            console.Hang("fault --mute: the monitor answers no command");
        const auto line = editor.Read();
        if (!line) {  // the last line stays what an empty line runs again
            diag.Log("monitor: Ctrl-C");
            console.Print("<INTERRUPT>\n");
            continue;
        }
        // Set before RunLine, which uses it to mark repeated commands in the diagnostic log.
        repeating = line->empty();
        if (!repeating)
            lastLine = *line;
        else if (lastLine.empty())
            continue;
        runLog.Add(lastLine);
        // Forgetting the line here is what stops a repeat: the next empty line finds lastLine
        // empty and only brings up a new prompt.
        if (!RunLine(lastLine))
            lastLine.clear();
        if (exit)
            return *exit;
    }
}

bool Monitor::RunLine(const std::string& line)
{
    bool repeatable = true;
    interrupted = false;
    for (const std::string& command : SplitCommands(line)) {
        const Args args = SplitWords(command);
        if (args.empty())
            continue;
        diag.Log("command: %s%s", Join(args, 0).c_str(), repeating ? " (an empty line repeats it)" : "");
        // RunCommand stands on the left of && so that it is called even after an earlier command
        // failed. One failure makes the whole line unrepeatable but does not stop the commands
        // after it.
        repeatable = RunCommand(args) && repeatable;
        if (interrupted)
            return false;
        // Nothing after a reset or bootm runs: "reset;echo x" prints no x.
        if (exit)
            return repeatable;
    }
    return repeatable;
}

// Whether the command ran, succeeded and may repeat.
bool Monitor::RunCommand(const Args& args)
{
    const Command* command = Find(args[0]);
    if (!command) {
        console.Print("Unknown command '" + args[0] + "' - try 'help'\n");
        return false;
    }
    // The command name counts too, so 15 arguments are the most that pass.
    if (args.size() > kMaxArgs) {
        console.Print(Format("** Too many args (max. %zu) **\n", kMaxArgs));
        return false;
    }
    try {
        // A nonzero result and a command that must not repeat look the same to the caller: setenv
        // returns false here even when it succeeded.
        return (this->*command->handler)(args) == 0 && command->repeatable;
    } catch (const MonitorOverwritten& crash) {
        // No value is returned after this call, so it relies on Hang not coming back.
        console.Hang(Format("a store from 0x%08x on reached the monitor's own RAM (from %08x up)", crash.address,
                            crash.monitorFrom));
    } catch (const std::exception& error) {
        console.Print(std::string("## Error: ") + error.what() + "\n");
        diag.Log("command failed: %s", error.what());
        return false;
    }
}

// Polls for a waiting byte and consumes it whatever it is; a negative key means there was none.
// Once Ctrl-C was seen, later calls keep returning true until RunLine clears the flag for the next
// line.
bool Monitor::CtrlC()
{
    const int key = console.Get(0);
    if (key == 0x03) {
        diag.Log("monitor: Ctrl-C stopped the command");
        interrupted = true;
    } else if (key >= 0) {
        diag.Log("monitor: byte 0x%02x that came while a command ran is lost", key);
    }
    return interrupted;
}

int Monitor::Usage(const Args& args)
{
    // Find cannot return null here, because RunCommand already found the handler through the same
    // word.
    console.Print(std::string("Usage:\n") + Find(args[0])->usage + "\n");
    return 1;
}

int Monitor::DoHelp(const Args& args)
{
    if (args.size() == 1) {
        for (const Command& command : Commands())
            if (Built(command))
                console.Print(Format("%-8s- %s\n", command.name, command.summary));
        return 0;
    }
    int result = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Goes through Find, so abbreviations and size suffixes work here as well. An unknown name
        // makes the result 1, but the names after it are still shown.
        if (const Command* command = Find(args[i])) {
            console.Print(std::string(command->name) + " - " + command->summary + "\n\n" + command->usage + "\n");
        } else {
            console.Print("Unknown command '" + args[i] + "' - try 'help' without arguments for list of all known commands\n\n");
            result = 1;
        }
    }
    return result;
}

int Monitor::DoPrintEnv(const Args& args)
{
    if (args.size() == 1) {
        std::size_t used = 0;
        for (const auto& [name, value] : environment.All()) {
            console.Print(name + "=" + value + "\n");
            used += name.size() + value.size() + 2;
        }
        console.Print(Format("\nEnvironment size: %zu/%zu bytes\n", used, kEnvSpace));
        return 0;
    }
    int result = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (const auto value = environment.Get(args[i])) {
            console.Print(args[i] + "=" + *value + "\n");
        } else {
            console.Print("## Error: \"" + args[i] + "\" not defined\n");
            result = 1;
        }
    }
    return result;
}

int Monitor::DoSetEnv(const Args& args)
{
    if (args.size() < 2)
        return Usage(args);
    // With a name alone, Join starts past the end and Set gets an empty value.
    environment.Set(args[1], Join(args, 2));
    diag.Log("env: %s=%s", args[1].c_str(), Join(args, 2).c_str());
    return 0;
}

int Monitor::DoEcho(const Args& args)
{
    console.Print(Join(args, 1) + "\n");
    return 0;
}

int Monitor::DoVersion(const Args&)
{
    console.Print(std::string("\n") + MonitorVersion(options.bannerNewer) + "\n");
    return 0;
}

int Monitor::DoReset(const Args&)
{
    // Only records the request; RunLine then leaves the line and Run returns the value to its
    // caller.
    exit = Exit::Reset;
    return 0;
}

int Monitor::DoBootM(const Args&)
{
    exit = Exit::BootOs;
    return 0;
}

int Monitor::DoTftp(const Args& args)
{
    std::string file = Unquoted(environment.Get("bootfile").value_or(""));
    // A single argument is a file name if it starts with a double quote and an address otherwise.
    // SplitWords yields no empty words, so index 0 exists.
    if (args.size() == 2 && args[1][0] == '"') {
        file = Unquoted(args[1]);
    } else if (args.size() == 2) {
        // Changes the member, so the address stays the default for later downloads even if this
        // one fails.
        loadAddress = LenientHex(args[1]);
    } else if (args.size() == 3) {
        loadAddress = LenientHex(args[1]);
        file = Unquoted(args[2]);
    } else if (args.size() > 3) {
        return Usage(args);
    }
    const auto server = Ipv4(environment.Get("serverip"));
    if (!server) {
        console.Print("*** ERROR: `serverip' not set\n");
        return 1;
    }
    const auto ours = Ipv4(environment.Get("ipaddr"));
    if (!ours) {
        console.Print("*** ERROR: `ipaddr' not set\n");
        return 1;
    }
    if (file.empty()) {
        const std::uint32_t ip = ntohl(ours->s_addr);
        file = Format("%02X%02X%02X%02X.img", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    }
    if (file.size() > 127)
        file.resize(127);
    // Tests the first byte only, since the length is not known before the transfer.
    if (!Memory::InRam(loadAddress, 1))
        return OutsideMemory(loadAddress, 1);
    const std::string netretry = environment.Get("netretry").value_or("");
    TftpClient client(console, memory, options, diag);
    // Any netretry other than "no" or "once", including an unset one, passes true.
    const auto size = client.Fetch(Dotted(*server), Dotted(*ours), file, loadAddress,
                                   netretry != "no" && netretry != "once");
    if (!size)
        return 1;
    // An empty file counts as success but leaves filesize and fileaddr from the previous download
    // in place.
    if (*size > 0) {
        environment.Set("filesize", Format("%x", *size));
        environment.Set("fileaddr", Format("%X", loadAddress));
    }
    CorruptLoadedImage(loadAddress, *size);
    return 0;
}

int Monitor::DoLoadY(const Args& args)
{
    const std::uint32_t offset = args.size() >= 2 ? LenientHex(args[1]) : loadAddress;
    // The rate is read as decimal, unlike the offset, which is hex.
    if (args.size() >= 3 && std::strtoul(args[2].c_str(), nullptr, 10) != 115200) {
        console.Print("## Error: this console runs at 115200 bps only\n");
        return 1;
    }
    if (!Memory::InRam(offset, 1))
        return OutsideMemory(offset, 1);
    // Set only after both checks, so a refused call leaves the previous default address.
    loadAddress = offset;
    console.Print(Format("## Ready for binary (ymodem) download to 0x%08X at 115200 bps...\n", offset));
    YmodemReceiver receiver(console, memory, options, diag);
    const auto result = receiver.Receive(offset);
    // Comes before the error and abort checks, so it also applies to the bytes of a transfer that
    // did not complete.
    CorruptLoadedImage(offset, result.size);
    if (!result.error.empty())
        console.Print(result.error + "\n");
    if (result.aborted) {
        console.Print("## Binary (ymodem) download aborted\n");
        return 1;
    }
    console.Print(Format("## Total Size      = 0x%08x = %d Bytes\n", result.size, static_cast<int>(result.size)));
    environment.Set("filesize", Format("%X", result.size));
    // An error without an abort still prints the total and sets filesize, yet counts as failure,
    // so the line cannot repeat.
    return result.error.empty() ? 0 : 1;
}

void Monitor::CorruptLoadedImage(std::uint32_t address, std::uint32_t size)
{
    if (!options.ramCorrupt)
        return;
    const std::uint32_t at = *options.ramCorrupt;
    // The option is an offset into the image, not an address: an image of 16 bytes accepts 0 to
    // 15. This also rejects every offset for an empty image.
    if (at >= size) {
        diag.Log("fault --ram-corrupt %u: the image has only %u bytes, nothing changed", at, size);
        return;
    }
    std::uint8_t& byte = *memory.Ram(address + at, 1);
    const std::uint8_t before = byte;
    // Flips the lowest bit, so the byte always changes: 0x27 becomes 0x26. The reference makes the
    // change land in the simulated RAM itself.
    byte ^= 0x01;
    diag.Log("fault --ram-corrupt %u: byte at 0x%08x changed from 0x%02x to 0x%02x", at, address + at, before, byte);
}

int Monitor::OutsideMemory(std::uint32_t address, std::uint64_t length)
{
    // The 64-bit sum keeps a range that passes the top of the address space from wrapping:
    // 0xffffffff with length 2 ends at 0x100000000. Length 0 reports the address itself rather
    // than the byte before it.
    const std::uint64_t last = length ? address + length - 1 : address;
    console.Print(Format("Error: 0x%08x ... 0x%08llx is outside RAM (80000000 ... 8fffffff) and flash "
                         "(9f000000 ... 9fffffff), and their uncached views at a0000000 and bf000000\n",
                         address, static_cast<unsigned long long>(last)));
    diag.Log("command refused: 0x%08x ... 0x%08llx is outside RAM and flash", address,
             static_cast<unsigned long long>(last));
    // Always a failure, so handlers can return this call's result directly.
    return 1;
}

}  // namespace routersim

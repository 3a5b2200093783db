#include "console/monitor_commands.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {
// A compressed 1.1.4 build's help, as a stock TL-WR741ND v4 prints it.
constexpr char kStockHelp[] = "help\r\n"
                              "?       - alias for 'help'\r\n"
                              "bootm   - boot application image from memory\r\n"
                              "cp      - memory copy\r\n"
                              "erase   - erase FLASH memory\r\n"
                              "help    - print online help\r\n"
                              "md      - memory display\r\n"
                              "mw      - memory write (fill)\r\n"
                              "printenv- print environment variables\r\n"
                              "protect - enable or disable FLASH write protection\r\n"
                              "reset   - Perform RESET of the CPU\r\n"
                              "setenv  - set environment variables\r\n"
                              "tftpboot- boot image via network using TFTP protocol\r\n"
                              "hornet> ";
} // namespace

TEST(MonitorCommands, TheHelpListIsTheCommandSet)
{
    const MonitorCommands stock = MonitorCommands::FromHelp(kStockHelp);
    ASSERT_TRUE(stock.Known());
    for (const char* present : {"md", "mw", "cp", "erase", "protect", "tftpboot", "printenv", "setenv", "reset", "?"})
        EXPECT_TRUE(stock.Has(present)) << present;
    for (const char* missing : {"loady", "loadb", "crc32", "cmp", "hornet>", "help\r"})
        EXPECT_FALSE(stock.Has(missing)) << missing;
    EXPECT_EQ("?, bootm, cp, erase, help, md, mw, printenv, protect, reset, setenv, tftpboot", stock.Listed());

    // Newer monitors pad the names further; the set reads the same.
    const MonitorCommands newer =
        MonitorCommands::FromHelp("help\r\nhelp      - print command description/usage\r\nloady     - load binary "
                                  "file over serial line (ymodem mode)\r\n=> ");
    EXPECT_TRUE(newer.Has("loady"));
    EXPECT_FALSE(newer.Has("crc32"));
}

TEST(MonitorCommands, AHelpNotReadLeavesEveryCommand)
{
    for (const char* reply : {"", "help\r\nar7240> ", "Unknown command 'help' - try 'help'\r\nar7240> ",
                              "md      - memory display\r\ncp      - memory copy\r\n" /* no help line: cut short */}) {
        const MonitorCommands commands = MonitorCommands::FromHelp(reply);
        EXPECT_FALSE(commands.Known()) << reply;
        EXPECT_TRUE(commands.Has("loady")) << reply;
        EXPECT_TRUE(commands.Has("crc32")) << reply;
    }
    EXPECT_TRUE(MonitorCommands().Has("cmp"));
}

// A line the serial line damaged may have named any command: none counts as missing then.
TEST(MonitorCommands, ADamagedLineLeavesNoCommandMissing)
{
    std::string damaged = kStockHelp;
    damaged.replace(damaged.find("mw      - memory"), 2, "m\xf7");
    const MonitorCommands commands = MonitorCommands::FromHelp(damaged);
    EXPECT_TRUE(commands.Known());
    EXPECT_TRUE(commands.Has("loady"));
    EXPECT_TRUE(commands.Has("md"));
}

// A typed word is found as U-Boot finds it: without its size suffix, by its whole name or the
// one name it begins.
TEST(MonitorCommands, ATypedWordIsFoundAsTheMonitorFindsIt)
{
    const MonitorCommands stock = MonitorCommands::FromHelp(kStockHelp);
    for (const char* typed : {"cp.b", "mw.b", "md.l", "tftp", "prot"})
        EXPECT_TRUE(stock.Has(typed)) << typed;
    for (const char* typed : {"cmp.b", "crc32", "p" /* printenv or protect */, ".b"})
        EXPECT_FALSE(stock.Has(typed)) << typed;
}

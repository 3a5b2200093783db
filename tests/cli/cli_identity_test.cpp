// What ostrel-cli makes of a file's own identity: inspect, the refusals before anything is
// typed, and the options that allow what is refused by default.
#include "cli_process.h"

#include "sim/sim_support.h"
#include "support/image_fixtures.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

namespace {

using namespace ostrel::fixtures;

class CliIdentity : public ::testing::Test {
protected:
    std::string File(const std::string& name, const Bytes& bytes)
    {
        WriteFile(dir.File(name), bytes);
        return dir.File(name);
    }
    TempDir dir;
};

struct InspectCase {
    const char* name;
    Bytes bytes;
    std::vector<const char*> text; // lines or parts of lines of the plain output
    const char* format;            // the JSON's "format"
};

TEST_F(CliIdentity, InspectSaysWhatEachFileIsAndWhereItGoes)
{
    const InspectCase cases[] = {
        {"boot", BootloaderImage(0x20000),
         {"The file: U-Boot 1.1.4 boot loader, 128 KiB (131072 bytes)\n",
          "  version string: U-Boot 1.1.4 (Oct 10 2010 - 12:00:00)\n", "As the boot loader: written\n",
          "As the firmware: refused (check: firmware format)\n",
          "It goes to the boot loader area; layouts whose sizes take it there: ar7240-16m"},
         "bootloader"},
        {"legacy", WithMetadata(Legacy(0x3a0000), kMetadataJson),
         {"OpenWrt firmware, legacy image 'MIPS OpenWrt Linux-4.14.221', CRC good, 3.6 MiB",
          "  check data CRC: good, 0x", "  supported devices: tplink,tl-mr3020-v1, tl-mr3020-v1\n",
          "As the boot loader: refused (check: boot loader format)\n  This file is a firmware image",
          "It goes to the firmware area; layouts whose sizes take it there: ar7240-outdoor-8m, ar7241-8m, ar9132-8m, "
          "ar9331-4m\n"},
         "legacy-image"},
        {"damaged", Flipped(Legacy(0x3a0000), 9000),
         {"  check data CRC: WRONG, the file says 0x", "As the firmware: refused (check: data CRC)\n"}, "legacy-image"},
        {"tplink-boot", TpLinkBootFile(0x3c0000),
         {"with a boot loader inside, MD5 good", "Its firmware part: TP-Link firmware", "As the firmware: written\n"
          "  Only with --firmware-part",
          "It goes to the firmware area (its firmware part, 3932160 bytes); layouts whose sizes take it there: "},
         "tplink-v1"},
        {"squashfs", Squashfs(0x100000), {"squashfs file system 4.0 (xz)", "  check length: good"}, "squashfs"},
        {"unknown", Random(0x20000),
         {"The file: a format ostrel does not know, 128 KiB", "As the boot loader: refused unless --unknown-bootloader",
          "As a boot loader, with --unknown-bootloader: ar7240-16m"},
         "unknown"},
    };
    for (const InspectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File(std::string(c.name) + ".bin", c.bytes);
        const CliResult text = RunCli({"inspect", path});
        EXPECT_EQ(0, text.status) << text.err;
        for (const char* part : c.text)
            EXPECT_NE(std::string::npos, text.out.find(part)) << part << "\n" << text.out;
        const CliResult json = RunCli({"inspect", path, "--json"});
        EXPECT_EQ(0, json.status) << json.err;
        EXPECT_NE(std::string::npos, json.out.find("\"format\": \"" + std::string(c.format) + "\"")) << json.out;
        EXPECT_EQ('{', json.out.front());
        EXPECT_EQ("}\n", json.out.substr(json.out.size() - 2));
    }
    const CliResult missing = RunCli({"inspect", dir.File("missing.bin")});
    EXPECT_EQ(4, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("Cannot open the image file")) << missing.err;
}

struct RefusalCase {
    const char* name;
    Bytes bytes;
    std::vector<std::string> args;
    const char* out; // the box, as the command prints it
    const char* err; // the note after it, if any
};

// Refused before anything is typed: the box names the file's kind and the check, the status is
// the fit checks' 18, and no byte goes to the router's console.
TEST_F(CliIdentity, RefusesTheWrongFileBeforeTyping)
{
    const RefusalCase cases[] = {
        {"firmware as the boot loader", Legacy(0x20000 - 64), {"--bootloader"},
         "ostrel: This file is a firmware image (OpenWrt firmware, legacy image 'MIPS OpenWrt Linux-4.14.221'); "
         "written as the boot loader it leaves a router that only an SPI flash programmer revives\n"
         "ostrel: Nothing was written (check: boot loader format).\n",
         ""},
        {"unknown boot loader", Random(0x20000), {"--bootloader"}, "(check: boot loader format).\n",
         "ostrel-cli: --unknown-bootloader writes it all the same"},
        {"damaged download", Flipped(Legacy(0xFB0000 - 64), 70000), {}, "(check: data CRC).\n", ""},
        {"firmware part of a file without one", TpLink(0x3c0000), {"--layout", "ar9331-4m", "--firmware-part"},
         "(check: firmware part).\n", ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair line;
        std::vector<std::string> args = {"flash", "--port", line.SlavePath(), "--image", File("image.bin", c.bytes),
                                         "--method", "serial"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult result = RunCli(args);
        EXPECT_EQ(18, result.status) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find(c.out)) << result.out;
        EXPECT_NE(std::string::npos, result.err.find(c.err)) << result.err;
        EXPECT_EQ("", line.ReceiveFor(50)) << "typed to the router";
    }
}

// Too large for the firmware area: the size refuses it, and the notes say what it is and what
// writes its firmware part.
TEST_F(CliIdentity, ATpLinkFileWithABootLoaderIsToldWhatItIs)
{
    PtyPair line;
    const CliResult result = RunCli({"flash", "--port", line.SlavePath(), "--image",
                                     File("boot.bin", TpLinkBootFile(0x3c0000)), "--layout", "ar9331-4m"});
    EXPECT_EQ(3, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.out.find("ostrel: file you selected is error\n")) << result.out;
    EXPECT_NE(std::string::npos, result.err.find("ostrel-cli: the file: TP-Link firmware 'TP-LINK Technologies ver. 1.0', "
                                                 "hardware 0x07400004, with a boot loader inside, MD5 good, 3.9 MiB\n"))
        << result.err;
    EXPECT_NE(std::string::npos, result.err.find("Its firmware part starts at its boot loader's end, byte 131584; "
                                                 "ostrel-cli's --firmware-part writes only that part.\n"))
        << result.err;
}

// What the options allow, written through the simulator.
class CliIdentityFlash : public CliIdentity {
protected:
    int Flash(const std::string& image, const std::string& board, const std::vector<std::string>& extra,
              const std::string& method = "serial")
    {
        const std::uint16_t tftpPort = FreeUdpPort();
        SimProcess router({"--board", board, "--banner-ms", "10", "--countdown", "2000", "--reboot-ms", "10",
                           "--erase-ms-per-sector", "0", "--write-ms-per-kib", "0", "--tftp-host", "127.0.0.1",
                           "--tftp-port", std::to_string(tftpPort), "--flash-file", dir.File("flash.bin")});
        std::vector<std::string> args = {"flash", "--port", router.SlavePath(), "--image", image, "--method", method,
                                         "--layout", board, "--address", "127.0.0.1", "--tftp-port",
                                         std::to_string(tftpPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        CliProcess cli(args);
        EXPECT_TRUE(cli.WaitForErr("power the router on now", 10000)) << cli.Err();
        router.PowerOn();
        const int status = cli.Wait(60000);
        out = cli.Out();
        err = cli.Err();
        return status;
    }
    Bytes FlashBytes(std::size_t offset, std::size_t length)
    {
        const Bytes flash = ReadFile(dir.File("flash.bin"));
        return Bytes(flash.begin() + static_cast<std::ptrdiff_t>(offset),
                     flash.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    std::string out, err;
};

TEST_F(CliIdentityFlash, UnknownBootLoaderWhenTold)
{
    const Bytes loader = Random(0x20000, 5);
    ASSERT_EQ(0, Flash(File("mine.bin", loader), "ar7240-16m", {"--bootloader", "--unknown-bootloader"}))
        << out << err;
    EXPECT_EQ(loader, FlashBytes(0, loader.size()));
    EXPECT_NE(std::string::npos, out.find("The file: a format ostrel does not know, 128 KiB (131072 bytes)\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("It is written all the same, as asked.")) << out;
}

TEST_F(CliIdentityFlash, FirmwarePartOfATpLinkBootFile)
{
    const Bytes file = TpLinkBootFile(0x3c0000);
    ASSERT_EQ(0, Flash(File("wr741nd_boot.bin", file), "ar9331-4m", {"--firmware-part"})) << out << err;
    EXPECT_EQ(Bytes(file.begin() + 0x20200, file.end()), FlashBytes(0x20000, 0x3c0000));
    EXPECT_NE(std::string::npos, out.find("only its firmware part, from byte 131584 on, is written")) << out;
    EXPECT_NE(std::string::npos, out.find("Its firmware part: TP-Link firmware 'TP-LINK Technologies ver. 1.0', "
                                          "hardware 0x07400004, MD5 good, 3.8 MiB")) << out;
}

} // namespace

namespace {

// A unit's own last KiB of its boot loader area: MAC address, model and WPS PIN, the rest erased.
Bytes UnitBytes()
{
    Bytes unit(0x400, 0xff);
    const Bytes mac = {0x64, 0x70, 0x02, 0x1a, 0x2b, 0x3c};
    std::copy(mac.begin(), mac.end(), unit.begin());
    const std::string model = "\x33\x20\x00\x01", pin = "12345670";
    std::copy(model.begin(), model.end(), unit.begin() + 0x100);
    std::copy(pin.begin(), pin.end(), unit.begin() + 0x200);
    return unit;
}

struct UnitCase {
    const char* name;
    const char* method;
    std::vector<std::string> extra;
    bool kept;
};

class CliUnitData : public CliIdentityFlash, public ::testing::WithParamInterface<UnitCase> {};

// A boot loader from another unit written on ar9331-4m: the router's own MAC, model and PIN stay,
// by either method, unless --replace-unit-data says otherwise.
TEST_P(CliUnitData, ABootLoaderWriteKeepsTheUnitsOwnBytes)
{
    const UnitCase& c = GetParam();
    Bytes flash = Random(0x400000, 3);
    const Bytes unit = UnitBytes();
    std::copy(unit.begin(), unit.end(), flash.begin() + 0x1fc00);
    WriteFile(dir.File("flash.bin"), flash);
    const Bytes loader = BootloaderImage(0x20000, "U-Boot 1.1.4 (Aug 21 2012 - 16:33:10)", 9);
    std::vector<std::string> extra = {"--bootloader"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(0, Flash(File("other-unit.bin", loader), "ar9331-4m", extra, c.method)) << out << err;
    Bytes expected = loader;
    if (c.kept)
        std::copy(unit.begin(), unit.end(), expected.begin() + 0x1fc00);
    EXPECT_EQ(expected, FlashBytes(0, 0x20000));
    EXPECT_EQ(Bytes(flash.begin() + 0x20000, flash.end()), FlashBytes(0x20000, 0x3e0000)) << "beyond the boot loader";
    if (c.kept) {
        EXPECT_NE(std::string::npos, out.find("Kept: mac-model-pin as the router has it (64 70 02 1a 2b 3c ff ff")) << out;
        EXPECT_NE(std::string::npos, out.find("This unit's mac-model-pin is in RAM in place of the image's bytes")) << out;
    } else {
        EXPECT_NE(std::string::npos, out.find("The image's own bytes replace this unit's mac-model-pin")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, CliUnitData,
                         ::testing::Values(UnitCase{"Network", "network", {}, true}, UnitCase{"Serial", "serial", {}, true},
                                           UnitCase{"Replaced", "serial", {"--replace-unit-data"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

#include "board/image_decision.h"
#include "board/image_identity.h"
#include "board/md5.h"
#include "support/image_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrel;
using namespace ostrel::fixtures;

namespace {

std::string DigestHex(const Md5Digest& sum)
{
    std::string hex;
    char two[3];
    for (std::uint8_t b : sum) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string Md5Hex(const std::string& text)
{
    Md5 md5;
    md5.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return DigestHex(md5.Final());
}

std::string FieldOf(const ImageIdentity& identity, const std::string& name)
{
    for (const IdentityField& field : identity.fields)
        if (field.name == name)
            return field.value;
    return "(none)";
}

} // namespace

TEST(Md5, TheTestSuiteOfItsDefinition)
{
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5Hex(""));
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", Md5Hex("a"));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5Hex("abc"));
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Md5Hex("message digest"));
    EXPECT_EQ("c3fcd3d76192e4007dfb496cca67e13b", Md5Hex("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a",
              Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"));
    // Fed in pieces across a block's end.
    Md5 md5;
    const std::string text(200, 'x');
    md5.Update(reinterpret_cast<const std::uint8_t*>(text.data()), 63);
    md5.Update(reinterpret_cast<const std::uint8_t*>(text.data()) + 63, 137);
    EXPECT_EQ(Md5Hex(text), DigestHex(md5.Final()));
}

// Every format, good and damaged, and each in the wrong area: what ostrel decides before it
// types anything.
TEST(ImageIdentity, FilesToVerdicts)
{
    using V = IdentityDecision::Verdict;
    const Bytes loader = BootloaderImage(128 * 1024);
    const Bytes legacy = Legacy(200000);
    const Bytes tplink = TpLink(0x40000);
    const Bytes tplinkBoot = TpLink(0x20200 + 0x40000, 0x20000, 0x40000);
    const Bytes withMetadata = WithMetadata(Legacy(100000), kMetadataJson);
    struct Case {
        const char* name;
        Bytes bytes;
        ImageKind kind;
        IdentityOptions options;
        ImageFormat format;
        V verdict;
        const char* check; // the refusing or asking check
        const char* line;  // a part of the File box line
    };
    const Case cases[] = {
        {"boot loader", loader, Bootloader, {}, ImageFormat::Bootloader, V::Write, "", "U-Boot 1.1.4 boot loader, 128 KiB"},
        {"boot loader as firmware", loader, Firmware, {}, ImageFormat::Bootloader, V::Refuse, "firmware format", ""},
        {"boot loader without its version", BootloaderImage(70000, ""), Bootloader, {}, ImageFormat::Bootloader, V::Write,
         "", "without a version string"},
        {"legacy image", legacy, Firmware, {}, ImageFormat::LegacyImage, V::Write, "",
         "OpenWrt firmware, legacy image 'MIPS OpenWrt Linux-4.14.221', CRC good, 195.4 KiB"},
        {"legacy image as boot loader", legacy, Bootloader, {}, ImageFormat::LegacyImage, V::Refuse,
         "boot loader format", ""},
        {"legacy image, data damaged", Flipped(legacy, 5000), Firmware, {}, ImageFormat::LegacyImage, V::Refuse,
         "data CRC", "data CRC wrong"},
        {"legacy image, header damaged", Flipped(legacy, 40), Firmware, {}, ImageFormat::LegacyImage, V::Refuse,
         "header CRC", ""},
        {"legacy image, cut short", Bytes(legacy.begin(), legacy.end() - 100), Firmware, {}, ImageFormat::LegacyImage,
         V::Refuse, "data CRC", ""},
        {"OpenWrt loader image", Legacy(50000, "MIPS OpenWrt Linux-4.14", 0x4f4b4c49), Firmware, {},
         ImageFormat::OpenWrtLoader, V::Write, "", "loader image"},
        {"TP-Link", tplink, Firmware, {}, ImageFormat::TpLink, V::Write, "", "MD5 good, 256 KiB"},
        {"TP-Link as boot loader", tplink, Bootloader, {}, ImageFormat::TpLink, V::Refuse, "boot loader format", ""},
        {"TP-Link, a byte damaged", Flipped(tplink, 0x30000), Firmware, {}, ImageFormat::TpLink, V::Refuse, "MD5",
         "MD5 wrong"},
        {"TP-Link, fw_length not its size", TpLink(0x40000, 0, 0x3c0000), Firmware, {}, ImageFormat::TpLink, V::Refuse,
         "length", ""},
        {"TP-Link with a boot loader", tplinkBoot, Firmware, {}, ImageFormat::TpLink, V::Refuse, "boot loader inside",
         "with a boot loader inside"},
        {"TP-Link with a boot loader, its firmware part", tplinkBoot, Firmware, {false, true}, ImageFormat::TpLink,
         V::Write, "", ""},
        {"firmware part of a file without a boot loader", tplink, Firmware, {false, true}, ImageFormat::TpLink,
         V::Refuse, "firmware part", ""},
        {"legacy image with OpenWrt's metadata", withMetadata, Firmware, {}, ImageFormat::LegacyImage, V::Write, "",
         "CRC good"},
        {"metadata damaged", Flipped(withMetadata, withMetadata.size() - 40), Firmware, {}, ImageFormat::LegacyImage,
         V::Refuse, "metadata CRC", ""},
        {"TP-Link with OpenWrt's metadata", WithMetadata(tplink, kMetadataJson), Firmware, {}, ImageFormat::TpLink,
         V::Write, "", "MD5 good"},
        {"squashfs", Squashfs(0x30000), Firmware, {}, ImageFormat::Squashfs, V::Write, "", "squashfs file system 4.0 (xz)"},
        {"squashfs as boot loader", Squashfs(0x30000), Bootloader, {}, ImageFormat::Squashfs, V::Refuse,
         "boot loader format", ""},
        {"squashfs cut short", Squashfs(0x30000, 0x40000), Firmware, {}, ImageFormat::Squashfs, V::Refuse, "length", ""},
        {"unknown firmware", Random(0x40000), Firmware, {}, ImageFormat::Unknown, V::Write, "",
         "a format ostrel does not know, 256 KiB"},
        {"unknown boot loader", Random(0x20000), Bootloader, {}, ImageFormat::Unknown, V::Ask, "boot loader format", ""},
        {"unknown boot loader, as told", Random(0x20000), Bootloader, {true, false}, ImageFormat::Unknown, V::Write, "", ""},
        {"a few bytes", Bytes{0x27, 0x05}, Firmware, {}, ImageFormat::Unknown, V::Write, "", "2 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageIdentity identity = IdentifyImage(c.bytes);
        const IdentityDecision decision = JudgeIdentity(identity, c.kind, c.options);
        EXPECT_EQ(c.format, identity.format);
        EXPECT_EQ(c.verdict, decision.verdict) << decision.text;
        EXPECT_EQ(c.check, decision.check);
        EXPECT_NE(std::string::npos, identity.Line().find(c.line)) << identity.Line();
        if (decision.verdict != V::Write) {
            EXPECT_NE(std::string::npos, decision.text.find(identity.kind)) << decision.text;
            EXPECT_NE(std::string::npos, decision.text.find("(check: " + decision.check + ")")) << decision.text;
        }
    }
}

TEST(ImageIdentity, FirmwareAsBootLoaderTellsWhatOnlyRevivesIt)
{
    const IdentityDecision decision = JudgeIdentity(IdentifyImage(Legacy(1000)), Bootloader, {});
    EXPECT_EQ(0u, decision.text.find("This file is a firmware image (OpenWrt firmware, legacy image "
                                     "'MIPS OpenWrt Linux-4.14.221'); written as the boot loader it leaves a "
                                     "router that only an SPI flash programmer revives"))
        << decision.text;
}

TEST(ImageIdentity, FieldsOfEachFormat)
{
    const ImageIdentity legacy = IdentifyImage(WithMetadata(Legacy(1000), kMetadataJson));
    EXPECT_EQ("Linux", FieldOf(legacy, "OS"));
    EXPECT_EQ("MIPS", FieldOf(legacy, "architecture"));
    EXPECT_EQ("kernel", FieldOf(legacy, "type"));
    EXPECT_EQ("lzma", FieldOf(legacy, "compression"));
    EXPECT_EQ("2020-09-13 12:26:40 UTC", FieldOf(legacy, "created"));
    EXPECT_EQ("tplink,tl-mr3020-v1, tl-mr3020-v1", FieldOf(legacy, "supported devices"));
    EXPECT_EQ("OpenWrt 19.07.10 r11427-9ce6aa9d8d ar71xx/tiny", FieldOf(legacy, "OpenWrt version"));
    EXPECT_TRUE(legacy.metadataTrailer);

    const ImageIdentity tplink = IdentifyImage(TpLink(0x20200 + 0x1000, 0x20000, 0x1000));
    EXPECT_EQ("TP-LINK Technologies", FieldOf(tplink, "vendor"));
    EXPECT_EQ("ver. 1.0", FieldOf(tplink, "firmware version"));
    EXPECT_EQ("0x07400004", FieldOf(tplink, "hardware id"));
    EXPECT_EQ("1", FieldOf(tplink, "hardware revision"));
    EXPECT_EQ("offset 0x00000200, 131072 bytes", FieldOf(tplink, "boot loader"));
    EXPECT_EQ(0x20200u, tplink.firmwarePartOffset);
    EXPECT_EQ(0x20200u, JudgeIdentity(tplink, Firmware, {false, true}).partOffset);

    const ImageIdentity loader = IdentifyImage(BootloaderImage(0x10001, "U-Boot 1.1.4-g1a2b (Jan  5 2013 - 09:31:02)"));
    EXPECT_EQ("U-Boot 1.1.4-g1a2b (Jan  5 2013 - 09:31:02)", FieldOf(loader, "version string"));
    EXPECT_EQ("U-Boot 1.1.4-g1a2b boot loader, 64.0 KiB", loader.Line());
}

TEST(ImageIdentity, MetadataThatIsNoJsonIsADamagedTrailer)
{
    const ImageIdentity identity = IdentifyImage(WithMetadata(Legacy(1000), "{ \"supported_devices\": [ "));
    ASSERT_NE(nullptr, identity.FailedCheck());
    EXPECT_EQ("metadata JSON", identity.FailedCheck()->name);
}

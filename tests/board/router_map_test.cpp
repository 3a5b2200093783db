#include "board/flash_target.h"
#include "board/router_map.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Expects a fact's value, or (value none) that it is unreadable with `why` in its reason, or
// (why null too) that it is not shown.
template <typename T>
void ExpectFact(const Fact<T>& fact, std::optional<T> value, const char* why, const std::string& what)
{
    EXPECT_EQ(value, fact.value) << what << ": " << fact.unreadable;
    if (value || !why)
        EXPECT_EQ("", fact.unreadable) << what;
    else
        EXPECT_NE(std::string::npos, fact.unreadable.find(why)) << what << ": " << fact.unreadable;
}

} // namespace

// Every size form the 1.1.x and 2023 trees print, and what is refused as unreadable.
TEST(RouterMap, BannerSizesInEveryForm)
{
    struct Case {
        const char* banner;
        std::optional<std::uint64_t> flash;
        std::optional<std::uint64_t> dram;
        const char* unreadable; // the flash's or, when it reads, the RAM's reason
    };
    const Case cases[] = {
        {"DRAM:  64 MB\r\nFlash: 16 MB\r\n", 16 * kMiB, 64 * kMiB, nullptr},
        {"DRAM:   8 MB\r\nFlash:  8 MB\r\n", 8 * kMiB, 8 * kMiB, nullptr},
        {"DRAM:  2 GiB\r\nFlash: 64 MiB\r\n", 64 * kMiB, 2048 * kMiB, nullptr},
        {"DRAM: 512 KiB\r\nFlash: 512 kB\r\n", 512 * 1024, 512 * 1024, nullptr},
        {"DRAM:  1 GB\r\nFlash: 100 Bytes\r\n", 100, 1024 * kMiB, nullptr},
        {"DRAM:  4 GiB (effective 3 GiB)\r\n", std::nullopt, 3072 * kMiB, nullptr},
        {"flash size 8MB, sector count = 128\r\nFlash:  8 MB\r\n", 8 * kMiB, std::nullopt, nullptr},
        {"flash size 16MB, sector count = 256\r\n", 16 * kMiB, std::nullopt, nullptr},
        {"Flash:  8 MB\r\nflash size 16MB, sector count = 256\r\n", std::nullopt, std::nullopt, "two flash sizes"},
        {"Flash: 7.5 MiB\r\n", std::nullopt, std::nullopt, "rounded"},
        {"Flash: 8 XB\r\n", std::nullopt, std::nullopt, "unit"},
        {"Flash: 8 MB ECC\r\n", std::nullopt, std::nullopt, "more after it"},
        {"Flash:\r\n", std::nullopt, std::nullopt, "no size"},
        {"flash size 8MB\r\n", std::nullopt, std::nullopt, "no flash size line"},
        {"Flash: 16 MB\r\nDRAM:  1.5 GiB\r\n", 16 * kMiB, std::nullopt, "rounded"},
        {"Flash: 16 MB\r\nDRAM:  99999999999999 GiB\r\n", 16 * kMiB, std::nullopt, "no size"},
    };
    for (const Case& c : cases) {
        const Banner banner = ParseBanner(std::string("U-Boot 1.1.4\r\n") + c.banner);
        EXPECT_TRUE(banner.seen) << c.banner;
        const bool flashReads = c.flash || !c.unreadable;
        ExpectFact(banner.flashSize, c.flash, flashReads ? nullptr : c.unreadable, c.banner);
        if (flashReads)
            ExpectFact(banner.dramSize, c.dram, c.unreadable, c.banner);
    }
}

TEST(RouterMap, ABannerIsSeenByItsOwnLinesOnly)
{
    EXPECT_TRUE(ShowsBootBanner("\r\n\r\nU-Boot 2023.01+dfsg-2 (Jun 22 2026)\r\n"));
    EXPECT_TRUE(ShowsBootBanner("junk\r\nDRAM:  2 GiB\r\n"));
    EXPECT_TRUE(ShowsBootBanner("Hit any key to stop autoboot:  1 "));
    EXPECT_FALSE(ShowsBootBanner("<INTERRUPT>\r\nar7240> <INTERRUPT>\r\nar7240> "));
    EXPECT_FALSE(ShowsBootBanner("Reserving 214k for U-Boot at: 83fc8000\r\nver=U-Boot 1.1.4\r\n"));
    const Banner reserved = ParseBanner("U-Boot 1.1.4\r\nReserving 214k for U-Boot at: 83fc8000\r\n"
                                        "Stack Pointer at: 83f67fe8\r\n");
    ExpectFact(reserved.monitorLow, std::optional<std::uint32_t>(0x83f67fe8), nullptr, "stack");
    EXPECT_TRUE(reserved.stackReported);
    ExpectFact(ParseBanner("Reserving 214k for U-Boot at: 83fc80zz\r\n").monitorLow, std::optional<std::uint32_t>{},
               "no address", "damaged address");
}

// Where bootcmd boots from, through every form it takes.
TEST(RouterMap, BootcmdInEveryForm)
{
    struct Case {
        const char* printenv;
        std::optional<std::uint32_t> base; // the flash start of a 16 MiB flash
        const char* unreadable;            // with no base: why (null: not shown)
    };
    const Case cases[] = {
        {"bootcmd=bootm 0x9f020000", 0x9f000000, nullptr},
        {"bootcmd=bootm 9f020000", 0x9f000000, nullptr},
        {"bootcmd=bootm 0xBF050000 - 0x81f00000", 0xbf000000, nullptr},
        {"bootcmd=run flash_boot\r\nflash_boot=bootm 0x9f050000", 0x9f000000, nullptr},
        {"bootcmd=run a\r\na=setenv x 1; run b\r\nb=bootm 0xbf020000", 0xbf000000, nullptr},
        {"bootcmd=bootm $kernel\r\nkernel=0x9f020000", 0x9f000000, nullptr},
        {"bootcmd=bootm ${kernel}\r\nkernel=9f020000", 0x9f000000, nullptr},
        {"bootcmd=bootm $(kernel)\r\nkernel=0x9f020000", 0x9f000000, nullptr},
        {"bootcmd=bootm 0x9f020000 || bootm 0x9f820000", 0x9f000000, nullptr},
        {"bootcmd=if ping 192.168.1.2; then run net; else bootm 0x9f020000; fi\r\nnet=tftp; bootm 0x81000000",
         std::nullopt, "two flash windows"},
        {"bootcmd=run missing", std::nullopt, "printenv does not show"},
        {"bootcmd=run loop\r\nloop=run loop", std::nullopt, "inside itself"},
        {"bootcmd=bootm 0x9f02zz00", std::nullopt, "no address"},
        {"bootcmd=bootm $kernel", std::nullopt, "printenv does not show"},
        {"bootcmd=run distro_bootcmd\r\ndistro_bootcmd=for target in ${boot_targets}; do run bootcmd_${target}; done",
         std::nullopt, "makes while it runs"},
        {"bootcmd=tftp 0x81000000 openwrt.bin; bootm", std::nullopt, nullptr},
        {"bootdelay=1", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        const RouterMap map = ReadRouterMap("U-Boot 1.1.4\r\nFlash: 16 MB\r\n", std::string(c.printenv) + "\r\n", "ar7240>");
        ExpectFact(map.FlashBase(), c.base, c.unreadable, c.printenv);
    }
    EXPECT_NE(std::string::npos, ReadRouterMap("", "bootcmd=bootm 0x9f020000\r\n", "ar7240>").FlashBase().unreadable.find(
                                     "no flash size"));
}

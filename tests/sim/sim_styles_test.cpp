// The two generations of the boot monitor the simulator plays: 1.1.x (the default) and 2023,
// in its banner and in md, mw and cmp.
#include "sim_support.h"

#include "sim/options.h"

#include <gtest/gtest.h>

namespace {
bool Shows(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

TEST(SimStyles, TheBannerOfEachGeneration)
{
    struct Case {
        const char* style;
        std::vector<std::string> shown, hidden;
    };
    // The first text in each row's shown list must be the version string, because the loop also
    // looks for shown.front() in the answer to the version command.
    const Case cases[] = {
        {"1.1",
         {"U-Boot 1.1.4", "DRAM:  64 MB\r\n", "Stack Pointer at: 83f77f98\r\n", "flash size 16MB, sector count = 256\r\n",
          "Flash: 16 MB\r\n"},
         {"MiB"}},
        {"2023", {"U-Boot 2023.01", "DRAM:  64 MiB\r\nFlash: 16 MiB\r\n"}, {" MB", "Reserving", "sector count"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        SimProcess sim(FastFlags({"--banner-style", c.style}));
        // The line is opened while the power is still off, so the banner is read from its first
        // byte.
        SerialLine line(sim.SlavePath());
        sim.PowerOn();
        const std::string banner = line.ReadUntil("Hit any key to stop autoboot:", 3000);
        for (const std::string& part : c.shown)
            EXPECT_TRUE(Shows(banner, part)) << part << "\n" << banner;
        for (const std::string& part : c.hidden)
            EXPECT_FALSE(Shows(banner, part)) << part << "\n" << banner;
        // A key during the countdown stops the autoboot; CatchPrompt then sends 0x03 until the
        // prompt shows.
        line.Send("x");
        ASSERT_TRUE(line.CatchPrompt(3000));
        EXPECT_TRUE(Shows(line.Command("version"), c.shown.front()));
    }
}

// 2023's CPU is little-endian: md shows each word as it reads it and the text in memory order,
// two blanks before it, a short last line padded; mw stores its words the same way.
TEST(SimStyles, MdAndMwOfEachGeneration)
{
    struct Case {
        const char* style;
        const char* longs;
        const char* bytes;
        const char* words;
    };
    // The word 44332211 lies in RAM as 44 33 22 11 (text D3".) for the 1.1 row and as 11 22 33 44
    // (text ."3D) for the 2023 row. So the fifth byte of md.b is 30 in one and 33 in the other,
    // and the text differs although md.l prints the same words.
    const Case cases[] = {
        {"1.1", "81000000: 44332211 30313233 00000060    D3\".0123...`\r\n", "81000000: 44 33 22 11 30    D3\".0\r\n",
         "81000000: 4433 2211 3031    D3\".01\r\n"},
        {"2023",
         "81000000: 44332211 30313233 00000060 41424344  .\"3D3210`...DCBA\r\n"
         "81000010: 44332211                             .\"3D\r\n",
         "81000000: 11 22 33 44 33                                   .\"3D3\r\n",
         "81000000: 2211 4433 3233                           .\"3D32\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        RouterAtPrompt router({"--md-style", c.style});
        router.line.Command("mw.l 81000000 44332211;mw.l 81000004 30313233;mw.l 81000008 60;mw.l 8100000c 41424344");
        router.line.Command("mw.l 81000010 44332211");
        // Five words make 2023 print a full line of four and a short one that shows the padding;
        // three words are one short line in 1.1, with the text four blanks after the last word.
        const std::string longs = router.line.Command(std::string("md.l 81000000 ") + (c.style[0] == '2' ? "5" : "3"));
        const std::string bytes = router.line.Command("md.b 81000000 5");
        const std::string words = router.line.Command("md.w 81000000 3");
        EXPECT_TRUE(Shows(longs, c.longs)) << longs;
        EXPECT_TRUE(Shows(bytes, c.bytes)) << bytes;
        EXPECT_TRUE(Shows(words, c.words)) << words;
    }
    // Both options refuse a name they don't know, even 1.1.4, the number that the 1.1 banner
    // itself prints.
    EXPECT_THROW(routersim::ParseOptions({"--md-style", "2011"}), routersim::OptionError);
    EXPECT_THROW(routersim::ParseOptions({"--banner-style", "1.1.4"}), routersim::OptionError);
}

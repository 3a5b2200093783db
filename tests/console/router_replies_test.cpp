#include "console/router_replies.h"

#include <gtest/gtest.h>

using namespace ostrel;

TEST(RouterReplies, Crc32LinesCountOnlyForTheRangeAsked)
{
    struct Case {
        const char* text;
        std::optional<std::uint32_t> crc;
    };
    const Case cases[] = {
        {"crc32 81000000 3ffff\r\nCRC32 for 81000000 ... 8103fffe ==> 1a2b3c4d\r\nar7240> ", 0x1a2b3c4d},
        {"crc32 for 81000000 ... 8103fffe ==> 0000abcd\r\n", 0xabcd},    // newer monitors
        {"CRC32 for 9f000000 ... 9f03fffe ==> 1a2b3c4d\r\n", std::nullopt}, // another area
        {"CRC32 for 81000000 ... 8103ffff ==> 1a2b3c4d\r\n", std::nullopt}, // another length
        {"CRC32 for 81000000 ... 8103fffe ==> 1a2b3c\r\n", std::nullopt},   // cut short
        {"Unknown command 'crc32' - try 'help'\r\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.crc, Crc32Reply(c.text, 0x81000000, 0x3ffff)) << c.text;
    EXPECT_TRUE(LacksCrc32(cases[5].text));
    EXPECT_FALSE(LacksCrc32(cases[0].text));
}

TEST(RouterReplies, CmpCountsTheBytesThatWereTheSame)
{
    const auto same = CmpReply("cmp.b 81000000 9f000000 40000\r\nTotal of 262144 bytes were the same\r\nar7240> ");
    ASSERT_TRUE(same);
    EXPECT_EQ(262144u, same->same);
    EXPECT_EQ("", same->difference);
    const auto differs = CmpReply("byte at 0x81000021 (0x5a) != byte at 0x9f000021 (0xff)\r\n"
                                  "Total of 33 byte(s) were the same\r\n");
    ASSERT_TRUE(differs);
    EXPECT_EQ(33u, differs->same);
    EXPECT_EQ("byte at 0x81000021 (0x5a) != byte at 0x9f000021 (0xff)", differs->difference);
    EXPECT_FALSE(CmpReply("Total of 3x bytes"));
    EXPECT_FALSE(CmpReply("Unknown command 'cmp.b' - try 'help'\r\n"));
}

TEST(RouterReplies, SizesTheMonitorReports)
{
    EXPECT_EQ(65537u, TftpBytesTransferred("done\r\nBytes transferred = 65537 (10001 hex)\r\n"));
    EXPECT_EQ(std::nullopt, TftpBytesTransferred("Loading: ####"));
    EXPECT_EQ(262143u, YmodemTotalSize("## Total Size      = 0x0003ffff = 262143 Bytes\r\n"));
    EXPECT_EQ(std::nullopt, YmodemTotalSize("## Binary (ymodem) download aborted\r\n"));
}

TEST(RouterReplies, WhatAFailureLooksLike)
{
    const std::string flash = "Un-Protected 256 sectors\r\n- Warning: 1 protected sectors will not be erased!\r\n"
                              "Error: end address (0x9fffffff) not in flash!\r\nBad address format\r\n"
                              "Copy to Flash... Can't write to protected Flash sectors\r\nar7240> ";
    EXPECT_EQ((std::vector<std::string>{"Error: end address (0x9fffffff) not in flash!", "Bad address format",
                                        "Copy to Flash... Can't write to protected Flash sectors"}),
              FlashFailureLines(flash));
    EXPECT_TRUE(FlashFailureLines("Erased 4 sectors\r\nCopy to Flash... done\r\n").empty());

    EXPECT_EQ("'Access violation' (2)", FetchFailureIn("\r\nTFTP error: 'Access violation' (2)\r\nStarting again")->serverError);
    EXPECT_TRUE(FetchFailureIn("T T T \r\nRetry count exceeded; starting again\r\n")->retriesExceeded);
    EXPECT_FALSE(FetchFailureIn("Loading: #####\r\ndone\r\n"));

    EXPECT_EQ((std::vector<std::string>{"CRC/checksum error", "## Binary (ymodem) download aborted"}),
              LoadAbortLines("\x18\x18\x18\x18\b\b\b\bCRC/checksum error\r\n## Binary (ymodem) download aborted\r\n"));
    EXPECT_EQ(1u, LoadAbortLines("C\x18\x18").size());
    EXPECT_TRUE(LoadAbortLines("## Total Size      = 0x00010001 = 65537 Bytes\r\nar7240> ").empty());
}

/*
 * Drains an InFile over a temporary file in reads of up to 1024 bytes and checks what it hands out
 * and reports. RecordingSinks supplies the report callback and keeps each line and pair of counts,
 * which the table-driven test compares with its case once Read returns zero or less. A second test
 * reads with no callback given.
 */
#include "ymodem/in_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace ostrel;

namespace {
struct RecordingSinks {
    // The callback captures this, so the sinks must outlive the stream; the test declares them
    // first for that reason.
    ChunkReport Report()
    {
        return [this](const std::string& line, std::uint32_t done, std::uint32_t total) {
            lines.push_back(line);
            progress.emplace_back(done, total);
        };
    }
    std::vector<std::string> lines;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::unique_ptr<std::FILE, FileCloser> TempFileOf(std::size_t size)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    const std::string data(size, 'x');
    std::fwrite(data.data(), 1, data.size(), file.get());
    // The write leaves the position at the end, where the first read would find nothing.
    std::rewind(file.get());
    return file;
}
} // namespace

TEST(InFile, ProgressLineBeforeEachChunkAndAfterTheLast)
{
    struct Case {
        const char* name;
        std::size_t fileBytes;
        std::uint32_t totalSize;
        // One line before each chunk and one after the last: 65537 bytes make 64 full chunks and
        // one of a single byte, so 65 + 1 = 66 lines. Percentages are cut, not rounded: 2048 of
        // 3072 is 66.67 and shows as 66.
        std::size_t lineCount;
        const char* secondLast; // nullptr when there is only one line
        const char* last;
        // Zero once the announced size has been read; a file that ends early, at 1500 of 2048,
        // gives the stream error instead.
        std::int32_t finalResult;
    };
    const Case cases[] = {
        {"boot loader of 65537 bytes", 65537, 65537, 66, "   65536 bytes of 65537 -  99% \r\n",
         "   65537 bytes of 65537 - 100% \r\n", 0},
        {"multiple of 1024", 3072, 3072, 4, "    2048 bytes of 3072 -  66% \r\n",
         "    3072 bytes of 3072 - 100% \r\n", 0},
        {"firmware image", 0xFB0000, 0xFB0000, 0xFB0000 / 1024 + 1, "16448512 bytes of 16449536 -  99% \r\n",
         "16449536 bytes of 16449536 - 100% \r\n", 0},
        {"empty image", 0, 0, 1, nullptr, "       0 bytes of 0 -   0% \r\n", 0},
        {"file shorter than announced", 1500, 2048, 3, "    1024 bytes of 2048 -  50% \r\n",
         "    1500 bytes of 2048 -  73% \r\n", YModemTx::ErrStream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = TempFileOf(c.fileBytes);
        RecordingSinks sinks;
        InFile stream(file.get(), c.totalSize, sinks.Report());
        std::uint8_t buffer[1024];
        std::size_t delivered = 0;
        std::int32_t n;
        while ((n = stream.Read(buffer, sizeof buffer)) > 0) {
            EXPECT_EQ(std::min<std::size_t>(1024, c.fileBytes - delivered), static_cast<std::size_t>(n));
            delivered += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(c.finalResult, n);
        EXPECT_EQ(c.fileBytes, delivered);
        ASSERT_EQ(c.lineCount, sinks.lines.size());
        const std::string total = std::to_string(c.totalSize);
        EXPECT_EQ("       0 bytes of " + total + " -   0% \r\n",
                  sinks.lines.front());
        // With a single line, lineCount - 2 would wrap around to a huge index.
        if (c.secondLast) {
            EXPECT_EQ(c.secondLast, sinks.lines[c.lineCount - 2]);
        }
        EXPECT_EQ(c.last, sinks.lines.back());

        ASSERT_EQ(c.lineCount, sinks.progress.size());
        EXPECT_EQ(std::make_pair(std::uint64_t{delivered}, std::uint64_t{c.totalSize}), sinks.progress.back());
    }
}

TEST(InFile, WorksWithoutAReport)
{
    auto file = TempFileOf(10);
    InFile stream(file.get(), 10);
    std::uint8_t buffer[1024];
    EXPECT_EQ(10, stream.Read(buffer, sizeof buffer));
    EXPECT_EQ(0, stream.Read(buffer, sizeof buffer));
}

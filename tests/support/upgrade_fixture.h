#pragma once
#include "support/bootloader_head.h"
#include "sim/launcher.h"
#include "support/test_page_ui.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ostrel {

// A box's first line: the text that names its outcome.
inline std::string FirstLine(const std::string& box)
{
    return box.substr(0, box.find('\n'));
}

// A folder of image files and a simulated router with a flash file, for whole upgrades.
class UpgradeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "-" + test->name();
        std::replace(name.begin(), name.end(), '/', '-'); // a parameterised test's: one folder, not nested ones
        folder = std::filesystem::temp_directory_path() / ("ostrel-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        flashFile = folder / "flash.bin";
    }
    void TearDown() override
    {
        router.reset();
        std::filesystem::remove_all(folder);
    }

    // An image of random bytes (of a boot loader's sizes: beginning like one); returns its path.
    std::string MakeImage(const std::string& name, std::size_t size)
    {
        std::vector<char> bytes(size);
        std::mt19937 random(static_cast<unsigned>(size));
        for (char& b : bytes)
            b = static_cast<char>(random());
        AsBootloaderWhenSized(bytes);
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        return path.string();
    }
    // A router that powers on after powerOnMs, fast in everything else.
    void StartRouter(std::vector<std::string> extra, int powerOnMs = 150)
    {
        std::vector<std::string> args = {"--power-on-delay", std::to_string(powerOnMs), "--countdown", "300",
                                         "--banner-ms", "50", "--reboot-ms", "50", "--erase-ms-per-sector", "0",
                                         "--write-ms-per-kib", "0", "--flash-file", flashFile.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        router = std::make_unique<SimProcess>(args);
    }
    // Whether the flash file holds the image's bytes at offset.
    // Whether the flash holds the image (at most its first length bytes) from offset.
    bool FlashHolds(const std::string& imagePath, std::size_t offset, std::size_t length = SIZE_MAX)
    {
        std::ifstream image(imagePath, std::ios::binary);
        std::string want((std::istreambuf_iterator<char>(image)), {});
        want.resize(std::min(want.size(), length));
        return FlashBytes(offset, want.size()) == want;
    }

    // The simulator's flash from offset; shorter when the file ends.
    std::string FlashBytes(std::size_t offset, std::size_t length)
    {
        std::ifstream flash(flashFile, std::ios::binary);
        std::string got(length, '\0');
        flash.seekg(static_cast<std::streamoff>(offset));
        flash.read(got.data(), static_cast<std::streamsize>(got.size()));
        got.resize(static_cast<std::size_t>(flash.gcount()));
        return got;
    }

    // Where the simulator logs each command line its monitor runs (--run-log), and those lines.
    std::string RunLogPath() const { return (folder / "run.log").string(); }
    std::vector<std::string> LinesRun() const
    {
        std::ifstream log(RunLogPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }
    // Whether a line with an erase was typed.
    bool EraseTyped() const
    {
        const std::vector<std::string> lines = LinesRun();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("erase") != std::string::npos; });
    }
    // Ends a case of a table: the router gone, its run log and flash file with it.
    void EndCase()
    {
        router.reset();
        std::filesystem::remove(RunLogPath());
        std::filesystem::remove(flashFile);
    }
    // Whether the flash file holds nothing but erased bytes.
    bool FlashErased() const
    {
        std::ifstream flash(flashFile, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(flash)), {});
        return !bytes.empty() && bytes.find_first_not_of('\xff') == std::string::npos;
    }

    std::filesystem::path folder, flashFile;
    std::unique_ptr<SimProcess> router;
    TestPageUi ui;
};

} // namespace ostrel

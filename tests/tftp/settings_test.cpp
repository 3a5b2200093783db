// The settings file: its name, its reader and every clamp, as one table of file contents.
#include "tftp_fixture.h"

#include "tftp/settings.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>

namespace ostrel {
namespace {

struct Expected {
    std::string home; // "" for the user's TFTP folder
    std::string listenOn = "0.0.0.0";
    std::uint16_t blockSize = 4096;
    std::uint16_t interval = 10;
    bool overwrite = false;
};

struct Case {
    std::string name;
    std::optional<std::string> file; // nullopt: no settings file
    Expected expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

std::string Repeat(const std::string& line, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += line;
    return text;
}

// Numbers are cut to 16 bits before the range check: 65536 becomes 0 and is raised to 512, 70000
// becomes 4464 and is lowered to 4096, -1 becomes 65535 and also gives 4096. Text without digits
// counts as 0, hence 512 for blksize and 5 for interval. In the long line, home= and 249 letters
// fill one piece of 254 characters; the other 51 letters form a piece without an equals sign and
// are ignored. The 400 filler lines come to 5200 bytes, so interval=3 finds no room and 10 stays.
const Case cases[] = {
    {"no file", std::nullopt, {}},
    {"no section", "[OTHER]\nblksize=1024\n", {}},
    {"the example",
     "[TFTP-OPTIONS]\nhome=D:\\images\\\nlisten-on=192.168.1.10\nblksize=1468\ninterval=6\noverwrite=y\n",
     {"D:\\images\\/", "192.168.1.10", 1468, 6, true}},
    {"header in small letters", "[tftp-options]\nblksize=1024\n", {"", "0.0.0.0", 1024}},
    {"header with a comment", "[TFTP-OPTIONS] ; ours\nblksize=1024\n", {"", "0.0.0.0", 1024}},
    {"key in capitals, slash appended", "[TFTP-OPTIONS]\nHome=D:\\img\n", {"D:\\img/"}},
    {"home ending in a slash", "[TFTP-OPTIONS]\nhome=/srv/tftp/\n", {"/srv/tftp/"}},
    {"home with parent steps, made normal", "[TFTP-OPTIONS]\nhome=/srv/images/../../etc/..\n", {"/"}},
    {"home with parent steps and backslashes", "[TFTP-OPTIONS]\nhome=/srv\\images\\..\\tftp\n", {"/srv/tftp/"}},
    {"blanks around the equals sign", "[TFTP-OPTIONS]\nhome = D:\\img\nblksize =1024\n", {}},
    {"blksize below range", "[TFTP-OPTIONS]\nblksize=100\n", {"", "0.0.0.0", 512}},
    {"blksize low bits zero", "[TFTP-OPTIONS]\nblksize=65536\n", {"", "0.0.0.0", 512}},
    {"blksize low bits above range", "[TFTP-OPTIONS]\nblksize=70000\n", {"", "0.0.0.0", 4096}},
    {"blksize not a number", "[TFTP-OPTIONS]\nblksize=abc\n", {"", "0.0.0.0", 512}},
    {"blksize negative", "[TFTP-OPTIONS]\nblksize=-1\n", {"", "0.0.0.0", 4096}},
    {"blksize with blanks and a sign", "[TFTP-OPTIONS]\nblksize=  +2048xyz\n", {"", "0.0.0.0", 2048}},
    {"interval zero", "[TFTP-OPTIONS]\ninterval=0\n", {"", "0.0.0.0", 4096, 5}},
    {"interval not a number", "[TFTP-OPTIONS]\ninterval=abc\n", {"", "0.0.0.0", 4096, 5}},
    {"interval above range", "[TFTP-OPTIONS]\ninterval=100\n", {"", "0.0.0.0", 4096, 60}},
    {"interval one", "[TFTP-OPTIONS]\ninterval=1\n", {"", "0.0.0.0", 4096, 1}},
    {"overwrite Y", "[TFTP-OPTIONS]\noverwrite=Y\n", {"", "0.0.0.0", 4096, 10, true}},
    {"overwrite yes", "[TFTP-OPTIONS]\noverwrite=yes\n", {}},
    {"listen-on all ones", "[TFTP-OPTIONS]\nlisten-on=255.255.255.255\n", {}},
    {"listen-on not an address", "[TFTP-OPTIONS]\nlisten-on=router\n", {}},
    {"listen-on loopback", "[TFTP-OPTIONS]\nlisten-on=127.0.0.1\n", {"", "127.0.0.1"}},
    {"before the header and after the next section",
     "blksize=1024\n[TFTP-OPTIONS]\ninterval=3\n[OTHER]\noverwrite=y\n",
     {"", "0.0.0.0", 4096, 3}},
    {"a later header collects again",
     "[TFTP-OPTIONS]\ninterval=3\n[OTHER]\nblksize=600\n[Tftp-Options]\nblksize=1024\n",
     {"", "0.0.0.0", 1024, 3}},
    {"the header that ends the section does not restart it",
     "[TFTP-OPTIONS]\nblksize=1024\n[TFTP-OPTIONS]\ninterval=3\n", {"", "0.0.0.0", 1024}},
    {"trailing blanks and carriage return",
     "[TFTP-OPTIONS]\r\nblksize=1024 \t\r\noverwrite=y  \r\n", {"", "0.0.0.0", 1024, 10, true}},
    {"comments and marks", "[TFTP-OPTIONS]\n;blksize=1024\n#interval=3\n blksize=2048\n-overwrite=y\n", {}},
    {"no equals sign", "[TFTP-OPTIONS]\nblksize\noverwrite\n", {}},
    {"unknown key", "[TFTP-OPTIONS]\ntimeout=3\n", {}},
    {"the last one wins", "[TFTP-OPTIONS]\nblksize=1024\nblksize=2048\n", {"", "0.0.0.0", 2048}},
    {"a long line is read as several",
     "[TFTP-OPTIONS]\nhome=" + std::string(300, 'h') + "\nblksize=1024\n",
     {std::string(249, 'h') + "/", "0.0.0.0", 1024}},
    {"entries beyond the list's room are dropped",
     "[TFTP-OPTIONS]\n" + Repeat("filler=12345\n", 400) + "interval=3\n", {}},
    {"the last file line without a line end", "[TFTP-OPTIONS]\nblksize=1024", {"", "0.0.0.0", 1024}},
};

// The program in a temporary folder, the user's folders beside it.
class UserFolders {
public:
    // Points each place in the search that can be moved into the temporary folder, so the real
    // settings and data of the user running the tests are neither read nor changed.
    UserFolders()
    {
        SetTftpExecutablePath(folder / "ostrel.exe");
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    }
    // The members go after this body, so the folder still exists while the path and the variables
    // that point into it are reset.
    ~UserFolders()
    {
        SetTftpExecutablePath({});
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }

    TempFolder folder;
};

class SettingsTest : public testing::TestWithParam<Case>, public UserFolders {};

TEST_P(SettingsTest, LoadsAsExpected)
{
    const Case& c = GetParam();
    if (c.file)
        WriteFile(folder / "ostrel.ini", *c.file);
    // Loading keeps a home folder that differs from the start value, so one left by an earlier
    // test could hide what this row should give.
    ASSERT_TRUE(SetTftpHomeFolder("./")); // the start value
    // The opposite of what the row expects, so the check passes only if loading assigns the value;
    // the 33 for interval likewise appears in no row.
    TftpOverwrite = !c.expected.overwrite;  // loading starts from the start values
    TftpInterval = 33;

    LoadTftpSettings();

    EXPECT_EQ(TftpSettingsPath, folder / "ostrel.ini");
    EXPECT_EQ(GetTftpHomeFolder(), c.expected.home.empty() ? folder / "data/ostrel/tftp/" : c.expected.home);
    EXPECT_EQ(TftpListenAddress, inet_addr(c.expected.listenOn.c_str()));
    EXPECT_EQ(TftpMaxBlockSize, c.expected.blockSize);
    EXPECT_EQ(TftpInterval, c.expected.interval);
    EXPECT_EQ(TftpOverwrite, c.expected.overwrite);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores here, so
                             // "blksize below range" becomes blksize_below_range; two rows whose
                             // names differ only in other signs would clash.
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

class SettingsSearch : public UserFolders, public testing::Test {};

// Beside the program first (a portable copy), then the user's; the log says which was read.
TEST_F(SettingsSearch, FirstFileFoundIsReadAndNamedInTheLog)
{
    struct Case {
        bool beside;
        bool user;
        std::uint16_t interval;
        std::string line;
    };
    const std::string besidePath = folder / "ostrel.ini";
    const std::string userPath = folder / "config/ostrel/ostrel.ini";
    const Case cases[] = {
        {true, true, 3, "TFTP: settings from " + besidePath},
        {false, true, 7, "TFTP: settings from " + userPath},
        {false, false, 10,
         "TFTP: no settings file (looked for " + besidePath + ", " + userPath +
             ", /etc/ostrel/ostrel.ini); built-in settings"},
    };
    std::filesystem::create_directories(folder / "config/ostrel");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The passes share one folder: the first writes both files, and the second needs the one
        // beside the program gone.
        std::filesystem::remove(besidePath);
        std::filesystem::remove(userPath);
        // Intervals 3 and 7 tell the two files apart, and 10 is the built-in value.
        if (c.beside)
            WriteFile(besidePath, "[TFTP-OPTIONS]\ninterval=3\n");
        if (c.user)
            WriteFile(userPath, "[TFTP-OPTIONS]\ninterval=7\n");
        // This third place lies outside the temporary folder; a file there would be read in the
        // last pass, which expects none.
        if (std::filesystem::exists("/etc/ostrel/ostrel.ini"))
            GTEST_SKIP() << "this machine has /etc/ostrel/ostrel.ini";
        LogRecorder log;
        LoadTftpSettings();
        EXPECT_EQ(TftpInterval, c.interval);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(SettingsSearch, WithoutHomeTheUsersDataFolderIsServedAndMade)
{
    ASSERT_TRUE(SetTftpHomeFolder("./")); // the start value
    LoadTftpSettings();
    EXPECT_EQ(GetTftpHomeFolder(), folder / "data/ostrel/tftp/");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data/ostrel/tftp"));
    EXPECT_TRUE(TftpSettingsCandidates().front() == folder / "ostrel.ini");
}

TEST(SettingsFile, SectionFoundEvenWhenEmpty)
{
    TempFolder folder;
    TftpSettingsPath = folder / "x.ini";
    char entries[TftpSettingsCapacity];
    // 0 says that no section was found, here because the file does not exist yet.
    EXPECT_EQ(ReadSettingsSection(entries), 0);
    WriteFile(TftpSettingsPath, "[TFTP-OPTIONS]\n\n   \n");
    EXPECT_EQ(ReadSettingsSection(entries), 1);
    // An empty string marks the end of the entries; false looks from the given position itself,
    // true goes past the entry there first.
    EXPECT_EQ(*NextSettingsEntry(entries, false), '\0');
    // Comments and blank lines are left out, while d stays an entry without an equals sign; it is
    // the loading that ignores such a line.
    WriteFile(TftpSettingsPath, "[TFTP-OPTIONS]\n;a\nb=1\n\n#c\nd\n");
    ASSERT_EQ(ReadSettingsSection(entries), 1);
    const char* entry = NextSettingsEntry(entries, false);
    EXPECT_STREQ(entry, "b=1");
    entry = NextSettingsEntry(entry, true);
    EXPECT_STREQ(entry, "d");
    EXPECT_EQ(*NextSettingsEntry(entry, true), '\0');
}

TEST(SettingsFile, NameBesideTheExecutable)
{
    // What follows the last dot of the file name is replaced, so ostrel-1.0.tar loses only .tar,
    // and a dot in a folder name does not count.
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/ostrel/ostrel.exe", "/opt/ostrel/ostrel.ini"},
        {"/opt/ostrel/ostrel", "/opt/ostrel/ostrel.ini"},
        {"/opt/ostrel.d/ostrel", "/opt/ostrel.d/ostrel.ini"},
        {"/opt/ostrel-1.0.tar", "/opt/ostrel-1.0.ini"},
        {"/opt/ostrel.", "/opt/ostrel.ini"},
    };
    for (const auto& [executable, settings] : cases)
        EXPECT_EQ(SettingsPathFor(executable), settings) << executable;
}

TEST(SettingsFile, HomeFolderKeepsItsLimit)
{
    ASSERT_TRUE(SetTftpHomeFolder("/first/"));
    EXPECT_TRUE(SetTftpHomeFolder(std::string(511, 'a')));
    EXPECT_EQ(GetTftpHomeFolder(), std::string(511, 'a'));
    EXPECT_FALSE(SetTftpHomeFolder(std::string(512, 'b')));
    // The explicit length keeps the embedded zero; a plain literal would end at /with. After both
    // refusals the folder set before remains.
    EXPECT_FALSE(SetTftpHomeFolder(std::string("/with\0nul/", 10)));
    EXPECT_EQ(GetTftpHomeFolder(), std::string(511, 'a'));
}

TEST(SettingsFile, HomeFolderSetByThePageIsKept)
{
    TempFolder folder;
    SetTftpExecutablePath(folder / "ostrel");
    // Differs from the start value ./, which is what makes loading leave it alone.
    ASSERT_TRUE(SetTftpHomeFolder("/images/"));
    LoadTftpSettings();
    EXPECT_EQ(GetTftpHomeFolder(), "/images/");
    SetTftpExecutablePath({});
}

TEST(CompareNoCase, FoldsOnlyAsciiLetters)
{
    EXPECT_EQ(CompareNoCase("BlkSize", "blksize"), 0);
    EXPECT_EQ(CompareNoCase("", ""), 0);
    EXPECT_LT(CompareNoCase("a", "b"), 0);
    // Unfolded, B (66) would come before a (97).
    EXPECT_GT(CompareNoCase("B", "a"), 0);
    EXPECT_LT(CompareNoCase("tsize", "tsizex"), 0);
    EXPECT_GT(CompareNoCase("\xc3\xa9", "z"), 0); // bytes above 127 compare as unsigned
    // These two differ by 32, just as a capital and its small letter do, so folding must test for
    // letters first.
    EXPECT_NE(CompareNoCase("[", "{"), 0);         // '[' is not a folded '{'
}

} // namespace
} // namespace ostrel

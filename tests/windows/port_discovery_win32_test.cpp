// Port discovery from the registry's SERIALCOMM key, under Wine.
#include "serial/port_discovery.h"
#include "frontend/choice_list.h"
#include "wine_ports.h"

#include <algorithm>
#include <utility>

using namespace ostrel;

namespace {
constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

using Values = std::vector<std::pair<std::string, std::string>>;

// The key's values in the registry's order, read with generous buffers.
Values ReadSerialComm()
{
    // A key that cannot be opened gives the same empty list as a key without values.
    Values values;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    for (DWORD index = 0;; ++index) {
        char name[16384];
        BYTE data[16384];
        // Both sizes go in as buffer capacities and come back as the lengths read, so they are set
        // afresh for each value; otherwise a short value would shrink the room for the next.
        DWORD nameSize = sizeof name, dataSize = sizeof data;
        if (RegEnumValueA(key, index, name, &nameSize, nullptr, nullptr, data, &dataSize) != ERROR_SUCCESS)
            break;
        values.emplace_back(name, reinterpret_cast<const char*>(data));
    }
    RegCloseKey(key);
    return values;
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this function, and the
// calling test goes on.
void WriteSerialComm(const Values& values)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // The size counts the terminating NUL, so "COM2" is stored as 5 bytes; ReadSerialComm relies
    // on that NUL when it takes the data as a C string.
    for (const auto& [name, data] : values)
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1));
    RegCloseKey(key);
}

// Replaces the key's contents for one test and puts the system's values back afterwards.
// Only in a throw-away Wine prefix: run.sh says so with OSTREL_WINE_SCRATCH_REGISTRY.
class ScratchSerialComm : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("OSTREL_WINE_SCRATCH_REGISTRY"))
            GTEST_SKIP() << "the system's port registry is left alone outside a throw-away Wine prefix";
        // The values must be read before the key is deleted, as this copy is all that TearDown has
        // to restore from.
        saved = ReadSerialComm();
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSerialComm);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp. There saved is still empty, so going on would
        // delete the system's key and put back an empty one.
        if (IsSkipped())
            return;
        // Deleting first drops the test's own values, which writing the saved ones over them would
        // leave behind.
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSerialComm);
        WriteSerialComm(saved);
    }

    Values saved;
};

// Cuts the fixed array to the returned count, so that comparisons see no unused empty entries.
std::vector<std::string> Enumerated()
{
    std::array<std::string, kMaxSerialPorts> names;
    const int count = EnumSerialPorts(names);
    return {names.begin(), names.begin() + count};
}

std::string Device(int n)
{
    // Pads to two digits, so 3 gives Serial03 and 12 gives Serial12, and text order matches number
    // order.
    return "\\Device\\Serial" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}
} // namespace

TEST(Win32PortDiscovery, ListsThePortsTheSystemRegisteredInItsOrder)
{
    std::vector<std::string> registered;
    for (const auto& value : ReadSerialComm())
        registered.push_back(value.second);
    if (registered.size() > kMaxSerialPorts)
        registered.resize(kMaxSerialPorts);
    EXPECT_EQ(registered, Enumerated());

    // Every port that run.sh mapped to a pseudo-terminal is among them.
    for (const std::string& port : ListFromEnvironment("OSTREL_WINE_REGISTERED_PORTS"))
        EXPECT_NE(registered.end(), std::find(registered.begin(), registered.end(), port)) << port;
}

TEST_F(ScratchSerialComm, TakesTheDataOfEachValueAndSortsTheList)
{
    WriteSerialComm({{Device(0), "COM2"}, {Device(1), "COM10"}, {Device(2), "COM1"}, {Device(3), "CNCA0"}});
    EXPECT_EQ((std::vector<std::string>{"COM2", "COM10", "COM1", "CNCA0"}), Enumerated());

    // The list is sorted as text: "CNCA0" comes first because N is before O, and "COM10" precedes
    // "COM2" because 1 is before 2.
    const ChoiceList list = FillPortList();
    EXPECT_EQ((std::vector<std::string>{"CNCA0", "COM1", "COM10", "COM2"}), list.entries);
    ASSERT_NE(nullptr, list.Selected());
    EXPECT_EQ("CNCA0", *list.Selected());
    EXPECT_EQ(0, ParsePortNumber(*list.Selected())); // and opening it fails
}

TEST_F(ScratchSerialComm, AValueThatDoesNotFitStillGivesAnEntryAndTheRestFollow)
{
    // The value name is 76 characters long here, and the data of the third value is 63.
    const std::string longName = Device(1) + std::string(60, 'n');
    WriteSerialComm({{Device(0), "COM1"},
                     {longName, "COM2"},
                     {Device(2), "COM" + std::string(60, '9')},
                     {Device(3), "COM4"}});
    const std::vector<std::string> names = Enumerated();
    ASSERT_EQ(4u, names.size());
    EXPECT_EQ("COM1", names[0]);
    // For the two oversized values only the length is checked, not the text. COM4 in the last
    // place shows that neither ended the enumeration.
    EXPECT_LT(names[1].size(), 50u);
    EXPECT_LT(names[2].size(), 50u);
    EXPECT_EQ("COM4", names[3]);
}

TEST_F(ScratchSerialComm, StoresAtMostSixteen)
{
    Values many;
    for (int i = 0; i < 20; ++i)
        many.emplace_back(Device(i), "COM" + std::to_string(i + 1));
    WriteSerialComm(many);
    std::vector<std::string> expected;
    for (int i = 0; i < kMaxSerialPorts; ++i)
        expected.push_back("COM" + std::to_string(i + 1));
    EXPECT_EQ(expected, Enumerated());
}

// SetUp has already deleted the key, so the test writes nothing before it enumerates.
TEST_F(ScratchSerialComm, WithoutTheKeyNothingIsListedAndTheArrayIsLeftAlone)
{
    std::array<std::string, kMaxSerialPorts> names;
    names[0] = "untouched";
    EXPECT_EQ(0, EnumSerialPorts(names));
    EXPECT_EQ("untouched", names[0]);
    EXPECT_EQ(nullptr, FillPortList().Selected());
}

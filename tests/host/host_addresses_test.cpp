/*
 * Checks how a router address is derived from the PC's address and which addresses are offered.
 * The single guess is the PC's last number less one; a longer list starts at that guess and counts
 * down past the taken addresses, while a typed range is checked and then expanded in order.
 */
#include "host/host_addresses.h"

#include <gtest/gtest.h>

using namespace ostrel;

TEST(RouterAddress, DerivedFromThePcAddress)
{
    // Nothing usable lies below a last number of 1, so the guess goes up to 2; 0 gives 1.
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.1", "192.168.1.2"}, {"192.168.1.0", "192.168.1.1"}, {"192.168.1.10", "192.168.1.9"},
        {"192.168.1.2", "192.168.1.1"}, {"10.0.0.5", "10.0.0.4"},       {"7", "6"},
        {"nodot", "1"},
    };
    for (const auto& [pc, router] : cases)
        EXPECT_EQ(router, RouterAddressFor(pc)) << pc;
}

TEST(HostAddresses, NeverOfferLoopback)
{
    for (const std::string& address : HostIpv4Addresses())
        EXPECT_NE(0u, address.rfind("127.", 0)) << address;
    // A machine without a network may give an empty list, which passes.
    const ChoiceList list = RefreshAddressList();
    EXPECT_TRUE(list.entries.empty() || list.selected == 0);
}

TEST(RouterAddresses, CountedDownFromTheDerivedOnePastThePcsOwn)
{
    struct Case {
        const char* pc;
        std::size_t count;
        std::vector<std::string> taken, expected;
    };
    const Case cases[] = {
        {"192.168.1.10", 1, {"192.168.1.10"}, {"192.168.1.9"}},
        {"192.168.1.10", 4, {"192.168.1.10"}, {"192.168.1.9", "192.168.1.8", "192.168.1.7", "192.168.1.6"}},
        {"192.168.1.10", 3, {"192.168.1.10", "192.168.1.8"}, {"192.168.1.9", "192.168.1.7", "192.168.1.6"}},
        {"192.168.1.2", 3, {"192.168.1.2"}, {"192.168.1.1", "192.168.1.254", "192.168.1.253"}},
        {"10.0.0.1", 3, {"10.0.0.1", "10.0.0.254"}, {"10.0.0.2", "10.0.0.253", "10.0.0.252"}},
        {"10.0.0.1", 300, {"10.0.0.1"}, {}}, // 253 at most: checked by size below
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = RouterAddressesFor(c.pc, c.count, c.taken);
        if (c.count == 300)
            EXPECT_EQ(got.size(), 253u);
        else
            EXPECT_EQ(got, c.expected) << c.pc << " " << c.count;
    }
}

TEST(RouterAddresses, AGivenRangeInOrderWithoutThePcsOwn)
{
    const std::vector<std::string> taken = {"192.168.1.21"};
    using List = std::vector<std::string>;
    EXPECT_EQ(AddressRange("192.168.1.20-192.168.1.23", taken), (List{"192.168.1.20", "192.168.1.22", "192.168.1.23"}));
    // A range that holds only a taken address is valid and gives an empty list; the malformed ones
    // below give no list at all.
    EXPECT_EQ(AddressRange("192.168.1.21-192.168.1.21", taken), List{});
    for (const char* bad : {"192.168.1.20", "192.168.1.23-192.168.1.20", "192.168.1.20-", "1.2.3-1.2.3.4",
                            "1.2.3.256-1.2.3.257", "1.2.3.4-1.2.3.4x", "0.0.0.0-255.255.255.255"})
        EXPECT_FALSE(AddressRange(bad, {})) << bad;
}

#include "upgrade/host_addresses.h"

#include <gtest/gtest.h>

using namespace ostrel;

TEST(RouterAddress, DerivedFromThePcAddress)
{
    // The last number goes down by one, so 10 gives 9, but 0 and 1 go up, to 1 and 2. "nodot"
    // gives 1, just as 0 would.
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
    const ChoiceList list = RefreshAddressList();
    // A machine with no address to offer passes with an empty list; otherwise the first entry must
    // be the selected one.
    EXPECT_TRUE(list.entries.empty() || list.selected == 0);
}

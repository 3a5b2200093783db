/*
 * Answers which IPv4 addresses belong to this PC and guesses the router's address from one of
 * them, working on dotted text without checking that it is well formed.
 */
#include "upgrade/host_addresses.h"

#include <algorithm>
#include <cstdlib>

namespace ostrel {

bool IsHostAddress(const std::string& address)
{
    if (address.rfind("127.", 0) == 0)
        return true;
    const std::vector<std::string> ours = HostIpv4Addresses();
    return std::find(ours.begin(), ours.end(), address) != ours.end();
}

ChoiceList RefreshAddressList()
{
    return MakeChoiceList(HostIpv4Addresses());
}

std::string RouterAddressFor(const std::string& pcAddress)
{
    const auto lastDot = pcAddress.rfind('.');
    const std::string head = lastDot == std::string::npos ? "" : pcAddress.substr(0, lastDot + 1);
    // Without a dot the whole text is taken as the number and the head stays empty.
    const int last = std::atoi(pcAddress.c_str() + (lastDot == std::string::npos ? 0 : lastDot + 1));
    return head + std::to_string(last > 1 ? last - 1 : last + 1);
}

} // namespace ostrel

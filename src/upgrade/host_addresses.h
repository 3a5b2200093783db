#pragma once
#include "upgrade/choice_list.h"

#include <string>
#include <vector>

namespace ostrel {

// The PC's IPv4 addresses that can face a router: those of the interfaces that are up,
// loopback excluded; the host name's addresses (loopback excluded) only when there are none.
std::vector<std::string> HostIpv4Addresses();

// Whether address (dotted) is one of this PC's: a loopback address or one of the list above.
bool IsHostAddress(const std::string& address);

// The page's PC address list: the addresses sorted as text, the first one selected.
ChoiceList RefreshAddressList();

// The router's address for a PC address: the last number less one, or plus one when it is
// 0 or 1 ("192.168.1.2" gives "192.168.1.1", "10.0.0.1" gives "10.0.0.2").
std::string RouterAddressFor(const std::string& pcAddress);

} // namespace ostrel

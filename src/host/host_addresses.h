#pragma once
#include "frontend/choice_list.h"

#include <cstddef>
#include <optional>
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

// Addresses for count routers on the PC's network, one each: the one RouterAddressFor gives,
// then counting down from it (after .1 comes .254), none of them one of taken (the PC's own).
// With one router: RouterAddressFor's alone. Fewer than count when the network has no more.
std::vector<std::string> RouterAddressesFor(const std::string& pcAddress, std::size_t count,
                                            const std::vector<std::string>& taken);

// The addresses of the range "FIRST-LAST" (dotted, FIRST not above LAST), in order, without
// those of taken; none when the text is no such range.
std::optional<std::vector<std::string>> AddressRange(const std::string& text, const std::vector<std::string>& taken);

} // namespace ostrel

#include "host/host_addresses.h"

#include <algorithm>
#include <cstdint>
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
    const int last = std::atoi(pcAddress.c_str() + (lastDot == std::string::npos ? 0 : lastDot + 1));
    return head + std::to_string(last > 1 ? last - 1 : last + 1);
}

namespace {
// A dotted IPv4 address as a number; none when the text is not four numbers of 0 to 255.
std::optional<std::uint32_t> AddressNumber(const std::string& text)
{
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.'))
            return std::nullopt;
        const std::size_t digits = text.find_first_not_of("0123456789", at);
        const std::size_t end = digits == std::string::npos ? text.size() : digits;
        if (end == at || end - at > 3)
            return std::nullopt;
        const int number = std::atoi(text.substr(at, end - at).c_str());
        if (number > 255)
            return std::nullopt;
        value = value << 8 | static_cast<std::uint32_t>(number);
        at = end;
    }
    if (at != text.size())
        return std::nullopt;
    return value;
}

std::string AddressText(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 255) + "." +
           std::to_string(value >> 8 & 255) + "." + std::to_string(value & 255);
}

bool IsTaken(const std::string& address, const std::vector<std::string>& taken)
{
    return std::find(taken.begin(), taken.end(), address) != taken.end();
}
} // namespace

std::vector<std::string> RouterAddressesFor(const std::string& pcAddress, std::size_t count,
                                            const std::vector<std::string>& taken)
{
    const std::string first = RouterAddressFor(pcAddress);
    if (count <= 1)
        return {first};
    std::vector<std::string> addresses;
    const std::optional<std::uint32_t> start = AddressNumber(first);
    if (!start)
        return addresses;
    const std::uint32_t network = *start & ~255u;
    std::uint32_t host = *start & 255u;
    for (int looked = 0; looked < 254 && addresses.size() < count; ++looked) {
        if (host >= 1 && host <= 254 && !IsTaken(AddressText(network | host), taken))
            addresses.push_back(AddressText(network | host));
        host = host <= 1 ? 254 : host - 1;
    }
    return addresses;
}

std::optional<std::vector<std::string>> AddressRange(const std::string& text, const std::vector<std::string>& taken)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const std::optional<std::uint32_t> first = AddressNumber(text.substr(0, dash));
    const std::optional<std::uint32_t> last = AddressNumber(text.substr(dash + 1));
    if (!first || !last || *first > *last || *last - *first > 65535)
        return std::nullopt;
    std::vector<std::string> addresses;
    for (std::uint32_t value = *first;; ++value) {
        if (!IsTaken(AddressText(value), taken))
            addresses.push_back(AddressText(value));
        if (value == *last)
            break;
    }
    return addresses;
}

} // namespace ostrel

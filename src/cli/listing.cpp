#include "cli/commands.h"
#include "cli/exit_status.h"

#include "host/host_addresses.h"
#include "frontend/choice_list.h"
#include "serial/port_discovery.h"

#include <cstdio>

namespace ostrel {

int ListPorts()
{
    // The entry first, as the port list and --port take it, then what it is.
    const ChoiceList ports = FillPortList();
    for (const std::string& port : ports.entries) {
        const std::string what = DescribeSerialPort(port);
        // A port without a description is printed bare, so the line has no trailing blanks.
        if (what.empty())
            std::printf("%s\n", port.c_str());
        else
            std::printf("%-12s  %s\n", port.c_str(), what.c_str());
    }
    if (ports.entries.empty())
        std::fprintf(stderr, "ostrel-cli: no serial ports found; name more in OSTREL_PORTS "
                             "(device paths, ':'-separated)\n");
    // Finding no port still counts as success, unlike an empty address list, which returns 5.
    return kExitSuccess;
}

int ListAddresses()
{
    const ChoiceList addresses = RefreshAddressList();
    for (std::size_t i = 0; i < addresses.entries.size(); ++i) {
        const std::string& address = addresses.entries[i];
        // The star marks the entry whose index equals selected; if selected matches no index, no
        // line gets one.
        std::printf("%c %-15s  router at %s\n", static_cast<int>(i) == addresses.selected ? '*' : ' ',
                    address.c_str(), RouterAddressFor(address).c_str());
    }
    if (addresses.entries.empty()) {
        std::fprintf(stderr, "ostrel-cli: no IPv4 address found on this PC's network interfaces (only "
                             "loopback, or none is up): connect the Ethernet cable to the router and give "
                             "this PC an address on the router's network\n");
        return kExitNoPcAddress;
    }
    return kExitSuccess;
}

} // namespace ostrel

/*
 * Takes the port number out of a list entry; one without an 'M', such as "7", is parsed whole.
 */
#include "serial/port_discovery.h"

#include <cstdlib>

namespace ostrel {

int ParsePortNumber(const std::string& entry)
{
    const auto lastM = entry.rfind('M');
    const std::string tail = lastM == std::string::npos ? entry : entry.substr(lastM + 1);
    return std::atoi(tail.c_str());
}

} // namespace ostrel

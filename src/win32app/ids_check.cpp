// The resource compiler reads resource.h; the code names the same numbers in control_ids.h.
#include "win32app/resource.h"
#include "frontend/control_ids.h"

namespace ostrel::ids {
// A pair that differs stops the build, so a control renumbered in one header cannot leave the code
// addressing another control than the template made.
static_assert(IDD_MAIN == kMainDialog && IDS_SOCKETS_FAILED == kTitleString && IDI_OSTREL == kIcon);
static_assert(IDD_NETWORK_PAGE == kNetworkPageTemplate && IDD_SERIAL_PAGE == kSerialPageTemplate);
static_assert(IDC_TAB == kTabControl);

// A control added to the network page needs its pair here as well: a number that is not compared
// can drift from the template without any sign at build time.
static_assert(IDC_NETWORK_LOG == kNetworkLog && IDC_NETWORK_PORTS == kNetworkPortList &&
              IDC_NETWORK_OPEN == kNetworkOpen && IDC_ADDRESSES == kAddressList &&
              IDC_NETWORK_FILE == kNetworkFile && IDC_REFRESH == kRefreshAddresses &&
              IDC_NETWORK_BOOTLOADER == kNetworkBootloader && IDC_NETWORK_BROWSE == kNetworkBrowse &&
              IDC_NETWORK_START == kNetworkStart && IDC_NETWORK_PORT_LABEL == kNetworkPortLabel &&
              IDC_ADDRESS_LABEL == kAddressLabel && IDC_NETWORK_FILE_LABEL == kNetworkFileLabel);

// The serial page's pairs, under the same rule as the network page's above.
static_assert(IDC_SERIAL_LOG == kSerialLog && IDC_SERIAL_PORTS == kSerialPortList &&
              IDC_SERIAL_OPEN == kSerialOpen && IDC_SERIAL_FILE == kSerialFile &&
              IDC_SERIAL_BROWSE == kSerialBrowse && IDC_SERIAL_BOOTLOADER == kSerialBootloader &&
              IDC_SERIAL_START == kSerialStart && IDC_SERIAL_PORT_LABEL == kSerialPortLabel &&
              IDC_SERIAL_FILE_LABEL == kSerialFileLabel);
// The layout and backup controls, compared for both pages in the same order, so that a pair left
// out of one shows.
static_assert(IDC_NETWORK_LAYOUT_LABEL == kNetworkLayoutLabel && IDC_NETWORK_LAYOUTS == kNetworkLayoutList &&
              IDC_NETWORK_BACKUP == kNetworkBackup && IDC_NETWORK_SAVE_FIRST == kNetworkSaveFirst);
static_assert(IDC_SERIAL_LAYOUT_LABEL == kSerialLayoutLabel && IDC_SERIAL_LAYOUTS == kSerialLayoutList &&
              IDC_SERIAL_BACKUP == kSerialBackup && IDC_SERIAL_SAVE_FIRST == kSerialSaveFirst);
static_assert(IDC_NETWORK_FILE_KIND == kNetworkFileKind && IDC_SERIAL_FILE_KIND == kSerialFileKind);
} // namespace ostrel::ids

#include "win32app/pages.h"

#include "upgrade/log_header.h"
#include "frontend/messages.h"
#include "win32app/resource.h"

namespace ostrel::win32 {

SerialPage::SerialPage()
    : PageWindow(IDD_SERIAL_PAGE,
                 {IDC_SERIAL_LOG, IDC_SERIAL_PORTS, IDC_SERIAL_OPEN, IDC_SERIAL_FILE, IDC_SERIAL_BROWSE,
                  IDC_SERIAL_BOOTLOADER, IDC_SERIAL_START, IDC_SERIAL_LAYOUTS, IDC_SERIAL_BACKUP,
                  IDC_SERIAL_SAVE_FIRST, IDC_SERIAL_FILE_KIND},
                 {{IDC_SERIAL_PORT_LABEL, 22},
                  {IDC_SERIAL_PORTS, 26},
                  {IDC_SERIAL_OPEN, 26},
                  {IDC_SERIAL_FILE_LABEL, 22},
                  {IDC_SERIAL_FILE, 26},
                  {IDC_SERIAL_BROWSE, 26}},
                 {{IDC_SERIAL_LAYOUT_LABEL, 22}, {IDC_SERIAL_LAYOUTS, 26}, {IDC_SERIAL_BACKUP, 26}, {IDC_SERIAL_SAVE_FIRST, 24}},
                 Phase::Sending)
{
}

SerialPage::~SerialPage()
{
    // A page whose dialog was never initialised has no session to stop. Leave runs here because in
    // the base destructor Session() would no longer reach this class.
    if (session)
        Leave();
}

const char* SerialPage::PageName() const
{
    return kSerialPageName;
}

void SerialPage::OnInitDialog()
{
    session = std::make_unique<SerialUpgrade>(*this, this);
    session->transferLogStep = 10; // the status row shows the rest
    FillPorts();
    FillLayouts();
    InitLogPane(messages::kSerialInstructions);
    SetFocus(Control(IDC_SERIAL_START));
}

} // namespace ostrel::win32

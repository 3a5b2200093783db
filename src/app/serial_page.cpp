#include "app/serial_page.h"

#include "frontend/control_ids.h"
#include "frontend/messages.h"
#include "upgrade/log_header.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace ostrel {

SerialPage::SerialPage(QWidget* parent) : UpgradePage(parent, Phase::Sending)
{
    BuildTemplate(QSize(484, 290), {
        {ids::kSerialLog, TemplateControl::LogPane, nullptr, 0, 0, 483, 272},
        {ids::kSerialPortLabel, TemplateControl::Label, "COM:", 3, 277, 19, 8},
        {ids::kSerialPortList, TemplateControl::DropDown, nullptr, 22, 275, 40, 30},
        {ids::kSerialOpen, TemplateControl::Button, "Open", 65, 274, 33, 14},
        {ids::kSerialFileLabel, TemplateControl::Label, "File:", 104, 277, 14, 8},
        {ids::kSerialFile, TemplateControl::FileEdit, nullptr, 121, 274, 135, 14},
        {ids::kSerialBrowse, TemplateControl::Button, "<<", 261, 274, 23, 14},
        {ids::kSerialBootloader, TemplateControl::CheckBox, "BootLoader", 301, 276, 53, 10},
        {ids::kSerialStart, TemplateControl::Button, "Start", 369, 274, 38, 14},
        {ids::kSerialLayoutLabel, TemplateControl::Label, "Router:", 3, 261, 26, 8},
        {ids::kSerialLayoutList, TemplateControl::ChoiceList, nullptr, 31, 259, 80, 60},
        {ids::kSerialBackup, TemplateControl::Button, "Back up", 115, 258, 35, 14},
        {ids::kSerialSaveFirst, TemplateControl::CheckBox, "Save the area before writing", 156, 260, 110, 10},
        {ids::kSerialFileKind, TemplateControl::Label, "", 121, 288, 163, 8},
    });
    log = Built<QPlainTextEdit>(ids::kSerialLog);
    portList = Built<QComboBox>(ids::kSerialPortList);
    bootloaderCheck = Built<QCheckBox>(ids::kSerialBootloader);
    comLabel = Built<QLabel>(ids::kSerialPortLabel);
    openButton = Built<QPushButton>(ids::kSerialOpen);
    fileLabel = Built<QLabel>(ids::kSerialFileLabel);
    fileEdit = Built<QLineEdit>(ids::kSerialFile);
    browseButton = Built<QPushButton>(ids::kSerialBrowse);
    startButton = Built<QPushButton>(ids::kSerialStart);
    layoutList = Built<QComboBox>(ids::kSerialLayoutList);
    backupButton = Built<QPushButton>(ids::kSerialBackup);
    saveFirstCheck = Built<QCheckBox>(ids::kSerialSaveFirst);
    fileKindLabel = Built<QLabel>(ids::kSerialFileKind);
    upperRow = {{Built<QLabel>(ids::kSerialLayoutLabel), 22}, {layoutList, 26}, {backupButton, 26}, {saveFirstCheck, 24}};
    bottomRow = {{comLabel, 22}, {portList, 26}, {openButton, 26},
                 {fileLabel, 22}, {fileEdit, 26}, {browseButton, 26}};
    ConnectHandlers();
    OnInitDialog();
}

SerialPage::~SerialPage()
{
    BeginLeaving();
    // The session holds this page by reference and by pointer, so it has to end before the page's
    // members and base class go.
    session->Shutdown();
    session.reset();
}

const char* SerialPage::PageName() const
{
    return kSerialPageName;
}

void SerialPage::OnInitDialog()
{
    session = std::make_unique<SerialUpgrade>(*this, this); // the transfer's figures feed the status row
    session->transferLogStep = 10; // the status row shows the rest
    FillPorts();
    FillLayouts();
    InitLogPane(messages::kSerialInstructions);
    startButton->setFocus();
}

} // namespace ostrel

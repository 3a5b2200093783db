/*
 * Builds the Qt page for a YMODEM upgrade over the serial port: the constructor lays out the
 * controls from a table, fetches them by number into the page's pointers, connects the handlers
 * and then runs OnInitDialog, which makes the session. The destructor ends that session before the
 * widgets go.
 */
#include "ymodem/download_ymodem.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

DownloadYmodem::DownloadYmodem(QWidget* parent) : UpgradePage(parent)
{
    // The last four figures of a row are left, top, width and height: "COM:" starts at 3 and is 19
    // wide, so the port list begins at 22.
    BuildTemplate(QSize(484, 290), {
        {1011, TemplateControl::LogPane, nullptr, 0, 0, 483, 272},
        {1023, TemplateControl::Label, "COM:", 3, 277, 19, 8},
        {1012, TemplateControl::DropDown, nullptr, 22, 275, 40, 30},
        {1013, TemplateControl::Button, "Open", 65, 274, 33, 14},
        {1024, TemplateControl::Label, "File:", 104, 277, 14, 8},
        {1014, TemplateControl::FileEdit, nullptr, 121, 274, 135, 14},
        {1015, TemplateControl::Button, "<<", 261, 274, 23, 14},
        {1016, TemplateControl::CheckBox, "BootLoader", 301, 276, 53, 10},
        {1017, TemplateControl::Button, "Start", 369, 274, 38, 14},
    });
    // These lookups need the table above to have been built, and each number and widget type must
    // agree with its row there.
    log = Built<QPlainTextEdit>(1011);
    portList = Built<QComboBox>(1012);
    bootloaderCheck = Built<QCheckBox>(1016);
    comLabel = Built<QLabel>(1023);
    openButton = Built<QPushButton>(1013);
    fileLabel = Built<QLabel>(1024);
    fileEdit = Built<QLineEdit>(1014);
    browseButton = Built<QPushButton>(1015);
    startButton = Built<QPushButton>(1017);
    bottomRow = {{comLabel, 22}, {portList, 26}, {openButton, 26},
                 {fileLabel, 22}, {fileEdit, 26}, {browseButton, 26}};
    // The handlers are connected before the session exists; OnInitDialog makes it before the
    // constructor returns.
    ConnectHandlers();
    OnInitDialog();
}

DownloadYmodem::~DownloadYmodem()
{
    // The session holds a reference to this page, so it is shut down and destroyed while the
    // page's members and base are still whole.
    BeginLeaving();
    session->Shutdown();
    session.reset();
}

void DownloadYmodem::OnInitDialog()
{
    session = std::make_unique<YmodemSession>(*this);
    FillPorts();
    InitLogPane({
        "Step:",
        "\t<Note: Please do not connect power supply for the router>",
        "\t*.Connect router's serial port to PC's serial port",
        "\t*.Click the button of \"<<\", and select the image",
        "\t*.Click the button of \"Start\"",
        "\t*.Power on the router",
    });
    startButton->setFocus();
}

// The numbers of the resources and controls, as plain #defines for the resource compiler.
// ids_check.cpp holds them equal to the ids:: constants of upgrade/control_ids.h.
#pragma once

#define IDD_MAIN 102
#define IDS_SOCKETS_FAILED 103
#define IDI_OSTREL 128
#define IDD_NETWORK_PAGE 129
#define IDD_SERIAL_PAGE 130
#define IDC_TAB 1001

#define IDC_NETWORK_LOG 1002
#define IDC_NETWORK_PORTS 1003
#define IDC_NETWORK_OPEN 1004
#define IDC_ADDRESSES 1005
#define IDC_NETWORK_FILE 1006
#define IDC_REFRESH 1007
#define IDC_NETWORK_BOOTLOADER 1008
#define IDC_NETWORK_BROWSE 1009
#define IDC_NETWORK_START 1010
#define IDC_NETWORK_PORT_LABEL 1018
#define IDC_ADDRESS_LABEL 1019
#define IDC_NETWORK_FILE_LABEL 1020
#define IDC_NETWORK_LAYOUT_LABEL 1025
#define IDC_NETWORK_LAYOUTS 1026
#define IDC_NETWORK_BACKUP 1027
#define IDC_NETWORK_SAVE_FIRST 1028
#define IDC_NETWORK_FILE_KIND 1033

#define IDC_SERIAL_LOG 1011
#define IDC_SERIAL_PORTS 1012
#define IDC_SERIAL_OPEN 1013
#define IDC_SERIAL_FILE 1014
#define IDC_SERIAL_BROWSE 1015
#define IDC_SERIAL_BOOTLOADER 1016
#define IDC_SERIAL_START 1017
#define IDC_SERIAL_PORT_LABEL 1023
#define IDC_SERIAL_FILE_LABEL 1024
#define IDC_SERIAL_LAYOUT_LABEL 1029
#define IDC_SERIAL_LAYOUTS 1030
#define IDC_SERIAL_BACKUP 1031
#define IDC_SERIAL_SAVE_FIRST 1032
#define IDC_SERIAL_FILE_KIND 1034

// Made at run time under each page's log pane: the progress bar and the status line.
#define IDC_PROGRESS 1101
#define IDC_STATUS 1102

// The log pane's context menu.
#define IDM_LOG_COPY 1201
#define IDM_LOG_SELECT_ALL 1202
#define IDM_SAVE_LOG 1203

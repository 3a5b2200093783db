#pragma once

// The numbers of the window's templates and controls, shared by both window programs. Each
// control is found by its number: the Qt widgets carry it as objectName, the Win32 dialogs
// as control ID.
namespace ostrel::ids {

inline constexpr int kMainDialog = 102;
inline constexpr int kTitleString = 103;
inline constexpr int kIcon = 128;
inline constexpr int kNetworkPageTemplate = 129;
inline constexpr int kSerialPageTemplate = 130;
inline constexpr int kTabControl = 1001;

// The page "Using Network cable and Serial Port".
inline constexpr int kNetworkLog = 1002;
inline constexpr int kNetworkPortList = 1003;
inline constexpr int kNetworkOpen = 1004;
inline constexpr int kAddressList = 1005;
inline constexpr int kNetworkFile = 1006;
inline constexpr int kRefreshAddresses = 1007;
inline constexpr int kNetworkBootloader = 1008;
inline constexpr int kNetworkBrowse = 1009;
inline constexpr int kNetworkStart = 1010;
inline constexpr int kNetworkPortLabel = 1018;
inline constexpr int kAddressLabel = 1019;
inline constexpr int kNetworkFileLabel = 1020;
inline constexpr int kNetworkLayoutLabel = 1025;
inline constexpr int kNetworkLayoutList = 1026;
inline constexpr int kNetworkBackup = 1027;
inline constexpr int kNetworkSaveFirst = 1028;
inline constexpr int kNetworkFileKind = 1033; // the line under the File box: what the file is

// The page "Using Serial Port".
inline constexpr int kSerialLog = 1011;
inline constexpr int kSerialPortList = 1012;
inline constexpr int kSerialOpen = 1013;
inline constexpr int kSerialFile = 1014;
inline constexpr int kSerialBrowse = 1015;
inline constexpr int kSerialBootloader = 1016;
inline constexpr int kSerialStart = 1017;
inline constexpr int kSerialPortLabel = 1023;
inline constexpr int kSerialFileLabel = 1024;
inline constexpr int kSerialLayoutLabel = 1029;
inline constexpr int kSerialLayoutList = 1030;
inline constexpr int kSerialBackup = 1031;
inline constexpr int kSerialSaveFirst = 1032;
inline constexpr int kSerialFileKind = 1034;

} // namespace ostrel::ids

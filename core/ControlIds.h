// Ids of the main dialog's controls. Core code names controls by id when it asks the window
// to enable or disable one; the dialog maps ids to widgets (object name "ctl_<id>").
#pragma once

namespace kes::ctl {

constexpr int kComPortList = 1000;
constexpr int kUseFirmware = 1001;
constexpr int kFirmwarePath = 1005;
constexpr int kBrowseFirmware = 1006;
constexpr int kUp = 1007;
constexpr int kUseLoader = 1008;
constexpr int kLoaderPath = 1009;
constexpr int kLeft = 1010;
constexpr int kRight = 1011;
constexpr int kDown = 1012;
constexpr int kEnter = 1013;
constexpr int kBrowseLoader = 1014;
constexpr int kProgress = 1015;
constexpr int kDownload = 1016;
constexpr int kReadVersion = 1017;
constexpr int kStatusLine = 1018;
constexpr int kFileIndex = 1019;
constexpr int kFileTotal = 1020;
constexpr int kOsdGroup = 1021;
constexpr int kReset = 1023;
constexpr int kHiddenCheck = 1024;
constexpr int kLoaderUpgrade = 1025;
constexpr int kOsdSwitch = 1026;
constexpr int kRs485IdList = 1027;
constexpr int kSearch = 1028;
constexpr int kSearchFirst = 1029;
constexpr int kSearchLast = 1030;
constexpr int kInfoText = 1052;
constexpr int kModelText = 1061;
constexpr int kSerialCtrl = 1062;
constexpr int kConnect = 1063;
constexpr int kDisconnect = 1065;
constexpr int kDvrAddress = 1066;
constexpr int kDvrPortList = 1067;
constexpr int kUserId = 1070;
constexpr int kPassword = 1071;
constexpr int kConnectionStatus = 1072;
constexpr int kRev1 = 1073;
constexpr int kRev2 = 1074;
constexpr int kIdListLabel = 1076;
constexpr int kNetPort = 1077;

}  // namespace kes::ctl

/*
 * The message catalogue every process of the protocol declares, the module class table,
 * and the renumbering rows for peers of older interface versions.
 */
#include <string.h>

#include "kyrnferInt.h"
#include "vm_assert.h"

namespace {

struct FullRow {
   int number;
   const char *name;
   int kind;
   uint32 roleMask;
   const char *signature;
   uint32 destMask;
   Bool mustSpecify;
};

const FullRow kFullRows[] = {
   {1, "IPC_InitialMessage", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "<d<d", 0, TRUE},
   {2, "IPC_QueryInterface", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, ">s>d>d<d<d<d<a", 0, TRUE},
   {3, "IPC_Farewell", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "", 0, TRUE},
   {4, "KYRN_Version", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "<s<s<v", 1, FALSE},
   {5, "KYRN_VersionExtended", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "<s<s<s<d<v", 1, FALSE},
   {130, "IPCTest_AtomicIn", KYRNFER_MSG_POST, 0x2b0000, ">d>d>f>l>s>b", 6, TRUE},
   {131, "IPCTest_AtomicOut", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, "<a<d<f<l<s<b<v", 6, TRUE},
   {132, "IPCTest_AtomicMixed1", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, ">d>s>l<f<a<b<d", 6, TRUE},
   {133, "IPCTest_AtomicMixed2", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, ">f>d>b<d<l<s<f", 6, TRUE},
   {134, "IPCTest_ArrayMixed1", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, "*f>d*a>d>b<d<l<s<f", 6, TRUE},
   {135, "IPCTest_ArrayMixed2", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, ">f*s>d>d>b&d<d&l<d&s<d<f", 6, TRUE},
   {136, "IPCTest_ArrayMixed3", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, ">b>d*l>d&f<d&a<d<s<d", 6, TRUE},
   {137, "IPCTest_ReturnInt", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, ">d<d", 6, TRUE},
   {138, "IPCTest_ReturnDouble", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, ">f<f", 6, TRUE},
   {139, "IPCTest_ReturnString", KYRNFER_MSG_UNSAFE_CALL, 0x2b0000, ">s<s", 6, TRUE},
   {140, "KyrnFerPrintIPCStats", KYRNFER_MSG_POST, 0x2b0000, ">d", 0, TRUE},
   {150, "KyrnFer_NOP", KYRNFER_MSG_POST, 0x2b0000, "", 0, TRUE},
   {151, "IPC_CallerID", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "<d", 0, TRUE},
   {152, "IPC_GetCurrentThreadID", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "<d", 0, TRUE},
   {153, "IPC_GetThreadIDUsername", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, ">d<s", 0, TRUE},
   {160, "MKSMain_PowerOn", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, "", 8, FALSE},
   {161, "MKSMain_PowerOff", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, "", 8, FALSE},
   {162, "MKSMain_SetExpectUIToDie", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, ">d", 136, FALSE},
   {163, "MKSMain_DoExit", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, "", 136, FALSE},
   {164, "MKSMain_ChangeDirectory", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">s", 136, FALSE},
   {165, "MKS_Finalize", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, "", 136, FALSE},
   {166, "MKS_Farewell", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "", 136, FALSE},
   {167, "MKS_SetLEDs", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d", 136, FALSE},
   {168, "MKS_SetTypematicInfo", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d>d>d", 136, FALSE},
   {169, "MKS_SetMouseParams", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d>d", 136, FALSE},
   {170, "MKS_Beep", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d>d>d", 136, FALSE},
   {171, "MKS_EnableSVGA", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d", 136, FALSE},
   {172, "MKS_FullScreenSynchronizeAck", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, "", 136, FALSE},
   {173, "MKS_MonitorStoppedForMsg", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, ">d<a", 136, FALSE},
   {174, "MKS_RequestFullScreen", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, "", 136, FALSE},
   {175, "MKS_IsGrabbed", KYRNFER_MSG_SAFE_CALL, 0x460000, "<a", 136, FALSE},
   {176, "MKSKB_ReleaseAllKeys", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, "", 136, FALSE},
   {177, "MKS_Release", KYRNFER_MSG_SAFE_CALL, KYRNFER_ROLE_ALL, ">d>d<v", 136, FALSE},
   {178, "MKS_UseAbsoluteMouse", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d", 136, FALSE},
   {179, "MKS_KYRNTestPost", KYRNFER_MSG_POST, 0x460000, "", 136, FALSE},
   {180, "MKS_TestPost", KYRNFER_MSG_POST, 0x460000, "", 136, FALSE},
   {190, "MKSServer_RequestInitial", KYRNFER_MSG_POST, 0x100000, "", 136, FALSE},
   {191, "MKSServer_RequestUpdate", KYRNFER_MSG_POST, 0x100000, ">d>d", 136, FALSE},
   {192, "MKSServer_RequestKeyboard", KYRNFER_MSG_POST, 0x100000, ">d>d", 136, FALSE},
   {193, "MKSServer_RequestMouse", KYRNFER_MSG_POST, 0x100000, ">d>d>d>d>d>d>d", 136, FALSE},
   {194, "MKSServer_RequestMouse2", KYRNFER_MSG_POST, 0x100000, ">d>d>d>d>d>d>d>d>d", 136, FALSE},
   {195, "MKSServer_UpdateSelection", KYRNFER_MSG_POST, 0x100000, ">d*d>d", 136, FALSE},
   {196, "MKSServer_ClearSelection", KYRNFER_MSG_POST, 0x100000, "", 136, FALSE},
   {197, "MKSServer_GrabXY", KYRNFER_MSG_POST, 0x100000, ">d>d>d>d", 136, FALSE},
   {198, "MKSServer_Focus", KYRNFER_MSG_POST, 0x100000, ">d", 136, FALSE},
   {199, "MKSServer_KYRNTestPost", KYRNFER_MSG_POST, 0x100000, "", 136, FALSE},
   {200, "MKSClient_ReceiveFBLayout", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d>d>d>d>d>d>d>d>d>d", 8, FALSE},
   {201, "MKSClient_ReceiveFBUpdate", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d*d>d", 8, FALSE},
   {202, "MKSClient_ReceiveRectRLE", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d*d>d", 8, FALSE},
   {203, "MKSClient_ReceiveRectHextile", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d*d>d", 8, FALSE},
   {204, "MKSClient_ReceiveFBCMapUpdate", KYRNFER_MSG_POST, 0x180000, ">d>d*d>d", 8, FALSE},
   {205, "MKSClient_ReceiveRectFill", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d>d>d", 8, FALSE},
   {206, "MKSClient_ReceiveRectCopy", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d>d>d>d", 8, FALSE},
   {207, "MKSClient_ReceiveDefineCursor", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d>d>d>d*d>d", 8, FALSE},
   {208, "MKSClient_ReceiveDisplayCursor", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d", 8, FALSE},
   {209, "MKSClient_ReceiveDisplayCursorBypass", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d>d>d", 8, FALSE},
   {210, "MKSClient_ReceiveUpdateStart", KYRNFER_MSG_POST, 0x180000, ">d>d", 8, FALSE},
   {211, "MKSClient_ReceiveUpdateEnd", KYRNFER_MSG_POST, 0x180000, ">d>d", 8, FALSE},
   {212, "MKSClient_GetSelection", KYRNFER_MSG_POST, 0x180000, "", 8, FALSE},
   {213, "MKSClient_SetSelection", KYRNFER_MSG_POST, 0x180000, ">d*d>d", 8, FALSE},
   {214, "MKSClient_ReceiveDefineAlphaCursor", KYRNFER_MSG_POST, 0x180000, ">d>d>d>d>d*d>d", 8, FALSE},
   {215, "MKS_ClientBackdoorSetPtr", KYRNFER_MSG_POST, 0x180000, ">d>d", 8, FALSE},
   {216, "MKS_ClientSetLEDs", KYRNFER_MSG_POST, 0x180000, ">d", 8, FALSE},
   {217, "MKS_ClientSetTypematicInfo", KYRNFER_MSG_POST, 0x180000, ">d>d>d", 8, FALSE},
   {218, "MKS_ClientSetMouseParams", KYRNFER_MSG_POST, 0x180000, ">d>d", 8, FALSE},
   {219, "MKS_ClientUseAbsoluteMouse", KYRNFER_MSG_POST, 0x180000, ">d", 8, FALSE},
};

struct NamedRow {
   int number;
   const char *name;
};

/* The rows neither side of the remote console sends or handles; see OtherRowOf. */
const NamedRow kOtherRows[] = {
   {126, "KYRN_RequestCommit"},
   {127, "KYRN_AddRedo"},
   {220, "Gui_AppStateChangeStateCallback"},
   {221, "Gui_GuestStateChangeStateCallback"},
   {222, "Gui_DialogRemote"},
   {223, "Gui_DialogRevoke"},
   {224, "Gui_WarnCollision"},
   {225, "GuiHost_RegisterConfigurableDevice"},
   {226, "GuiHost_ResetConfigurableDevices"},
   {227, "GuiHost_Connect"},
   {228, "Gui_SetResumedSession"},
   {229, "Gui_SetToolsRunningState"},
   {230, "Gui_SetToolsStateChangesSupported"},
   {231, "Gui_SetToolsVersionState"},
   {232, "GuiHost_ToolInstallCallback"},
   {233, "GuiHost_MarkModified"},
   {234, "GuiHost_UpdateSessionState"},
   {235, "Gui_AddStatusMessageWithId"},
   {236, "Gui_RemoveStatusMessage2"},
   {237, "Gui_ReplaceStatusMessage2"},
   {238, "GuiHost_SetMRU"},
   {239, "GuiHost_SetBusyCursor"},
   {240, "GuiHost_SetUserName"},
   {241, "GuiHost_GoToURL"},
   {242, "GuiHost_HelpFor"},
   {243, "GuiHost_AddLED"},
   {244, "GuiHost_UpdateLED"},
   {245, "GuiHost_RemoveLED"},
   {246, "Gui_UpdatePaths"},
   {247, "GuiHost_UpdateMHz"},
   {248, "GuiHost_UpdateMHz2"},
   {249, "Gui_Farewell"},
   {250, "GuiHost_Configure"},
   {251, "GuiHost_FullScreenCallback"},
   {252, "GuiHost_ScrollTo"},
   {253, "GuiHost_SetVTNumber"},
   {254, "Gui_SetHotkeyPrefix"},
   {255, "GuiHost_NotifyResize"},
   {256, "GuiHost_SetShellColormap"},
   {257, "GuiHost_Raise"},
   {258, "GuiHost_ResizeVmWindow"},
   {262, "GuiHost_InitialDialogForget"},
   {263, "GuiHost_InitialDialog"},
   {264, "GuiHost_FileWizard"},
   {265, "GuiHost_FileOpen"},
   {266, "GuiHost_FileNew"},
   {267, "Gui_ChangeDirectory"},
   {268, "GUISetScrollSizes"},
   {269, "GUIFullScreen"},
   {270, "GUIGrabInput"},
   {271, "GUIExitApplication"},
   {272, "GUIRequestFullScreenCallback"},
   {273, "GuiHost_FileBrowseDirDone"},
   {274, "GuiHost_FileBrowseFileDone"},
   {275, "Gui_FileBrowseDeviceDone"},
   {276, "Gui_GetMemoryInfoDone"},
   {277, "Gui_CreateDirDone"},
   {278, "Gui_GetKyrnMiscInfoDone"},
   {279, "Gui_SetFileExistence"},
   {280, "Gui_SetFreeSpace"},
   {281, "Gui_FloppyImageCreateDone"},
   {282, "Gui_GetDiskInfoDone"},
   {283, "Gui_GetDiskInfoDone2"},
   {284, "Gui_GetDiskVersionDone"},
   {285, "Gui_DiskCOWCreateDone"},
   {286, "Gui_DiskPlainCreateDone"},
   {287, "GuiHost_ConfigRevert"},
   {288, "GuiHost_ChangeGeneration"},
   {289, "GuiHost_SetKYRNType"},
   {290, "GuiHost_SetKYRNPlatform"},
   {291, "GuiHost_PopupDevicePanel"},
   {293, "GuiHost_DiskCOWCreateDone"},
   {294, "GuiHost_DiskPlainCreateDone"},
   {295, "GuiHost_FloppyImageCreateDone"},
   {296, "GuiHost_GetDiskInfoDone"},
   {297, "GuiHost_SetMemoryInfo"},
   {298, "GuiHost_SetUpgradeDiskState"},
   {299, "GuiHost_DiskDefragDone"},
   {300, "ACL_GetCapabilities"},
   {301, "ACL_GetCapabilitiesUsername"},
   {302, "ACL_AccessCheckCaller"},
   {303, "ACL_AccessCheckKYRN"},
   {310, "APM_GUIRequestSuspend"},
   {320, "AppState_ChangeState"},
   {321, "AppState_QueryState"},
   {330, "ConfigGetString"},
   {331, "ConfigGetAny"},
   {332, "ConfigGetAsString"},
   {333, "ConfigGetPathName"},
   {334, "ConfigGetLong"},
   {335, "ConfigGetTriState"},
   {336, "ConfigGetBool"},
   {337, "ConfigGetDouble"},
   {338, "ConfigNotSet"},
   {339, "ConfigSetString"},
   {340, "ConfigSetAny"},
   {341, "ConfigSetLong"},
   {342, "ConfigSetTriState"},
   {343, "ConfigSetBool"},
   {344, "ConfigSetDouble"},
   {345, "ConfigMarkModified"},
   {346, "Config_FileWasModified"},
   {347, "ConfigFileIsPresent"},
   {348, "ConfigFileIsWritable"},
   {349, "ConfigDB_EnumerateDevices"},
   {350, "ConfigDB_FileGetFullPath"},
   {351, "ConfigDB_SetFromString"},
   {360, "VUI_RequestDeviceConnect"},
   {361, "Device_Connect"},
   {370, "GuestOS_GetOSName"},
   {371, "MonitorControl_DisableAccel"},
   {380, "Main_OpenConfig"},
   {381, "Main_SaveConfig"},
   {390, "ToolInstall_Begin"},
   {391, "ToolInstall_Cancel"},
   {400, "Tools_LastActive"},
   {401, "Tools_GuestOsStateChange"},
   {402, "Tools_GuestOsHaltReboot"},
   {403, "Tools_GetGuestOsPhase"},
   {404, "Tools_GetState"},
   {405, "Tools_OnMouseGrab"},
   {406, "Tools_AreRunning"},
   {410, "KYRN_Exit"},
   {411, "KYRN_PowerOff"},
   {412, "KYRN_RequestPowerOn"},
   {413, "KYRN_RequestPowerOff"},
   {414, "KYRN_RequestReset"},
   {415, "KYRN_RequestExit"},
   {416, "KYRN_GetVMID"},
   {417, "KYRN_GetKYRNPID"},
   {418, "KYRN_Farewell"},
   {419, "KYRN_SetConfigChanges"},
   {420, "KYRN_GetConfigGeneration"},
   {421, "KYRN_RequestSoftPowerOn"},
   {422, "KYRN_RequestSoftHalt"},
   {423, "KYRN_RequestSoftReboot"},
   {424, "KYRN_RequestSoftResume"},
   {425, "KYRN_RequestSoftSuspend"},
   {426, "KYRN_IsMonitorRunning"},
   {430, "VUI_DialogReply"},
   {431, "VUI_Register"},
   {432, "VUI_IsBlocked"},
   {433, "VUI_NumberOfClients"},
   {434, "VUI_Who"},
   {435, "VUI_GetUsername"},
   {436, "VUI_GetResumedSession"},
   {440, "MStat_Query"},
   {450, "ZorServerd_Get"},
   {451, "ZorServerd_Set"},
   {452, "ZorServerd_Enumerate"},
   {453, "ZorServerd_Exec"},
   {454, "ZorServerd_Register"},
   {455, "ZorServerd_Unregister"},
   {456, "ZorServerd_Shutdown"},
   {457, "ZorServerd_VMQuery"},
   {458, "ZorServerd_IsRegistered"},
   {459, "ZorServerd_GetProductInfo"},
   {460, "ZorServerd_ReserveMAC"},
};

/* Local number, then the peer number for 10.34, 9.11, 8.10, 6.20, 4.2, 2.0 (-2 unknown). */
const int kRenumber[][7] = {
   {1,1,1,1,1,1,1},
   {2,2,2,2,2,2,2},
   {3,3,3,3,3,3,3},
   {4,4,4,4,4,4,4},
   {5,5,5,5,5,-2,-2},
   {130,260,260,260,250,240,240},
   {131,261,261,261,251,241,241},
   {132,262,262,262,252,242,242},
   {133,263,263,263,253,243,243},
   {134,264,264,264,254,244,244},
   {135,265,265,265,255,245,245},
   {136,266,266,266,256,246,246},
   {137,267,267,267,257,247,247},
   {138,268,268,268,258,248,248},
   {139,269,269,269,259,249,249},
   {140,270,270,270,260,250,250},
   {150,290,290,290,280,270,270},
   {151,291,291,291,281,271,271},
   {152,292,292,292,282,272,272},
   {153,293,293,293,283,273,273},
   {160,300,300,300,290,280,280},
   {161,301,301,301,291,281,281},
   {162,302,302,302,292,282,282},
   {163,303,303,303,293,283,283},
   {164,304,304,304,294,284,284},
   {165,306,306,306,296,286,286},
   {166,308,308,308,298,288,288},
   {167,309,309,309,299,289,289},
   {168,310,310,-2,-2,-2,-2},
   {169,311,311,310,300,290,290},
   {170,312,312,311,301,291,291},
   {171,313,313,312,302,292,292},
   {172,314,-2,-2,-2,-2,-2},
   {173,315,-2,-2,-2,-2,-2},
   {174,317,315,314,304,294,294},
   {175,320,318,317,307,297,297},
   {176,321,319,318,308,298,298},
   {177,328,326,325,310,300,300},
   {178,333,331,330,-2,-2,-2},
   {179,352,343,342,327,315,315},
   {180,353,344,343,328,316,316},
   {190,360,350,350,330,320,320},
   {191,361,351,351,331,321,321},
   {192,362,352,352,332,322,322},
   {193,363,353,353,333,323,323},
   {194,364,354,354,-2,-2,-2},
   {195,365,355,355,334,324,324},
   {196,366,356,356,335,325,325},
   {197,367,357,357,336,326,326},
   {198,368,358,358,337,327,327},
   {199,369,359,359,338,328,328},
   {200,370,360,360,339,329,329},
   {201,371,361,361,340,330,330},
   {202,372,362,362,341,331,331},
   {203,373,363,363,342,332,332},
   {204,374,364,364,343,333,333},
   {205,375,365,365,344,334,334},
   {206,376,366,366,345,335,335},
   {207,377,367,367,346,336,336},
   {208,378,368,368,347,337,337},
   {209,379,369,369,348,338,338},
   {210,380,370,370,349,339,339},
   {211,381,371,371,350,340,340},
   {212,382,372,372,351,341,341},
   {213,383,373,373,352,342,342},
   {214,384,374,374,-2,-2,-2},
   {215,385,375,375,353,343,343},
   {216,386,376,376,354,344,344},
   {217,387,377,-2,-2,-2,-2},
   {218,388,378,377,355,345,345},
   {219,389,379,378,-2,-2,-2},
};

bool
LooksLikeQuery(const char *name)
{
   static const char *const words[] = { "Get", "Is", "Query", "Who", "Number", "Are",
                                        "Check", "Enumerate" };
   for (const char *w : words) {
      if (strstr(name, w) != nullptr) {
         return true;
      }
   }
   return false;
}

/*
 * Kind, role mask, signature, destination and flag of a row given by number and name
 * only. Queries are safe calls returning one integer, everything else a post of one
 * integer; the masks follow the number ranges.
 */
FullRow
OtherRowOf(const NamedRow &r)
{
   FullRow row{ r.number, r.name, KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d", 0, FALSE };
   bool query = LooksLikeQuery(r.name);
   int n = r.number;
   if (n >= 220 && n <= 232) {
      row.destMask = 2;
      row.roleMask = 0x10000;
      row.mustSpecify = TRUE;
      if (n == 228) {
         row.kind = KYRNFER_MSG_SAFE_CALL;
         row.signature = ">d<v";
      }
   } else if (n >= 233 && n <= 299) {
      row.destMask = 6;
      row.mustSpecify = TRUE;
      if (query) {
         row.kind = KYRNFER_MSG_SAFE_CALL;
         row.signature = ">d<d";
      }
   } else if (n == 126 || n == 127 || (n >= 300 && n <= 440)) {
      row.destMask = 1;
      if (n == 320 || n == 371 || n == 381) {
         row.roleMask = 0x460000;
      } else if (n == 410 || n == 411) {
         row.roleMask = 0x2b0000;
      }
      if (n == 402) {
         row.kind = KYRNFER_MSG_UNSAFE_CALL;
         row.signature = ">d<d";
      } else if (query) {
         row.kind = KYRNFER_MSG_SAFE_CALL;
         row.signature = ">d<d";
      }
   } else if (n >= 450 && n <= 460) {
      row.destMask = 34;
      row.kind = KYRNFER_MSG_UNSAFE_CALL;
      row.signature = ">s<d";
      if (n == 460) {
         row.roleMask = 0x10000;
      }
   }
   return row;
}

constexpr int kOutLen = 461;
constexpr int kInLen[7] = { 461, 802, 781, 760, 719, 676, 674 };

struct Tables {
   int out[7][kOutLen];
   int in[7][802];

   Tables()
   {
      for (int v = 0; v < 7; v++) {
         for (int i = 0; i < kOutLen; i++) {
            out[v][i] = -1;
         }
         for (int i = 0; i < 802; i++) {
            in[v][i] = -1;
         }
      }
      auto set = [this](int v, int local, int peer) {
         out[v][local] = peer;
         if (peer >= 0) {
            VERIFY(peer < kInLen[v] && in[v][peer] == -1);
            in[v][peer] = local;
         }
      };
      for (const auto &r : kFullRows) {
         set(0, r.number, r.number);
      }
      for (const auto &r : kOtherRows) {
         set(0, r.number, r.number);
      }
      for (const auto &r : kRenumber) {
         for (int v = 1; v < 7; v++) {
            set(v, r[0], r[v]);
         }
      }
      for (const auto &r : kOtherRows) {
         for (int v = 1; v < 7; v++) {
            int peer;
            if (r.number <= 127) {
               /* The low numbers never move; older peers before 8.10 lack them. */
               peer = v <= 3 ? r.number : -2;
            } else {
               /* The rest sit at the top of each older numbering, in local order. */
               peer = kInLen[v] - kOutLen + r.number;
            }
            set(v, r.number, peer);
         }
      }
   }
};

/* Built at load time; the version rows below only take the addresses. */
const Tables gTablesAtLoad;

} // namespace

extern "C" const KyrnFerVersion kyrnferMsgTypeTable[] = {
   { 13, 1, gTablesAtLoad.out[0], kOutLen, gTablesAtLoad.out[0], kInLen[0] },
   { 10, 34, gTablesAtLoad.out[1], kOutLen, gTablesAtLoad.in[1], kInLen[1] },
   { 9, 11, gTablesAtLoad.out[2], kOutLen, gTablesAtLoad.in[2], kInLen[2] },
   { 8, 10, gTablesAtLoad.out[3], kOutLen, gTablesAtLoad.in[3], kInLen[3] },
   { 6, 20, gTablesAtLoad.out[4], kOutLen, gTablesAtLoad.in[4], kInLen[4] },
   { 4, 2, gTablesAtLoad.out[5], kOutLen, gTablesAtLoad.in[5], kInLen[5] },
   { 2, 0, gTablesAtLoad.out[6], kOutLen, gTablesAtLoad.in[6], kInLen[6] },
   { 0, 0, nullptr, 0, nullptr, 0 },
};

int
KyrnFerInbound(const KyrnFerVersion *v, int peer)
{
   if (v == nullptr || peer < 0 || peer >= v->inboundLen) {
      return -1;
   }
   return v->inbound[peer];
}

extern "C" Bool
KyrnFer_DeclareMessages(void)
{
   for (const auto &r : kFullRows) {
      KyrnFer_DeclareMessage(r.number, r.name, r.kind, r.roleMask, r.signature, r.destMask,
                             r.mustSpecify);
   }
   for (const auto &n : kOtherRows) {
      FullRow r = OtherRowOf(n);
      KyrnFer_DeclareMessage(r.number, r.name, r.kind, r.roleMask, r.signature, r.destMask,
                             r.mustSpecify);
   }
   return TRUE;
}

namespace {

struct KyrnFerModuleClass {
   const char *name;
   const char *peers;
   int classId;
};

const KyrnFerModuleClass kyrnferModuleClassTable[] = {
   { "CONTROL", "KYRN", 1 },
   { "MKSCONTROL", "KYRN, UI, MKS, CONTROL", 5 },
   { "UI", "KYRN, MKS", 2 },
   { "SERVER", "not SERVER,AIO", 3 },
   { "KYRN", "not KYRN", 4 },
   { "MKS", "KYRN, UI, MKS, CONTROL", 6 },
   { "AIO", "KYRN", 7 },
   { nullptr, nullptr, -1 },
};

} // namespace

extern "C" int
IPC_ModuleClassId(const char *name)
{
   if (name == nullptr) {
      return -1;
   }
   for (const auto *r = kyrnferModuleClassTable; r->name != nullptr; r++) {
      if (strcmp(r->name, name) == 0) {
         return r->classId;
      }
   }
   return -1;
}

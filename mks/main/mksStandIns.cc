/*
 * The neighbours of the MKS core that later work builds, in the form that holds while
 * there is no X side: no display opens, so nothing attaches; the managers have nothing
 * to do. The module that builds one of them removes its definitions here.
 */
#include "mksInt.h"

#include "log.h"

void MKSX_LogMouseParams(int32 a, int32 b) { Log("MKS can't set mouse params (%d, %d)\n", a, b); }
void MKSX_OwnSelection(void) {}

// A null keyboard until the X input layer lands: it starts, and takes no keys.
Bool MKSHostKeyboard_Init(void) { return TRUE; }
void MKSHostKeyboard_Exit(void) {}
void MKSHostKeyboard_ProcessKeys(void) {}
Bool MKSKeyFirstRepeatDue(void) { return FALSE; }
void MKSKeyRepeat(void) {}
const char *MKSHotKeyPrefixText(void) { return "Ctrl+Alt"; }

Bool MKSFullScreenSwitch(Bool, Bool) { return FALSE; }
void MKSLeaveFullScreen(Bool) {}
void MKSHardUngrab(void) {}
void MKSUpdateHostCursorWindow(void) {}

void MKSVmdb_RegisterHookedKeys(void) {}
void MKSVmdb_UnregisterHookedKeys(void) {}

void MKSScreenShotMgr_Start(void) {}
void MKSScreenShotMgr_Stop(void) {}
Bool MKSScreenShotMgr_HasPendingRequests(void) { return FALSE; }
void MKSScreenShotMgr_PollOverdueScreenShots(void) {}
Bool MKSMovieMgr_CreateTable(void) { return TRUE; }
void MKSMovieMgr_FreeTable(void) {}
void MKSPluginMgr_ResetLists(void) {}
void MKSRemoteMgr_PushUpdates(void) {}
void MKSRemoteMgr_UpdateInputTimes(void) {}
void MKSRemoteMgr_TuvexFlush(void) {}
void MKSRemoteMgr_SetCutText(const char *, uint32) {}
void IPC_Farewell(void) {}

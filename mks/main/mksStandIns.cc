/*
 * The neighbours of the MKS core that later work builds, in the form that holds while
 * there is no X side: no display opens, so nothing attaches; the managers have nothing
 * to do. The module that builds one of them removes its definitions here.
 */
#include "mksInt.h"

#include "log.h"

Bool XInfo_ReserveFds(void) { return TRUE; }
void XInfo_ReleaseFds(void) {}
Bool MKSX_Init(const char *) { return FALSE; }
void MKSX_Exit(void) {}
Bool MKSX_GetHostMode(MKSModeInfo *) { return FALSE; }
Bool MKSX_AttachWindow(uint32) { return FALSE; }
Bool MKSX_PowerOn(void) { return FALSE; }
void MKSX_StopEvents(void) {}
void MKSX_ProcessQueuedEvents(void) {}
void MKSX_Sync(void) {}
Bool MKSX_ScreenSaverTimeoutExpired(void) { return FALSE; }
Bool MKSX_IsWindowViewable(void) { return FALSE; }
void MKSX_WarpPointer(int32, int32) {}
void MKSX_LogMouseParams(int32 a, int32 b) { Log("MKS can't set mouse params (%d, %d)\n", a, b); }
Bool MKSX_QueryPointer(int32 *, Bool *flag) { *flag = FALSE; return FALSE; }



void MKSVmdb_PowerOn(void) {}
void MKSVmdb_PowerOff(void) {}
void MKSVmdb_OnGuestResize(uint32, uint32) {}
char *MKSVmdb_GetDisplayName(void) { return nullptr; }
void MKSVmdb_PublishHotKeyPrefix(const char *) {}
void MKSVmdb_RegisterHookedKeys(void) {}
void MKSVmdb_UnregisterHookedKeys(void) {}
void MKSVmdb_PublishLocalConsole(uint32, uint32) {}
void MKSVmdb_ClearLocalConsoles(void) {}
void MKSVmdb_OnGHDnDUngrab(void) {}

void MKSRemoteMgr_PushUpdates(void) {}
void MKSRemoteMgr_UpdateInputTimes(void) {}
void MKSRemoteMgr_TuvexFlush(void) {}
void MKSRemoteMgr_SetCutText(const char *, uint32) {}
void IPC_Farewell(void) {}

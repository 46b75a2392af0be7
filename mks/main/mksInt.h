/*
 * Inside the MKS core: the tick and the request hand-off, and the neighbouring pieces
 * it drives that later work builds (the X side, host keyboard, grab and full screen,
 * the VM-database mirror, the screenshot, movie and plug-in managers, the remote
 * display manager). Until they exist mksStandIns.cc answers for them: no X display can
 * be opened, so the host query fails and no window attaches.
 */
#ifndef MKS_INT_H
#define MKS_INT_H

#include "mks.h"
#include "mksHostKeyboard.h"
#include "mksKeyboard.h"

#ifdef __cplusplus
extern "C" {
#endif

void MKSTick(void *data);
/* The full-screen switch moves the core through its states. */
void MKSSetState(int state);
/* Posts a request word (type | on << 16 | mustSucceed << 24) to the MKS thread. */
void MKSPostRequest(uint32 type, Bool on, Bool mustSucceed);
/*
 * Replaces the default mode as the X side does when it reads the host display (masks
 * are taken as given).
 */
void MKSSetDefaultMode(const MKSModeInfo *mode);

/* X display layer. */
Bool XInfo_ReserveFds(void);
void XInfo_ReleaseFds(void);
Bool MKSX_Init(const char *displayName);
void MKSX_Exit(void);
Bool MKSX_GetHostMode(MKSModeInfo *mode);
Bool MKSX_AttachWindow(uint32 window);
Bool MKSX_PowerOn(void);
void MKSX_StopEvents(void);
void MKSX_ProcessQueuedEvents(void);
void MKSX_Sync(void);
Bool MKSX_ScreenSaverTimeoutExpired(void);
Bool MKSX_IsWindowViewable(void);
void MKSX_WarpPointer(int32 x, int32 y);
void MKSX_LogMouseParams(int32 a, int32 b);
void MKSX_OwnSelection(void);
/* XQueryPointer on the reference window: TRUE when no child is under the pointer. */
Bool MKSX_QueryPointer(int32 position[2], Bool *flag);

/* Host keyboard and key repeat (mksHostKeyboard.h, mksKeyboard.h). */
const char *MKSHotKeyPrefixText(void);

/* Grab and full screen. */
Bool MKSFullScreenSwitch(Bool on, Bool mustSucceed);
void MKSLeaveFullScreen(Bool mustSucceed);
void MKSHardUngrab(void);
void MKSUpdateHostCursorWindow(void);
/*
 * The local console moves to `window` (the full-screen window, or back to the UI's): the
 * old backend goes, the X side selects its input there and a new backend is made on it;
 * `publish` puts it into the mirror's local consoles.
 */
Bool MKSMoveLocalConsole(uint32 window, Bool publish);

/* The VM-database mirror. */
void MKSVmdb_PowerOn(void);
void MKSVmdb_PowerOff(void);
void MKSVmdb_OnGuestResize(uint32 width, uint32 height);
char *MKSVmdb_GetDisplayName(void);
void MKSVmdb_PublishHotKeyPrefix(const char *text);
void MKSVmdb_RegisterHookedKeys(void);
void MKSVmdb_UnregisterHookedKeys(void);
/* (MKS) "uiHookedKeys/pressed" := text. */
void MKSVmdb_PublishHookedKey(const char *text);
void MKSVmdb_PublishLocalConsole(uint32 uiWindow, uint32 mksWindow);
void MKSVmdb_ClearLocalConsoles(void);
/* A drag left the console while the grab was released. */
void MKSVmdb_OnGHDnDUngrab(void);

/* Managers. */
void MKSScreenShotMgr_Start(void);
void MKSScreenShotMgr_Stop(void);
Bool MKSScreenShotMgr_HasPendingRequests(void);
void MKSScreenShotMgr_PollOverdueScreenShots(void);
Bool MKSMovieMgr_CreateTable(void);
void MKSMovieMgr_FreeTable(void);
void MKSPluginMgr_ResetLists(void);
void MKSRemoteMgr_PushUpdates(void);
void MKSRemoteMgr_UpdateInputTimes(void);
void MKSRemoteMgr_TuvexFlush(void);
int MKSRemoteMgr_SetCutText(const char *text, uint32 length);
void IPC_Farewell(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_INT_H */

/*
 * The MKS core (mouse, keyboard, screen): the single owner of the remote console's
 * interactive state. The process main sets remote mode and starts the module; the
 * protocol client powers the core on and off; the parent UI's window id attaches the
 * local console. The core keeps the default display mode and completes requested modes,
 * runs the 10 ms tick (X events, key repeat, pointer delivery; a 100 ms and a 5 s step),
 * posts messages and full-screen requests through one-shot poll callbacks, and serves
 * the typed IPC messages named below.
 *
 * One process-wide record, main thread only (thread id 1). Other threads reach the core
 * only through MKS_PostMsg, MKS_PostHint and the full-screen request hand-off.
 */
#ifndef MKS_H
#define MKS_H

#include <stdarg.h>

#include "vm_basic_types.h"
#include "mksModeInfo.h"
#include "mksHostOpsBackend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Core states. */
enum {
   MKS_STATE_OFF = 0,
   MKS_STATE_FULLSCREEN = 1,
   MKS_STATE_LEAVING_FULLSCREEN = 7,
   MKS_STATE_ENTERING_FULLSCREEN = 8,
   MKS_STATE_WINDOWED = 9,
};

/* MKS_FillInMode flags: what the request gives besides width and height. */
#define MKS_MODE_DEPTH_GIVEN  0x04
#define MKS_MODE_BPP_GIVEN    0x08
#define MKS_MODE_PITCH_GIVEN  0x10
#define MKS_MODE_OFFSET_GIVEN 0x20

#define MKS_DEFAULT_WIDTH  2360
#define MKS_DEFAULT_HEIGHT 1770
#define MKS_SELECTION_MAX  65436

/* Module table entry. */
Bool MKS_Init(void);
void MKS_Exit(void);

void MKS_SetRemote(Bool remote);
Bool MKS_IsRemote(void);
Bool MKS_HasHostDisplay(void);
Bool MKS_PowerOn(void);
void MKS_PowerOff(void);
int MKS_GetState(void);

/* IPC message handlers ("MKS_Finalize", "MKS_Farewell", ...). */
void MKS_Finalize(void);
void MKS_Farewell(void);
void MKS_SetMouseParams(int32 a, int32 b);
void MKS_ClientSetMouseParams(int32 a, int32 b);
/* The guest's mouse parameters; FALSE until the guest set them. */
Bool MKS_GetMouseParams(int32 *a, int32 *b);
void MKS_EnableSVGA(int32 enable);

/* The local console. */
void MKS_SetUIWindow(uint32 window);
void MKS_DropLocalConsole(void);
void MKS_SetLocalConsole(uint32 window, Bool force, Bool exiting);
void MKS_RecreateLocalConsole(void);
MKSHostOpsBackend *MKS_GetLocalConsole(void);
uint32 MKS_GetUIWindow(void);
Bool MKS_IsRecreatingLocalConsole(void);
Bool MKS_WindowSystemDetachedOnce(void);
Bool MKS_IsWindowSystemAttached(void);

/* Modes. */
void MKS_GetGuestMode(MKSModeInfo *mode);
Bool MKS_FillInMode(MKSModeInfo *mode, uint32 flags);
int32 MKSDepthToBpp(int32 depth);
int32 MKSBppToDepth(int32 bpp);
/* Channel masks for a depth; other depths leave them. */
void MKSSetMasksFromDepth(MKSModeInfo *mode);
uint32 MKS_GetVideoMemSize(void);

/* Screen, view and coordinates. */
Bool MKS_RefreshScreenRect(int32 x1, int32 y1, int32 x2, int32 y2, Bool full);
void MKS_GetScaledScreenSize(uint32 *width, uint32 *height);
void MKS_WindowToGuest(int32 x, int32 y, int32 *gx, int32 *gy);
void MKS_GuestToWindow(int32 x, int32 y, int32 *wx, int32 *wy);
void MKS_WarpHostPointer(int32 x, int32 y);
void MKS_SetViewClip(int32 x, int32 y, int32 width, int32 height);
Bool MKS_IsFullScreen(void);
Bool MKS_IsLocalConsoleActive(void);

/* Deferred messages, safe from any thread. */
void MKS_PostMsg(int severity, const char *fmt, ...);
typedef struct MKSHint {
   int hintType;
   Bool defaultAnswer;
   const char *fmt;
} MKSHint;
void MKS_PostHint(const MKSHint *hint, ...);

/* Grab and full screen as far as the core hands them on. */
void MKS_RequestFullScreen(void);
Bool MKS_FullScreen(Bool on, Bool mustSucceed);
void MKS_ChangeFullScreenResolution(void);
/* Nesting of releases: TRUE opens one, FALSE closes one. */
void MKS_Release(Bool open, Bool leaveFullScreen);
int MKS_GetReleaseCount(void);
void MKS_Grab(Bool fromUser, int32 x, int32 y);
/* A grab the UI asked for while no local console was there: served once one is (TRUE), or
   withdrawn by a later release request (FALSE). */
void MKS_SetGrabPending(Bool pending);
Bool MKS_IsGrabbed(void);

/* Settings read at start and power-on. */
Bool MKS_NoHostCursor(void);
Bool MKS_ShowCursor(void);
Bool MKS_NoColorHostCursor(void);
Bool MKS_NoBeep(void);

/* The guest-to-host selection: 0 idle, 1 filling, 2 draining, 3 request pending. */
enum { MKS_SEL_IDLE = 0, MKS_SEL_FILLING = 1, MKS_SEL_DRAINING = 2, MKS_SEL_REQUEST = 3 };
int MKS_SelectionState(void);
void MKS_SelectionRequest(void);
/* Starts a transfer of that many bytes (capped); FALSE without a host display. */
Bool MKS_SelectionBegin(uint32 length);
/* Appends; the transfer completes when the announced length is reached. */
void MKS_SelectionAppend(const void *data, uint32 length);
/* The completed text (owned by the core until the next transfer) and its length. */
const char *MKS_SelectionText(uint32 *length);

#ifdef __cplusplus
}
#endif

#endif /* MKS_H */

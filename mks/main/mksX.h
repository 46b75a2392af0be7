/*
 * The window-system layer of the local console: the display is opened through xinfo,
 * the UI's console window (a child of its viewport window) is adopted, X events are
 * drained whenever the connection becomes readable and handed to the handler another
 * layer registered for their type or handled here (exposure, crossings, focus, the
 * viewport geometry, destruction of the console window). A property on the default
 * root window lets one console process at a time hold the keyboard and mouse of a
 * server. Main thread only; one process-wide state between MKSX_Init and MKSX_Exit.
 */
#ifndef MKS_X_H
#define MKS_X_H


#include "mksXlib.h"
#include "vm_basic_types.h"
#include "mksModeInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MKSXEventHandlerFn)(void *data, XEvent *event);

Bool MKSX_Init(const char *displayName);
void MKSX_Exit(void);
Bool MKSX_AttachWindow(uint32 window);
Bool MKSX_PowerOn(void);
void MKSX_StopEvents(void);

void MKSX_ProcessEvents(void);
void MKSX_ProcessQueuedEvents(void);
/* At most one handler per event type; a duplicate or a foreign unregister panics. */
void MKSX_RegisterEventHandler(void *data, int type, MKSXEventHandlerFn handler);
void MKSX_UnregisterEventHandler(void *data, int type);

Bool MKSX_AcquireInputLock(void);
void MKSX_ReleaseInputLock(void);
Window MKSHostCreateFullScreenWindow(uint32 width, uint32 height);
void MKSHostDestroyFullScreenWindow(Window inner);
void MKSX_ResizeFullScreenWindow(uint32 guestWidth, uint32 guestHeight,
                                 uint32 screenWidth, uint32 screenHeight);
long MKSX_GetGrabEventMask(Bool motionUngrab);
Bool MKSX_PointerOutsideWindow(int32 x, int32 y, Bool *out);
void MKSX_WarpPointer(int32 x, int32 y);
Bool MKSX_IsWindowViewable(void);
void MKSX_Bell(Bool ring);
Bool MKSX_PostFullScreenFailure(void);
Bool MKSX_ScreenSaverTimeoutExpired(void);
void MKSX_ResetScreenSaverTimer(void);
void MKSX_SetShellColormap(Colormap colormap);
void MKSX_Sync(void);
Bool MKSX_GetHostMode(MKSModeInfo *mode);
Bool MKSX_SetHostResolution(const uint32 size[2], uint32 *width, uint32 *height);
Bool MKSX_RestoreHostResolution(void);
Bool MKSX_IsFullScreenAvailable(void);
/* Whether the pointer is inside the console window (last accepted crossing). */
Bool MKSX_PointerInside(void);
void MKSX_GetViewportState(int32 *x, int32 *y, int32 *width, int32 *height);

#ifdef __cplusplus
}
#endif

#endif /* MKS_X_H */

/*
 * Grab, release and full screen: how the MKS core takes and gives up the host keyboard
 * and pointer, suspends all of it while the server holds releases open (they nest), and
 * moves the console between the UI window and a full-screen window.
 *
 * The host side (the cross-process input lock, the pointer grab, the full-screen window
 * and video mode) and the VM-database mirror are reached through an MKSGrabEnv record;
 * the default one reaches what this program has. One process-wide state, MKS thread.
 */
#ifndef MKS_GRAB_H
#define MKS_GRAB_H

#include "vm_basic_types.h"
#include "mksModeInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MKS_GRAB_HINT_STATUS (-8000)

/* Every slot must be set. */
typedef struct MKSGrabEnv {
   const char *name;
   Bool (*xConnected)(void);                   /* the X display is connected */
   Bool (*acquireInputLock)(void);             /* MKSX_AcquireInputLock */
   void (*releaseInputLock)(void);             /* MKSX_ReleaseInputLock */
   Bool (*mouseGrab)(int32 x, int32 y);        /* MKSMouse_Grab */
   void (*mouseUngrab)(void);                  /* MKSMouse_Ungrab */
   void (*mouseSetPosition)(int32 x, int32 y); /* a position from the host */
   void (*publish)(const char *path, const char *value);   /* VM-database mirror */
   void (*setStatus)(int id, const char *text);            /* NULL text removes */
   void (*notifyGrab)(int32 x, int32 y);       /* the role tells the server */
   void (*notifyUngrab)(void);
   Bool (*fullScreenAvailable)(void);          /* MKSX_IsFullScreenAvailable */
   /* The full-screen window and host mode for the current mode; the host size it got. */
   Bool (*setFullScreenMode)(uint32 *hostWidth, uint32 *hostHeight);
   void (*leaveFullScreenWindow)(void);        /* host mode restored, windows swapped back */
   void (*postFullScreenFailure)(void);        /* MKSX_PostFullScreenFailure */
   void (*flush)(void);                        /* the X connection */
   void (*guestResize)(uint32 width, uint32 height);   /* the role's guest-resize hook */
   void (*focusChanged)(Bool focus);           /* the role tells the server */
} MKSGrabEnv;

/* "fullScreenFitMode" */
#define MKS_FIT_NONE           0
#define MKS_FIT_HOST_TO_GUEST  1
#define MKS_FIT_GUEST_TO_HOST  2

const MKSGrabEnv *MKSGrab_DefaultEnv(void);
void MKSGrab_SetEnv(const MKSGrabEnv *env);   /* NULL: the default */

/* The VM-database preferences of the grab ("motionGrab", "stayInFullScreen"). */
void MKSGrab_SetPreferences(Bool motionGrab, Bool stayInFullScreen);
/* The full-screen preferences ("handleFullScreen", "fullScreenFitMode") and
 * "hideCursorOnUngrab". */
void MKSGrab_SetFullScreenPreferences(Bool handleFullScreen, int fitMode,
                                      Bool hideCursorOnUngrab);
Bool MKSGrab_HandleFullScreen(void);
int MKSGrab_FitMode(void);
/* Power-on: not grabbed, hard ungrab set, no release open. */
void MKSGrab_PowerOn(void);

void MKS_Ungrab(Bool hard);
Bool MKS_IsHardUngrabbed(void);
Bool MKS_IsAbsoluteMouse(void);
void MKS_UseAbsoluteMouse(Bool on);
void MKS_ClientUseAbsoluteMouse(Bool on);
/* Pointer positions from a viewer (cleared: -100, -100) and from the server. */
void MKS_SetRemotePointer(int32 x, int32 y);
void MKS_ClearRemotePointer(void);
void MKS_ClientBackdoorSetPtr(int32 x, int32 y);
Bool MKSFullScreenOn(void);
void MKSExitFullScreenMode(void);
void MKSLeaveFullScreenOrUngrab(void);
/* The user's full-screen request: notes whether the guest size is handed back on leave. */
void MKSGrab_NoteFullScreenRequest(void);
/* Re-fits the full-screen mode after a guest mode change (MKS thread). */
void MKSGrab_ChangeFullScreenResolution(void);

/*
 * The full-screen half on X (mksFullScreen.cc): the window, the host video mode and the
 * console moved into it for `mode`; the host size it got. FALSE leaves everything as it
 * was. MKSFullScreen_Leave puts the console back into the UI's window.
 */
Bool MKSSetFullScreenMode(const MKSModeInfo *mode, uint32 *hostWidth, uint32 *hostHeight);
void MKSFullScreen_Leave(void);
Bool MKSFullScreen_HasWindow(void);
/*
 * The pointer for a plain grab request: the host pointer clamped into the mouse layer's
 * view (moved to its centre, and warped there, when the clamp changed it), in guest
 * pixels. MKS_GetPointerInGuest: unclamped, for a motion grab. FALSE without a window.
 */
Bool MKS_GetPointerPosition(int32 *x, int32 *y);
Bool MKS_GetPointerInGuest(int32 *x, int32 *y);

#ifdef __cplusplus
}
#endif

#endif /* MKS_GRAB_H */

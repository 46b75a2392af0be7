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
   Bool (*setFullScreenMode)(void);            /* full-screen window and mode for the current mode */
   void (*leaveFullScreenWindow)(void);        /* host mode restored, windows swapped back */
   void (*postFullScreenFailure)(void);        /* MKSX_PostFullScreenFailure */
   void (*flush)(void);                        /* the X connection */
} MKSGrabEnv;

const MKSGrabEnv *MKSGrab_DefaultEnv(void);
void MKSGrab_SetEnv(const MKSGrabEnv *env);   /* NULL: the default */

/* The VM-database preferences of the grab ("motionGrab", "stayInFullScreen"). */
void MKSGrab_SetPreferences(Bool motionGrab, Bool stayInFullScreen);
/* Power-on: not grabbed, hard ungrab set, no release open. */
void MKSGrab_PowerOn(void);

void MKS_Ungrab(Bool hard);
Bool MKS_IsHardUngrabbed(void);
void MKS_UseAbsoluteMouse(Bool on);
Bool MKSFullScreenOn(void);
void MKSExitFullScreenMode(void);
void MKSLeaveFullScreenOrUngrab(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_GRAB_H */

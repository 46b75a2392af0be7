/*
 * The user interface's side of a running VM's MKS (mouse, keyboard and screen).
 *
 * The MKS publishes its state and takes its requests in the "mks/" subtree of the VM's
 * path in the VM database. A handle binds one VM path: it reads and writes the MKS
 * settings there, posts requests (grab, window state, reconnect, guest resolution) and
 * turns database changes into calls of the twelve callbacks the user interface gives.
 * Every callback and completion runs on the thread of the poll loop the handle's context
 * is registered with; callers use a handle on that same thread.
 *
 * A handle owns a clone of the creator's context and copies the callback table; it is
 * freed with MKSInterface_Destroy. A message handed to the message callback belongs to
 * the interface and is valid only during the call. MKSInterface_Init keeps one reference
 * to the database and one to the poll interface until MKSInterface_Exit.
 */
#ifndef MKS_INTERFACE_H
#define MKS_INTERFACE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VmdbDb;
struct VmdbCtx;
struct IVmdbPoll;

typedef enum MKSGrabState {
   MKS_GRAB_UNGRABBED_HARD = 0,
   MKS_GRAB_UNGRABBED_SOFT = 1,
   MKS_GRAB_GRABBED = 2,
   MKS_GRAB_UNKNOWN = 3,
} MKSGrabState;

typedef enum MKSWindowState {
   MKS_WINDOW_UNKNOWN = 0,
   MKS_WINDOW_WINDOWED = 1,
   MKS_WINDOW_FULLSCREEN = 2,
} MKSWindowState;

typedef struct MKSInterfaceMsgChoice {
   char *text;
   int32 id;
} MKSInterfaceMsgChoice;

typedef struct MKSInterfaceMsg {
   char *type;
   char *text;
   char *choiceType;
   int32 defaultChoice;
   int32 cancelChoice;
   int32 choiceCount;              /* 0 unless choiceType is "custom" */
   MKSInterfaceMsgChoice *choices;
   int32 choice;                   /* the answer: the callback fills it in */
   int32 suppress;                 /* the answer's suppress flag: the callback fills it in */
} MKSInterfaceMsg;

typedef struct MKSInterface MKSInterface;

/* Every slot may be NULL (not called); each gets the handle and the client data first. */
typedef struct MKSInterfaceCallbacks {
   /* "present" changed: 1, 0, or -1 when it cannot be read. */
   void (*presentChanged)(MKSInterface *mks, void *clientData, int8 present);
   /* "grabState/val" changed. */
   void (*grabStateChanged)(MKSInterface *mks, void *clientData, MKSGrabState state);
   /* A value was set at "releaseEvent". */
   void (*releaseEventChanged)(MKSInterface *mks, void *clientData, Bool release);
   /* Something at or below "virtualScreen" changed. */
   void (*virtualScreenChanged)(MKSInterface *mks, void *clientData);
   /* "windowState/val" changed. */
   void (*windowStateChanged)(MKSInterface *mks, void *clientData, MKSWindowState state);
   /* A hooked key was pressed: the value set at "uiHookedKeys/pressed". */
   void (*hookedKeyPressed)(MKSInterface *mks, void *clientData, const char *key);
   /* A message event: fill in msg->choice and msg->suppress to answer it. */
   void (*messageEvent)(MKSInterface *mks, void *clientData, MKSInterfaceMsg *msg);
   /* A resolution-set job ended. */
   void (*resolutionSetDone)(MKSInterface *mks, void *clientData, int jobIndex,
                             Bool success);
   /* The guest's resolution-set capability changed. */
   void (*resolutionCapsChanged)(MKSInterface *mks, void *clientData, Bool canSet);
   /* "remote/connected" was set. */
   void (*remoteConnectedChanged)(MKSInterface *mks, void *clientData, Bool connected);
   /* "remote/canReconnect" was set. */
   void (*remoteCanReconnectChanged)(MKSInterface *mks, void *clientData, Bool can);
   /* Something at or below "consoles/local/#" changed. */
   void (*localConsolesChanged)(MKSInterface *mks, void *clientData);
} MKSInterfaceCallbacks;

/* ---- module and handles ---- */

Bool MKSInterface_Init(struct VmdbDb *db, struct IVmdbPoll *poll);
Bool MKSInterface_Exit(void);
/* vmPath is the VM's absolute database path, ending in "/". */
MKSInterface *MKSInterface_Create(const char *vmPath, const MKSInterfaceCallbacks *callbacks,
                                  void *clientData);
/* ctx stays the caller's; the handle works on a clone of it. */
MKSInterface *MKSInterface_CreateFromCtx(struct VmdbCtx *ctx, const char *vmPath,
                                         const MKSInterfaceCallbacks *callbacks,
                                         void *clientData);
void MKSInterface_Destroy(MKSInterface *mks);
/* Whether this host has a keyboard filter the MKS can install (always TRUE here). */
Bool MKSInterface_IsKeyboardFilterAvailable(void);

/* ---- settings ---- */

Bool MKSInterface_GetHideCursorOnUngrab(MKSInterface *mks);
Bool MKSInterface_GetUngrabOnMouseLeave(MKSInterface *mks);
Bool MKSInterface_GetGrabOnMouseEnter(MKSInterface *mks);
Bool MKSInterface_GetGrabOnMouseClick(MKSInterface *mks);
Bool MKSInterface_GetGrabOnKeyPress(MKSInterface *mks);
Bool MKSInterface_SetHideCursorOnUngrab(MKSInterface *mks, Bool value);
Bool MKSInterface_SetUngrabOnMouseLeave(MKSInterface *mks, Bool value);
Bool MKSInterface_SetGrabOnMouseEnter(MKSInterface *mks, Bool value);
Bool MKSInterface_SetGrabOnMouseClick(MKSInterface *mks, Bool value);
Bool MKSInterface_SetGrabOnKeyPress(MKSInterface *mks, Bool value);
Bool MKSInterface_SetAttemptReconnect(MKSInterface *mks, Bool value);
Bool MKSInterface_SetAllowKeyboardUngrab(MKSInterface *mks, Bool value);
Bool MKSInterface_SetAllowButtonDownMotionUngrab(MKSInterface *mks, Bool value);
Bool MKSInterface_SetReleaseEvent(MKSInterface *mks, Bool value);
Bool MKSInterface_SetHookedKeys(MKSInterface *mks, const char *keyList);
Bool MKSInterface_SetFullscreenDesktop(MKSInterface *mks, int32 value);
Bool MKSInterface_SendFocusEvent(MKSInterface *mks);

/* ---- state ---- */

Bool MKSInterface_IsPresent(MKSInterface *mks);
int32 MKSInterface_GetVirtualScreenWidth(MKSInterface *mks);
int32 MKSInterface_GetVirtualScreenHeight(MKSInterface *mks);
MKSGrabState MKSInterface_GetGrabState(MKSInterface *mks);
Bool MKSInterface_IsGrabbed(MKSInterface *mks);
MKSWindowState MKSInterface_GetWindowState(MKSInterface *mks);
Bool MKSInterface_IsFullScreen(MKSInterface *mks);
Bool MKSInterface_CanSetResolution(MKSInterface *mks);
/* The MKS window of the local console with that UI window (0: the first), or 0. */
int32 MKSInterface_GetMKSWindow(MKSInterface *mks, int32 uiWindow);

/* ---- requests ---- */

/* kind 0: only from ungrabbedSoft; kinds 1 to 3: from any state; larger: refused. */
Bool MKSInterface_Grab(MKSInterface *mks, uint32 kind);
Bool MKSInterface_SetFullScreen(MKSInterface *mks, Bool fullScreen);
Bool MKSInterface_Reconnect(MKSInterface *mks, Bool sslRequired, const char *sslHostname,
                            const char *sslThumbprint);
/* The job index; 0 when the guest cannot set its resolution; -1 on failure. */
int32 MKSInterface_SetResolution(MKSInterface *mks, int32 width, int32 height);
Bool MKSInterface_SetViewClip(MKSInterface *mks, int32 x, int32 y, int32 width,
                              int32 height);
Bool MKSInterface_SetView(MKSInterface *mks, int32 view);
Bool MKSInterface_SendCtrlAltDel(MKSInterface *mks);

#ifdef __cplusplus
}
#endif

#endif /* MKS_INTERFACE_H */

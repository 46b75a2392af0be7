/*
 * The remote role: the hooks through which the MKS core, the pointer module and the
 * host-operations front end reach the process they run in, zorvik-remotemks. A
 * single-threaded process without guest memory and without 3D: poll registrations go
 * to the MKS class set of the poll loop, the video memory is 16 MiB, the lock hooks do
 * nothing, and input goes to the VM process through the session client the program
 * installs (MKSRole_SetClient: the VNC client or the typed-message client). Without a
 * client the input hooks send nothing.
 *
 * Everything here runs on the main thread; the registrations belong to the poll loop.
 */
#ifndef MKS_ROLE_H
#define MKS_ROLE_H

#include "vm_basic_types.h"
#include "pollInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MKSMouseEvent;
struct VmdbCtx;

#define MKS_ROLE_POLL_CLASS 0x80000001u
#define MKS_ROLE_VIDEO_MEM_SIZE (16u * 1024 * 1024)
/* The longest clipboard text sent to the VM process. */
#define MKS_ROLE_CLIPBOARD_MAX 65436u

/* The session to the VM process. Empty slots send nothing. */
typedef struct MKSRoleClient {
   const char *name;
   void (*sendKey)(uint16 scanCode, Bool down);                /* one key event */
   void (*sendPointer)(const struct MKSMouseEvent *event);     /* converted event */
   void (*sendGrab)(int32 x, int32 y);                         /* the console grabbed */
   void (*sendUngrab)(void);                                   /* the console released */
   void (*sendClipboard)(const char *text, uint32 length);     /* at most the cap */
   void (*setFocus)(Bool focus);                               /* focus changed */
   void (*receive)(void);                                      /* read what arrived */
} MKSRoleClient;

/*
 * Installs the session (NULL: none). The MKS core's key and clipboard outputs follow
 * it: they reach the client's slots while one is installed and nothing otherwise.
 */
void MKSRole_SetClient(const MKSRoleClient *client);
/* The context provider of the VM-database binding (none: no context). */
typedef struct VmdbCtx *(*MKSRoleVmdbCtxFn)(void *callback, void *data);
void MKSRole_SetVmdbCtxProvider(MKSRoleVmdbCtxFn fn);

/* "SigMKS": SIGINT and SIGHUP ignored and logged while running. */
Bool MKSRoleSig_Init(void);
void MKSRoleSig_Exit(void);

/* Poll_Callback / Poll_CallbackRemove in the MKS class set; 0 registered. */
int MKSRole_PollCallbackAdd(int flags, PollerFunction f, void *data, int type,
                            intptr_t info, void *lock);
Bool MKSRole_PollCallbackRemove(int flags, PollerFunction f, void *data, int type);
void *MKSRole_GetPollLock(void);

/* Clears the role's display state and yields the video memory size. */
Bool MKSRole_PowerOn(uint32 *videoMemSize);
uint32 MKSRole_GetSVGAFBSize(void);
void MKSRole_PowerOff(void);
void MKSRole_Periodic(void);

Bool MKSRole_Is3DAllowed(void);
Bool MKSRole_IsWatermarkEnabled(void);
Bool MKSRole_AllowHostCursor(void);
Bool MKSRole_HasHostDisplay(void);
Bool MKSRole_IsHostGUIAvailable(void);
void MKSRole_ModeChanged(uint32 width, uint32 height);
void MKSRole_Notify3DActive(uint32 window, int flag);
void MKSRole_Notify3DIdle(int a, int b, Bool flag);
void MKSRole_NotifyWindow3DChange(uint32 window, Bool flag);
/* Does nothing in the remote role: every caller is on the main thread. */
void MKSRole_CallOnMKSThread(PollerFunction f, void *data, int flags);
Bool MKSRole_IsLocked(void);
void MKSRole_SetLocked(Bool locked);
void MKSRole_SetPollLocked(Bool locked);
void MKSRole_SetScreenshotLock(Bool locked);
Bool MKSRole_ConsumeKey(uint16 scanCode, Bool down);
void MKSRole_FullScreenSizeChanged(uint32 width, uint32 height);
void MKSRole_FullScreenExited(void);
void MKSRole_ToolsPointerNotify(void);
void MKSRole_PointerMoved(void);
void MKSRole_UngrabRequested(void);
Bool MKSRole_DeferInput(void);
Bool MKSRole_HoldPointer(void);
Bool MKSRole_ConvertFilterUseRegions(void);
Bool MKSRole_ConvertFilterUseBackendRect(void);
/* MKSHostOps_UpdateRect; the full flag is not looked at. */
Bool MKSRole_UpdateRect(int32 x1, int32 y1, int32 x2, int32 y2, Bool full);
Bool MKSRole_RefreshRect(int32 x1, int32 y1, int32 x2, int32 y2);
Bool MKSRole_SetFullScreen(Bool on, Bool mustSucceed);

/* Input to the VM process through the installed client. */
void MKSRole_SendPointerEvent(struct MKSMouseEvent *event);
void MKSRole_SendKeyEvent(uint32 scanCode, Bool down);
void MKSRole_SendGrab(int32 x, int32 y);
void MKSRole_SendUngrab(void);
/* The length is capped at MKS_ROLE_CLIPBOARD_MAX. */
void MKSRole_SendClipboard(const char *text, uint32 length);
void MKSRole_SetFocus(Bool focus);
/* The MKS core's poll pass: the client reads what arrived. */
void MKSRole_Poll(void);
struct VmdbCtx *MKSRole_GetVmdbCtx(void *callback, void *data);

/*
 * The MKS core's tick calls this on every pass: the installed client reads its socket.
 * It leaves *keepLocked untouched.
 */
void MKSRole_ServiceServerSocket(Bool *keepLocked);

#ifdef __cplusplus
}
#endif

#endif /* MKS_ROLE_H */

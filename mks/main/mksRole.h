/*
 * The remote role: the hooks through which the MKS core and the host-operations front
 * end reach the process they run in. This is the remote console's role in its minimal
 * form: poll registrations in the MKS class of the poll loop, a 16 MB video memory,
 * no 3D, no watermark, a lock that nothing else contends for, and the server
 * connection's socket service as a hook the protocol client installs.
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

#define MKS_ROLE_POLL_CLASS 0x80000001u
#define MKS_ROLE_VIDEO_MEM_SIZE (16u * 1024 * 1024)

/* Poll_Callback / Poll_CallbackRemove in the MKS class; 0 registered. */
int MKSRole_PollCallbackAdd(int flags, PollerFunction f, void *data, int type,
                            intptr_t info, void *lock);
Bool MKSRole_PollCallbackRemove(int flags, PollerFunction f, void *data, int type);
void *MKSRole_GetPollLock(void);

/* Clears the role's display state and yields the video memory size. */
Bool MKSRole_PowerOn(uint32 *videoMemSize);
void MKSRole_PowerOff(void);
void MKSRole_Periodic(void);

Bool MKSRole_Is3DAllowed(void);
Bool MKSRole_IsWatermarkEnabled(void);
Bool MKSRole_AllowHostCursor(void);
Bool MKSRole_HasHostDisplay(void);
void MKSRole_ModeChanged(uint32 width, uint32 height);
void MKSRole_Notify3DActive(uint32 window, int flag);
void MKSRole_Notify3DIdle(int a, int b, Bool flag);
void MKSRole_NotifyWindow3DChange(uint32 window, Bool flag);
/* Does nothing in the remote role. */
void MKSRole_CallOnMKSThread(PollerFunction f, void *data, int flags);
Bool MKSRole_IsLocked(void);
void MKSRole_SetLocked(Bool locked);
void MKSRole_SetPollLocked(Bool locked);
/* MKSHostOps_UpdateRect; the full flag is not looked at. */
Bool MKSRole_UpdateRect(int32 x1, int32 y1, int32 x2, int32 y2, Bool full);

/*
 * The server connection: the protocol client installs the function that reads and
 * dispatches what arrived (NULL: none). It leaves *keepLocked untouched.
 */
typedef void (*MKSRoleSocketService)(void *data, Bool *keepLocked);
void MKSRole_SetServerSocketService(MKSRoleSocketService fn, void *data);
void MKSRole_ServiceServerSocket(Bool *keepLocked);

#ifdef __cplusplus
}
#endif

#endif /* MKS_ROLE_H */

/*
 * The remote role in its minimal form.
 */
#include "mksRole.h"

#include "mksHostOps.h"

namespace {
MKSRoleSocketService gService;
void *gServiceData;
}  // namespace

int
MKSRole_PollCallbackAdd(int flags, PollerFunction f, void *data, int type, intptr_t info,
                        void *lock)
{
   // The MKS class is filled in here and again in MKSRole_PollCallbackRemove, so a callback added
   // through this role has to be removed through it too.
   return Poll_Callback(MKS_ROLE_POLL_CLASS, flags, f, data, type, info, lock);
}

Bool
MKSRole_PollCallbackRemove(int flags, PollerFunction f, void *data, int type)
{
   return Poll_CallbackRemove(MKS_ROLE_POLL_CLASS, flags, f, data, type);
}

void *
MKSRole_GetPollLock(void)
{
   // Callers get null here and have to cope with having no lock object.
   return nullptr;
}

Bool
MKSRole_PowerOn(uint32 *videoMemSize)
{
   *videoMemSize = MKS_ROLE_VIDEO_MEM_SIZE;
   return TRUE;
}

void MKSRole_PowerOff(void) {}
void MKSRole_Periodic(void) {}
Bool MKSRole_Is3DAllowed(void) { return FALSE; }
Bool MKSRole_IsWatermarkEnabled(void) { return FALSE; }
Bool MKSRole_AllowHostCursor(void) { return TRUE; }
Bool MKSRole_HasHostDisplay(void) { return TRUE; }
void MKSRole_ModeChanged(uint32, uint32) {}
void MKSRole_Notify3DActive(uint32, int) {}
void MKSRole_Notify3DIdle(int, int, Bool) {}
void MKSRole_NotifyWindow3DChange(uint32, Bool) {}
void MKSRole_CallOnMKSThread(PollerFunction, void *, int) {}
// A constant: MKSRole_SetLocked is empty, so the answer stays TRUE even after SetLocked(FALSE).
Bool MKSRole_IsLocked(void) { return TRUE; }
void MKSRole_SetLocked(Bool) {}
void MKSRole_SetPollLocked(Bool) {}

Bool
MKSRole_UpdateRect(int32 x1, int32 y1, int32 x2, int32 y2, Bool)
{
   MKSHostOps_UpdateRect(x1, y1, x2, y2);
   return TRUE;
}

void
MKSRole_SetServerSocketService(MKSRoleSocketService fn, void *data)
{
   // Function and data are replaced as a pair; passing null for fn turns the service off.
   gService = fn;
   gServiceData = data;
}

void
MKSRole_ServiceServerSocket(Bool *keepLocked)
{
   // With no service installed *keepLocked is not written, so the caller has to set it before the
   // call.
   if (gService != nullptr) {
      gService(gServiceData, keepLocked);
   }
}

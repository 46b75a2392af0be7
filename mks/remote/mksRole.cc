/*
 * The remote role's hooks: mostly constants, a few forwards to the session client, the
 * pointer module and the VM-database binding.
 */
#include "mksRole.h"

#include <signal.h>

#include "log.h"
#include "mks.h"
#include "mksClipboard.h"
#include "mksHostOps.h"
#include "mksKeyboard.h"
#include "mksMouse.h"
#include "mksXKeyboard.h"
#include "sig.h"


namespace {
const MKSRoleClient *gClient;
MKSRoleVmdbCtxFn gVmdbCtx;
Bool gSigInstalled;

void
ReleaseOnCoreDump(void *)
{
   MKS_Release(TRUE, TRUE);
}

/*
 * A console told to end while it holds the keyboard first gives the X server back its
 * autorepeat, modifier mapping, indicators and input lock, then ends as the signal
 * would have ended it. Run from the poll loop, not inside the handler.
 */
void
TerminateRestoring(int s, siginfo_t *, void *)
{
   MKSXKeyboard_EmergencyRestore();
   Sig_Callback(s, SIG_DEFAULT, nullptr, nullptr);
   raise(s);
}
}  // namespace

/*
 * The one place the MKS core's outputs meet the session: the pointer, grab and focus
 * already reach the role's hooks; keys and host clipboard text leave the core through
 * hooks of its own, which follow the client here, so no start-up path of either
 * protocol can install one without the other.
 */
void
MKSRole_SetClient(const MKSRoleClient *client)
{
   gClient = client;
   if (client != nullptr) {
      MKSKB_SetSendHook([](uint16 code, Bool down) { MKSRole_SendKeyEvent(code, down); });
      MKSClipboard_SetSendHook(MKSRole_SendClipboard);
   } else {
      MKSKB_SetSendHook(nullptr);
      MKSClipboard_SetSendHook(nullptr);
   }
}
void MKSRole_SetVmdbCtxProvider(MKSRoleVmdbCtxFn fn) { gVmdbCtx = fn; }

Bool
MKSRoleSig_Init(void)
{
   Sig_SetCoreDumpCallback(ReleaseOnCoreDump, nullptr);
   Sig_Callback(SIGINT, SIG_SERIAL, Sig_IgnoreCallback, (void *)"MKS");
   Sig_Callback(SIGHUP, SIG_SERIAL, Sig_IgnoreCallback, (void *)"MKS");
   Sig_Callback(SIGTERM, SIG_SERIAL, TerminateRestoring, nullptr);
   gSigInstalled = TRUE;
   return TRUE;
}

void
MKSRoleSig_Exit(void)
{
   if (gSigInstalled) {
      Sig_SetCoreDumpCallback(nullptr, nullptr);
      Sig_Callback(SIGINT, SIG_DEFAULT, nullptr, nullptr);
      Sig_Callback(SIGHUP, SIG_DEFAULT, nullptr, nullptr);
      Sig_Callback(SIGTERM, SIG_DEFAULT, nullptr, nullptr);
      gSigInstalled = FALSE;
   }
}

int
MKSRole_PollCallbackAdd(int flags, PollerFunction f, void *data, int type, intptr_t info,
                        void *lock)
{
   return Poll_Callback(MKS_ROLE_POLL_CLASS, flags, f, data, type, info, lock);
}

Bool
MKSRole_PollCallbackRemove(int flags, PollerFunction f, void *data, int type)
{
   return Poll_CallbackRemove(MKS_ROLE_POLL_CLASS, flags, f, data, type);
}

void *MKSRole_GetPollLock(void) { return nullptr; }

Bool
MKSRole_PowerOn(uint32 *videoMemSize)
{
   *videoMemSize = MKSRole_GetSVGAFBSize();
   return TRUE;
}

uint32 MKSRole_GetSVGAFBSize(void) { return MKS_ROLE_VIDEO_MEM_SIZE; }
void MKSRole_PowerOff(void) {}
void MKSRole_Periodic(void) {}
Bool MKSRole_Is3DAllowed(void) { return FALSE; }
Bool MKSRole_IsWatermarkEnabled(void) { return FALSE; }
Bool MKSRole_AllowHostCursor(void) { return TRUE; }
Bool MKSRole_HasHostDisplay(void) { return TRUE; }
Bool MKSRole_IsHostGUIAvailable(void) { return MKS_HasHostDisplay(); }
void MKSRole_ModeChanged(uint32, uint32) {}
void MKSRole_Notify3DActive(uint32, int) {}
void MKSRole_Notify3DIdle(int, int, Bool) {}
void MKSRole_NotifyWindow3DChange(uint32, Bool) {}
void MKSRole_CallOnMKSThread(PollerFunction, void *, int) {}
Bool MKSRole_IsLocked(void) { return TRUE; }
void MKSRole_SetLocked(Bool) {}
void MKSRole_SetPollLocked(Bool) {}
void MKSRole_SetScreenshotLock(Bool) {}
Bool MKSRole_ConsumeKey(uint16, Bool) { return FALSE; }
void MKSRole_FullScreenSizeChanged(uint32, uint32) {}
void MKSRole_FullScreenExited(void) {}
void MKSRole_ToolsPointerNotify(void) {}
void MKSRole_PointerMoved(void) {}
void MKSRole_UngrabRequested(void) {}
Bool MKSRole_DeferInput(void) { return FALSE; }
Bool MKSRole_HoldPointer(void) { return FALSE; }
Bool MKSRole_ConvertFilterUseRegions(void) { return TRUE; }
Bool MKSRole_ConvertFilterUseBackendRect(void) { return TRUE; }

Bool
MKSRole_UpdateRect(int32 x1, int32 y1, int32 x2, int32 y2, Bool)
{
   MKSHostOps_UpdateRect(x1, y1, x2, y2);
   return TRUE;
}

Bool
MKSRole_RefreshRect(int32 x1, int32 y1, int32 x2, int32 y2)
{
   MKSHostOps_UpdateRect(x1, y1, x2, y2);
   return TRUE;
}

Bool
MKSRole_SetFullScreen(Bool on, Bool mustSucceed)
{
   MKSHostOps_HideCursor();
   if (on) {
      if (!MKS_FullScreen(TRUE, mustSucceed)) {
         return FALSE;
      }
   } else {
      MKS_FullScreen(FALSE, mustSucceed);
   }
   MKSMouse_SetFullScreen(on);
   return TRUE;
}

void
MKSRole_SendPointerEvent(MKSMouseEvent *event)
{
   if (gClient != nullptr && gClient->sendPointer != nullptr) {
      gClient->sendPointer(event);
   }
}

void
MKSRole_SendKeyEvent(uint32 scanCode, Bool down)
{
   if (gClient != nullptr && gClient->sendKey != nullptr) {
      gClient->sendKey((uint16)scanCode, down);
   }
}

void
MKSRole_SendGrab(int32 x, int32 y)
{
   if (gClient != nullptr && gClient->sendGrab != nullptr) {
      gClient->sendGrab(x, y);
   }
}

void
MKSRole_SendUngrab(void)
{
   if (gClient != nullptr && gClient->sendUngrab != nullptr) {
      gClient->sendUngrab();
   }
}

void
MKSRole_SendClipboard(const char *text, uint32 length)
{
   if (gClient != nullptr && gClient->sendClipboard != nullptr) {
      gClient->sendClipboard(text, MIN(length, MKS_ROLE_CLIPBOARD_MAX));
   }
}

void
MKSRole_SetFocus(Bool focus)
{
   if (gClient != nullptr && gClient->setFocus != nullptr) {
      gClient->setFocus(focus);
   }
}

void
MKSRole_Poll(void)
{
   if (gClient != nullptr && gClient->receive != nullptr) {
      gClient->receive();
   }
}

VmdbCtx *
MKSRole_GetVmdbCtx(void *callback, void *data)
{
   return gVmdbCtx != nullptr ? gVmdbCtx(callback, data) : nullptr;
}

void
MKSRole_ServiceServerSocket(Bool *)
{
   MKSRole_Poll();
}

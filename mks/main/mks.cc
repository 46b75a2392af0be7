/*
 * The MKS core: module start and stop, power, the display-mode rules, the local console,
 * the tick, deferred messages and the request hand-off to the MKS thread.
 */
#include "mks.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bitVector.h"
#include "config.h"
#include "dynarray.h"
#include "log.h"
#include "mksHostOps.h"
#include "mksGrab.h"
#include "mksInt.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "msg.h"
#include "preference.h"
#include "raster.h"
#include "vm_assert.h"
#include "vthread.h"

namespace {

// State of the one MKS instance. hostConnected means the X connection is open, while
// windowSystemAttached is set only after mouse, keyboard and window have come up on it as well.
// Code that talks to X from the tick must test the second flag.
struct MKSState {
   Bool remote;
   Bool hostConnected;
   Bool windowSystemAttached;
   Bool windowSystemDetachedOnce;
   Bool recreating;
   int state;
   Bool finalized;
   // Remembers a full-screen request that came before both MKS_Finalize and a local console. It is
   // a flag and not a count, so repeated requests are served once.
   Bool fullScreenRequestPending;
   Bool grabRequestPending;   // the UI asked for the input before a local console was there
   Bool fullScreenRefusedDuringRelease;
   uint32 uiWindow;
   uint32 mksWindow;
   uint32 fullScreenWindow;
   MKSHostOpsBackend *localConsole;
   MKSModeInfo defaultMode;
   // Follows the size of defaultMode: both places that set the default mode update it in the same
   // step.
   struct {
      uint32 width, height;
      Bool valid;
   } hostTopology;
   uint32 videoMemSize;
   int ledState;
   struct {
      uint8 enabled;
      int32 delay, period;
   } typematic;
   struct {
      int32 a, b;
      Bool set;
   } mouseParams;
   Bool absoluteMouse;
   // state moves from requested to filling to idle. data has capacity + 1 bytes, and length never
   // exceeds capacity, so there is room for the closing NUL.
   struct {
      int state;
      char *data;
      uint32 length;
      uint32 capacity;
   } selection;
   int releaseCount;
   Bool grabbed;
   Bool hardUngrab;
   Bool allowKeyboardUngrab;
   Bool allowButtonDownMotionUngrab;
   int32 dndUngrabX, dndUngrabY;
   BitVector *pressedKeys;
   int scanCodePrefix;
   int repeatKey;
   int lastHotKey;
   Bool spaceInHotKey;
   // Countdowns that are reloaded with 10 and 50. tick5s is lowered only when tick100 runs out, so
   // its work is done once in 500 ticks.
   int tick100, tick5s;
   DynArray mouseShortcuts;
   /* settings */
   Bool stayInFullScreen, showCursor, setMouseParams, noEmulateResolution,
      disableHotkeys, fullscreenAllowScreenSaver, windowedAllowScreenSaver, swapAlt;
   int32 screenSaverTimeout;
   Bool noBeep, noHostCursor, noColorHostCursor;
};

MKSState gMKS;

// Heap record handed to the poll loop. DeferredCB frees both the record and its list, so whoever
// queues it must not touch it once the loop has accepted it.
struct MKSDeferred {
   int kind;   // 0 post, 1 hint
   int severityOrType;
   Bool defaultAnswer;
   MsgList *list;
};

void
ComputeDefaultMode()
{
   MKSModeInfo mode;
   memset(&mode, 0, sizeof mode);
   if (!(MKSX_GetHostMode(&mode) &&
         Raster_IsModeSupported(mode.depth, mode.bpp,
                                mode.kind == MKS_MODE_KIND_COLORMAPPED))) {
      // The host query may have filled in a mode that the raster code does not support, so nothing
      // of it is kept.
      memset(&mode, 0, sizeof mode);
      mode.width = MKS_DEFAULT_WIDTH;
      mode.height = MKS_DEFAULT_HEIGHT;
      mode.depth = 16;
      mode.bpp = 16;
      mode.kind = MKS_MODE_KIND_TRUECOLOR;
      // Rounds the row up to a multiple of 32 bytes: a width of 650 at 16 bits needs 1300 bytes
      // and gets 1312.
      mode.bytesPerLine = ((mode.width * mode.bpp / 8) + 31) & ~31u;
   }
   // The masks come from the depth for a mode reported by the host too, replacing whatever the
   // query stored there.
   MKSSetMasksFromDepth(&mode);
   gMKS.defaultMode = mode;
   gMKS.hostTopology.width = mode.width;
   gMKS.hostTopology.height = mode.height;
   gMKS.hostTopology.valid = TRUE;
}

void
DeferredCB(void *data)
{
   auto *d = static_cast<MKSDeferred *>(data);
   if (d->kind == 0) {
      Msg_PostMsgList((MsgSeverity)d->severityOrType, d->list);
   } else {
      Msg_HintMsgList(d->defaultAnswer, (HintOptions)d->severityOrType, d->list);
   }
   Msg_FreeMsgList(d->list);
   free(d);
}

// Formats the text at once, because the caller's argument list is gone by the time the callback
// runs. If the poll loop refuses the entry, DeferredCB will not run, so the list and the record
// are freed here.
void
Defer(int kind, int severityOrType, Bool defaultAnswer, const char *fmt, va_list ap)
{
   MsgList *list = Msg_VCreateMsgList(fmt, ap);
   if (list == nullptr) {
      return;
   }
   auto *d = static_cast<MKSDeferred *>(malloc(sizeof(MKSDeferred)));
   if (d == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   d->kind = kind;
   d->severityOrType = severityOrType;
   d->defaultAnswer = defaultAnswer;
   d->list = list;
   if (MKSRole_PollCallbackAdd(2, DeferredCB, d, 1, 0, MKSRole_GetPollLock()) != 0) {
      Log("MKS: the poll loop refused a deferred message; dropped\n");
      Msg_FreeMsgList(list);
      free(d);
   }
}

// Unpacks the word built by MKSPostRequest: the type in the low 16 bits, on from bit 16 and
// mustSucceed from bit 24. Entering full screen with mustSucceed set arrives as 0x01010001. The
// request runs with the MKS lock held.
void
RequestCB(void *data)
{
   uint32 word = (uint32)(uintptr_t)data;
   Bool on = (word >> 16) & 0xFF;
   Bool mustSucceed = (word >> 24) & 0xFF;
   MKSRole_SetLocked(TRUE);
   switch (word & 0xFFFF) {
   case 0:
      // Checks the conditions again at this point. If the console has gone since the request was
      // posted, the request becomes pending once more instead of being lost.
      MKS_RequestFullScreen();
      break;
   case 1:
      MKS_FullScreen(on, mustSucceed);
      break;
   case 2:
      MKS_ChangeFullScreenResolution();
      break;
   default:
      break;
   }
   MKSRole_SetLocked(FALSE);
}

void
ServePendingFullScreen()
{
   if (gMKS.fullScreenRequestPending) {
      // The flag is cleared before posting, so a request that cannot be served yet can set it
      // again.
      gMKS.fullScreenRequestPending = FALSE;
      MKSPostRequest(0, FALSE, FALSE);
   }
}

void
ServePendingGrab()
{
   if (gMKS.grabRequestPending) {
      gMKS.grabRequestPending = FALSE;
      Log("MKS: serving the input grab asked for before the local console\n");
      MKS_Grab(FALSE, 0, 0);
   }
}

// Tears down in the reverse sense of attaching. Full screen and the grab are given up while the X
// connection still exists, events are stopped before it closes, and the two flags drop last, so
// the calls in between still see an attached window system.
void
DetachWindowSystem()
{
   Log("Detaching from window system.\n");
   MKSLeaveFullScreen(TRUE);
   MKSHardUngrab();
   MKSHostOps_SetCursorWindow(nullptr);
   MKSHostOps_HandleVMGLPanic();
   MKSVmdb_UnregisterHookedKeys();
   MKSMouse_Exit();
   MKSHostKeyboard_Exit();
   MKSX_StopEvents();
   MKSX_Exit();
   gMKS.hostConnected = FALSE;
   gMKS.windowSystemAttached = FALSE;
}

void
RemoveLocalConsole()
{
   MKSHostOps_SetCursorWindow(nullptr);
   MKSHostOps_SetScaledCursor(nullptr);
   if (!MKSHostOps_RemoveBackend(gMKS.localConsole)) {
      Log("MKS: Failed to remove local console\n");
   }
   // The pointer is cleared even when the removal failed, so the rest of the code treats the
   // console as gone.
   gMKS.localConsole = nullptr;
}

Bool
AttachWindowSystem(uint32 window)
{
   Log("Connecting to window system.\n");
   char *display = MKSVmdb_GetDisplayName();
   // An empty name is turned into null, the same argument the host query in MKS_PowerOn uses.
   if (display != nullptr && *display == '\0') {
      free(display);
      display = nullptr;
   }
   Bool ok = MKSX_Init(display);
   if (ok) {
      // Set before the remaining steps so that the failure branch knows there is a connection to
      // close. The chain below stops at its first failure, and windowSystemAttached stays FALSE
      // until all of it has succeeded.
      gMKS.hostConnected = TRUE;
      ComputeDefaultMode();
      ok = MKSMouse_Init() && MKSHostKeyboard_Init() && MKSX_AttachWindow(window) &&
           MKSX_PowerOn();
   }
   if (!ok) {
      free(display);
      if (gMKS.hostConnected) {
         MKSX_Exit();
      }
      gMKS.hostConnected = FALSE;
      Msg_PostFormat(MSG_ERROR, MSGID(mks.powerOnFailed)
                     "Failed to initialize mouse-keyboard-screen control.\n");
      Log("MKS_SetLocalConsole failed, uiWindow %d\n", (int)window);
      return FALSE;
   }
   free(display);
   MKSMouse_SetAbsolute(gMKS.absoluteMouse);
   MKSVmdb_PublishHotKeyPrefix(MKSHotKeyPrefixText());
   MKSVmdb_RegisterHookedKeys();
   gMKS.windowSystemAttached = TRUE;
   return TRUE;
}

}  // namespace

/* ---- module ---- */

Bool
MKS_Init(void)
{
   // Preferences are read once, at module start. The settings taken from the Config calls are read
   // again at each power-on.
   gMKS.stayInFullScreen = Preference_GetBool(FALSE, "mks.stayInFullScreen");
   gMKS.showCursor = Preference_GetBool(FALSE, "mks.showCursor");
   MKSGrab_SetPreferences(FALSE, gMKS.stayInFullScreen);
   gMKS.setMouseParams = Preference_GetBool(FALSE, "mks.setMouseParams");
   gMKS.noEmulateResolution = Preference_GetBool(FALSE, "mks.noEmulateResolution");
   gMKS.disableHotkeys = Preference_GetBool(FALSE, "mks.disableHotkeys");
   gMKS.screenSaverTimeout = Preference_GetLong(0, "mks.x.screenSaverTimeout");
   gMKS.fullscreenAllowScreenSaver =
      Preference_GetBool(FALSE, "mks.fullscreen.allowScreenSaver");
   gMKS.windowedAllowScreenSaver = Preference_GetBool(TRUE, "mks.windowed.allowScreenSaver");
   gMKS.swapAlt = Preference_GetBool(FALSE, "mks.keyboard.swapAlt");
   gMKS.pressedKeys = BitVector_Alloc(512);
   if (gMKS.pressedKeys == nullptr) {
      NOT_IMPLEMENTED();
   }
   // Each entry is a group of three ints.
   DynArray_Init(&gMKS.mouseShortcuts, 4, 3 * sizeof(int));
   MKSPluginMgr_ResetLists();
   gMKS.fullScreenRefusedDuringRelease = FALSE;
   // The result of the whole initialisation is that of this last call; the steps before it either
   // cannot report failure or stop the program.
   return XInfo_ReserveFds();
}

void
MKS_Exit(void)
{
   XInfo_ReleaseFds();
   BitVector_Free(gMKS.pressedKeys);
   // With the pointer cleared, a later MKS_PowerOn skips wiping the key bits instead of writing to
   // freed memory.
   gMKS.pressedKeys = nullptr;
   DynArray_Destroy(&gMKS.mouseShortcuts);
}

void
MKS_SetRemote(Bool remote)
{
   gMKS.remote = remote;
}

Bool
MKS_IsRemote(void)
{
   return gMKS.remote;
}

Bool
MKS_HasHostDisplay(void)
{
   return gMKS.remote || gMKS.hostConnected;
}

int
MKS_GetState(void)
{
   return gMKS.state;
}

void
MKSSetState(int state)
{
   gMKS.state = state;
}

/* ---- power ---- */

Bool
MKS_PowerOn(void)
{
   gMKS.dndUngrabX = 0;
   gMKS.dndUngrabY = 0;
   gMKS.absoluteMouse = FALSE;
   gMKS.hardUngrab = TRUE;
   MKSGrab_PowerOn();
   gMKS.allowKeyboardUngrab = TRUE;
   gMKS.allowButtonDownMotionUngrab = FALSE;
   if (gMKS.pressedKeys != nullptr) {
      // Forgets keys that were down when the last session ended, so they do not count as held in
      // this one.
      memset(gMKS.pressedKeys->words, 0, gMKS.pressedKeys->numWords * sizeof(uint32));
   }
   gMKS.scanCodePrefix = 0;
   gMKS.repeatKey = 0;
   free(gMKS.selection.data);
   memset(&gMKS.selection, 0, sizeof gMKS.selection);
   gMKS.typematic.enabled = 0;
   gMKS.lastHotKey = 0;
   gMKS.spaceInHotKey = FALSE;
   MKSKB_PowerOn();

   gMKS.noBeep = Config_GetBool(FALSE, "mks.noBeep");
   gMKS.noHostCursor = Config_GetBool(FALSE, "mks.noHostCursor");
   gMKS.noColorHostCursor = Config_GetBool(FALSE, "mks.noColorHostCursor");

   uint32 vram = 0;
   if (MKSRole_PowerOn(&vram)) {
      gMKS.videoMemSize = vram;
      gMKS.state = MKS_STATE_WINDOWED;
      gMKS.fullScreenRequestPending = FALSE;
      // This connection serves only to learn the host's mode and is closed again below. The
      // lasting one is made in AttachWindowSystem once a window is known. A failure here is logged
      // and does not stop the power-on.
      if (MKSX_Init(nullptr)) {
         gMKS.hostConnected = TRUE;
      } else {
         Log("MKS initial host query failed.\n");
         Msg_Reset(TRUE);
      }
      ComputeDefaultMode();
      if (gMKS.hostConnected) {
         MKSX_Exit();
         gMKS.hostConnected = FALSE;
      }
      if (MKSHostOps_Init(gMKS.videoMemSize)) {
         MKSMovieMgr_CreateTable();
         gMKS.tick100 = 10;
         gMKS.tick5s = 50;
         // A refused tick is only logged, and power-on still succeeds.
         if (MKSRole_PollCallbackAdd(3, MKSTick, nullptr, 1, 10000, nullptr) != 0) {
            Log("MKS: the poll loop refused the periodic tick\n");
         }
         MKSScreenShotMgr_Start();
         MKSVmdb_PowerOn();
         return TRUE;
      }
   }
   // Reached when either the role or the host operations fail. In the second case the state is
   // already windowed, so a later MKS_PowerOff still powers the role off.
   Msg_PostFormat(MSG_ERROR, MSGID(mks.powerOnFailed)
                  "Failed to initialize mouse-keyboard-screen control.\n");
   return FALSE;
}

void
MKS_PowerOff(void)
{
   gMKS.finalized = FALSE;
   /*
    * The console's window and the X connection go first: a GL driver's worker threads
    * live as long as its context and display, and the process ends only when they do.
    */
   if (gMKS.localConsole != nullptr || gMKS.windowSystemAttached) {
      MKS_DropLocalConsole();
   }
   MKSVmdb_PowerOff();
   // The arguments repeat those given when the tick was added: the same queue number, function,
   // null data and flag.
   MKSRole_PollCallbackRemove(3, MKSTick, nullptr, 1);
   free(gMKS.selection.data);
   memset(&gMKS.selection, 0, sizeof gMKS.selection);
   MKSScreenShotMgr_Stop();
   MKSMovieMgr_FreeTable();
   MKSHostOps_Exit();
   gMKS.localConsole = nullptr;
   // The state test makes a second power-off skip the role, which is therefore shut down once per
   // power-on.
   if (gMKS.state != MKS_STATE_OFF) {
      gMKS.state = MKS_STATE_OFF;
      MKSRole_PowerOff();
   }
}

/* ---- IPC handlers ---- */

void
MKS_Finalize(void)
{
   // Full-screen and grab requests need both this flag and a local console. Whichever comes second
   // serves them: this function or MKS_SetLocalConsole.
   gMKS.finalized = TRUE;
   if (gMKS.localConsole != nullptr) {
      ServePendingFullScreen();
      ServePendingGrab();
   }
}

void
MKS_Farewell(void)
{
   IPC_Farewell();
}

void
MKS_SetMouseParams(int32 a, int32 b)
{
   if (!gMKS.mouseParams.set || gMKS.mouseParams.a != a || gMKS.mouseParams.b != b) {
      gMKS.mouseParams.a = a;
      gMKS.mouseParams.b = b;
      gMKS.mouseParams.set = TRUE;
   }
   if (gMKS.hostConnected && gMKS.setMouseParams) {
      MKSX_LogMouseParams(a, b);
   }
}

Bool
MKS_GetMouseParams(int32 *a, int32 *b)
{
   *a = gMKS.mouseParams.a;
   *b = gMKS.mouseParams.b;
   return gMKS.mouseParams.set;
}

// Differs from MKS_SetMouseParams in two ways: it leaves the set flag alone, so MKS_GetMouseParams
// keeps its earlier answer, and it logs without asking the mks.setMouseParams preference.
void
MKS_ClientSetMouseParams(int32 a, int32 b)
{
   if (gMKS.mouseParams.a != a || gMKS.mouseParams.b != b) {
      gMKS.mouseParams.a = a;
      gMKS.mouseParams.b = b;
   }
   if (gMKS.hostConnected) {
      MKSX_LogMouseParams(a, b);
   }
}

void
MKS_EnableSVGA(int32 enable)
{
   // The remote console shows the guest screen as the server sends it: no VGA switch.
   Log("MKS_EnableSVGA(%d) ignored by the remote console\n", (int)enable);
}

/* ---- the local console ---- */

void
MKS_SetUIWindow(uint32 window)
{
   MKS_SetLocalConsole(window, FALSE, FALSE);
}

void
MKS_DropLocalConsole(void)
{
   // Passing exiting as TRUE keeps the switch to window 0 from announcing 3D as active, which a
   // plain change to no window does.
   MKS_SetLocalConsole(0, FALSE, TRUE);
   MKSRole_Notify3DIdle(0, 0, FALSE);
}

// Replaces the console in three steps: release and remove the old one, detach from the window
// system unless forced, then attach and add a backend for the new window. A window of 0 stops
// after the second step. The ids are published at the end, or cleared if nothing is attached.
void
MKS_SetLocalConsole(uint32 window, Bool force, Bool exiting)
{
   // Setting the same window again does nothing. Recreation needs exactly that case and gets past
   // this test with force.
   if (!force && window == gMKS.uiWindow) {
      return;
   }
   if (gMKS.localConsole != nullptr) {
      MKS_Release(TRUE, TRUE);
      MKS_Release(FALSE, FALSE);
      RemoveLocalConsole();
      gMKS.uiWindow = 0;
   }
   // A forced call keeps the X connection and replaces only the console on it. Any other change
   // closes the connection and opens a new one for the new window.
   if (!force) {
      MKSRole_Notify3DIdle(0, 0, FALSE);
      if (gMKS.windowSystemAttached) {
         DetachWindowSystem();
         gMKS.windowSystemDetachedOnce = TRUE;
      }
   }
   if (window != 0) {
      // A failure leaves the window system detached and publishes nothing: a later
      // window id retries.
      if (!gMKS.windowSystemAttached && !AttachWindowSystem(window)) {
         return;
      }
      uint32 child = 0;
      MKSHostOpsBackend *lc = MKSHostOps_AddLocalConsole(window, &child);
      // Without a console the connection just made has no use, so it is taken down again. uiWindow
      // keeps the value 0 or its earlier one, so the same window can be tried later.
      if (lc == nullptr) {
         DetachWindowSystem();
         Log("MKS_SetLocalConsole failed, uiWindow %d\n", (int)window);
         return;
      }
      gMKS.localConsole = lc;
      gMKS.mksWindow = child;
      MKSUpdateHostCursorWindow();
      gMKS.uiWindow = window;
      if (gMKS.finalized) {
         ServePendingFullScreen();
         ServePendingGrab();
      }
      if (MKSRole_IsWatermarkEnabled()) {
         MKSHostOps_StartWatermark(5000);
      }
   } else if (!exiting) {
      MKSRole_Notify3DActive(0, 0);
   }
   if (gMKS.windowSystemAttached) {
      MKSVmdb_PublishLocalConsole(gMKS.uiWindow, gMKS.mksWindow);
   } else {
      MKSVmdb_ClearLocalConsoles();
   }
}

void
MKS_RecreateLocalConsole(void)
{
   if (gMKS.localConsole == nullptr) {
      return;
   }
   // The grab and the pointer position are read first, because replacing the console releases the
   // input.
   Bool grabbed = MKS_IsGrabbed();
   gMKS.recreating = TRUE;
   int32 x = 0, y = 0;
   MKSHostOps_GetCursorPosition(&x, &y);
   if (MKSHostOps_IsScaled(gMKS.localConsole)) {
      MKSScaleParams saved;
      memset(&saved, 0, sizeof saved);
      // If the parameters cannot be read, the new console gets no scaling at factor 1.0 instead of
      // whatever the failed call left behind.
      if (!MKSHostOps_GetScaleParams(gMKS.localConsole, &saved)) {
         saved.mode = MKSSCALE_NONE;
         saved.value.factor = 1.0;
      }
      // The id is passed by value, so it survives although the callee sets uiWindow to 0 while it
      // removes the old console.
      MKS_SetLocalConsole(gMKS.uiWindow, TRUE, FALSE);
      if (gMKS.localConsole != nullptr) {
         MKSHostOps_SetScaleParams(gMKS.localConsole, &saved);
      }
   } else {
      MKS_SetLocalConsole(gMKS.uiWindow, TRUE, FALSE);
   }
   if (grabbed) {
      MKS_Grab(FALSE, x, y);
   }
   gMKS.recreating = FALSE;
}

// Puts the console on another window over the existing X connection. uiWindow is left unchanged
// and is what gets published with the new child window. When this fails there is no console and no
// published id, as both are dropped before the new window is tried.
Bool
MKSMoveLocalConsole(uint32 window, Bool publish)
{
   if (gMKS.localConsole != nullptr) {
      RemoveLocalConsole();
   }
   MKSVmdb_ClearLocalConsoles();
   if (!MKSX_AttachWindow(window)) {
      Log("MKS: the console's window 0x%x cannot be used\n", (unsigned)window);
      return FALSE;
   }
   uint32 child = 0;
   MKSHostOpsBackend *lc = MKSHostOps_AddLocalConsole(window, &child);
   if (lc == nullptr) {
      Log("MKS: no local console on window 0x%x\n", (unsigned)window);
      return FALSE;
   }
   gMKS.localConsole = lc;
   gMKS.mksWindow = child;
   MKSUpdateHostCursorWindow();
   if (publish) {
      MKSVmdb_PublishLocalConsole(gMKS.uiWindow, gMKS.mksWindow);
   }
   return TRUE;
}

void
MKS_SetGrabPending(Bool pending)
{
   gMKS.grabRequestPending = pending;
}

MKSHostOpsBackend *
MKS_GetLocalConsole(void)
{
   return gMKS.localConsole;
}

uint32
MKS_GetUIWindow(void)
{
   return gMKS.uiWindow;
}

Bool
MKS_IsRecreatingLocalConsole(void)
{
   return gMKS.recreating;
}

Bool
MKS_WindowSystemDetachedOnce(void)
{
   return gMKS.windowSystemDetachedOnce;
}

Bool
MKS_IsWindowSystemAttached(void)
{
   return gMKS.windowSystemAttached;
}

/* ---- modes ---- */

void
MKS_GetGuestMode(MKSModeInfo *mode)
{
   *mode = gMKS.defaultMode;
}

// Not an exact inverse of MKSBppToDepth. Depth 15 gives 16 bits, which converts back to depth 16,
// and 24 bits per pixel give depth 24, which converts back to 32. An unknown value yields -1,
// which callers must test for.
int32
MKSDepthToBpp(int32 depth)
{
   switch (depth) {
   case 8:
      return 8;
   case 15:
   case 16:
      return 16;
   case 24:
      return 32;
   default:
      return -1;
   }
}

int32
MKSBppToDepth(int32 bpp)
{
   switch (bpp) {
   case 8:
      return 8;
   case 16:
      return 16;
   case 24:
   case 32:
      return 24;
   default:
      return -1;
   }
}

// Depth 15 is 5-5-5 and depth 16 is 5-6-5, with red in the high bits. For a depth not listed the
// masks stay as they were.
void
MKSSetMasksFromDepth(MKSModeInfo *m)
{
   switch (m->depth) {
   case 8:
      m->redMask = m->greenMask = m->blueMask = 255;
      break;
   case 15:
      m->redMask = 0x7C00;
      m->greenMask = 0x3E0;
      m->blueMask = 0x1F;
      break;
   case 16:
      m->redMask = 0xF800;
      m->greenMask = 0x7E0;
      m->blueMask = 0x1F;
      break;
   case 24:
      m->redMask = 0xFF0000;
      m->greenMask = 0xFF00;
      m->blueMask = 0xFF;
      break;
   default:
      break;
   }
}

// Completes a mode of which the caller gave only some fields, as told by flags. Missing values
// come from the default mode where the given ones agree with it, and are otherwise computed. On
// FALSE the mode may already be partly overwritten.
Bool
MKS_FillInMode(MKSModeInfo *m, uint32 flags)
{
   const MKSModeInfo &g = gMKS.defaultMode;
   Bool depthGiven = (flags & MKS_MODE_DEPTH_GIVEN) != 0;
   Bool bppGiven = (flags & MKS_MODE_BPP_GIVEN) != 0;
   auto kindOf = [](uint32 depth) {
      return depth == 8 ? MKS_MODE_KIND_COLORMAPPED : MKS_MODE_KIND_TRUECOLOR;
   };
   if (!depthGiven && !bppGiven) {
      m->depth = g.depth;
      m->bpp = g.bpp;
      m->kind = g.kind;
   } else if (bppGiven && !depthGiven) {
      // The default mode is asked first because 16 bits per pixel is ambiguous: on a default of
      // depth 15 the answer is 15, where the conversion would say 16.
      if (m->bpp == g.bpp) {
         m->depth = g.depth;
         m->kind = g.kind;
      } else {
         m->depth = (uint32)MKSBppToDepth((int32)m->bpp);
         m->kind = kindOf(m->depth);
      }
   } else if (depthGiven && !bppGiven) {
      if (m->depth == g.depth) {
         m->bpp = g.bpp;
         m->kind = g.kind;
      } else {
         m->bpp = (uint32)MKSDepthToBpp((int32)m->depth);
         m->kind = kindOf(m->depth);
      }
   } else {
      m->kind = kindOf(m->depth);
   }
   // An unknown depth or size converts to -1: nothing supports it.
   if ((int32)m->depth <= 0 || (int32)m->bpp <= 0 || m->bpp % 8 != 0) {
      return FALSE;
   }
   // Taken in 64 bits, as a large width times the pixel size does not fit in 32. At width 1366 and
   // 32 bits this is 5464 bytes, and the rounding below makes it 5472.
   uint64 minLine = (uint64)m->width * m->bpp / 8;
   if (!(flags & MKS_MODE_PITCH_GIVEN)) {
      uint64 line = (minLine + 31) & ~31ull;
      if (line > 0xFFFFFFFFull) {
         return FALSE;
      }
      m->bytesPerLine = (uint32)line;
   } else if (m->bytesPerLine < minLine) {
      return FALSE;
   }
   if (m->depth == g.depth && m->bpp == g.bpp && m->kind == g.kind) {
      m->redMask = g.redMask;
      m->greenMask = g.greenMask;
      m->blueMask = g.blueMask;
   } else {
      MKSSetMasksFromDepth(m);
   }
   if (flags & MKS_MODE_OFFSET_GIVEN) {
      uint32 line = m->bytesPerLine;
      // Turns a byte offset into a pixel position. Offset 8200 with 4096-byte rows of 32-bit
      // pixels is row 2, and the remaining 8 bytes are column 2. The row length can be 0 when the
      // width is 0, hence the test; the pixel size is at least one byte after the check above.
      m->xOrigin = line == 0 ? 0 : (m->fbOffset % line) / (m->bpp / 8);
      m->yOrigin = line == 0 ? 0 : m->fbOffset / line;
   } else {
      m->fbOffset = 0;
      m->xOrigin = 0;
      m->yOrigin = 0;
   }
   return Raster_IsModeSupported(m->depth, m->bpp, m->kind == MKS_MODE_KIND_COLORMAPPED);
}

void
MKSSetDefaultMode(const MKSModeInfo *mode)
{
   gMKS.defaultMode = *mode;
   gMKS.hostTopology.width = mode->width;
   gMKS.hostTopology.height = mode->height;
   gMKS.hostTopology.valid = TRUE;
}

uint32
MKS_GetVideoMemSize(void)
{
   return gMKS.videoMemSize;
}

/* ---- screen, view and coordinates ---- */

Bool
MKS_RefreshScreenRect(int32 x1, int32 y1, int32 x2, int32 y2, Bool full)
{
   MKSModeInfo mode;
   MKSHostOps_GetMode(&mode);
   // Four zeros stand for the whole screen.
   if (x1 == 0 && y1 == 0 && x2 == 0 && y2 == 0) {
      x2 = (int32)mode.width;
      y2 = (int32)mode.height;
   }
   // Mode sizes are unsigned and the arguments signed, so both are widened to 64 bits before
   // comparing. A negative left edge is then moved to 0 and not taken for a huge number.
   int64 l = std::max<int64>(x1, 0), t = std::max<int64>(y1, 0);
   int64 r = std::min<int64>(x2, mode.width), b = std::min<int64>(y2, mode.height);
   if (l >= r || t >= b) {
      // Nothing visible to refresh counts as success. FALSE is kept for an update the role
      // refused.
      return TRUE;
   }
   if (!MKSRole_UpdateRect((int32)l, (int32)t, (int32)r, (int32)b, full)) {
      return FALSE;
   }
   MKSHostOps_FlushUpdates();
   return TRUE;
}

void
MKS_GetScaledScreenSize(uint32 *width, uint32 *height)
{
   MKSModeInfo mode;
   MKSHostOps_GetMode(&mode);
   double h, v;
   MKSHostOps_GetScaleFactors(gMKS.localConsole, &h, &v);
   *width = (uint32)(mode.width * h);
   *height = (uint32)(mode.height * v);
}

void
MKS_WindowToGuest(int32 x, int32 y, int32 *gx, int32 *gy)
{
   double h, v;
   MKSHostOps_GetScaleFactors(gMKS.localConsole, &h, &v);
   *gx = (int32)(x / h);
   *gy = (int32)(y / v);
}

// Both directions truncate, so a round trip can lose a pixel: at factor 1.5, guest 3 becomes
// window 4, and window 4 becomes guest 2.
void
MKS_GuestToWindow(int32 x, int32 y, int32 *wx, int32 *wy)
{
   double h, v;
   MKSHostOps_GetScaleFactors(gMKS.localConsole, &h, &v);
   *wx = (int32)(x * h);
   *wy = (int32)(y * v);
}

void
MKS_WarpHostPointer(int32 x, int32 y)
{
   if (MKSX_IsWindowViewable()) {
      MKSX_WarpPointer(x, y);
   }
}

void
MKS_SetViewClip(int32 x, int32 y, int32 width, int32 height)
{
   // The mouse and the drawing side get the same rectangle; if only one were changed, pointer
   // positions would no longer match the picture.
   MKSMouse_SetViewport(x, y, width, height);
   MKSHostOps_SetViewClip(x, y, width, height);
}

Bool
MKS_IsFullScreen(void)
{
   // Counts as full screen already while the switch is under way.
   return gMKS.state == MKS_STATE_FULLSCREEN || gMKS.state == MKS_STATE_ENTERING_FULLSCREEN;
}

Bool
MKS_IsLocalConsoleActive(void)
{
   return gMKS.state != MKS_STATE_OFF && MKS_GetReleaseCount() == 0;
}

/* ---- deferred messages and requests ---- */

void
MKS_PostMsg(int severity, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   Defer(0, severity, FALSE, fmt, ap);
   va_end(ap);
}

void
MKS_PostHint(const MKSHint *hint, ...)
{
   va_list ap;
   va_start(ap, hint);
   Defer(1, hint->hintType, hint->defaultAnswer, hint->fmt, ap);
   va_end(ap);
}

// Packs the request into the pointer argument itself, so there is no memory to own or free. Unlike
// a deferred message, a request the poll loop refuses is not dropped quietly.
void
MKSPostRequest(uint32 type, Bool on, Bool mustSucceed)
{
   uint32 word = (type & 0xFFFF) | ((uint32)(on ? 1 : 0) << 16) |
                 ((uint32)(mustSucceed ? 1 : 0) << 24);
   if (MKSRole_PollCallbackAdd(2, RequestCB, (void *)(uintptr_t)word, 1, 0,
                               MKSRole_GetPollLock()) != 0) {
      NOT_IMPLEMENTED();
   }
}

void
MKS_RequestFullScreen(void)
{
   // Too early to act, so the request is only noted. MKS_Finalize or MKS_SetLocalConsole posts it
   // once both conditions hold.
   if (!gMKS.finalized || gMKS.localConsole == nullptr) {
      gMKS.fullScreenRequestPending = TRUE;
      return;
   }
   gMKS.fullScreenRequestPending = FALSE;
   MKSGrab_NoteFullScreenRequest();
   MKSFullScreenSwitch(TRUE, FALSE);
}

Bool
MKS_FullScreen(Bool on, Bool mustSucceed)
{
   // Only entering full screen is handed to thread 1; leaving runs on the caller's thread. TRUE
   // from the posted case means the request was queued, not that the switch worked.
   if (on && VThread_CurID() != 1) {
      MKSPostRequest(1, on, mustSucceed);
      return TRUE;
   }
   return MKSFullScreenSwitch(on, mustSucceed);
}

void
MKS_ChangeFullScreenResolution(void)
{
   if (VThread_CurID() != 1) {
      MKSPostRequest(2, FALSE, FALSE);
      return;
   }
   MKSGrab_ChangeFullScreenResolution();
}

Bool
MKS_ShowCursor(void)
{
   return gMKS.showCursor;
}

Bool
MKS_NoHostCursor(void)
{
   return gMKS.noHostCursor;
}

Bool
MKS_NoColorHostCursor(void)
{
   return gMKS.noColorHostCursor;
}

Bool
MKS_NoBeep(void)
{
   return gMKS.noBeep;
}

/* ---- the guest-to-host selection ---- */

int
MKS_SelectionState(void)
{
   return gMKS.selection.state;
}

void
MKS_SelectionRequest(void)
{
   gMKS.selection.state = MKS_SEL_REQUEST;
}

Bool
MKS_SelectionBegin(uint32 length)
{
   if (!gMKS.windowSystemAttached) {
      Log("MKS Backdoor get sel length is called while in headless\n");
      return FALSE;
   }
   // Longer selections are cut to the limit. The buffer has one byte more than the capacity for
   // the closing NUL.
   uint32 cap = length > MKS_SELECTION_MAX ? MKS_SELECTION_MAX : length;
   char *data = static_cast<char *>(malloc(cap + 1));
   ASSERT_MEM_ALLOC(data);
   free(gMKS.selection.data);
   gMKS.selection.data = data;
   gMKS.selection.capacity = cap;
   gMKS.selection.length = 0;
   gMKS.selection.data[0] = '\0';
   gMKS.selection.state = MKS_SEL_FILLING;
   // An empty selection gets no data to append, so this call completes it at once: length and
   // capacity are both 0.
   if (cap == 0) {
      MKS_SelectionAppend(nullptr, 0);
   }
   return TRUE;
}

void
MKS_SelectionAppend(const void *data, uint32 length)
{
   auto &s = gMKS.selection;
   if (s.state != MKS_SEL_FILLING) {
      return;
   }
   // Cannot go below zero, since length is only ever raised by an amount that fits. Bytes beyond
   // the announced length are ignored.
   uint32 room = s.capacity - s.length;
   uint32 n = length < room ? length : room;
   if (n != 0) {
      memcpy(s.data + s.length, data, n);
      s.length += n;
      s.data[s.length] = '\0';
   }
   // The last expected byte ends the transfer. The state goes idle first, so further data is
   // dropped, and then the text is offered to the host's selection and to the remote clients.
   if (s.length == s.capacity) {
      s.state = MKS_SEL_IDLE;
      MKSX_OwnSelection();
      MKSRemoteMgr_SetCutText(s.data, s.length);
   }
}

const char *
MKS_SelectionText(uint32 *length)
{
   *length = gMKS.selection.length;
   // The buffer still belongs to the selection and is freed by the next MKS_SelectionBegin,
   // power-on or power-off. It is null if no selection has been started since power-on.
   return gMKS.selection.data;
}

/* ---- the tick ---- */

void
MKSTick(void *)
{
   MKSRole_SetLocked(TRUE);
   if (gMKS.windowSystemAttached) {
      MKSX_ProcessQueuedEvents();
      // Handling events can detach the window system, so the flag is tested again before each
      // further step that uses the connection.
      if (gMKS.windowSystemAttached) {
         MKSHostKeyboard_ProcessKeys();
      }
      if (MKSKB_TypematicEnabled()) {
         // Before the first repeat of a key, the X queue is synchronised and read once more. A
         // release that was still on its way is then seen in time and does not turn into a
         // repeated key.
         if (MKSKeyFirstRepeatDue()) {
            if (gMKS.windowSystemAttached) {
               MKSX_Sync();
            }
            if (gMKS.windowSystemAttached) {
               MKSX_ProcessQueuedEvents();
            }
            if (gMKS.windowSystemAttached) {
               MKSHostKeyboard_ProcessKeys();
            }
         }
         MKSKeyRepeat();
      }
      MKSMouse_ProcessQueued();
   }
   Bool slowStep = FALSE;
   if (--gMKS.tick100 <= 0) {
      slowStep = TRUE;
      Bool fullish = gMKS.state == MKS_STATE_FULLSCREEN ||
                     gMKS.state == MKS_STATE_ENTERING_FULLSCREEN;
      // Full screen, or the way into it, uses its own preference. When it allows a screen saver
      // and the timeout has passed, the input is given back to the host.
      Bool allowed = fullish ? gMKS.fullscreenAllowScreenSaver
                             : gMKS.windowedAllowScreenSaver;
      if (MKS_IsGrabbed() && allowed && MKSX_ScreenSaverTimeoutExpired()) {
         MKSHardUngrab();
      }
      MKSHostOps_HandleVMGLPanic();
      MKSRemoteMgr_PushUpdates();
      gMKS.tick100 = 10;
      if (--gMKS.tick5s <= 0) {
         MKSRole_Periodic();
         MKSRemoteMgr_UpdateInputTimes();
         gMKS.tick5s = 50;
      }
   }
   // Servicing the socket may ask for the lock to stay held after the tick; only then is the
   // release below skipped.
   Bool keepLocked = FALSE;
   MKSRole_ServiceServerSocket(&keepLocked);
   MKSRemoteMgr_TuvexFlush();
   if (!keepLocked) {
      MKSRole_SetLocked(FALSE);
   }
   // Looked at on every tenth tick only. The poll lock is given up while overdue screenshots are
   // handled and taken back before returning to the poll loop.
   if (slowStep && MKSScreenShotMgr_HasPendingRequests()) {
      MKSRole_SetPollLocked(FALSE);
      MKSScreenShotMgr_PollOverdueScreenShots();
      MKSRole_SetPollLocked(TRUE);
   }
}

/*
 * The front end's cursor, scaling and watermark entries. A hidden cursor disappears
 * 100 ms later, so that a hide followed at once by a show does not flicker; a show in
 * between removes the old drawn copy at once.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "log.h"
#include "mksHostOpsFrontInt.h"
#include "mksHostOpsInt.h"
#include "mksRole.h"
#include "vm_assert.h"
#include "vthread.h"

namespace {

// Keeps the guest cursor, the console scale and the fading watermark in gHostOps and turns each
// change into calls on the primary, the root of the backend chain. To address part of the chain, a
// function pushes a filter, calls the primary and pops the filter again, so pushes and pops must
// balance. Cursor drawing works from one saved clip rectangle, and the old copy has to be erased
// before that rectangle is replaced. On one chosen window the host pointer can stand in for the
// drawn cursor. A cursor must be defined before it is shown or hidden.
MKSHostOpsBackend *
Primary()
{
   return gHostOps.primary;
}

// Erases at the rectangle last stored in gHostOps.clip, not at the current position, so it must
// run before the clip is replaced. A primary without a hideCursor slot is passed over.
void
HideClip(MKSHostOpsBackend *p)
{
   const RasterCursorClip &c = gHostOps.clip;
   if (p->hideCursor != nullptr) {
      p->hideCursor(p, c.dstX, c.dstY, c.width, c.height, c.srcX, c.srcY);
   }
}

void
ShowClip(MKSHostOpsBackend *p)
{
   const RasterCursorClip &c = gHostOps.clip;
   p->showCursor(p, c.dstX, c.dstY, c.width, c.height, c.srcX, c.srcY);
}

void InstallHostCursor(Bool show);

void
DeferredHideCB(void *)
{
   // Cleared before InstallHostCursor runs, since that calls FinishPendingHide, which would
   // otherwise try to remove this very callback and could hide the cursor a second time.
   gHostOps.hidePending = FALSE;
   if (gHostOps.hostCursorWindow != nullptr) {
      InstallHostCursor(FALSE);
      // Set after the call, because InstallHostCursor stores the host's answer in the same field.
      gHostOps.hostCursorInstalled = FALSE;
   }
   HideClip(Primary());
}

// Brings a waiting hide forward. The drawn copy is erased here if the callback was still queued
// and could be removed. With no hide pending it does nothing, so callers need not test first.
void
FinishPendingHide()
{
   if (!gHostOps.hidePending) {
      return;
   }
   gHostOps.hidePending = FALSE;
   if (MKSRole_PollCallbackRemove(2, DeferredHideCB, nullptr, 1)) {
      HideClip(Primary());
   }
}

Bool
LocalConsoleScaled()
{
   MKSHostOpsBackend *lc = MKS_GetLocalConsole();
   return lc != nullptr && MKSHostOps_IsScaled(lc);
}

// Offers the current cursor to the host pointer and records whether it was taken. Callers update
// cursor, scaledCursor and hostCursorWindow beforehand, because they are read here, and Primary()
// must not be null.
void
InstallHostCursor(Bool show)
{
   MKSHOSTOPS_THREAD_CHECK();
   FinishPendingHide();
   const SVGACursorData *cursor = LocalConsoleScaled() && gHostOps.scaledCursor != nullptr
                                     ? gHostOps.scaledCursor
                                     : gHostOps.cursor;
   // With MKS_NoColorHostCursor() true, a color cursor turns a show into an uninstall request. A
   // null cursor skips that test.
   Bool install = show && !(MKS_NoColorHostCursor() && cursor != nullptr &&
                            cursor->type == SVGA_CURSOR_TYPE_COLOR);
   Bool ok = MKSHostInstallHostCursor(install, cursor, Primary()->u.fwd.palette);
   // When the host pointer takes over from a visible drawn cursor, the drawn copy is erased on
   // that window's branch, or two cursors would be seen there. The old value of
   // hostCursorInstalled reveals the change, so the field is updated last.
   if (ok && !gHostOps.hostCursorInstalled && gHostOps.visible) {
      MKSHostOpsChain_PushBranchFilter(&gHostOps.chain, gHostOps.hostCursorWindow);
      HideClip(Primary());
      MKSHostOpsChain_PopFilter(&gHostOps.chain, gHostOps.hostCursorWindow);
   }
   gHostOps.hostCursorInstalled = ok;
}

void
SetCursorWindowCB(void *data)
{
   MKSHostOps_SetCursorWindow(static_cast<MKSHostOpsBackend *>(data));
}

void
RedrawCursorCB(void *data)
{
   MKSHostOps_RedrawCursor(static_cast<MKSHostOpsBackend *>(data));
}

// Makes a scale already stored in the leaf take effect: its node is chained again, then the scale,
// the cursor and a visible watermark are sent down its branch. The setters below store their
// values first and then come here. A leaf that has no node in the chain skips the rechaining.
void
ApplyScale(MKSHostOpsBackend *leaf)
{
   MKSHOSTOPS_THREAD_CHECK();
   MKSHostOpsChainNode *node = MKSHostOpsChain_FindNode(&gHostOps.chain, leaf);
   if (node != nullptr) {
      MKSHostOpsChain_Rechain(&gHostOps.chain, node);
   }
   MKSHostOpsChain_PushBranchFilter(&gHostOps.chain, leaf);
   Primary()->setScale(Primary(), &leaf->u.leaf.scale, leaf->u.leaf.flags);
   Primary()->defineCursor(Primary(), gHostOps.cursor);
   if (MKSHostOps_IsWatermarkVisible()) {
      MKSHostOpsDrawWatermark(gHostOps.wmX, gHostOps.wmY, gHostOps.wmAlpha);
   }
   MKSHostOpsChain_PopFilter(&gHostOps.chain, leaf);
   MKSVmdb_OnGuestResize(gHostOps.mode.width, gHostOps.mode.height);
}

}  // namespace

/* ---- cursor ---- */

void
MKSHostOpsReclipCursor(void)
{
   RasterCursorClip clip;
   memset(&clip, 0, sizeof clip);
   // With no cursor, or when clipping reports nothing to show, the clip becomes all zeros whatever
   // RasterCursor_ClipToScreen left in it, so a later hide or show works on an empty rectangle.
   if (gHostOps.cursor == nullptr ||
       !RasterCursor_ClipToScreen(&gHostOps.mode, gHostOps.cursor, gHostOps.posX,
                                  gHostOps.posY, &clip)) {
      memset(&clip, 0, sizeof clip);
   }
   gHostOps.clip = clip;
}

// Keeps the pointer itself, not a copy, so the cursor must stay valid until another one is
// defined. It is stored before InstallHostCursor is called, which reads it from gHostOps.
void
MKSHostOps_DefineCursor(const SVGACursorData *cursor)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   gHostOps.cursor = cursor;
   Primary()->defineCursor(Primary(), cursor);
   if (gHostOps.hostCursorWindow != nullptr && gHostOps.visible) {
      InstallHostCursor(TRUE);
   }
}

// Keeps the caller's pointer too; null sends InstallHostCursor back to the plain cursor. With a
// cursor window set and the cursor visible the change applies at once, otherwise at the next
// install.
void
MKSHostOps_SetScaledCursor(const SVGACursorData *cursor)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   gHostOps.scaledCursor = cursor;
   if (gHostOps.hostCursorWindow != nullptr && gHostOps.visible) {
      InstallHostCursor(TRUE);
   }
}

void
MKSHostOps_ShowCursor(int32 x, int32 y)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   if (gHostOps.cursor == nullptr) {
      Log("HostOps showCursor before defineCursor!\n");
      return;
   }
   // Must come before the new clip is stored below: a pending hide erases the old copy with the
   // rectangle still in gHostOps.clip.
   FinishPendingHide();
   if (gHostOps.hostCursorWindow != nullptr && !gHostOps.visible) {
      InstallHostCursor(TRUE);
   }
   // Stored before clipping, so that a position with nothing on the screen is still known to
   // MKSHostOpsReclipCursor and the position getters.
   gHostOps.posX = x;
   gHostOps.posY = y;
   RasterCursorClip clip;
   if (!RasterCursor_ClipToScreen(&gHostOps.mode, gHostOps.cursor, x, y, &clip)) {
      return;
   }
   gHostOps.clip = clip;
   // Cursor listeners are left out of the drawing. One exclude filter goes on per listener, and
   // the count ensures that the same number comes off again.
   int pushed = 0;
   for (HostOpsListener *l = gHostOps.listeners; l != nullptr; l = l->next) {
      MKSHostOpsChain_PushExcludeFilter(&gHostOps.chain, l->backend);
      pushed++;
   }
   ShowClip(Primary());
   while (pushed-- > 0) {
      MKSHostOpsChain_PopFilter(&gHostOps.chain, nullptr);
   }
   gHostOps.visible = TRUE;
}

// Marks the cursor hidden at once but leaves the drawn copy in place until DeferredHideCB runs,
// 100000 microseconds later. A second hide in that time returns early because visible is already
// false.
void
MKSHostOps_HideCursor(void)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   if (gHostOps.cursor == nullptr) {
      Log("HostOps hideCursor before defineCursor!\n");
      return;
   }
   if (!gHostOps.visible) {
      return;
   }
   if (!gHostOps.hidePending) {
      gHostOps.hidePending = TRUE;
      if (MKSRole_PollCallbackAdd(2, DeferredHideCB, nullptr, 1, 100000,
                                  MKSRole_GetPollLock()) != 0) {
         // If the callback cannot be queued, no timer will come to erase the copy, so the hide is
         // carried out directly.
         gHostOps.hidePending = FALSE;
         DeferredHideCB(nullptr);
      }
   }
   gHostOps.visible = FALSE;
}

// The position is filled in even when the result says that the cursor is hidden.
Bool
MKSHostOps_GetCursorPosition(int32 *x, int32 *y)
{
   *x = gHostOps.posX;
   *y = gHostOps.posY;
   return gHostOps.visible;
}

void
MKSHostOps_GetLastCursorPosition(int32 *x, int32 *y)
{
   *x = gHostOps.posX;
   *y = gHostOps.posY;
}

// The work is done on thread 1. A call from another thread is queued through SetCursorWindowCB
// without delay and returns at once, so the getters may still give the old window just afterwards.
void
MKSHostOps_SetCursorWindow(MKSHostOpsBackend *backend)
{
   if (Primary() == nullptr) {
      return;
   }
   if (VThread_CurID() != 1) {
      MKSRole_PollCallbackAdd(2, SetCursorWindowCB, backend, 1, 0, MKSRole_GetPollLock());
      return;
   }
   if (MKS_NoHostCursor()) {
      gHostOps.hostCursorWindow = nullptr;
      InstallHostCursor(FALSE);
   } else {
      // The window is stored first, because InstallHostCursor erases the drawn cursor on the
      // branch of hostCursorWindow. A null backend becomes an uninstall.
      gHostOps.hostCursorWindow = backend;
      InstallHostCursor(backend != nullptr && gHostOps.visible);
   }
}

// Puts the backend at the head of the list, after which shows pass it by, and erases a cursor
// already drawn there. Duplicates are not checked: adding a backend twice makes two entries, and
// one removal takes out one of them.
void
MKSHostOps_AddCursorListener(MKSHostOpsBackend *backend)
{
   MKSHOSTOPS_THREAD_CHECK();
   if (backend == nullptr) {
      return;
   }
   auto *l = static_cast<HostOpsListener *>(malloc(sizeof(HostOpsListener)));
   ASSERT_MEM_ALLOC(l);
   l->backend = backend;
   l->next = gHostOps.listeners;
   gHostOps.listeners = l;
   if (gHostOps.visible && gHostOps.cursor != nullptr) {
      MKSHostOpsChain_PushBranchFilter(&gHostOps.chain, backend);
      HideClip(Primary());
      MKSHostOpsChain_PopFilter(&gHostOps.chain, backend);
   }
}

void
MKSHostOps_RemoveCursorListener(MKSHostOpsBackend *backend)
{
   MKSHOSTOPS_THREAD_CHECK();
   // p points at the link leading to the entry, so the head and later entries are unlinked in the
   // same way. Returning after the free keeps the loop off the freed entry.
   for (HostOpsListener **p = &gHostOps.listeners; *p != nullptr; p = &(*p)->next) {
      if ((*p)->backend == backend) {
         HostOpsListener *l = *p;
         *p = l->next;
         free(l);
         // The backend was passed over while it was listed, so a visible cursor has to be drawn
         // there now.
         MKSHostOps_RedrawCursor(backend);
         return;
      }
   }
}

// Shows the saved clip again on one backend's branch. On thread 1 the result is 0, even with
// nothing to draw; on another thread it is the result of queueing the call.
int
MKSHostOps_RedrawCursor(MKSHostOpsBackend *backend)
{
   if (VThread_CurID() != 1) {
      return MKSRole_PollCallbackAdd(2, RedrawCursorCB, backend, 1, 0,
                                     MKSRole_GetPollLock());
   }
   if (backend == nullptr || gHostOps.cursor == nullptr) {
      return 0;
   }
   MKSHostOpsChain_PushBranchFilter(&gHostOps.chain, backend);
   if (gHostOps.visible) {
      ShowClip(Primary());
   }
   MKSHostOpsChain_PopFilter(&gHostOps.chain, backend);
   return 0;
}

Bool
MKSHostOps_CursorOverlaps(int32 x, int32 y, int32 width, int32 height)
{
   if (!gHostOps.visible || gHostOps.cursor == nullptr) {
      return FALSE;
   }
   const RasterCursorClip &c = Primary()->u.fwd.cursorClip;
   // The ranges are half-open: a cursor at dstX 10 with width 16 ends before 26, so a rectangle
   // starting at x 26 touches it without overlapping.
   return x < c.dstX + c.width && c.dstX < x + width && y < c.dstY + c.height &&
          c.dstY < y + height;
}

Bool
MKSHostOps_LocalConsoleShowsHostCursor(void)
{
   // The null test matters: without it, a missing local console and an unset cursor window would
   // compare equal.
   return gHostOps.hostCursorInstalled && MKS_GetLocalConsole() != nullptr &&
          gHostOps.hostCursorWindow == MKS_GetLocalConsole();
}

Bool
MKSHostOps_HostCursorShownBy(MKSHostOpsBackend *backend)
{
   return gHostOps.hostCursorInstalled && gHostOps.hostCursorWindow == backend;
}

MKSHostOpsBackend *
MKSHostOpsHostCursorWindow(void)
{
   return gHostOps.hostCursorWindow;
}

Bool
MKSHostOpsHostCursorInstalled(void)
{
   return gHostOps.hostCursorInstalled;
}

void
MKSHostOpsCursorExit(void)
{
   if (gHostOps.hidePending) {
      // Removed without erasing anything, so that the callback cannot fire after the front end has
      // shut down.
      MKSRole_PollCallbackRemove(2, DeferredHideCB, nullptr, 1);
      gHostOps.hidePending = FALSE;
   }
   while (gHostOps.listeners != nullptr) {
      HostOpsListener *l = gHostOps.listeners;
      gHostOps.listeners = l->next;
      free(l);
   }
}

void
MKSHostOpsForgetBackend(MKSHostOpsBackend *backend)
{
   for (HostOpsListener **p = &gHostOps.listeners; *p != nullptr; p = &(*p)->next) {
      if ((*p)->backend == backend) {
         HostOpsListener *l = *p;
         *p = l->next;
         free(l);
         // Leaves the loop but not the function, as the host-cursor window still has to be
         // checked. Unlike MKSHostOps_RemoveCursorListener there is no redraw, since the backend
         // is going away.
         break;
      }
   }
   // The record is destroyed at the next sweep: no pointer to it may outlive that.
   if (gHostOps.hostCursorWindow == backend) {
      gHostOps.hostCursorWindow = nullptr;
      gHostOps.hostCursorInstalled = FALSE;
   }
}

/* ---- scaling ---- */

void
MKSHostOps_SetScaleParams(MKSHostOpsBackend *console, const MKSScaleParams *params)
{
   if (console == nullptr) {
      Warning("MKSHostOps_SetScaleParams called with console NULL\n");
      return;
   }
   // The whole structure is copied here, while the three setters that follow change the mode and
   // its value and keep the remaining fields.
   console->u.leaf.scale = *params;
   ApplyScale(console);
}

void
MKSHostOps_SetScaleFactor(MKSHostOpsBackend *console, double factor)
{
   if (console == nullptr) {
      Warning("MKSHostOps_SetScaleFactor called with console NULL\n");
      return;
   }
   console->u.leaf.scale.mode = MKSSCALE_FACTOR;
   console->u.leaf.scale.value.factor = factor;
   ApplyScale(console);
}

void
MKSHostOps_SetScaleTargetWidth(MKSHostOpsBackend *console, uint32 width)
{
   if (console == nullptr) {
      Warning("MKSHostOps_SetScaleTargetWidth called with console NULL\n");
      return;
   }
   console->u.leaf.scale.mode = MKSSCALE_TARGET_WIDTH;
   console->u.leaf.scale.value.t.target = width;
   ApplyScale(console);
}

void
MKSHostOps_SetScaleTargetHeight(MKSHostOpsBackend *console, uint32 height)
{
   if (console == nullptr) {
      Warning("MKSHostOps_SetScaleTargetHeight called with console NULL\n");
      return;
   }
   console->u.leaf.scale.mode = MKSSCALE_TARGET_HEIGHT;
   console->u.leaf.scale.value.t.target = height;
   ApplyScale(console);
}

Bool
MKSHostOps_GetScaleParams(MKSHostOpsBackend *console, MKSScaleParams *out)
{
   if (console == nullptr) {
      return FALSE;
   }
   *out = console->u.leaf.scale;
   return TRUE;
}

// A null console counts as unscaled, 1.0 both ways, so MKSHostOps_IsScaled answers FALSE for it.
// Otherwise the factors depend on the stored parameters and the current guest mode, and a mode
// change can alter them.
void
MKSHostOps_GetScaleFactors(MKSHostOpsBackend *console, double *h, double *v)
{
   if (console == nullptr) {
      *h = 1.0;
      *v = 1.0;
      return;
   }
   MKSHostOps_ScaleFactors(&console->u.leaf.scale, gHostOps.mode.width,
                           gHostOps.mode.height, h, v);
}

Bool
MKSHostOps_IsScaled(MKSHostOpsBackend *console)
{
   double h, v;
   MKSHostOps_GetScaleFactors(console, &h, &v);
   // An exact test: a factor of 1.001 counts as scaled, and so would a NaN.
   return !(h == 1.0) || !(v == 1.0);
}

/* ---- watermark ---- */

void
MKSHostOps_StartWatermark(uint32 milliseconds)
{
   gHostOps.wmAlpha = 0.0f;
   // The delay is rounded to tenths of a second and placed ahead of the 61 steps of the fade. For
   // 250 ms this gives (250 + 50) / 100 + 61 = 64, so MKSHostOpsWatermarkStep passes three steps
   // at alpha 0 before the fade begins.
   gHostOps.wmCounter = (milliseconds + 50) / 100 + 61;
   // Centred with the size known at this moment, so the picture has to be installed first. A mode
   // 1024 wide and a picture 200 wide give 412.
   gHostOps.wmX = (int32)((gHostOps.mode.width - gHostOps.wmWidth) >> 1);
   gHostOps.wmY = (int32)((gHostOps.mode.height - gHostOps.wmHeight) >> 1);
}

Bool
MKSHostOps_IsWatermarkVisible(void)
{
   return gHostOps.wmPixels != nullptr && gHostOps.wmAlpha > 0.0f;
}

void
MKSHostOps_FullScreenOnHook(void)
{
}

void
MKSHostOpsDrawWatermark(int32 x, int32 y, float alpha)
{
   int64 x1, y1, x2, y2;
   // Uses the old position and alpha, so it must run before they are overwritten below. The update
   // has to cover both places: moving a watermark 50 wide from x 100 to x 120 gives the range 100
   // to 170.
   if (MKSHostOps_IsWatermarkVisible()) {
      x1 = std::min(x, gHostOps.wmX);
      y1 = std::min(y, gHostOps.wmY);
      x2 = (int64)std::max(x, gHostOps.wmX) + gHostOps.wmWidth;
      y2 = (int64)std::max(y, gHostOps.wmY) + gHostOps.wmHeight;
   } else {
      x1 = x;
      y1 = y;
      x2 = (int64)x + gHostOps.wmWidth;
      y2 = (int64)y + gHostOps.wmHeight;
   }
   gHostOps.wmX = x;
   gHostOps.wmY = y;
   gHostOps.wmAlpha = alpha;
   Primary()->drawWatermark(Primary(), 0, x, y, alpha);
   x1 = std::max<int64>(x1, 0);
   y1 = std::max<int64>(y1, 0);
   uint32 maxX = gHostOps.mode.width - 1, maxY = gHostOps.mode.height - 1;
   if ((uint32)x2 > maxX) {
      x2 = maxX;
   }
   if ((uint32)y2 > maxY) {
      y2 = maxY;
   }
   MKSHostOps_UpdateRect((int32)x1, (int32)y1, (int32)x2, (int32)y2);
   MKSHostOps_FlushUpdates();
}

void
MKSHostOpsWatermarkStep(void)
{
   if (gHostOps.wmCounter == 0) {
      return;
   }
   // Counts down through the fade: 60 to 41 rise from 0 in steps of 0.05, 40 to 26 hold 1.0, and
   // 25 to 0 fall by 0.04 a step back to 0. For example, k = 50 gives 10 * 0.05 = 0.5.
   uint32 k = gHostOps.wmCounter - 1;
   float alpha;
   if (k > 60) {
      alpha = 0.0f;
   } else if (k >= 41) {
      alpha = (float)(60 - k) * 0.05f;
   } else if (k >= 26) {
      alpha = 1.0f;
   } else {
      alpha = (float)k * 0.04f;
   }
   // Steps that leave alpha unchanged draw nothing. Without a picture the value is still kept up
   // to date.
   if (alpha != gHostOps.wmAlpha && gHostOps.wmPixels != nullptr) {
      MKSHostOpsDrawWatermark(gHostOps.wmX, gHostOps.wmY, alpha);
   } else {
      gHostOps.wmAlpha = alpha;
   }
   gHostOps.wmCounter--;
}

void
MKSHostOpsInstallWatermarkOwned(uint32 *pixels, uint32 width, uint32 height)
{
   // The old visibility and rectangle are read before the fields are reset, since that area must
   // be repainted afterwards. wmCounter is left alone, so a running fade goes on with the new
   // picture.
   Bool wasVisible = MKSHostOps_IsWatermarkVisible();
   int32 ox = gHostOps.wmX, oy = gHostOps.wmY;
   uint32 ow = gHostOps.wmWidth, oh = gHostOps.wmHeight;
   free(gHostOps.wmPixels);
   gHostOps.wmPixels = pixels;
   gHostOps.wmWidth = pixels != nullptr ? width : 0;
   gHostOps.wmHeight = pixels != nullptr ? height : 0;
   gHostOps.wmX = 0;
   gHostOps.wmY = 0;
   gHostOps.wmAlpha = 0.0f;
   gHostOps.wmReserved = 0;
   Primary()->setWatermark(Primary(), 0, gHostOps.wmWidth, gHostOps.wmHeight, pixels);
   if (wasVisible) {
      // Covers the old rectangle and the new picture at the origin. An old one at (412, 300) of
      // 200x100 and a new one of 64x64 give (0, 0) to (612, 400).
      MKSHostOps_UpdateRect(std::min(ox, 0), std::min(oy, 0),
                            std::max<int32>(ox + (int32)ow, (int32)gHostOps.wmWidth),
                            std::max<int32>(oy + (int32)oh, (int32)gHostOps.wmHeight));
      MKSHostOps_FlushUpdates();
   }
}

void
MKSHostOps_InstallWatermark(const uint32 *pixels, uint32 width, uint32 height)
{
   // A null picture or a zero size leaves copy null, which removes the current watermark.
   // Otherwise the caller keeps its own pixels and the copy passes to
   // MKSHostOpsInstallWatermarkOwned, which frees it at the next install.
   uint32 *copy = nullptr;
   if (pixels != nullptr && width != 0 && height != 0) {
      copy = static_cast<uint32 *>(malloc((size_t)width * height * 4));
      ASSERT_MEM_ALLOC(copy);
      memcpy(copy, pixels, (size_t)width * height * 4);
   }
   MKSHostOpsInstallWatermarkOwned(copy, width, height);
}

void
MKSHostOps_GetWatermarkState(uint32 *counter, float *alpha, int32 *x, int32 *y)
{
   *counter = gHostOps.wmCounter;
   *alpha = gHostOps.wmAlpha;
   *x = gHostOps.wmX;
   *y = gHostOps.wmY;
}

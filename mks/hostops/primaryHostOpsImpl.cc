/*
 * Forwarding nodes and the child adapter.
 */
#include "primaryHostOpsImpl.h"

#include <stdlib.h>

#include <algorithm>
#include <string.h>

#include "log.h"
#include "mksHostOpsChain.h"
#include "mksHostOpsInt.h"
#include "vm_assert.h"

namespace {

// Implements two kinds of node in a tree of drawing backends: a forwarding node, which repeats a
// call on its children, and an adapter, which lets such a node stand in another node's child list.
// A call enters through the function table, ForEachChild walks the children in the chain, and a
// child that lacks a drawing operation or refuses it has the area repainted through updateRect
// instead. The forwarding node also records the mode, palette, cursor, mono bitmap, watermark and
// backing store it was given, so that PrimaryHostOpsImplReplay can bring one child up to the same
// state. The init functions must fill the tables first, and attach must supply the chain and node
// before calls reach any child.
MKSHostOpsForwarding *
Fwd(MKSHostOpsBackend *b)
{
   return &b->u.fwd;
}

/*
 * Calls fn(child) for every accepted child; a child removed meanwhile is skipped. This
 * is the chain's iteration written out for the hot path: with no filter in force the
 * next child is the next entry, and the iterator is registered so that a removal
 * during fn steps it past the removed node. Filters pushed inside fn are popped again
 * before it returns, so none is in force at the next step either.
 */
template <class Fn>
inline void
ForEachChild(MKSHostOpsBackend *b, Fn fn)
{
   MKSHostOpsForwarding *f = Fwd(b);
   MKSHostOpsChain *chain = f->chain;
   // Before attach there is nothing to walk, so calls only update the node's own records.
   if (chain == nullptr || f->node == nullptr) {
      return;
   }
   // With filters in force the next entry may not be an accepted child, so the chain's own
   // iterator does the choosing.
   if (chain->filters != nullptr) {
      MKSHostOpsChainIterator it;
      MKSHostOpsChainPushNode(chain, &it, f->node);
      MKSHostOpsBackend *child;
      while ((child = MKSHostOpsChainPopBackend(chain, &it)) != nullptr) {
         if (!fn(child)) {
            break;
         }
      }
      MKSHostOpsChainRemoveIterator(chain, &it);
      return;
   }
   MKSHostOpsChainIterator it;
   it.current = f->node->children;
   it.next = chain->iterators;
   // The iterator lives on this stack frame, so each way out of the loop must unlink it again; fn
   // leaves early by returning false, not by jumping out.
   chain->iterators = &it;
   while (MKSHostOpsChainEntry *e = it.current) {
      // Step forward before calling fn: fn may cause e to be removed, and e must not be read after
      // that.
      it.current = e->next;
      if (!fn(e->node->backend)) {
         break;
      }
   }
   // Nested walks normally unlink in reverse order, which leaves this iterator at the head;
   // otherwise the chain has to search for it.
   if (chain->iterators == &it) {
      chain->iterators = it.next;
   } else {
      MKSHostOpsChainRemoveIterator(chain, &it);
   }
}

// A child that is not found in the chain counts as no leaf, so the cursor functions do not flush
// it.
Bool
ChildIsLeaf(MKSHostOpsBackend *b, MKSHostOpsBackend *child)
{
   MKSHostOpsChainNode *n = MKSHostOpsChain_FindNode(Fwd(b)->chain, child);
   return n != nullptr && MKSHostOpsChain_IsLeafKind(n->kind);
}

// True only while a host cursor is installed and this very leaf is its window; both can change
// between calls, so the answer is not kept.
Bool
ShowsHostCursor(MKSHostOpsBackend *leaf)
{
   return MKSHostOpsHostCursorInstalled() && MKSHostOpsHostCursorWindow() == leaf;
}

/* A child the cursor slots pass over: the host-cursor window, or a filter of only such. */
Bool
PassedOver(MKSHostOpsBackend *b, MKSHostOpsBackend *child)
{
   MKSHostOpsChainNode *n = MKSHostOpsChain_FindNode(Fwd(b)->chain, child);
   if (n == nullptr) {
      return FALSE;
   }
   if (MKSHostOpsChain_IsLeafKind(n->kind)) {
      return ShowsHostCursor(child);
   }
   // A filter without children is not passed over; without this test the loop below would run zero
   // times and report TRUE.
   if (n->children == nullptr) {
      return FALSE;
   }
   for (MKSHostOpsChainEntry *e = n->children; e != nullptr; e = e->next) {
      // One child that is itself a filter, or one leaf that is not the host-cursor window, is
      // enough for the filter to receive cursor calls.
      if (!MKSHostOpsChain_IsLeafKind(e->node->kind) || !ShowsHostCursor(e->node->backend)) {
         return FALSE;
      }
   }
   return TRUE;
}

/* ---- plain fan-out ---- */

void
FwdDestroy(MKSHostOpsBackend *b)
{
   // Only the bitmap copy is owned here; the cursor and watermark pointers belong to whoever
   // passed them in. The record itself is freed by the caller, as AdDestroy does.
   free(Fwd(b)->monoBits);
   Fwd(b)->monoBits = nullptr;
   Fwd(b)->monoCapacity = 0;
   b->destroy = nullptr;
}

void
FwdAttach(MKSHostOpsBackend *b, MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   Fwd(b)->chain = chain;
   Fwd(b)->node = node;
}

void
FwdSetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   MKSHostOpsForwarding *f = Fwd(b);
   MKSModeInfo copy = *mode;   // the caller's record may be a child's own copy
   f->mode = copy;
   // An empty clip means no cursor is drawn: after a mode change FwdShowCursor restores no old
   // area and FwdCopyRect repairs none until the cursor is shown again.
   f->cursorClip.width = 0;
   f->cursorClip.height = 0;
   f->bytesPerPixel = copy.bpp / 8;
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      c->setMode(c, &copy);
      return true;
   });
}

void
FwdSetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *entries, uint32 count,
               uint32 *flags)
{
   MKSHostOpsForwarding *f = Fwd(b);
   // Only a call with the store bit changes the recorded palette. At most 256 entries are kept, so
   // a count of 300 records 256, while the children still receive all 300.
   if ((*flags & MKSHOSTOPS_CMAP_STORE) != 0) {
      uint32 n = count > 256 ? 256 : count;
      f->paletteCount = (uint16)n;
      if (n != 0 && entries != nullptr) {
         // memmove allows entries to overlap the node's own palette.
         memmove(f->palette, entries, n * sizeof(MKSHostOpsColor));
      }
   }
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      // The flags word is shared by the children and may be changed by them; once it is zero
      // nothing is left to do and the remaining children are not called.
      if (*flags == 0) {
         return false;
      }
      if (c->setColormap != nullptr) {
         c->setColormap(c, entries, count, flags);
      }
      return true;
   });
}

void
FwdUpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      c->updateRect(c, x1, y1, x2, y2);
      return true;
   });
}

void
FwdFlush(MKSHostOpsBackend *b)
{
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->flush != nullptr) {
         c->flush(c);
      }
      return true;
   });
}

void
FwdSync(MKSHostOpsBackend *b)
{
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->sync != nullptr) {
         c->sync(c);
      }
      return true;
   });
}

/* ---- drawing with fallback ---- */

struct Fallback {
   // State of one drawing call while it goes round the children: the target rectangle, whether it
   // is visible, and whether prepareRect has run. One object serves one call, which is what limits
   // the hook to a single run however many children miss.
   MKSHostOpsBackend *b;
   Bool onScreen;
   Bool hookCalled;
   int32 x, y, w, h;

   void Hook()
   {
      if (hookCalled) {
         return;
      }
      // Set before the call, so the hook counts as done even when none is installed.
      hookCalled = TRUE;
      if (Fwd(b)->prepareRect != nullptr) {
         Fwd(b)->prepareRect(b, x, y, w, h);
      }
   }
   void Begin()
   {
      // While a movie is active the hook runs before any child draws; otherwise it waits for the
      // first child that misses.
      if (MKSHostOps_IsMovieActive() && onScreen) {
         Hook();
      }
   }
   void Miss(MKSHostOpsBackend *c)
   {
      // An off-screen target has nothing to repaint, so a miss there is dropped. updateRect takes
      // corners, not a size: x 10 with w 5 becomes 10 to 15.
      if (onScreen) {
         Hook();
         c->updateRect(c, x, y, x + w, y + h);
      }
   }
};

// Visible means the target starts at the mode's framebuffer offset and its first row lies inside
// the mode. Width, height and x are not examined.
Bool
DstOnScreen(MKSHostOpsBackend *b, uint32 dstOffset, uint32 y)
{
   return dstOffset == Fwd(b)->mode.fbOffset && y < Fwd(b)->mode.height;
}

// The pattern shared by the drawing calls: offer the operation to each child, and let Miss repaint
// where the slot is empty or returns FALSE. The caller gets TRUE regardless, since a refusal has
// been dealt with here.
Bool
FwdFillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32 dstPitch, uint32 pixel,
            uint32 rop, uint32 x, uint32 y, uint32 width, uint32 height)
{
   Fallback fb{b, DstOnScreen(b, dstOffset, y), FALSE, (int32)x, (int32)y, (int32)width,
               (int32)height};
   fb.Begin();
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->fillRect == nullptr ||
          !c->fillRect(c, dstOffset, dstPitch, pixel, rop, x, y, width, height)) {
         fb.Miss(c);
      }
      return true;
   });
   return TRUE;
}

Bool
FwdCopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
            uint32 srcY, uint32 rop, uint32 dstOffset, uint32 dstPitch, uint32 dstX,
            uint32 dstY, uint32 width, uint32 height)
{
   MKSHostOpsForwarding *f = Fwd(b);
   Fallback fb{b, DstOnScreen(b, dstOffset, dstY), FALSE, (int32)dstX, (int32)dstY,
               (int32)width, (int32)height};
   fb.Begin();

   // The part of a drawn cursor that the copy carries along, where it lands.
   miBox repair = {0, 0, 0, 0};
   Bool needRepair = FALSE;
   if (fb.onScreen && f->cursorClip.width > 0 && f->cursorClip.height > 0) {
      // Intersects the source rectangle with the last drawn cursor. The sums are 64-bit so that a
      // large offset plus a width cannot wrap. Source (90,90) of 20x20 and a 32x32 cursor at
      // (100,100) give 100 to 110 on both axes.
      int64 l = std::max<int64>(srcX, f->cursorClip.dstX);
      int64 t = std::max<int64>(srcY, f->cursorClip.dstY);
      int64 r = std::min<int64>((int64)srcX + width,
                                (int64)f->cursorClip.dstX + f->cursorClip.width);
      int64 bt = std::min<int64>((int64)srcY + height,
                                 (int64)f->cursorClip.dstY + f->cursorClip.height);
      if (l < r && t < bt) {
         // Moves the overlap by the copy's own distance, which is negative for a copy to the left
         // or upwards. With the destination at (190,90) the distance is (100,0), and the box to
         // repair is (200,100) to (210,110).
         int64 dx = (int64)dstX - srcX, dy = (int64)dstY - srcY;
         repair = {(int32)(l + dx), (int32)(t + dy), (int32)(r + dx), (int32)(bt + dy)};
         needRepair = TRUE;
      }
   }
   Bool repairHook = FALSE;

   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      Bool has = c->copyRect != nullptr;
      if (!has || !c->copyRect(c, srcOffset, srcPitch, srcX, srcY, rop, dstOffset,
                               dstPitch, dstX, dstY, width, height)) {
         fb.Miss(c);
      }
      // A child without copyRect needs no repair, because Miss has just repainted its whole
      // destination. Children flagged as keeping the cursor, and the host-cursor window, are left
      // out as well.
      if (has && needRepair && !(c->u.leaf.flags & MKSHOSTOPS_COPY_KEEPS_CURSOR) &&
          !ShowsHostCursor(c)) {
         // The repair box lies inside the destination, so a hook that already ran for the whole
         // destination covers it. Otherwise the hook runs once for the box alone, ahead of the
         // first repair.
         if (!fb.hookCalled && !repairHook) {
            repairHook = TRUE;
            if (f->prepareRect != nullptr) {
               f->prepareRect(b, repair.x1, repair.y1, repair.x2 - repair.x1,
                              repair.y2 - repair.y1);
            }
         }
         c->updateRect(c, repair.x1, repair.y1, repair.x2, repair.y2);
      }
      return true;
   });
   return TRUE;
}

Bool
FwdDrawImage(MKSHostOpsBackend *b, uint8 *pixels, uint32 pitch, uint32 depth, uint32 bpp,
             uint32 x, uint32 y, uint32 width, uint32 height, uint32 clipX, uint32 clipY,
             uint32 clipWidth, uint32 clipHeight, const uint32 *palette, uint32 paletteSize)
{
   // Only the part inside both image and clip can change. An image at x 10, 100 wide, with a clip
   // at 50, 20 wide, leaves 50 to 70. An empty result returns at once and no child is called.
   uint64 l = std::max<uint64>(x, clipX), t = std::max<uint64>(y, clipY);
   uint64 r = std::min<uint64>((uint64)x + width, (uint64)clipX + clipWidth);
   uint64 bt = std::min<uint64>((uint64)y + height, (uint64)clipY + clipHeight);
   if (l >= r || t >= bt) {
      return TRUE;
   }
   // No destination offset is passed, so only the top row decides visibility. The fallback
   // repaints the clipped part, while the children get the original image and clip.
   Fallback fb{b, t < Fwd(b)->mode.height, FALSE, (int32)l, (int32)t, (int32)(r - l),
               (int32)(bt - t)};
   fb.Begin();
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->drawImage == nullptr ||
          !c->drawImage(c, pixels, pitch, depth, bpp, x, y, width, height, clipX, clipY,
                        clipWidth, clipHeight, palette, paletteSize)) {
         fb.Miss(c);
      }
      return true;
   });
   return TRUE;
}

Bool
FwdAlphaBlend(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
              uint32 srcY, uint32 op, uint32 flags, uint32 srcAlpha, uint32 dstAlpha,
              uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY, uint32 width,
              uint32 height)
{
   Fallback fb{b, DstOnScreen(b, dstOffset, dstY), FALSE, (int32)dstX, (int32)dstY,
               (int32)width, (int32)height};
   fb.Begin();
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->alphaBlend == nullptr ||
          !c->alphaBlend(c, srcOffset, srcPitch, srcX, srcY, op, flags, srcAlpha,
                         dstAlpha, dstOffset, dstPitch, dstX, dstY, width, height)) {
         fb.Miss(c);
      }
      return true;
   });
   return TRUE;
}

// Same scheme as Fallback, written out because the hook here is drawMonoArea, which needs the
// bitmap position and both colours besides the rectangle.
Bool
FwdDrawMonoBitmap(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX,
                  uint32 dstY, uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   MKSHostOpsForwarding *f = Fwd(b);
   Bool onScreen = dstY < f->mode.height;
   Bool hookCalled = FALSE;
   auto hook = [&]() {
      if (!hookCalled) {
         hookCalled = TRUE;
         if (f->drawMonoArea != nullptr) {
            f->drawMonoArea(b, srcX, srcY, dstX, dstY, width, height, fg, bg);
         }
      }
   };
   if (MKSHostOps_IsMovieActive() && onScreen) {
      hook();
   }
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->drawMonoBitmap == nullptr ||
          !c->drawMonoBitmap(c, srcX, srcY, dstX, dstY, width, height, fg, bg)) {
         if (onScreen) {
            hook();
            c->updateRect(c, (int32)dstX, (int32)dstY, (int32)(dstX + width),
                          (int32)(dstY + height));
         }
      }
      return true;
   });
   return TRUE;
}

/* ---- cursor ---- */

void
FwdDefineCursor(MKSHostOpsBackend *b, const SVGACursorData *cursor)
{
   // The pointer is kept, not the data, so the cursor must stay valid until another is defined:
   // PrimaryHostOpsImplReplay hands it to children later. Null makes show and hide do nothing.
   Fwd(b)->cursor = cursor;
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->defineCursor != nullptr) {
         c->defineCursor(c, cursor);
      }
      return true;
   });
}

void
FwdShowCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 width, int32 height,
              int32 srcX, int32 srcY)
{
   MKSHostOpsForwarding *f = Fwd(b);
   if (f->cursor == nullptr) {
      return;
   }
   // The clip still holds the previous position; it is replaced only after the loop, so each child
   // restores the same old area.
   RasterCursorClip old = f->cursorClip;
   Bool first = TRUE;
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (PassedOver(b, c)) {
         return true;
      }
      // A child that does not handle the cursor itself gets the old area repainted first. Doing
      // this after showCursor would wipe the new image wherever the two areas overlap.
      if (!(c->u.leaf.flags & MKSHOSTOPS_DRAWS_CURSOR) && old.width > 0 && old.height > 0) {
         if (f->drawCursorArea != nullptr) {
            f->drawCursorArea(b, old.dstX, old.dstY, old.width, old.height);
         }
         c->updateRect(c, old.dstX, old.dstY, old.dstX + old.width, old.dstY + old.height);
      }
      // The new area is prepared once, before the first child that is not passed over; if all are
      // passed over the hook does not run for it.
      if (first) {
         first = FALSE;
         if (f->drawCursorArea != nullptr) {
            f->drawCursorArea(b, x, y, width, height);
         }
      }
      c->showCursor(c, x, y, width, height, srcX, srcY);
      // Leaves are flushed at once so that the cursor moves without waiting for the next flush;
      // filters are not flushed from here. A leaf must therefore have a flush function.
      if (ChildIsLeaf(b, c)) {
         c->flush(c);
      }
      return true;
   });
   // Recorded even if each child was passed over. FwdCopyRect and the next show rely on it.
   f->cursorClip = {x, y, width, height, srcX, srcY};
}

void
FwdHideCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 width, int32 height,
              int32 srcX, int32 srcY)
{
   MKSHostOpsForwarding *f = Fwd(b);
   if (f->cursor == nullptr) {
      return;
   }
   Bool hookCalled = FALSE;
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (PassedOver(b, c)) {
         return true;
      }
      // A child without hideCursor has the area repainted instead, after drawCursorArea has run
      // once for the whole call.
      if (c->hideCursor != nullptr) {
         c->hideCursor(c, x, y, width, height, srcX, srcY);
      } else {
         if (!hookCalled) {
            hookCalled = TRUE;
            if (f->drawCursorArea != nullptr) {
               f->drawCursorArea(b, x, y, width, height);
            }
         }
         c->updateRect(c, x, y, x + width, y + height);
      }
      if (ChildIsLeaf(b, c)) {
         c->flush(c);
      }
      return true;
   });
}

void
FwdDefineMonoBitmap(MKSHostOpsBackend *b, const uint8 *bits, uint32 width, uint32 height)
{
   MKSHostOpsForwarding *f = Fwd(b);
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->defineMonoBitmap != nullptr) {
         c->defineMonoBitmap(c, bits, width, height);
      }
      return true;
   });
   // One bit per pixel, with rows rounded up to whole bytes: a width of 10 and a height of 4 take
   // 2 bytes a row, 8 in all. The 64-bit arithmetic keeps the sum and product from wrapping before
   // the limit is tested.
   uint64 size = (uint64)height * ((width + 7ull) / 8);
   if (size > 0xFFFFFFFFull) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   // The buffer only grows, and a smaller bitmap reuses it. monoCapacity is thus the allocated
   // size, while the current extent is in monoWidth and monoHeight.
   if (f->monoBits == nullptr || f->monoCapacity < size) {
      free(f->monoBits);
      // One byte is allocated for an empty bitmap, so that monoBits is non-null and replay still
      // passes the empty definition on.
      f->monoBits = static_cast<uint8 *>(malloc(size == 0 ? 1 : size));
      ASSERT_MEM_ALLOC(f->monoBits);
      f->monoCapacity = (uint32)size;
   }
   if (size != 0) {
      memcpy(f->monoBits, bits, size);
   }
   f->monoWidth = width;
   f->monoHeight = height;
}

void
FwdSetWatermark(MKSHostOpsBackend *b, uint32 reserved, uint32 width, uint32 height,
                const uint32 *pixels)
{
   MKSHostOpsForwarding *f = Fwd(b);
   f->wmWidth = width;
   f->wmHeight = height;
   // Kept by reference like the cursor: the pixels must outlive their use by later replays.
   f->wmPixels = pixels;
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->setWatermark != nullptr) {
         c->setWatermark(c, reserved, width, height, pixels);
      }
      return true;
   });
}

void
FwdDrawWatermark(MKSHostOpsBackend *b, uint32 reserved, int32 x, int32 y, float alpha)
{
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->drawWatermark != nullptr) {
         c->drawWatermark(c, reserved, x, y, alpha);
      }
      return true;
   });
}

void
FwdSetScale(MKSHostOpsBackend *b, const MKSScaleParams *scale, uint32 flags)
{
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->setScale != nullptr) {
         c->setScale(c, scale, flags);
      }
      return true;
   });
}

Bool
FwdProbe(MKSHostOpsBackend *b, uint32 a, uint32 b2, uint32 c3, uint32 d)
{
   // Each child is probed even after one has said no, and a child without a probe does not count
   // against the result. With no children the answer is TRUE.
   Bool all = TRUE;
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->probe != nullptr && !c->probe(c, a, b2, c3, d)) {
         all = FALSE;
      }
      return true;
   });
   return all;
}

Bool
FwdVideoFlush(MKSHostOpsBackend *b, const MKSVideoFrame *frame)
{
   MKSHostOpsForwarding *f = Fwd(b);
   Bool overlayOn = frame->overlay != nullptr && frame->overlay->enabled != 0;
   bool moved = false;
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      Bool ok = c->videoFlush != nullptr && c->videoFlush(c, frame);
      // A failed flush matters only while the overlay is enabled; frames without one are allowed
      // to fail quietly.
      if (!ok && overlayOn) {
         if (c->videoFlush == nullptr) {
            // Marked before the rechain below, so that the chain can see that this child has no
            // video path of its own.
            c->u.leaf.needsConversion = TRUE;
         }
         MKSHostOpsChainNode *n = MKSHostOpsChain_FindNode(f->chain, c);
         // Rechaining changes the child list during the walk, which is why ForEachChild registers
         // its iterator with the chain.
         if (MKSHostOpsChain_Rechain(f->chain, n)) {
            moved = true;
         } else if (MKSHostOpsClaimVideoFlushLog()) {
            Log("PrimaryHostOpsImplForwardvideoFlush: VideoFlush failed, but the leaf "
                "seems happy\n");
         }
      }
      return true;
   });
   /*
    * A leaf that could not show the frame now sits below a filter that draws it: the
    * same frame goes down once more, so the first frame of a stream is not lost (a VM
    * may send one frame and keep it).
    */
   static bool again;
   // The static flag is shared by all forwarding nodes, so a nested node does not start another
   // repeat. A frame is repeated at most once even if the second pass rechains again.
   if (moved && !again) {
      again = true;
      FwdVideoFlush(b, frame);
      again = false;
   }
   return TRUE;
}

void
FwdSetViewClip(MKSHostOpsBackend *b, int32 x, int32 y, int32 width, int32 height)
{
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->setViewClip != nullptr) {
         c->setViewClip(c, x, y, width, height);
      }
      return true;
   });
}

void
FwdExtendedOp(MKSHostOpsBackend *b, uint32 a, uint32 b2, uint32 c3)
{
   ForEachChild(b, [&](MKSHostOpsBackend *c) {
      if (c->extendedOp != nullptr) {
         c->extendedOp(c, a, b2, c3);
      }
      return true;
   });
}

// Writes the node's store into the caller's record, whereas AdBackingStore reads from that record.
// Callers in this code therefore pass a scratch copy.
void
FwdBackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   *store = Fwd(b)->store;
}

void
FwdSetBackingStore(MKSHostOpsBackend *b, const MKSHostOpsBackingStore *store)
{
   MKSHostOpsForwarding *f = Fwd(b);
   MKSHostOpsBackingStore old = f->store;
   // The order matters: record the new store, give it to the children, and only then release the
   // old one, so that they are told of the new memory before the old goes away.
   f->store = *store;
   if (f->chain != nullptr) {
      ForEachChild(b, [&](MKSHostOpsBackend *c) {
         // A fresh copy for each child, because backingStore may write to it, as FwdBackingStore
         // does.
         MKSHostOpsBackingStore copy = f->store;
         c->backingStore(c, &copy);
         return true;
      });
   }
   // Setting a store with the same base again must not free memory that is still in use.
   if (old.base != store->base) {
      PrimaryHostOpsImpl_FreeStore(&old);
   }
}

// The backend doubles as its own operations table, which relies on the record beginning with that
// layout. The pointer lives no longer than b.
const MKSHostOpsOps *
FwdGetOverlayOps(MKSHostOpsBackend *b)
{
   return reinterpret_cast<const MKSHostOpsOps *>(b);
}

/* ---- the child adapter ---- */

PrimaryHostOpsImplChild *
Ad(MKSHostOpsBackend *b)
{
   // Relies on base standing at the start of the adapter, so that both pointers have the same
   // address.
   return reinterpret_cast<PrimaryHostOpsImplChild *>(b);
}

MKSHostOpsBackend *
W(MKSHostOpsBackend *b)
{
   return Ad(b)->wrapped;
}

// Judges by the adapter's own copy of the mode, which AdSetMode records; before the first mode its
// height is zero and no row passes.
Bool
AdOnScreen(MKSHostOpsBackend *b, uint32 offset, uint32 y)
{
   return offset == Ad(b)->mode.fbOffset && y < Ad(b)->mode.height;
}

// The adapter owns the wrapped backend and frees it here. Its own memory is left to the caller,
// but the contents are cleared, so PrimaryHostOpsImplChild_Wrapped no longer recognises it.
void
AdDestroy(MKSHostOpsBackend *b)
{
   MKSHostOpsBackend *w = W(b);
   if (w != nullptr) {
      if (w->destroy != nullptr) {
         w->destroy(w);
      }
      free(w);
   }
   memset(Ad(b), 0, sizeof(PrimaryHostOpsImplChild));
}

void
AdAttach(MKSHostOpsBackend *b, MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   // The wrapped node receives the adapter's place in the chain, so its walks visit the children
   // listed under that place.
   if (W(b)->attach != nullptr) {
      W(b)->attach(W(b), chain, node);
   }
}

void
AdSetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   Ad(b)->mode = *mode;
   // setMode, updateRect and showCursor are called without a test: a wrapped backend must supply
   // these three.
   W(b)->setMode(W(b), mode);
}

void
AdSetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *e, uint32 n, uint32 *flags)
{
   if (W(b)->setColormap != nullptr) {
      W(b)->setColormap(W(b), e, n, flags);
   }
}

void
AdUpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   W(b)->updateRect(W(b), x1, y1, x2, y2);
}

void
AdFlush(MKSHostOpsBackend *b)
{
   if (W(b)->flush != nullptr) {
      W(b)->flush(W(b));
   }
}

void
AdSync(MKSHostOpsBackend *b)
{
   if (W(b)->sync != nullptr) {
      W(b)->sync(W(b));
   }
}

Bool
AdFillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32 dstPitch, uint32 pixel,
           uint32 rop, uint32 x, uint32 y, uint32 width, uint32 height)
{
   // FALSE sends the operation back to the parent, which repaints through updateRect if it finds
   // the target visible. The wrapped node therefore sees no off-screen fills.
   if (!AdOnScreen(b, dstOffset, y) || W(b)->fillRect == nullptr) {
      return FALSE;
   }
   return W(b)->fillRect(W(b), dstOffset, dstPitch, pixel, rop, x, y, width, height);
}

Bool
AdCopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
           uint32 srcY, uint32 rop, uint32 dstOffset, uint32 dstPitch, uint32 dstX,
           uint32 dstY, uint32 width, uint32 height)
{
   // Both ends must be on screen: a copy out of off-screen memory is refused, and the parent
   // repaints the destination instead.
   if (!AdOnScreen(b, dstOffset, dstY) || !AdOnScreen(b, srcOffset, srcY) ||
       W(b)->copyRect == nullptr) {
      return FALSE;
   }
   return W(b)->copyRect(W(b), srcOffset, srcPitch, srcX, srcY, rop, dstOffset, dstPitch,
                         dstX, dstY, width, height);
}

Bool
AdDrawImage(MKSHostOpsBackend *b, uint8 *pixels, uint32 pitch, uint32 depth, uint32 bpp,
            uint32 x, uint32 y, uint32 width, uint32 height, uint32 clipX, uint32 clipY,
            uint32 clipWidth, uint32 clipHeight, const uint32 *palette, uint32 paletteSize)
{
   if (W(b)->drawImage == nullptr) {
      return FALSE;
   }
   return W(b)->drawImage(W(b), pixels, pitch, depth, bpp, x, y, width, height, clipX,
                          clipY, clipWidth, clipHeight, palette, paletteSize);
}

Bool
AdAlphaBlend(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
             uint32 srcY, uint32 op, uint32 flags, uint32 srcAlpha, uint32 dstAlpha,
             uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY, uint32 width,
             uint32 height)
{
   // As for copies, the source must be on screen as well as the destination.
   if (!AdOnScreen(b, dstOffset, dstY) || !AdOnScreen(b, srcOffset, srcY) ||
       W(b)->alphaBlend == nullptr) {
      return FALSE;
   }
   return W(b)->alphaBlend(W(b), srcOffset, srcPitch, srcX, srcY, op, flags, srcAlpha,
                           dstAlpha, dstOffset, dstPitch, dstX, dstY, width, height);
}

void
AdDefineCursor(MKSHostOpsBackend *b, const SVGACursorData *cursor)
{
   if (W(b)->defineCursor != nullptr) {
      W(b)->defineCursor(W(b), cursor);
   }
}

void
AdShowCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32 sx, int32 sy)
{
   W(b)->showCursor(W(b), x, y, w, h, sx, sy);
}

void
AdHideCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32 sx, int32 sy)
{
   // The adapter's own slot is always filled, so the parent does not repaint on its behalf;
   // without a wrapped hideCursor nothing happens.
   if (W(b)->hideCursor != nullptr) {
      W(b)->hideCursor(W(b), x, y, w, h, sx, sy);
   }
}

void
AdDefineMonoBitmap(MKSHostOpsBackend *b, const uint8 *bits, uint32 width, uint32 height)
{
   if (W(b)->defineMonoBitmap != nullptr) {
      W(b)->defineMonoBitmap(W(b), bits, width, height);
   }
}

Bool
AdDrawMonoBitmap(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY,
                 uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   if (W(b)->drawMonoBitmap == nullptr) {
      return FALSE;
   }
   return W(b)->drawMonoBitmap(W(b), srcX, srcY, dstX, dstY, width, height, fg, bg);
}

void
AdSetWatermark(MKSHostOpsBackend *b, uint32 r, uint32 w, uint32 h, const uint32 *p)
{
   if (W(b)->setWatermark != nullptr) {
      W(b)->setWatermark(W(b), r, w, h, p);
   }
}

void
AdDrawWatermark(MKSHostOpsBackend *b, uint32 r, int32 x, int32 y, float alpha)
{
   if (W(b)->drawWatermark != nullptr) {
      W(b)->drawWatermark(W(b), r, x, y, alpha);
   }
}

void
AdSetScale(MKSHostOpsBackend *b, const MKSScaleParams *scale, uint32 flags)
{
   if (W(b)->setScale != nullptr) {
      W(b)->setScale(W(b), scale, flags);
   }
}

Bool
AdProbe(MKSHostOpsBackend *b, uint32 a, uint32 b2, uint32 c, uint32 d)
{
   // A missing probe answers TRUE, the same result FwdProbe gives for a child that has none.
   return W(b)->probe != nullptr ? W(b)->probe(W(b), a, b2, c, d) : TRUE;
}

Bool
AdVideoFlush(MKSHostOpsBackend *b, const MKSVideoFrame *frame)
{
   // A missing videoFlush reports failure. The parent then tries to rechain, but does not set
   // needsConversion, since the adapter's own slot is filled.
   return W(b)->videoFlush != nullptr && W(b)->videoFlush(W(b), frame);
}

void
AdSetViewClip(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h)
{
   if (W(b)->setViewClip != nullptr) {
      W(b)->setViewClip(W(b), x, y, w, h);
   }
}

void
AdExtendedOp(MKSHostOpsBackend *b, uint32 a, uint32 b2, uint32 c)
{
   if (W(b)->extendedOp != nullptr) {
      W(b)->extendedOp(W(b), a, b2, c);
   }
}

void
AdBackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   // The store goes to the wrapped filter through the factory, not through its backingStore slot,
   // which in a forwarding node would only read the node's store back. Without a factory or its
   // setter the call does nothing.
   const MKSHostOpsFilterFactory *factory = MKSHostOpsChain_GetFilterFactory();
   if (factory != nullptr && factory->setSourceStore != nullptr) {
      factory->setSourceStore(W(b), store);
   }
}

}  // namespace

// Writes the slots, the hooks and store.shmId and nothing else. The record must arrive zeroed,
// since chain, monoBits, cursor, mode and the rest are tested against null or zero before their
// first use.
Bool
PrimaryHostOpsImpl_Init(MKSHostOpsBackend *b)
{
   b->destroy = FwdDestroy;
   b->attach = FwdAttach;
   b->setMode = FwdSetMode;
   b->setColormap = FwdSetColormap;
   b->updateRect = FwdUpdateRect;
   b->flush = FwdFlush;
   b->sync = FwdSync;
   b->fillRect = FwdFillRect;
   b->copyRect = FwdCopyRect;
   b->drawImage = FwdDrawImage;
   b->alphaBlend = FwdAlphaBlend;
   b->defineCursor = FwdDefineCursor;
   b->showCursor = FwdShowCursor;
   b->hideCursor = FwdHideCursor;
   b->defineMonoBitmap = FwdDefineMonoBitmap;
   b->drawMonoBitmap = FwdDrawMonoBitmap;
   b->setWatermark = FwdSetWatermark;
   b->drawWatermark = FwdDrawWatermark;
   b->setScale = FwdSetScale;
   b->probe = FwdProbe;
   b->videoFlush = FwdVideoFlush;
   b->setViewClip = FwdSetViewClip;
   b->extendedOp = FwdExtendedOp;
   b->backingStore = FwdBackingStore;
   MKSHostOpsForwarding *f = Fwd(b);
   f->setBackingStore = FwdSetBackingStore;
   f->getOverlayOps = FwdGetOverlayOps;
   f->getFrame = nullptr;
   // The hooks are optional and tested before each call. Whoever wants them must set them after
   // this function, which clears them.
   f->prepareRect = nullptr;
   f->drawCursorArea = nullptr;
   f->drawMonoArea = nullptr;
   // Zero is a valid System V shared memory id, so a cleared field would not show that there is no
   // segment.
   f->store.shmId = -1;
   return TRUE;
}

// Gives one child the state recorded by the forwarding calls. The store and mode come first; the
// palette, cursor, bitmap and watermark follow only where a value is recorded and the child has
// the slot.
void
PrimaryHostOpsImplReplay(MKSHostOpsBackend *node, MKSHostOpsBackend *child)
{
   MKSHostOpsForwarding *f = Fwd(node);
   MKSHostOpsBackingStore store = f->store;
   child->backingStore(child, &store);
   // Without a mode the child has only the store to learn; the rest reaches it through the normal
   // calls once a mode is set.
   if (f->mode.width == 0 || f->mode.height == 0) {
      return;
   }
   MKSModeInfo mode = f->mode;
   child->setMode(child, &mode);
   if (f->mode.kind == MKS_MODE_KIND_COLORMAPPED && f->paletteCount != 0 &&
       child->setColormap != nullptr) {
      // The flags are a local variable because setColormap takes a pointer and may change them.
      uint32 flags = MKSHOSTOPS_CMAP_STORE | MKSHOSTOPS_CMAP_NOT_NEW |
                     (MKSHostOps_IsFullScreen() ? MKSHOSTOPS_CMAP_FULLSCREEN : 0);
      child->setColormap(child, f->palette, f->paletteCount, &flags);
   }
   if (f->cursor != nullptr && child->defineCursor != nullptr) {
      child->defineCursor(child, f->cursor);
   }
   if (f->monoBits != nullptr && child->defineMonoBitmap != nullptr) {
      child->defineMonoBitmap(child, f->monoBits, f->monoWidth, f->monoHeight);
   }
   if (f->wmPixels != nullptr && child->setWatermark != nullptr) {
      child->setWatermark(child, f->wmReserved, f->wmWidth, f->wmHeight, f->wmPixels);
   }
}

void
PrimaryHostOpsImpl_FreeStore(MKSHostOpsBackingStore *store)
{
   // With a base but no segment the memory is not freed here, only forgotten. Clearing both
   // pointers means that a second call on the same record frees nothing.
   if (store->base != nullptr) {
      if (store->segment != nullptr) {
         XCanvas_FreeMemory(static_cast<XCanvasMemory *>(store->segment));
      }
      store->base = nullptr;
      store->segment = nullptr;
   }
   store->size = 0;
}

void
PrimaryHostOpsImplChild_Init(PrimaryHostOpsImplChild *a, MKSHostOpsBackend *node)
{
   memset(a, 0, sizeof *a);
   MKSHostOpsBackend *b = &a->base;
   b->destroy = AdDestroy;
   b->attach = AdAttach;
   b->setMode = AdSetMode;
   b->setColormap = AdSetColormap;
   b->updateRect = AdUpdateRect;
   b->flush = AdFlush;
   b->sync = AdSync;
   b->fillRect = AdFillRect;
   b->copyRect = AdCopyRect;
   b->drawImage = AdDrawImage;
   b->alphaBlend = AdAlphaBlend;
   b->defineCursor = AdDefineCursor;
   b->showCursor = AdShowCursor;
   b->hideCursor = AdHideCursor;
   b->defineMonoBitmap = AdDefineMonoBitmap;
   b->drawMonoBitmap = AdDrawMonoBitmap;
   b->setWatermark = AdSetWatermark;
   b->drawWatermark = AdDrawWatermark;
   b->setScale = AdSetScale;
   b->probe = AdProbe;
   b->videoFlush = AdVideoFlush;
   b->setViewClip = AdSetViewClip;
   b->extendedOp = AdExtendedOp;
   b->backingStore = AdBackingStore;
   // Both flags make the parent leave cursor upkeep to the wrapped node: FwdShowCursor does not
   // repaint the old area for an adapter, and FwdCopyRect does not repair one.
   b->u.leaf.flags = MKSHOSTOPS_DRAWS_CURSOR | MKSHOSTOPS_COPY_KEEPS_CURSOR;
   // Takes ownership: AdDestroy passes this pointer to free, so the node must come from malloc or
   // calloc.
   a->wrapped = node;
}

PrimaryHostOpsImplChild *
PrimaryHostOpsImplChild_Create(MKSHostOpsBackend *node)
{
   // The chain frees adapters as backend records: allocate the whole backend size.
   size_t size = std::max(sizeof(PrimaryHostOpsImplChild), sizeof(MKSHostOpsBackend));
   auto *a = static_cast<PrimaryHostOpsImplChild *>(calloc(1, size));
   // On failure the node has not been taken over and still belongs to the caller.
   if (a == nullptr) {
      return nullptr;
   }
   PrimaryHostOpsImplChild_Init(a, node);
   return a;
}

// Adapters carry no type field and are recognised by their destroy function. Null, any other
// backend and an adapter already destroyed all give null.
MKSHostOpsBackend *
PrimaryHostOpsImplChild_Wrapped(MKSHostOpsBackend *b)
{
   return b != nullptr && b->destroy == AdDestroy ? Ad(b)->wrapped : nullptr;
}

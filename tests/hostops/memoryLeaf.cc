/*
 * Gives each leaf a calloc'd slot record that points to a MemLeaf, which the slot functions
 * recover through L. setMode sizes the mirror and backingStore supplies the guest pixels; until
 * both have come, Refresh copies nothing. After that updateRect copies rectangles out of the
 * store, while fillRect and copyRect draw straight into the mirror. Display and Expected compose
 * the cursor with the same raster routine, one over the mirror and one over a fresh copy of the
 * store, so the two can be compared byte for byte. The pass filter hands the primary's store on to
 * its child backends.
 */
#include "memoryLeaf.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "primaryHostOpsImpl.h"
#include "raster.h"

namespace {

// base must stay the first member: L casts the backend pointer straight to this record.
struct MemLeafRec {
   MKSHostOpsBackend base;
   MemLeaf *self;
};

MemLeaf *
L(MKSHostOpsBackend *b)
{
   return reinterpret_cast<MemLeafRec *>(b)->self;
}

std::string
Fmt(const char *fmt, ...)
{
   char buf[160];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   return buf;
}

// Deletes only the C++ half; the record belongs to the chain. The flag lives outside the leaf, so
// a test can still read it afterwards.
void
Destroy(MKSHostOpsBackend *b)
{
   MemLeaf *l = L(b);
   if (l->destroyedFlag != nullptr) {
      *l->destroyedFlag = true;
   }
   delete l;
}

void
SetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   MemLeaf *l = L(b);
   l->mode = *mode;
   // A new mode starts from a black mirror, whatever the old one held: 640x480 at 16 bpp gives
   // 614400 zero bytes. The cast makes the product size_t throughout.
   l->clean.assign((size_t)mode->width * mode->height * (mode->bpp / 8), 0);
   l->shown = false;
   l->Note(Fmt("setMode %ux%ux%u", mode->width, mode->height, mode->bpp));
}

void
SetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *, uint32 count, uint32 *flags)
{
   MemLeaf *l = L(b);
   // Logged before the clearing below, so the line keeps the flags as they came in.
   l->Note(Fmt("setColormap %u %u", count, *flags));
   if (l->caps.clearsCmapFlags) {
      *flags = 0;
   }
}

void
UpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   MemLeaf *l = L(b);
   l->Note(Fmt("updateRect %d %d %d %d", x1, y1, x2, y2));
   l->Refresh(x1, y1, x2, y2);
   if (l->onUpdate) {
      // The callback is moved to a local because it may delete the leaf, and a function must not
      // be destroyed while it runs. Clearing the member first also lets the callback arm a new
      // one.
      auto fn = std::move(l->onUpdate);
      l->onUpdate = nullptr;
      fn();   // may remove this very leaf: l is not touched afterwards
   }
}

void
Flush(MKSHostOpsBackend *b)
{
   L(b)->flushes++;
}

Bool
OnScreen(MemLeaf *l, uint32 offset, uint32 pitch, uint32 x, uint32 y, uint32 w, uint32 h)
{
   // Offset and pitch must match the mode exactly, so drawing to other memory is refused. The sums
   // are 64-bit: x = 0xFFFFFFFF with w = 2 would wrap to 1 and pass.
   return offset == l->mode.fbOffset && pitch == l->mode.bytesPerLine &&
          (uint64)x + w <= l->mode.width && (uint64)y + h <= l->mode.height;
}

Bool
FillRect(MKSHostOpsBackend *b, uint32 off, uint32 pitch, uint32 pixel, uint32 rop,
         uint32 x, uint32 y, uint32 w, uint32 h)
{
   MemLeaf *l = L(b);
   l->Note(Fmt("fillRect %u %u %u %u", x, y, w, h));
   // Refused calls are already in the log at this point. The offset and pitch describe the store
   // and serve only for this check; the drawing uses the mirror's own packed pitch.
   if (!OnScreen(l, off, pitch, x, y, w, h) || l->clean.empty()) {
      return FALSE;
   }
   if (w && h) {
      Raster_ROPFillRect(l->clean.data(), l->Pitch(), l->Bpp(), pixel, rop, x, y, w, h);
   }
   return TRUE;
}

Bool
CopyRect(MKSHostOpsBackend *b, uint32 so, uint32 sp, uint32 sx, uint32 sy, uint32 rop,
         uint32 dof, uint32 dp, uint32 dx, uint32 dy, uint32 w, uint32 h)
{
   MemLeaf *l = L(b);
   l->Note(Fmt("copyRect %u %u %u %u %u %u", sx, sy, dx, dy, w, h));
   if (!OnScreen(l, so, sp, sx, sy, w, h) || !OnScreen(l, dof, dp, dx, dy, w, h) ||
       l->clean.empty()) {
      return FALSE;
   }
   if (w && h) {
      Raster_ROPCopyRect(l->clean.data(), l->Pitch(), l->clean.data(), l->Pitch(), l->Bpp(),
                         sx, sy, rop, dx, dy, w, h);
   }
   return TRUE;
}

void
DefineCursor(MKSHostOpsBackend *b, const SVGACursorData *c)
{
   // Only the pointer is kept, so the cursor data must outlive its use by Display.
   L(b)->cursor = c;
   L(b)->Note(c ? "defineCursor" : "defineCursor NULL");
}

void
ShowCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32 sx, int32 sy)
{
   MemLeaf *l = L(b);
   l->Note(Fmt("showCursor %d %d %d %d", x, y, w, h));
   l->shown = true;
   l->shownClip = {x, y, w, h, sx, sy};
}

void
HideCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32, int32)
{
   MemLeaf *l = L(b);
   l->Note(Fmt("hideCursor %d %d %d %d", x, y, w, h));
   l->shown = false;
}

void
DefineMono(MKSHostOpsBackend *b, const uint8 *, uint32 w, uint32 h)
{
   L(b)->Note(Fmt("defineMonoBitmap %u %u", w, h));
}

void
SetWatermark(MKSHostOpsBackend *b, uint32, uint32 w, uint32 h, const uint32 *)
{
   L(b)->Note(Fmt("setWatermark %u %u", w, h));
}

Bool
VideoFlush(MKSHostOpsBackend *b, const MKSVideoFrame *)
{
   L(b)->Note("videoFlush");
   return L(b)->caps.videoOk;
}

void
BackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   // Copies the descriptor, not the pixels: the mirror stays as it was until the next updateRect.
   L(b)->store = *store;
   L(b)->Note("backingStore");
}

}  // namespace

void
MemLeaf::Refresh(int32 x1, int32 y1, int32 x2, int32 y2)
{
   // Clipped in int64 so that negative corners compare correctly with the unsigned mode size. The
   // right and bottom edges are exclusive: -5,-5,10,20 becomes 0,0,10,20, a copy 10 wide and 20
   // high.
   int64 l = std::max<int64>(x1, 0), t = std::max<int64>(y1, 0);
   int64 r = std::min<int64>(x2, mode.width), b = std::min<int64>(y2, mode.height);
   if (l >= r || t >= b || store.base == nullptr || clean.empty()) {
      return;
   }
   Raster_CopyRect(clean.data(), Pitch(), store.base + mode.fbOffset, mode.bytesPerLine,
                   Bpp(), (uint32)l, (uint32)t, (uint32)l, (uint32)t, (uint32)(r - l),
                   (uint32)(b - t));
}

std::vector<uint8>
MemLeaf::Display() const
{
   std::vector<uint8> out = clean;
   if (!(caps.flags & MKSHOSTOPS_DRAWS_CURSOR) && shown && cursor != nullptr &&
       !out.empty()) {
      // The mirror is packed and starts at byte 0, so the store's pitch and offset are replaced in
      // a copy of the mode.
      MKSModeInfo m = mode;
      m.bytesPerLine = Pitch();
      m.fbOffset = 0;
      Raster_DrawCursor(out.data(), &m, nullptr, 0, cursor, &shownClip);
   }
   return out;
}

MKSHostOpsBackend *
MemLeaf_New(const MemLeafCaps &caps, MemLeaf **out)
{
   // calloc leaves every slot not set below null. The MemLeaf needs its constructors run, hence
   // the separate new.
   auto *rec = static_cast<MemLeafRec *>(calloc(1, sizeof(MemLeafRec)));
   MemLeaf *l = new MemLeaf;
   l->caps = caps;
   rec->self = l;
   MKSHostOpsBackend *b = &rec->base;
   b->destroy = Destroy;
   b->setMode = SetMode;
   b->setColormap = caps.colormap ? SetColormap : nullptr;
   b->updateRect = UpdateRect;
   b->flush = Flush;
   b->fillRect = caps.fill ? FillRect : nullptr;
   b->copyRect = caps.copy ? CopyRect : nullptr;
   b->defineCursor = DefineCursor;
   b->showCursor = ShowCursor;
   b->hideCursor = caps.hide ? HideCursor : nullptr;
   b->defineMonoBitmap = DefineMono;
   b->setWatermark = SetWatermark;
   b->videoFlush = caps.video ? VideoFlush : nullptr;
   b->backingStore = BackingStore;
   b->u.leaf.flags = caps.flags;
   b->u.leaf.depth = caps.depth;
   b->u.leaf.bpp = caps.bpp;
   if (out != nullptr) {
      *out = l;
   }
   return b;
}

MemLeaf *
MemLeaf_Of(MKSHostOpsBackend *b)
{
   return L(b);
}

std::vector<uint8>
StoreVisible()
{
   MKSModeInfo m;
   MKSHostOps_GetMode(&m);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   uint32 Bpp = m.bpp / 8;
   std::vector<uint8> out((size_t)m.width * m.height * Bpp);
   for (uint32 y = 0; y < m.height; y++) {
      // Copied row by row because the store's pitch may exceed the packed row.
      memcpy(out.data() + (size_t)y * m.width * Bpp,
             s.base + m.fbOffset + (size_t)y * m.bytesPerLine, (size_t)m.width * Bpp);
   }
   return out;
}

std::vector<uint8>
Expected(const SVGACursorData *cursor, const RasterCursorClip *clip)
{
   std::vector<uint8> out = StoreVisible();
   if (cursor != nullptr && clip != nullptr) {
      MKSModeInfo m;
      MKSHostOps_GetMode(&m);
      m.bytesPerLine = m.width * (m.bpp / 8);
      m.fbOffset = 0;
      Raster_DrawCursor(out.data(), &m, nullptr, 0, cursor, clip);
   }
   return out;
}

namespace {

void
PassSetSourceStore(MKSHostOpsBackend *filter, const MKSHostOpsBackingStore *store)
{
   // The primary owns that memory: take the words without the release of a new store.
   filter->u.fwd.store = *store;
   MKSHostOpsForwarding *f = &filter->u.fwd;
   if (f->chain == nullptr) {
      return;
   }
   MKSHostOpsChainIterator it;
   MKSHostOpsChainPushNode(f->chain, &it, f->node);
   while (MKSHostOpsBackend *c = MKSHostOpsChainPopBackend(f->chain, &it)) {
      // Each child gets its own copy, since the slot takes a non-const pointer and could change
      // what the next child sees.
      MKSHostOpsBackingStore copy = *store;
      c->backingStore(c, &copy);
   }
   MKSHostOpsChainRemoveIterator(f->chain, &it);
}

MKSHostOpsBackend *
PassCreate(uint32, uint32, Bool, const MKSScaleParams *)
{
   auto *b = static_cast<MKSHostOpsBackend *>(calloc(1, sizeof(MKSHostOpsBackend)));
   // Init comes first so that the slot set below is the one that stays.
   PrimaryHostOpsImpl_Init(b);
   // Its store is the primary's: nothing of it may be released here.
   b->u.fwd.setBackingStore = PassSetSourceStore;
   return b;
}

}  // namespace

const MKSHostOpsFilterFactory kPassFilterFactory = {PassCreate, PassSetSourceStore};

/*
 * The plug-in backend: a leaf of the display chain whose slots forward into a loaded
 * plug-in's operation table, with the plug-in's optional timer on the poll loop.
 */
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "mksHostOpsInt.h"
#include "mksPluginMgr.h"
#include "mksRole.h"

namespace {

struct PluginBackend {
   MKSHostOpsBackend base;   /* first: the chain frees the record by this address */
   MKSPlugin *plugin;
   Bool timerPending;
};

// SetMode copies the chain's mode record into the plug-in's type byte for byte, which works only
// while the two have the same size.
static_assert(sizeof(MKSPluginModeInfo) == sizeof(MKSModeInfo), "thirteen words");
static_assert(sizeof(MKSPluginProperties) == 32, "the 32-byte properties record");

PluginBackend *
Of(MKSHostOpsBackend *b)
{
   return reinterpret_cast<PluginBackend *>(b);
}

const MKSPluginOps *
Ops(MKSHostOpsBackend *b)
{
   return Of(b)->plugin->ops;
}

void *
Data(MKSHostOpsBackend *b)
{
   return Of(b)->plugin->data;
}

void Timer(void *data);

// Adds a one-shot callback. timerPending is set only if the poll loop accepted it, so Destroy
// removes just what is really queued.
void
Schedule(PluginBackend *pb, int64 delay)
{
   pb->timerPending = MKSRole_PollCallbackAdd(0, Timer, pb, POLL_REALTIME,
                                              (intptr_t)delay, nullptr) == 0;
}

void
Timer(void *data)
{
   PluginBackend *pb = static_cast<PluginBackend *>(data);
   // The one-shot has fired and is no longer queued. The flag is set again only if the plug-in
   // asks for another run; a negative answer stops the timer for good.
   pb->timerPending = FALSE;
   const MKSPluginOps *ops = pb->plugin->ops;
   if (!MKS_PLUGIN_HAS(ops, timer)) {
      return;
   }
   int64 next = ops->timer(pb->plugin->data);
   if (next >= 0) {
      /* A plug-in's answer: at most an hour, so a stray value cannot overflow the loop. */
      Schedule(pb, next < 3600LL * 1000000 ? next : 3600LL * 1000000);
   }
}

void
Destroy(MKSHostOpsBackend *b)
{
   PluginBackend *pb = Of(b);
   // The timer must go before the plug-in is unloaded, because Timer calls through the plug-in's
   // operation table.
   if (pb->timerPending) {
      MKSRole_PollCallbackRemove(0, Timer, pb, POLL_REALTIME);
      pb->timerPending = FALSE;
   }
   MKSPluginMgr_Unload(pb->plugin);
   memset(reinterpret_cast<uint8 *>(pb) + sizeof pb->base, 0, sizeof *pb - sizeof pb->base);
}

void
SetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   if (Ops(b)->setMode != nullptr) {
      MKSPluginModeInfo m;
      // The plug-in gets a local copy, so it cannot change the chain's mode record.
      memcpy(&m, mode, sizeof m);
      Ops(b)->setMode(Data(b), &m);
   }
}

void
UpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   if (Ops(b)->updateRect != nullptr) {
      Ops(b)->updateRect(Data(b), x1, y1, x2, y2);
   }
}

void
Flush(MKSHostOpsBackend *b)
{
   if (Ops(b)->flush != nullptr) {
      Ops(b)->flush(Data(b));
   }
}

void
BackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *s)
{
   if (Ops(b)->backingStore != nullptr) {
      Ops(b)->backingStore(Data(b), s->base, s->size, s->segment, s->shmId, s->flags);
   }
}

void
DefineCursor(MKSHostOpsBackend *b, const SVGACursorData *cursor)
{
   if (Ops(b)->defineCursor != nullptr) {
      Ops(b)->defineCursor(Data(b), cursor);
   }
}

void
ShowCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32 sx, int32 sy)
{
   if (Ops(b)->showCursor != nullptr) {
      Ops(b)->showCursor(Data(b), x, y, w, h, sx, sy);
   }
}

void
HideCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32 sx, int32 sy)
{
   if (Ops(b)->hideCursor != nullptr) {
      Ops(b)->hideCursor(Data(b), x, y, w, h, sx, sy);
   }
}

Bool
FillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32 dstPitch, uint32 pixel, uint32 rop,
         uint32 x, uint32 y, uint32 w, uint32 h)
{
   // Any nonzero answer counts as done. A missing operation or a zero answer becomes FALSE.
   return Ops(b)->fillRect != nullptr &&
          Ops(b)->fillRect(Data(b), dstOffset, dstPitch, pixel, rop, x, y, w, h) != 0;
}

Bool
CopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX, uint32 srcY,
         uint32 rop, uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY, uint32 w,
         uint32 h)
{
   return Ops(b)->copyRect != nullptr &&
          Ops(b)->copyRect(Data(b), srcOffset, srcPitch, srcX, srcY, rop, dstOffset,
                           dstPitch, dstX, dstY, w, h) != 0;
}

void
ExtendedOp(MKSHostOpsBackend *b, uint32 a, uint32 b2, uint32 c)
{
   if (Ops(b)->extendedOp != nullptr) {
      Ops(b)->extendedOp(Data(b), a, b2, c);
   }
}

Bool
VideoFlush(MKSHostOpsBackend *b, const MKSVideoFrame *frame)
{
   return Ops(b)->videoFlush != nullptr && Ops(b)->videoFlush(Data(b), frame) != 0;
}

/* The plug-in's properties are its own answer: keep only what the chain can honour. */
MKSHostOpsLeaf
Properties(const MKSPluginOps *ops, void *data)
{
   MKSHostOpsLeaf leaf;
   memset(&leaf, 0, sizeof leaf);
   if (!MKS_PLUGIN_HAS(ops, getProperties)) {
      // Without getProperties, depth and bpp stay 0 and all five flag bits the chain accepts from
      // a plug-in are set.
      leaf.flags = 0x1F;
      return leaf;
   }
   MKSPluginProperties p;
   // Cleared first, so a field the plug-in does not fill in reads as 0. An unfilled format then
   // fails the check below and becomes "any format".
   memset(&p, 0, sizeof p);
   ops->getProperties(data, &p);
   // Only the low five bits are kept: 0x25 becomes 0x05.
   leaf.flags = p.flags & 0x1F;
   // Depth and bpp must fit together: 32 with 24 is accepted, 16 with 24 is not.
   bool formatOk = (p.bpp == 8 && p.depth == 8) || (p.bpp == 16 && (p.depth == 15 || p.depth == 16)) ||
                   (p.bpp == 32 && p.depth == 24) || (p.bpp == 24 && p.depth == 24);
   if (formatOk) {
      leaf.depth = p.depth;
      leaf.bpp = p.bpp;
   } else {
      /* Nothing we could convert to: take the guest's format as it comes. */
      leaf.flags |= MKSHOSTOPS_ANY_FORMAT;
   }
   leaf.colorMapped = p.colorMapped != 0;
   // An unknown scale mode is dropped together with its value, which leaves both zero.
   if (p.scaleMode <= MKSSCALE_TARGET_HEIGHT) {
      leaf.scale.mode = p.scaleMode;
      memcpy(leaf.scale.value.bytes, p.scaleValue, sizeof p.scaleValue);
   }
   leaf.needsConversion = p.needsConversion != 0;
   return leaf;
}

// Takes over the loaded plug-in: it is unloaded here if the record cannot be allocated, and
// otherwise by Destroy. A NULL plug-in means loading failed, and spec is then used for the log
// message.
MKSHostOpsBackend *
Construct(MKSPlugin *plugin, const char *spec)
{
   if (plugin == nullptr) {
      Log("MKSPLUGINBE failed to load: %s.\n", spec);
      return nullptr;
   }
   PluginBackend *pb = static_cast<PluginBackend *>(calloc(1, sizeof *pb));
   if (pb == nullptr) {
      MKSPluginMgr_Unload(plugin);
      return nullptr;
   }
   pb->plugin = plugin;
   const MKSPluginOps *ops = plugin->ops;
   MKSHostOpsBackend &b = pb->base;
   // Optional slots are filled only when the plug-in has the operation; otherwise they stay NULL
   // from calloc. The slots set without a test below check the table at each call instead, so a
   // missing operation does nothing.
   if (MKS_PLUGIN_HAS(ops, hideCursor)) {
      b.hideCursor = HideCursor;
   }
   if (MKS_PLUGIN_HAS(ops, fillRect)) {
      b.fillRect = FillRect;
   }
   if (MKS_PLUGIN_HAS(ops, copyRect)) {
      b.copyRect = CopyRect;
   }
   if (MKS_PLUGIN_HAS(ops, extendedOp)) {
      b.extendedOp = ExtendedOp;
   }
   if (MKS_PLUGIN_HAS(ops, videoFlush)) {
      b.videoFlush = VideoFlush;
   }
   b.destroy = Destroy;
   b.updateRect = UpdateRect;
   b.flush = Flush;
   b.backingStore = BackingStore;
   b.setMode = SetMode;
   b.defineCursor = DefineCursor;
   b.showCursor = ShowCursor;
   b.u.leaf = Properties(ops, plugin->data);
   if (MKS_PLUGIN_HAS(ops, timer)) {
      // Scheduled last, when the slots and leaf properties are complete. The delay of 0 asks for
      // the first run as soon as possible; later delays come from the plug-in.
      Schedule(pb, 0);
   }
   return &pb->base;
}

}  // namespace

MKSHostOpsBackend *
PluginBackendConstruct(const char *spec)
{
   return Construct(MKSPluginMgr_Load(spec), spec);
}

MKSHostOpsBackend *
PluginBackendConstructFromHost(const char *spec)
{
   return Construct(MKSPluginMgr_LoadFromHost(spec), spec);
}

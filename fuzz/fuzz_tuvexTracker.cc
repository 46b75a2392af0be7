// Random update streams into a window tracker, with requests in between: the tracker
// takes whatever the VM sends (through the encoder) without reading or writing wrongly.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tuvexWindowTracker.h"

namespace {

struct Reader {
   const uint8_t *p;
   size_t n;
   uint32_t U32()
   {
      uint32_t v = 0;
      size_t k = n < 4 ? n : 4;
      memcpy(&v, p, k);
      p += k;
      n -= k;
      return v;
   }
};

void Sink(void *, const TuvexUpdate *u)
{
   // Touch what a reported record points at, as an encoder would.
   if (u->type == TUVEX_UPDATE_TITLE && GrowBuf_GetSize(u->u.title) > 0) {
      volatile char c = *(const char *)GrowBuf_Get(u->u.title);
      (void)c;
   }
   if (u->type == TUVEX_UPDATE_ZORDER && u->id > 0) {
      volatile uint32_t c = u->u.ids[u->id - 1];
      (void)c;
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Reader r = {data, size};
   TuvexTracker t;
   TuvexTracker_Init(&t, Sink);
   std::vector<uint32_t> ids;
   while (r.n > 0) {
      TuvexUpdate up;
      memset(&up, 0, sizeof up);
      up.type = r.U32() % 14;
      up.id = r.U32() % 64;
      GrowBuf title;
      GrowBuf_Init(&title);
      miRegion *region = NULL;
      switch (up.type) {
      case TUVEX_UPDATE_MOVED:
         up.u.rect.x1 = (int32)r.U32();
         up.u.rect.y1 = (int32)r.U32();
         up.u.rect.x2 = (int32)r.U32();
         up.u.rect.y2 = (int32)r.U32();
         break;
      case TUVEX_UPDATE_REGION:
         if (r.U32() & 1) {
            miRegionBox b = {0, 0, (int32)(r.U32() % 4096), (int32)(r.U32() % 4096), 0, 0, 0, 0};
            region = miRegionNew(&b, 0);
            up.u.region = region;
         }
         break;
      case TUVEX_UPDATE_TITLE: {
         size_t len = r.U32() % 64;
         len = len < r.n ? len : r.n;
         GrowBuf_Append(&title, r.p, len);
         r.p += len;
         r.n -= len;
         up.u.title = &title;
         break;
      }
      case TUVEX_UPDATE_ZORDER:
         up.id = r.U32() % 2048;
         ids.assign(up.id, 0);
         for (auto &i : ids) {
            i = r.n > 0 ? r.U32() % 64 : 0;
         }
         up.u.ids = ids.data();
         break;
      case 12:
         TuvexTracker_RequestUpdates(&t, r.U32() % 4, NULL);
         break;
      case 13:
         TuvexTracker_MoveInZOrder(&t, up.id, r.U32() % 1100);
         break;
      default:
         up.u.state = r.U32();
         break;
      }
      if (up.type < 12) {
         TuvexTracker_ProcessUpdate(&t, &up);
      }
      if (region != NULL) {
         miRegionFree(region);
      }
      GrowBuf_Destroy(&title);
   }
   TuvexTracker_RequestUpdates(&t, 0, NULL);
   TuvexTracker_Destroy(&t);
   return 0;
}

// The server stream into the VNC decoder: the first byte picks the start (ServerInit or
// a message type) and the mode the owner accepts; the rest is the stream. Any bytes end
// in an error code or wait for more, and nothing is drawn outside the owner's buffer,
// which is sized exactly for the mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vncDecode.h"

namespace {

struct Owner {
   VNCDecoder *dec;
   const uint8_t *data;
   size_t size, pos;
   uint8_t *want;
   uint32_t count;
   bool failed;
};

void SetModeFrom(Owner *o, uint32 w, uint32 h, const VNCPixelFormat *pf, uint32 bpl)
{
   MKSModeInfo m = {};
   m.width = w;
   m.height = h;
   m.bytesPerLine = bpl;
   VNC_PixelFormatToMode(pf, &m);
   VNCDecode_SetMode(o->dec, &m);   // refused when it does not fit: the old mode stays
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   static const uint32 kBpp[] = {8, 16, 24, 32};
   uint8_t sel = data[0];
   uint32 bpp = kBpp[sel & 3];
   MKSModeInfo m = {};
   m.width = 40;
   m.height = 24;
   m.bpp = bpp;
   m.depth = bpp == 8 ? 8 : bpp == 16 ? 16 : 24;
   m.bytesPerLine = 40 * bpp / 8 + ((sel >> 3) & 1) * 4;
   m.kind = bpp == 8 ? MKS_MODE_KIND_COLORMAPPED : MKS_MODE_KIND_TRUECOLOR;
   std::vector<uint8_t> fb(size_t(m.bytesPerLine) * m.height);

   Owner o = {};
   VNCDecode_Create(&o.dec);
   o.data = data + 1;
   o.size = size - 1;
   VNCDecodeCallbacks cb = {};
   cb.read = [](void *u, uint8 *b, uint32 n) {
      auto *ow = static_cast<Owner *>(u);
      ow->want = b;
      ow->count = n;
   };
   cb.error = [](void *u, VNCError) { static_cast<Owner *>(u)->failed = true; };
   cb.serverInit = [](void *u, uint32 w, uint32 h, const VNCPixelFormat *pf, const char *,
                      uint32) { SetModeFrom(static_cast<Owner *>(u), w, h, pf, w * pf->bitsPerPixel / 8); };
   cb.modeChange = [](void *u, uint32 w, uint32 h, const VNCPixelFormat *pf, uint32 bpl) {
      SetModeFrom(static_cast<Owner *>(u), w, h, pf, bpl);
   };
   cb.tuvexWindowRegion = [](void *, uint32, miRegion *r) { miRegionFree(r); };
   if (sel & 4) {
      cb.videoFrame = [](void *, uint32, uint32, const uint8 *d, uint32 len, uint32, uint32,
                         uint32, uint32, uint32, uint32, uint32) {
         volatile uint8 sink = len ? d[len - 1] : 0;
         (void)sink;
      };
   }
   VNCDecode_SetCallbacks(o.dec, &cb);
   VNCDecode_SetFrameBuffer(o.dec, fb.data(), fb.size());
   VNCDecode_SetMode(o.dec, &m);
   VNCDecode_Start(o.dec, &o, (sel & 0x80) ? VNC_DECODE_START_MESSAGE
                                           : VNC_DECODE_START_SERVER_INIT);
   for (int guard = 0; guard < 1000000 && o.want && !o.failed; guard++) {
      if (o.size - o.pos < o.count) {
         break;
      }
      uint8_t *dst = o.want;
      o.want = nullptr;
      memcpy(dst, o.data + o.pos, o.count);
      o.pos += o.count;
      VNCDecode_DataReady(o.dec);
   }
   VNCDecode_Destroy(o.dec);
   return 0;
}

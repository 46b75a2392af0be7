// VNC codecs and region algebra against baselines in the same run, on 1920 x 1080 x 32
// frames (a desktop of flat panels and text-like stripes, a photo-like smooth picture,
// a solid frame):
//   ZRLE encoding against one plain deflate of the same frame's raw pixels (time_ratio:
//   target <= 1.3); Raw against memcpy of the rows (speed_ratio: target >= 0.5);
//   Hextile against the same memcpy, for reference; ZRLE decoding against inflating the
//   same stream (time_ratio, for reference); region union on 10 to 10,000 boxes against
//   pixman region32 (time_ratio: target <= 1.5).
//
// bench-target: BM_ZrleVsDeflate/* time_ratio <= 1.3 -- ZRLE encoding against one deflate
// bench-target: BM_RawVsMemcpy/* speed_ratio >= 0.5 -- Raw against memcpy
// bench-target: BM_HextileVsMemcpy/* speed_ratio report -- Hextile against memcpy
// bench-target: BM_ZrleDecodeVsInflate/* time_ratio report -- ZRLE decoding against inflate
// bench-target: BM_RegionUnionVsPixman/* time_ratio <= 1.5 -- region union against pixman region32
#include <pixman.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "vncFrames.h"
#include "region.h"
#include "vncDecode.h"
#include "vncEncode.h"

namespace {

struct Enc {
   VNCEncoder *e;
   std::vector<uint8> fb;
   explicit Enc(int kind) : fb(Frame(kind))
   {
      VNCEncode_Create(&e, "bench", [](void *, void *b, size_t) { free(b); }, nullptr);
      MKSModeInfo m = {};
      m.width = W;
      m.height = H;
      m.depth = 24;
      m.bpp = 32;
      m.bytesPerLine = W * 4;
      m.kind = MKS_MODE_KIND_TRUECOLOR;
      VNCEncode_SetMode(e, &m, FALSE);
      VNCSharedFBInfo info = {fb.data(), uint32(fb.size()), 0, -1, 0};
      VNCEncode_SetSharedFBInfo(e, &info);
   }
   ~Enc() { VNCEncode_Destroy(e); }
};

const miRegionBox kWhole = {0, 0, int32(W), int32(H), 0, 0, 0, 0};

void BM_ZrleVsDeflate(benchmark::State &state)
{
   Enc enc(int(state.range(0)));
   z_stream z = {};
   deflateInit2(&z, Z_DEFAULT_COMPRESSION, 8, 15, 9, Z_FILTERED);
   std::vector<uint8> out(enc.fb.size() + enc.fb.size() / 100 + 4096);
   size_t ours = 0, base = 0;
   RunPair(state, [&] {
      GrowBuf b;
      GrowBuf_Init(&b);
      VNCEncodeZRLERect(enc.e, &kWhole, &b);
      ours = b.size;
      GrowBuf_Destroy(&b);
   }, [&] {
      z.next_in = enc.fb.data();
      z.avail_in = uInt(enc.fb.size());
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, Z_SYNC_FLUSH);
      base = out.size() - z.avail_out;
   }, double(enc.fb.size()));
   state.counters["ours_bytes"] = double(ours);
   state.counters["deflate_bytes"] = double(base);
   deflateEnd(&z);
}

void BM_RawVsMemcpy(benchmark::State &state)
{
   Enc enc(int(state.range(0)));
   std::vector<uint8> copy(enc.fb.size());
   RunPair(state, [&] {
      GrowBuf b;
      GrowBuf_Init(&b);
      VNCEncodeRawRect(enc.e, &kWhole, &b);
      benchmark::DoNotOptimize(b.data);
      GrowBuf_Destroy(&b);
   }, [&] {
      memcpy(copy.data(), enc.fb.data(), enc.fb.size());
      benchmark::DoNotOptimize(copy.data());
   }, double(enc.fb.size()));
}

void BM_HextileVsMemcpy(benchmark::State &state)
{
   Enc enc(int(state.range(0)));
   std::vector<uint8> copy(enc.fb.size());
   size_t ours = 0;
   RunPair(state, [&] {
      GrowBuf b;
      GrowBuf_Init(&b);
      VNCEncodeHextileRect(enc.e, &kWhole, &b);
      ours = b.size;
      GrowBuf_Destroy(&b);
   }, [&] {
      memcpy(copy.data(), enc.fb.data(), enc.fb.size());
      benchmark::DoNotOptimize(copy.data());
   }, double(enc.fb.size()));
   state.counters["ours_bytes"] = double(ours);
}

/* Decoding one ZRLE update against inflating its data alone. */
void BM_ZrleDecodeVsInflate(benchmark::State &state)
{
   Enc enc(int(state.range(0)));
   int32 list[] = {VNC_ENC_SEEKABLE_ZRLE};
   VNCEncode_SetEncodings(enc.e, list, 1);
   GrowBuf b;
   GrowBuf_Init(&b);
   VNCEncodeSeekableZRLERect(enc.e, &kWhole, &b);
   std::string rect(static_cast<char *>(b.data), b.size);
   GrowBuf_Destroy(&b);
   std::string stream = std::string("\0\0\0\1", 4) + rect;
   struct Owner {
      const std::string *s;
      size_t pos;
      uint8 *want;
      uint32 n;
   } o = {&stream, 0, nullptr, 0};
   std::vector<uint8> fb(enc.fb.size());
   std::vector<uint8> inflated(enc.fb.size() * 2);
   VNCDecoder *d;
   VNCDecode_Create(&d);
   VNCDecodeCallbacks cb = {};
   cb.read = [](void *u, uint8 *buf, uint32 n) {
      static_cast<Owner *>(u)->want = buf;
      static_cast<Owner *>(u)->n = n;
   };
   cb.error = [](void *, VNCError) {};
   VNCDecode_SetCallbacks(d, &cb);
   VNCDecode_SetFrameBuffer(d, fb.data(), fb.size());
   MKSModeInfo m = {};
   m.width = W;
   m.height = H;
   m.depth = 24;
   m.bpp = 32;
   m.bytesPerLine = W * 4;
   m.kind = MKS_MODE_KIND_TRUECOLOR;
   VNCDecode_SetMode(d, &m);
   VNCDecode_Start(d, &o, VNC_DECODE_START_MESSAGE);
   RunPair(state, [&] {
      o.pos = 0;
      while (o.want && o.pos + o.n <= stream.size()) {
         uint8 *dst = o.want;
         o.want = nullptr;
         memcpy(dst, stream.data() + o.pos, o.n);
         o.pos += o.n;
         VNCDecode_DataReady(d);
         if (o.pos == stream.size()) {
            break;
         }
      }
   }, [&] {
      z_stream z = {};
      inflateInit(&z);
      z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(rect.data() + 16));
      z.avail_in = uInt(rect.size() - 16);
      z.next_out = inflated.data();
      z.avail_out = uInt(inflated.size());
      inflate(&z, Z_SYNC_FLUSH);
      inflateEnd(&z);
   });
   VNCDecode_Destroy(d);
}

void BM_RegionUnionVsPixman(benchmark::State &state)
{
   int n = int(state.range(0));
   std::mt19937 rng(5);
   std::vector<miRegionBox> boxes;
   for (int i = 0; i < n; i++) {
      int32 x = int32(rng() % 4000), y = int32(rng() % 4000);
      boxes.push_back({x, y, x + 1 + int32(rng() % 60), y + 1 + int32(rng() % 60), 0, 0, 0, 0});
   }
   RunPair(state, [&] {
      miRegion r;
      miRegionInitWithBox(&r, nullptr, 0);
      for (auto &b : boxes) {
         miRegionOpRect(&r, &r, &b, miUnion);
      }
      benchmark::DoNotOptimize(r.data);
      miRegionFreeData(&r);
   }, [&] {
      pixman_region32_t r;
      pixman_region32_init(&r);
      for (auto &b : boxes) {
         pixman_region32_union_rect(&r, &r, b.x1, b.y1, uint32(b.x2 - b.x1),
                                    uint32(b.y2 - b.y1));
      }
      benchmark::DoNotOptimize(&r);
      pixman_region32_fini(&r);
   });
}

} // namespace

BENCHMARK(BM_ZrleVsDeflate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawVsMemcpy)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HextileVsMemcpy)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrleDecodeVsInflate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionUnionVsPixman)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Our decoder against libvncclient's on the same captured updates (one FramebufferUpdate
// of a whole 1920 x 1080 x 32 frame in ZRLE or Hextile, from our encoder: a desktop, a
// photo-like picture, a solid frame). Both read from memory: ours through its read
// callback, libvncclient through its session-replay input (a memory stream, each message
// after a time stamp it does not wait for); each round
// starts both from a fresh inflate state, as the stream was captured. speed_ratio
// (target >= 1.0).
//
// bench-target: BM_*DecodeVsLibvncclient/* speed_ratio >= 1.0 -- decoding against libvncclient
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "vncFrames.h"
#include "raster.h"
#include "vncDecode.h"
#include "vncEncode.h"

namespace {

MKSModeInfo Mode()
{
   MKSModeInfo m = {};
   m.width = W;
   m.height = H;
   m.depth = 24;
   m.bpp = 32;
   m.bytesPerLine = W * 4;
   m.kind = MKS_MODE_KIND_TRUECOLOR;
   Raster_GetChannelMasks(24, &m.redMask, &m.greenMask, &m.blueMask);
   return m;
}

/* One FramebufferUpdate of the whole frame, as our encoder sends it. */
std::string Capture(int kind, bool zrle, std::vector<uint8> *frame)
{
   *frame = Frame(kind);
   VNCEncoder *e;
   VNCEncode_Create(&e, "bench", [](void *, void *b, size_t) { free(b); }, nullptr);
   MKSModeInfo m = Mode();
   VNCEncode_SetMode(e, &m, FALSE);
   VNCSharedFBInfo info = {frame->data(), uint32(frame->size()), 0, -1, 0};
   VNCEncode_SetSharedFBInfo(e, &info);
   miRegionBox whole = {0, 0, int32(W), int32(H), 0, 0, 0, 0};
   GrowBuf b;
   GrowBuf_Init(&b);
   if (zrle) {
      VNCEncodeZRLERect(e, &whole, &b);
   } else {
      VNCEncodeHextileRect(e, &whole, &b);
   }
   std::string s = std::string("\0\0\0\1", 4) + std::string(static_cast<char *>(b.data), b.size);
   GrowBuf_Destroy(&b);
   VNCEncode_Destroy(e);
   return s;
}

struct Ours {
   const std::string *s;
   size_t pos = 0;
   uint8 *want = nullptr;
   uint32 n = 0;
   int done = 0;
   std::vector<uint8> fb = std::vector<uint8>(size_t(W) * H * 4);

   void DecodeOnce()
   {
      VNCDecoder *d;
      VNCDecode_Create(&d);
      VNCDecodeCallbacks cb = {};
      cb.read = [](void *u, uint8 *buf, uint32 count) {
         static_cast<Ours *>(u)->want = buf;
         static_cast<Ours *>(u)->n = count;
      };
      cb.error = [](void *, VNCError) {};
      cb.updateComplete = [](VNCDecoder *, void *u) { static_cast<Ours *>(u)->done++; };
      VNCDecode_SetCallbacks(d, &cb);
      VNCDecode_SetFrameBuffer(d, fb.data(), fb.size());
      MKSModeInfo m = Mode();
      VNCDecode_SetMode(d, &m);
      pos = 0;
      want = nullptr;
      VNCDecode_Start(d, this, VNC_DECODE_START_MESSAGE);
      int target = done + 1;
      while (want && done < target && pos + n <= s->size()) {
         uint8 *dst = want;
         want = nullptr;
         memcpy(dst, s->data() + pos, n);
         pos += n;
         VNCDecode_DataReady(d);
      }
      VNCDecode_Destroy(d);
   }
};

void Quiet(const char *, ...) {}

struct Theirs {
   rfbClient *cl;
   FILE *in;
   rfbVNCRec rec = {};
   std::string replay;   // a session replay: each message after its time stamp
   explicit Theirs(const std::string &s) : replay(std::string(sizeof(struct timeval), '\0') + s)
   {
      rfbClientLog = rfbClientErr = getenv("BENCH_VNC_LOG") ? rfbClientLog : Quiet;
      cl = rfbGetClient(8, 3, 4);
      // The captured stream's format: red in the high byte of the three.
      cl->format.redShift = 16;
      cl->format.greenShift = 8;
      cl->format.blueShift = 0;
      cl->width = int(W);
      cl->height = int(H);
      cl->frameBuffer = static_cast<uint8_t *>(malloc(size_t(W) * H * 4));
      in = fmemopen(const_cast<char *>(replay.data()), replay.size(), "r");
      rec.file = in;
      rec.readTimestamp = FALSE;
      rec.doNotSleep = TRUE;
      cl->vncRec = &rec;
      cl->serverPort = -1;
      cl->bufoutptr = cl->buf;
      cl->buffered = 0;
   }
   ~Theirs()
   {
      cl->vncRec = nullptr;
      fclose(in);
      rfbClientCleanup(cl);
   }
   bool DecodeOnce()
   {
      rewind(in);
      cl->bufoutptr = cl->buf;
      cl->buffered = 0;
      if (cl->decompStreamInited) {
         inflateEnd(&cl->decompStream);
         cl->decompStreamInited = FALSE;
      }
      return HandleRFBServerMessage(cl);
   }
};

void Run(benchmark::State &state, bool zrle)
{
   std::vector<uint8> frame;
   std::string s = Capture(int(state.range(0)), zrle, &frame);
   Ours ours;
   ours.s = &s;
   Theirs theirs(s);
   // Both must have decoded the frame itself before they are timed.
   ours.DecodeOnce();
   if (memcmp(ours.fb.data(), frame.data(), frame.size()) != 0) {
      state.SkipWithError("our decoder did not reproduce the frame");
      return;
   }
   if (!theirs.DecodeOnce()) {
      state.SkipWithError("libvncclient refused the update");
      return;
   }
   for (size_t i = 0; i < frame.size(); i += 4) {
      if ((theirs.cl->frameBuffer[i] ^ frame[i]) | (theirs.cl->frameBuffer[i + 1] ^ frame[i + 1]) |
          (theirs.cl->frameBuffer[i + 2] ^ frame[i + 2])) {
         state.SkipWithError("libvncclient did not reproduce the frame");
         return;
      }
   }
   RunPair(state, [&] { ours.DecodeOnce(); }, [&] { theirs.DecodeOnce(); }, double(frame.size()));
   state.counters["stream_bytes"] = double(s.size());
}

void BM_ZrleDecodeVsLibvncclient(benchmark::State &state) { Run(state, true); }
void BM_HextileDecodeVsLibvncclient(benchmark::State &state) { Run(state, false); }

} // namespace

BENCHMARK(BM_ZrleDecodeVsLibvncclient)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HextileDecodeVsLibvncclient)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

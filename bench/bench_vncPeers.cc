// Our ZRLE and Hextile encoders against libvncserver's, on the same 1920 x 1080 x 32
// frames (a desktop of flat panels and text-like stripes, a photo-like smooth picture,
// a solid frame): time_ratio (target <= 1.0) with both outputs' sizes beside it (target
// within 10%). libvncserver writes each rectangle to a client socket; the other end of
// the socket pair is drained by a thread, so its time includes that copy into the
// kernel, and ours includes building the rectangle in memory.
//
// bench-target: BM_*VsLibvncserver/* time_ratio <= 1.0 -- encoding against libvncserver
// bench-target: BM_*VsLibvncserver/* size_ratio <= 1.1 -- output bytes against libvncserver's
#include <rfb/rfb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "vncFrames.h"
#include "raster.h"
#include "vncEncode.h"

namespace {

/* Both encoders over the same frame. */
struct Pair {
   std::vector<uint8> fb;
   VNCEncoder *e = nullptr;
   rfbScreenInfoPtr screen = nullptr;
   rfbClientPtr cl = nullptr;
   int sv[2] = {-1, -1};
   std::thread drain;
   std::atomic<uint64_t> drained{0};

   explicit Pair(int kind) : fb(Frame(kind))
   {
      VNCEncode_Create(&e, "bench", [](void *, void *b, size_t) { free(b); }, nullptr);
      MKSModeInfo m = {};
      m.width = W;
      m.height = H;
      m.depth = 24;
      m.bpp = 32;
      m.bytesPerLine = W * 4;
      m.kind = MKS_MODE_KIND_TRUECOLOR;
      Raster_GetChannelMasks(24, &m.redMask, &m.greenMask, &m.blueMask);
      VNCEncode_SetMode(e, &m, FALSE);
      VNCSharedFBInfo info = {fb.data(), uint32(fb.size()), 0, -1, 0};
      VNCEncode_SetSharedFBInfo(e, &info);

      rfbLogEnable(0);
      int argc = 0;
      screen = rfbGetScreen(&argc, nullptr, int(W), int(H), 8, 3, 4);
      screen->frameBuffer = reinterpret_cast<char *>(fb.data());
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
         return;
      }
      drain = std::thread([this] {
         std::vector<char> b(1 << 20);
         ssize_t n;
         while ((n = read(sv[1], b.data(), b.size())) > 0) {
            drained += uint64_t(n);
         }
      });
      cl = rfbNewClient(screen, sv[0]);
   }
   ~Pair()
   {
      if (cl) {
         rfbCloseClient(cl);
         rfbClientConnectionGone(cl);
      }
      if (sv[0] >= 0) {
         shutdown(sv[0], SHUT_RDWR);
      }
      if (drain.joinable()) {
         drain.join();
      }
      close(sv[1]);
      screen->frameBuffer = nullptr;
      rfbScreenCleanup(screen);
      VNCEncode_Destroy(e);
   }
   /* One whole-frame rectangle through libvncserver. */
   void Theirs(rfbBool (*send)(rfbClientPtr, int, int, int, int))
   {
      send(cl, 0, 0, int(W), int(H));
      rfbSendUpdateBuf(cl);
   }
   /*
    * The bytes one rectangle puts on the socket, counted where the drain reads them:
    * libvncserver's own counter (rfbStatGetSentBytes) leaves out part of a Hextile
    * update (107,193 bytes counted of 248,186 sent for the desktop frame). Untimed.
    */
   uint64_t TheirBytes(rfbBool (*send)(rfbClientPtr, int, int, int, int))
   {
      uint64_t before = Drained();
      Theirs(send);
      return Drained() - before;
   }
   /* The drain's count once the socket is empty and the count has stopped (<= 1 s). */
   uint64_t Drained()
   {
      uint64_t seen = drained.load(), last = ~uint64_t(0);
      for (int i = 0; i < 5000 && seen != last; i++) {
         int queued = 0;
         usleep(200);
         last = seen;
         seen = drained.load();
         if (ioctl(sv[1], FIONREAD, &queued) == 0 && queued > 0) {
            last = ~uint64_t(0);
         }
      }
      return seen;
   }
};

const miRegionBox kWhole = {0, 0, int32(W), int32(H), 0, 0, 0, 0};

template <VNCError (*Ours)(VNCEncoder *, const miRegionBox *, GrowBuf *)>
void Run(benchmark::State &state, rfbBool (*theirs)(rfbClientPtr, int, int, int, int))
{
   Pair p(int(state.range(0)));
   if (p.cl == nullptr) {
      state.SkipWithError("libvncserver client setup failed");
      return;
   }
   size_t ours = 0;
   uint64_t base = 0;
   RunPair(state, [&] {
      GrowBuf b;
      GrowBuf_Init(&b);
      Ours(p.e, &kWhole, &b);
      ours = b.size;
      GrowBuf_Destroy(&b);
   }, [&] { p.Theirs(theirs); }, double(p.fb.size()));
   base = p.TheirBytes(theirs);
   state.counters["ours_bytes"] = double(ours);
   state.counters["libvncserver_bytes"] = double(base);
   state.counters["size_ratio"] = base ? double(ours) / double(base) : 0;
}

void BM_ZrleVsLibvncserver(benchmark::State &state)
{
   Run<VNCEncodeZRLERect>(state, rfbSendRectEncodingZRLE);
}

void BM_HextileVsLibvncserver(benchmark::State &state)
{
   Run<VNCEncodeHextileRect>(state, rfbSendRectEncodingHextile);
}

} // namespace

BENCHMARK(BM_ZrleVsLibvncserver)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HextileVsLibvncserver)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Video frames through the remote console: a captured stream of YV12 640 x 480 frames in
// YUVOverlayRect (the VM's encoder), fed over a socket pair to the whole session (socket,
// decoder, video records, the software overlay of the convert filter, the X11 window on
// Xvfb, which has no XVideo port) until every frame is applied and the X server has taken
// the pictures. Baseline: the raster library's conversion alone of the same frames into
// 32-bit pixels. speed_ratio is frames shown per second against frames converted per
// second (target >= 0.8); both rates beside it.
//
// The limit apart from the console, on the same Xvfb build: the X server taking a
// converted 640 x 480 frame from shared memory and answering the round trip (as the
// console's X window does once an update), and the conversion and that put one after the
// other into one shared segment, the least any road must do to show each frame in turn;
// each against the conversion alone.
// bench-target: BM_YV12FramesShownVsTheConversionAlone* speed_ratio >= 0.8 -- frames shown against the conversion alone
// bench-target: BM_TheXServersSharedPutAloneVsTheConversion* speed_ratio report -- the X server's put and round trip against the conversion
// bench-target: BM_ConversionThenPutVsTheConversionAlone* speed_ratio report -- the limit of converting and showing each frame in turn
#include "mksXlib.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksX.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "preference.h"
#include "raster.h"
#include "vncClient.h"
#include "vncEncode.h"
#include "vthread.h"
#include "../tests/support/xvfb.h"
#include "vncEncoderStart.h"

namespace {

constexpr uint32 kW = 640, kH = 480, kFrames = 60;

std::vector<uint8>
Frame(uint32 k)
{
   std::vector<uint8> f(kW * kH * 3 / 2);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         f[y * kW + x] = uint8(16 + (x + 3 * y + 7 * k) % 220);
      }
   }
   for (size_t i = kW * kH; i < f.size(); i++) {
      f[i] = uint8(64 + (i * 5 + k * 11) % 128);
   }
   return f;
}

struct Stream {
   std::string init, frames;
   std::vector<std::vector<uint8>> raw;
};

// The VM's side: its encoder sending one frame an update.
const Stream &
Capture()
{
   static Stream s;
   if (!s.frames.empty()) {
      return s;
   }
   std::vector<uint8> fb(size_t(kW) * kH * 4);
   std::string *sink = &s.init;
   VNCEncoder *e;
   VNCEncode_Create(&e, "bench", [](void *d, void *b, size_t n) {
      (*static_cast<std::string **>(d))->append(static_cast<char *>(b), n);
      free(b);
   }, &sink);
   StartTrueColor32Encoder(e, kW, kH, fb);
   int32 list[] = {VNC_ENC_YUV_OVERLAY, VNC_ENC_RAW};
   VNCEncode_SetEncodings(e, list, 2);
   sink = &s.frames;
   for (uint32 k = 0; k <= kFrames; k++) {
      s.raw.push_back(Frame(k));
      VNCVideoFrame f = {};
      f.streamId = 0;
      f.data = s.raw.back().data();
      f.enabled = TRUE;
      f.format = VNC_FOURCC('Y', 'V', '1', '2');
      f.colorKey = 0xFFFFFFFFu;
      f.dataSize = uint32(s.raw.back().size());
      f.width = kW;
      f.height = kH;
      f.srcWidth = kW;
      f.srcHeight = kH;
      f.dstWidth = kW;
      f.dstHeight = kH;
      VNCEncode_VideoFlush(e, &f);
      VNCEncode_PumpUpdates(e, VNC_XY(0, 0), VNC_XY(kW, kH), VNC_PUMP_INCREMENTAL, nullptr,
                            nullptr);
      if (k == 0) {
         s.init += s.frames;   // the first frame places the overlay: not timed
         s.frames.clear();
      }
   }
   VNCEncode_Destroy(e);
   return s;
}

void
BM_YV12FramesShownVsTheConversionAlone(benchmark::State &state)
{
   XvfbServer x;
   if (!x.Start("1280x1024x24", {"-noreset"})) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   setenv("DISPLAY", x.Display().c_str(), 1);
   char home[] = "/tmp/benchConsoleVideoXXXXXX";
   if (mkdtemp(home) != nullptr) {
      setenv("HOME", home, 1);
   }
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   // No video-mode switching on Xvfb: the hint that says so would wait for an answer.
   Preference_SetFromString("gui.fullScreenResize=FALSE", TRUE);
   VThread_Init(1, "mks");
   PollDefault_Install();
   MKS_SetRemote(TRUE);
   const Stream &c = Capture();

   int sv[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
   int big = 8 << 20;
   if (setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
   }
   MKSRemoteReconnectParams params = {};
   Display *ui = XOpenDisplay(x.Display().c_str());
   if (ui == nullptr || !MKS_Init() || !VNCClient_Connect(sv[1], FALSE, &params, FALSE) ||
       !VNCClient_Init()) {
      state.SkipWithError("no session");
      return;
   }
   Window viewport = XCreateSimpleWindow(ui, DefaultRootWindow(ui), 0, 0, kW, kH, 0, 0, 0);
   Window console = XCreateSimpleWindow(ui, viewport, 0, 0, kW, kH, 0, 0, 0);
   XMapWindow(ui, console);
   XMapWindow(ui, viewport);
   XSync(ui, False);
   MKS_SetUIWindow((uint32)console);
   auto run = [&](const std::string &bytes, uint32 want) {
      uint32 before = VNCClient_UpdatesApplied();
      std::thread vm([&] {
         size_t off = 0;
         while (off < bytes.size()) {
            ssize_t w = send(sv[0], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (w <= 0) {
               break;
            }
            off += size_t(w);
         }
      });
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (VNCClient_UpdatesApplied() - before < want &&
             std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000);
         char b[4096];
         while (recv(sv[0], b, sizeof b, MSG_DONTWAIT) > 0) {
         }
      }
      if (VNCClient_UpdatesApplied() - before < want) {
         shutdown(sv[0], SHUT_WR);
      }
      vm.join();
      MKSX_Sync();   // the X server has taken every picture
      return VNCClient_UpdatesApplied() - before;
   };
   // ServerInit and the first frame, which places the software overlay.
   bool failed = run(c.init, 1) < 1;
   std::vector<uint8> rgb(size_t(kW) * kH * 4);
   double shown = 0, tShown = 0, converted = 0, tConverted = 0;
   RunPair(
      state,
      [&] {
         if (failed) {
            return;
         }
         auto t0 = std::chrono::steady_clock::now();
         uint32 got = run(c.frames, kFrames);
         failed = got < kFrames;
         shown += got;
         tShown += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      },
      [&] {
         auto t0 = std::chrono::steady_clock::now();
         for (uint32 k = 1; k <= kFrames; k++) {
            Raster_YUVtoRGB(c.raw[k].data(), rgb.data(), kW, kH, RASTER_VIDEO_YV12, 32);
            benchmark::DoNotOptimize(rgb.data());
         }
         converted += kFrames;
         tConverted +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
   if (failed) {
      state.SkipWithError("the session did not show every frame");
   }
   state.counters["ours_frames_per_s"] = tShown > 0 ? shown / tShown : 0;
   state.counters["base_frames_per_s"] = tConverted > 0 ? converted / tConverted : 0;
   MKS_DropLocalConsole();
   VNCClient_Shutdown();
   MKS_Exit();
   XCloseDisplay(ui);
   close(sv[0]);
   rmdir(home);
}
BENCHMARK(BM_YV12FramesShownVsTheConversionAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

// A window of the frame's size and a shared segment the X server reads the frame from.
struct BarePut {
   XvfbServer x;
   Display *d = nullptr;
   Window w = 0;
   GC gc = nullptr;
   XShmSegmentInfo seg = {};
   XImage *img = nullptr;
   bool attached = false;

   bool Start()
   {
      if (!x.Start("1280x1024x24", {"-noreset"}) ||
          (d = XOpenDisplay(x.Display().c_str())) == nullptr || !XShmQueryExtension(d)) {
         return false;
      }
      w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kW, kH, 0, 0, 0);
      XMapWindow(d, w);
      gc = XCreateGC(d, w, 0, nullptr);
      img = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, nullptr, &seg,
                            kW, kH);
      if (img == nullptr || img->bytes_per_line != int(kW * 4)) {
         return false;
      }
      seg.shmid = shmget(IPC_PRIVATE, size_t(kW) * kH * 4, IPC_CREAT | 0600);
      if (seg.shmid < 0) {
         return false;
      }
      seg.shmaddr = img->data = static_cast<char *>(shmat(seg.shmid, nullptr, 0));
      shmctl(seg.shmid, IPC_RMID, nullptr);
      if (seg.shmaddr == reinterpret_cast<char *>(-1)) {
         seg.shmaddr = img->data = nullptr;
         return false;
      }
      seg.readOnly = True;
      attached = XShmAttach(d, &seg);
      XSync(d, False);
      return attached;
   }
   uint8 *Pixels() { return reinterpret_cast<uint8 *>(img->data); }
   void Put()
   {
      XShmPutImage(d, w, gc, img, 0, 0, 0, 0, kW, kH, False);
      XSync(d, False);
   }
   ~BarePut()
   {
      if (attached) {
         XShmDetach(d, &seg);
      }
      if (img != nullptr) {
         img->data = nullptr;
         XDestroyImage(img);
      }
      if (seg.shmaddr != nullptr) {
         shmdt(seg.shmaddr);
      }
      if (d != nullptr) {
         XCloseDisplay(d);
      }
   }
};

std::vector<std::vector<uint8>> &
Frames()
{
   static std::vector<std::vector<uint8>> f;
   for (uint32 k = uint32(f.size()); k < kFrames; k++) {
      f.push_back(Frame(k + 1));
   }
   return f;
}

void
ConvertAll(std::vector<uint8> &rgb)
{
   for (const std::vector<uint8> &f : Frames()) {
      Raster_YUVtoRGB(f.data(), rgb.data(), kW, kH, RASTER_VIDEO_YV12, 32);
      benchmark::DoNotOptimize(rgb.data());
   }
}

void
BM_TheXServersSharedPutAloneVsTheConversion(benchmark::State &state)
{
   BarePut x;
   if (!x.Start()) {
      state.SkipWithError("no Xvfb with a shared segment");
      return;
   }
   std::vector<uint8> rgb(size_t(kW) * kH * 4);
   ConvertAll(rgb);   // frames made, untimed
   Raster_YUVtoRGB(Frames()[0].data(), x.Pixels(), kW, kH, RASTER_VIDEO_YV12, 32);
   RunPair(
      state,
      [&] {
         for (uint32 k = 0; k < kFrames; k++) {
            x.Put();
         }
      },
      [&] { ConvertAll(rgb); });
}
BENCHMARK(BM_TheXServersSharedPutAloneVsTheConversion)->Unit(benchmark::kMillisecond)->Iterations(10);

void
BM_ConversionThenPutVsTheConversionAlone(benchmark::State &state)
{
   BarePut x;
   if (!x.Start()) {
      state.SkipWithError("no Xvfb with a shared segment");
      return;
   }
   std::vector<uint8> rgb(size_t(kW) * kH * 4);
   ConvertAll(rgb);   // frames made, untimed
   RunPair(
      state,
      [&] {
         for (const std::vector<uint8> &f : Frames()) {
            Raster_YUVtoRGB(f.data(), x.Pixels(), kW, kH, RASTER_VIDEO_YV12, 32);
            x.Put();
         }
      },
      [&] { ConvertAll(rgb); });
}
BENCHMARK(BM_ConversionThenPutVsTheConversionAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

// The recording outputs against the plainest code doing the same work: a movie tick at
// 1920 x 1080 (whole screen and one 64 x 64 change) through the movie backend and its
// AVI file, against a bare VNC encoder pumping the same updates into a buffer (the front
// end's fan-out is on both sides); and the
// screenshot's main-thread part (two overdue polls copying the frame and handing the job
// over) against a memcpy of the frame; and a thumbnail write (scale to a quarter, PNG,
// temporary file and rename) against the bare scale and PNG encoding.
//
// bench-target: MovieTick/* time_ratio <= 1.1 -- movie tick against a bare VNC encoder
// bench-target: ScreenshotStall time_ratio <= 2 -- screenshot's main-thread part against a memcpy
// bench-target: ThumbnailWrite time_ratio <= 1.2 -- thumbnail write against scale + PNG
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksMovieMgr.h"
#include "mksScreenShotMgr.h"
#include "movieHostOps.h"
#include "imageUtil.h"
#include "mksHostOpsInt.h"
#include "raster.h"
#include "thumbnailHostOps.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "preference.h"
#include "vncEncode.h"
#include "vthread.h"

namespace {

void
Quiet(const char *, va_list)
{
}

char gDir[] = "/tmp/zvbenchoutXXXXXX";

void
PowerOn()
{
   static bool once;
   if (once) {
      return;
   }
   once = true;
   if (mkdtemp(gDir) != nullptr) {
      setenv("HOME", gDir, 1);
      atexit([] { rmdir(gDir); });
   }
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   VThread_Init(1, "mks");
   logState.logFunc = Quiet;
   logState.warningFunc = Quiet;
   PollDefault_Install();
   MKS_SetRemote(TRUE);
   MKS_Init();
   MKS_PowerOn();
}

uint64 gNow = 1000000;
uint64
Now()
{
   return gNow;
}

MKSModeInfo
FullHD()
{
   MKSModeInfo m{};
   m.width = 1920;
   m.height = 1080;
   m.bpp = 32;
   MKS_FillInMode(&m, MKS_MODE_BPP_GIVEN);
   return m;
}

void
Paint(const MKSModeInfo &m, uint32 seed, uint32 w, uint32 h)
{
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   for (uint32 y = 0; y < h; y++) {
      uint8 *row = s.base + m.fbOffset + y * m.bytesPerLine;
      for (uint32 x = 0; x < w * 4; x++) {
         row[x] = (uint8)((x >> 4) * 7 + (y >> 3) * 13 + seed);
      }
   }
}

void
FreeWrite(void *data, void *buffer, size_t length)
{
   *static_cast<size_t *>(data) += length;
   free(buffer);
}

void
MovieTick(benchmark::State &state)
{
   PowerOn();
   bool full = state.range(0) != 0;
   uint32 w = full ? 1920 : 64, h = full ? 1080 : 64;
   MKSModeInfo m = FullHD();
   MKSHostOps_SetMode(&m);
   Paint(m, 1, 1920, 1080);
   MovieBackend_SetClock(Now);
   MKSMovieParams p;
   MKSMovieMgr_GetParams(&p, "high");
   snprintf(p.fileName, sizeof p.fileName, "%s/bench.avi", gDir);
   p.byteBudgetPerFrame = 1 << 30;   // never in debt: every tick encodes
   // Only the changes themselves: the periodic key frames (every frame adds the whole
   // screen's area to the key-frame count) are whole-screen frames, measured by the
   // full-screen case.
   p.keyFrameThreshold = 0x7FFFFFFF;
   p.pixelThresholdWeight = 0;
   MKSMovieMgr_Start("#1", &p);
   MKSHostOpsBackend *movie = MKSMovieMgr_GetBackend("#1");
   MovieBackend_Tick(movie);

   VNCEncoder *enc = nullptr;
   size_t bytes = 0;
   VNCEncode_Create(&enc, "", FreeWrite, &bytes);
   static const int32 kEnc[] = {VNC_ENC_COPYRECT, VNC_ENC_ROP_FILL, VNC_ENC_HEXTILE,
                                VNC_ENC_RAW, VNC_ENC_CURSOR_POSITION, VNC_ENC_MODE_CHANGE,
                                VNC_ENC_DEFINE_CURSOR, VNC_ENC_CURSOR_STATE,
                                VNC_ENC_TYPEMATIC, VNC_ENC_LED_STATE, VNC_ENC_VM_STATE};
   VNCEncode_SetEncodings(enc, kEnc, 11);
   VNCEncode_SetMode(enc, &m, TRUE);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   VNCSharedFBInfo info{};
   info.address = s.base + m.fbOffset;
   info.shmId = -1;
   VNCEncode_SetSharedFBInfo(enc, &info);
   uint32 rects, nbytes;
   VNCEncode_UpdateRect(enc, 0, VNC_XY(1920, 1080));
   VNCEncode_PumpUpdates(enc, 0, VNC_XY(1920, 1080), VNC_PUMP_FULL_STATE, &rects, &nbytes);
   uint32 seed = 2;
   RunPair(
      state,
      [&] {
         MKSHostOps_UpdateRect(0, 0, (int32)w, (int32)h);
         MKSHostOps_FlushUpdates();
         gNow += (uint64)p.usecPerFrame;
         MovieBackend_Tick(movie);
      },
      [&] {
         // The front end's own fan-out is paid on both sides.
         MKSHostOps_UpdateRect(0, 0, (int32)w, (int32)h);
         MKSHostOps_FlushUpdates();
         VNCEncode_UpdateRect(enc, 0, VNC_XY(w, h));
         VNCEncode_PumpUpdates(enc, 0, VNC_XY(1920, 1080),
                               full ? VNC_PUMP_FULL_STATE : VNC_PUMP_INCREMENTAL, &rects,
                               &nbytes);
         seed++;
      });
   state.counters["base_bytes_per_frame"] = (double)nbytes;
   VNCEncode_Destroy(enc);
   MKSMovieMgr_Stop("#1");
   MKSHostOps_HandleVMGLPanic();
   MovieBackend_SetClock(nullptr);
   char path[4200];
   snprintf(path, sizeof path, "%s/bench.avi", gDir);
   struct stat st;
   if (stat(path, &st) == 0) {
      state.counters["ours_bytes_per_frame"] = (double)st.st_size / (state.iterations() + 1);
   }
   unlink(path);
}
BENCHMARK(MovieTick)->Arg(1)->Arg(0)->ArgNames({"full"})->Unit(benchmark::kMillisecond);

volatile int gReleased;
void
Released(const MKSScreenShotResult *, void *)
{
   gReleased = gReleased + 1;
}

void
ScreenshotStall(benchmark::State &state)
{
   PowerOn();
   MKSModeInfo m = FullHD();
   MKSHostOps_SetMode(&m);
   Paint(m, 1, 1920, 1080);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   size_t size = (size_t)m.bytesPerLine * m.height;
   std::vector<uint8> copy(size);
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      int want = gReleased + 1;
      MKSScreenShotRequest r = {nullptr, nullptr, Released, nullptr, FALSE, 0, nullptr};
      MKSScreenShotMgr_RequestScreenShot(&r);
      auto t0 = Clock::now();
      MKSScreenShotMgr_PollOverdueScreenShots();
      MKSScreenShotMgr_PollOverdueScreenShots();
      auto t1 = Clock::now();
      memcpy(copy.data(), s.base + m.fbOffset, size);
      benchmark::DoNotOptimize(copy.data());
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
      // The job's release arrives through the poll loop; bounded.
      for (int i = 0; i < 2000 && gReleased < want; i++) {
         Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
      }
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
}
BENCHMARK(ScreenshotStall)->Unit(benchmark::kMillisecond);

void
ThumbnailWrite(benchmark::State &state)
{
   PowerOn();
   MKSModeInfo m = FullHD();
   MKSHostOps_SetMode(&m);
   Paint(m, 1, 1920, 1080);
   // The build tree's scaling library: beside this program's directory, under pixops.
   char exe[4096];
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   exe[n > 0 ? n : 0] = '\0';
   std::string libdir(exe);
   libdir = libdir.substr(0, libdir.rfind('/'));
   libdir = libdir.substr(0, libdir.rfind('/')) + "/pixops";
   Preference_SetFromString(("libdir=" + libdir).c_str(), TRUE);
   char file[4200];
   snprintf(file, sizeof file, "%s/thumb.png", gDir);
   MKSThumbnailParams tp{};
   tp.fileName = file;
   tp.updatePeriodSecs = 3;
   tp.scale.mode = MKSSCALE_FACTOR;
   tp.scale.value.factor = 0.25;
   tp.scaleMode = 2;
   MKSHostOpsBackend *b = ThumbnailBackendConstruct(&tp);
   if (b == nullptr || MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_THUMBNAIL) == nullptr) {
      state.SkipWithError("no thumbnail backend (scaler missing?)");
      return;
   }
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   std::vector<uint8> scaled(480 * 4 * 270);
   RunPair(
      state,
      [&] {
         MKSHostOps_FlushUpdates();
         ThumbnailBackend_Tick(b);
      },
      [&] {
         Raster_Scale(scaled.data(), 480 * 4, 32, 24, 480, 270, FALSE, 0, 0, 480, 270,
                      s.base + m.fbOffset, (int32)m.bytesPerLine, 32, 24, nullptr, 1920,
                      1080, FALSE, 0.25, 0.25, 2);
         ImageInfo img{};
         img.width = 480;
         img.height = 270;
         img.depth = 24;
         img.bpp = 32;
         img.bytesPerLine = 480 * 4;
         img.data = scaled.data();
         ImageUtilPngOptions opts = {-1, TRUE};
         GrowBuf png;
         GrowBuf_Init(&png);
         ImageUtil_ConstructPNGBuffer(&img, &opts, &png);
         GrowBuf_Destroy(&png);
      });
   MKSHostOps_RemoveBackend(b);
   MKSHostOps_HandleVMGLPanic();
   unlink(file);
}
BENCHMARK(ThumbnailWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

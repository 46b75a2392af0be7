// The host-operations front end against the plainest code doing the same work:
// an update fanned out through the primary to 1, 4 and 16 leaves that do nothing,
// against calling those leaves' slots directly; a fill and a copy of 1920 x 1080 x 4
// through the front end against the bare raster calls on the same store; and an idle
// MKS tick against an empty timer callback, each run from a pass of the poll loop.
//
// bench-target: BM_UpdateRectFanOut/* time_ratio <= 1.3 -- fan-out through the primary against direct calls
// bench-target: BM_Fill1080p speed_ratio >= 0.95 -- fill through the front end against the bare raster call
// bench-target: BM_Copy1080p speed_ratio >= 0.95 -- copy through the front end against the bare raster call
// bench-target: BM_IdleTick time_ratio <= 1.5 -- an idle MKS tick against an empty timer callback
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <vector>

#include "bench_ratio.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksRole.h"
#include "pollDefault.h"
#include "preference.h"
#include "raster.h"
#include "vthread.h"

namespace {

volatile long gSink;

void Nop(MKSHostOpsBackend *) {}
void NopMode(MKSHostOpsBackend *, const MKSModeInfo *) {}
void NopStore(MKSHostOpsBackend *, MKSHostOpsBackingStore *) {}
void NopShow(MKSHostOpsBackend *, int32, int32, int32, int32, int32, int32) {}
void
CountUpdate(MKSHostOpsBackend *, int32 x1, int32, int32, int32)
{
   gSink = gSink + x1;
}

void
Quiet(const char *, va_list)
{
}

void
PowerOn()
{
   static bool once;
   if (!once) {
      once = true;
      // An empty home of our own: no user preferences are read or written there.
      static char tmpl[] = "/tmp/zvbenchhostopsXXXXXX";
      if (mkdtemp(tmpl) != nullptr) {
         setenv("HOME", tmpl, 1);
         atexit([] { rmdir(tmpl); });
      }
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      VThread_Init(1, "mks");
      logState.logFunc = Quiet;
      logState.warningFunc = Quiet;
      PollDefault_Install();
      MKS_SetRemote(TRUE);
   }
   MKS_Init();
   MKS_PowerOn();
   // The benchmarks drive the tick themselves.
   MKSRole_PollCallbackRemove(3, MKSTick, nullptr, 1);
}

void
PowerOff()
{
   MKS_PowerOff();
   MKS_Exit();
}

MKSHostOpsBackend *
NopLeaf()
{
   auto *b = static_cast<MKSHostOpsBackend *>(calloc(1, sizeof(MKSHostOpsBackend)));
   b->setMode = NopMode;
   b->updateRect = CountUpdate;
   b->flush = Nop;
   b->showCursor = NopShow;
   b->backingStore = NopStore;
   b->u.leaf.flags = MKSHOSTOPS_ANY_FORMAT | MKSHOSTOPS_COLORMAP_OK;
   return b;
}

void
BM_UpdateRectFanOut(benchmark::State &state)
{
   PowerOn();
   std::vector<MKSHostOpsBackend *> leaves;
   for (int i = 0; i < state.range(0); i++) {
      leaves.push_back(MKSHostOps_AddOutput(NopLeaf(), MKSHOSTOPS_KIND_VNC));
   }
   RunPair(
      state, [] { MKSHostOps_UpdateRect(1, 2, 3, 4); },
      [&] {
         for (MKSHostOpsBackend *b : leaves) {
            b->updateRect(b, 1, 2, 3, 4);
         }
      });
   PowerOff();
}
BENCHMARK(BM_UpdateRectFanOut)->Arg(1)->Arg(4)->Arg(16);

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
BM_Fill1080p(benchmark::State &state)
{
   PowerOn();
   MKSModeInfo m = FullHD();
   MKSHostOps_SetMode(&m);
   MKSHostOps_AddOutput(NopLeaf(), MKSHOSTOPS_KIND_VNC);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   uint32 pixel = 0;
   RunPair(
      state,
      [&] { MKSHostOps_FillRect(FALSE, 0, m.bytesPerLine, ++pixel, 3, 0, 0, 1920, 1080); },
      [&] { Raster_ROPFillRect(s.base, m.bytesPerLine, 4, ++pixel, 3, 0, 0, 1920, 1080); },
      1920.0 * 1080 * 4);
   PowerOff();
}
BENCHMARK(BM_Fill1080p);

void
BM_Copy1080p(benchmark::State &state)
{
   PowerOn();
   MKSModeInfo m = FullHD();
   MKSHostOps_SetMode(&m);
   MKSHostOps_AddOutput(NopLeaf(), MKSHOSTOPS_KIND_VNC);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   RunPair(
      state,
      [&] {
         MKSHostOps_CopyRect(FALSE, 0, m.bytesPerLine, 0, 0, 3, 0, m.bytesPerLine, 16, 8,
                             1904, 1072);
      },
      [&] {
         Raster_ROPCopyRect(s.base, m.bytesPerLine, s.base, m.bytesPerLine, 4, 0, 0, 3, 16,
                            8, 1904, 1072);
      },
      1904.0 * 1072 * 4);
   PowerOff();
}
BENCHMARK(BM_Copy1080p);

bool gRunTick;

void
Timer(void *)
{
   if (gRunTick) {
      MKSTick(nullptr);
   } else {
      gSink = gSink + 1;
   }
}

void
BM_IdleTick(benchmark::State &state)
{
   PowerOn();
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Timer, nullptr, POLL_REALTIME, 0, nullptr);
   RunPair(
      state,
      [] {
         gRunTick = true;
         Poll_LoopTimeout(FALSE, nullptr, 0, 0);
      },
      [] {
         gRunTick = false;
         Poll_LoopTimeout(FALSE, nullptr, 0, 0);
      });
   Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Timer, nullptr, POLL_REALTIME);
   PowerOff();
}
BENCHMARK(BM_IdleTick);

}  // namespace

BENCHMARK_MAIN();

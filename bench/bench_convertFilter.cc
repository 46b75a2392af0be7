// The convert filter's overhead: a whole-screen update of a 1920 x 1080 guest through a
// scaling filter against the bare Raster_Scale of that area, and an unscaled 32-to-16
// update against the bare Raster_ConvertPixels, in the same run.
//
// bench-target: BM_ScaledUpdateAgainstBareScale time_ratio <= 1.1 -- scaled update against bare Raster_Scale
// bench-target: BM_ConvertedUpdateAgainstBareConversion time_ratio <= 1.1 -- 32-to-16 update against Raster_ConvertPixels
#include "bench_ratio.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "convertFilter.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksHostOpsChain.h"
#include "pollDefault.h"
#include "preference.h"
#include "primaryHostOpsImpl.h"
#include "raster.h"
#include "vthread.h"

namespace {

// Measures what the convert filter adds on top of the raster routine that does the pixel work. One
// shared Core sets up preferences, the MKS and a 1920 x 1080 guest picture filled with a pattern.
// Each benchmark then adds a leaf output whose callbacks do nothing, finds the filter that sits
// above it in the chain, and gives RunPair two lambdas: the filter's updateRect and the direct
// raster call on the same guest memory. As the leaf does no work, the filter's side is conversion
// plus the filter's own cost.
void Quiet(const char *, va_list) {}
void SetMode(MKSHostOpsBackend *, const MKSModeInfo *) {}
void Store(MKSHostOpsBackend *, MKSHostOpsBackingStore *) {}
void Flush(MKSHostOpsBackend *) {}
void Update(MKSHostOpsBackend *, int32, int32, int32, int32) {}
void Show(MKSHostOpsBackend *, int32, int32, int32, int32, int32, int32) {}

MKSHostOpsBackend *
Leaf(uint32 flags, uint32 depth, uint32 bpp)
{
   // Zeroed memory leaves every callback that is not set below null.
   auto *b = static_cast<MKSHostOpsBackend *>(calloc(1, sizeof(MKSHostOpsBackend)));
   b->setMode = SetMode;
   b->updateRect = Update;
   b->flush = Flush;
   b->showCursor = Show;
   b->backingStore = Store;
   b->u.leaf.flags = flags;
   b->u.leaf.depth = depth;
   b->u.leaf.bpp = bpp;
   return b;
}

struct Core {
   MKSModeInfo mode{};
   Core()
   {
      // Static because the exit handler reads it after the constructor has returned. The handler
      // captures nothing, as atexit takes a plain function pointer.
      static char tmpl[] = "/tmp/zvbenchconvertXXXXXX";
      if (mkdtemp(tmpl) != nullptr) {
         setenv("HOME", tmpl, 1);
         atexit([] { rmdir(tmpl); });
      }
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      char exe[4096];
      // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
      ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n > 0) {
         exe[n] = 0;
         std::string dir(exe);
         // The first cut drops the program's name and the second its directory: /b/bench/prog
         // becomes /b/bench, then /b, and libdir is /b/pixops.
         dir = dir.substr(0, dir.rfind('/'));
         dir = dir.substr(0, dir.rfind('/'));
         Preference_SetFromString(("libdir=" + dir + "/pixops").c_str(), TRUE);
      }
      VThread_Init(1, "mks");
      logState.logFunc = Quiet;
      logState.warningFunc = Quiet;
      PollDefault_Install();
      MKS_SetRemote(TRUE);
      MKS_Init();
      MKS_PowerOn();
      ConvertFilter_Register();
      mode.width = 1920;
      mode.height = 1080;
      mode.depth = 24;
      mode.bpp = 32;
      MKS_FillInMode(&mode, MKS_MODE_BPP_GIVEN);
      MKSHostOps_SetMode(&mode);
      // Read back after the set, because Guest() and the fill below rely on this copy's fbOffset
      // and bytesPerLine.
      MKSHostOps_GetMode(&mode);
      uint8 *base = Guest();
      for (uint32 i = 0; i < mode.height * mode.bytesPerLine; i++) {
         // The product wraps at 32 bits and its top byte is kept, so neighbouring bytes differ: i
         // = 0, 1, 2 give 0, 158, 60.
         base[i] = (uint8)(i * 2654435761u >> 24);
      }
   }
   uint8 *Guest() { return MKSHostOps_GetChain()->root->backend->u.fwd.store.base + mode.fbOffset; }
   static MKSHostOpsBackend *FilterOf(MKSHostOpsBackend *leaf)
   {
      // Yields null when the leaf is not in the chain, has no parent, or its parent is not a
      // filter; the benchmarks then stop with an error.
      MKSHostOpsChainNode *n = MKSHostOpsChain_FindNode(MKSHostOps_GetChain(), leaf);
      return n && n->parent && n->parent->kind == MKSHOSTOPS_KIND_FILTER
                ? PrimaryHostOpsImplChild_Wrapped(n->parent->backend)
                : nullptr;
   }
};

Core &
TheCore()
{
   // Built on the first call only, so both benchmarks share one set-up and one guest picture.
   static Core core;
   return core;
}

void
BM_ScaledUpdateAgainstBareScale(benchmark::State &state)
{
   Core &c = TheCore();
   MKSHostOpsBackend *leaf = Leaf(MKSHOSTOPS_ANY_FORMAT, 0, 0);
   MKSHostOps_AddOutput(leaf, MKSHOSTOPS_KIND_VNC);
   // Must come before FilterOf, as the scale is what this any-format leaf needs a filter for. Half
   // of 1920 x 1080 is 960 x 540, the size of the bare call's output.
   MKSHostOps_SetScaleFactor(leaf, 0.5);
   MKSHostOpsBackend *f = Core::FilterOf(leaf);
   if (f == nullptr) {
      state.SkipWithError("no scaling filter (is the scaler built?)");
      return;
   }
   std::vector<uint8> out(960 * 540 * 4);
   RunPair(state, [&] { f->updateRect(f, 0, 0, 1920, 1080); },
           [&] {
              Raster_Scale(out.data(), 960 * 4, 32, 24, 960, 540, FALSE, 0, 0, 960, 540,
                           c.Guest(), c.mode.bytesPerLine, 32, 24, nullptr, 1920, 1080, FALSE,
                           0.5, 0.5, 1);
           });
   MKSHostOps_RemoveBackend(leaf);
}
BENCHMARK(BM_ScaledUpdateAgainstBareScale)->Unit(benchmark::kMillisecond);

void
BM_ConvertedUpdateAgainstBareConversion(benchmark::State &state)
{
   Core &c = TheCore();
   // No scale is set here; the leaf's 16-bit format against the 32-bit guest is what calls for a
   // filter.
   MKSHostOpsBackend *leaf = Leaf(MKSHOSTOPS_COLORMAP_OK, 16, 16);
   MKSHostOps_AddOutput(leaf, MKSHOSTOPS_KIND_VNC);
   MKSHostOpsBackend *f = Core::FilterOf(leaf);
   if (f == nullptr) {
      state.SkipWithError("no converting filter");
      return;
   }
   // Two bytes a pixel, which makes each row 1920 * 2 = 3840 bytes, the pitch passed below.
   std::vector<uint8> out(1920 * 1080 * 2);
   RunPair(state, [&] { f->updateRect(f, 0, 0, 1920, 1080); },
           [&] {
              Raster_ConvertPixels(out.data(), 3840, 16, c.Guest(), c.mode.bytesPerLine, 32,
                                   FALSE, nullptr, 0, 0, 0, 0, 1920, 1080);
           });
   MKSHostOps_RemoveBackend(leaf);
}
BENCHMARK(BM_ConvertedUpdateAgainstBareConversion)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// Keycode to scan code once cached, against a plain array lookup of the same keycodes.
// The cache is filled through a real Xvfb display first.
//
// bench-target: BM_CachedKeycodeToScancode time_ratio <= 2 -- cached keycode lookup against an array
#include <X11/Xlib.h>
#undef Bool

#include <stdlib.h>

#include "bench_ratio.h"
#include "xkeymap.h"
#include "../tests/support/xvfb.h"

namespace {

void
BM_CachedKeycodeToScancode(benchmark::State &state)
{
   XvfbServer xvfb;
   if (!xvfb.Start("320x240x24")) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   Display *dpy = XOpenDisplay(xvfb.Display().c_str());
   if (dpy == nullptr || !XKeymap_PowerOn(TRUE, TRUE, dpy)) {
      state.SkipWithError("no display");
      return;
   }
   for (uint32 k = 8; k < 256; k++) {
      XKeymap_KeycodeToScancode(dpy, k);
   }
   uint16 plain[256];
   for (int k = 0; k < 256; k++) {
      plain[k] = XKeymap_EvdevKeycodeMap()[k];
   }
   volatile uint16 sink = 0;
   RunPair(
      state,
      [&] {
         uint32 sum = 0;
         for (uint32 k = 8; k < 256; k++) {
            sum += XKeymap_KeycodeToScancode(dpy, k);
         }
         sink = (uint16)sum;
      },
      [&] {
         uint32 sum = 0;
         for (uint32 k = 8; k < 256; k++) {
            sum += plain[k];
            benchmark::DoNotOptimize(sum);
         }
         sink = (uint16)sum;
      });
   XCloseDisplay(dpy);
}
BENCHMARK(BM_CachedKeycodeToScancode);

}  // namespace

BENCHMARK_MAIN();

// The X11 window backend's full-frame and small updates against bare Xlib puts on the
// same private Xvfb, in the same run: shared-memory and plain puts, and the gain of
// shared memory over plain puts.
//
// bench-target: BM_FullPlain time_ratio <= 1.2 -- full-frame plain put against bare Xlib
// bench-target: BM_FullShared time_ratio <= 1.2 -- full-frame shared put against bare Xlib
// bench-target: BM_SmallUpdates time_ratio <= 1.5 -- small updates against bare Xlib
// bench-target: BM_SharedOverPlain speed_ratio report -- shared memory over plain puts
#include "mksXlib.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include "../tests/support/xvfb.h"
#include "bench_ratio.h"
#include "mksHostOpsInt.h"
#include "preference.h"
#include "xcanvas.h"
#include "xinfo.h"

namespace {

constexpr uint32 W = 1920, H = 1080;

struct Setup {
   XvfbServer xvfb;
   bool ok = false;
   XCanvasMemory *mem = nullptr;
   MKSHostOpsBackend *shm = nullptr, *plain = nullptr;
   Window shmWin = 0, plainWin = 0;
   XImage *bareShm = nullptr;
   XShmSegmentInfo seg{};
   XImage *barePlain = nullptr;
   GC gc = nullptr;

   MKSHostOpsBackend *Make(bool useShm, Window *win)
   {
      gXInfo.hasSHM = useShm;
      uint32 child = 0;
      MKSHostOpsBackend *b = X11Backend_New(gXInfo.defaultRoot, &child);
      MKSHostOpsBackingStore s = {mem->addr, mem->size, mem, mem->shmId, 0};
      b->backingStore(b, &s);
      MKSModeInfo m{};
      m.width = W;
      m.height = H;
      m.depth = 24;
      m.bpp = 32;
      m.bytesPerLine = W * 4;
      m.kind = 2;
      m.redMask = 0xFF0000;
      m.greenMask = 0xFF00;
      m.blueMask = 0xFF;
      b->setMode(b, &m);
      *win = child;
      return b;
   }

   Setup()
   {
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      if (!xvfb.Start("3900x1100x24", {"-noreset"}) ||
          !XInfo_Init(xvfb.Display().c_str(), nullptr, 0) || !gXInfo.hasSHM) {
         return;
      }
      mem = XCanvas_AllocMemory(XCANVAS_MEM_SYSV, "SVGAFB", W * H * 4);
      for (uint32 i = 0; i < W * H; i++) {
         reinterpret_cast<uint32 *>(mem->addr)[i] = i * 2654435761u;
      }
      shm = Make(true, &shmWin);
      plain = Make(false, &plainWin);
      // Side by side, both fully visible: an obscured window would cost the server
      // nothing to draw.
      XMoveWindow(gXInfo.display, plainWin, W + 16, 0);
      gXInfo.hasSHM = TRUE;
      Display *d = gXInfo.display;
      bareShm = XShmCreateImage(d, gXInfo.visual, 24, ZPixmap, nullptr, &seg, W, H);
      seg.shmid = mem->shmId;
      seg.shmaddr = bareShm->data = reinterpret_cast<char *>(mem->addr);
      seg.readOnly = True;
      XShmAttach(d, &seg);
      barePlain = XCreateImage(d, gXInfo.visual, 24, ZPixmap, 0,
                               reinterpret_cast<char *>(mem->addr), W, H, 32, W * 4);
      gc = XCreateGC(d, shmWin, 0, nullptr);
      XSync(d, False);
      ok = true;
   }
};

Setup &
S()
{
   static Setup s;
   return s;
}

// The backend's own sync waits for the server only after a shared-memory put; after
// plain puts the caller's round trip stands in for the bare loop's XSync.
void
Full(MKSHostOpsBackend *b, bool roundTrip)
{
   b->updateRect(b, 0, 0, W, H);
   b->flush(b);
   b->sync(b);
   if (roundTrip) {
      XSync(gXInfo.display, False);
   }
}

void
BM_FullShared(benchmark::State &state)
{
   Setup &s = S();
   if (!s.ok) {
      state.SkipWithError("no Xvfb with MIT-SHM");
      return;
   }
   RunPair(state, [&] { Full(s.shm, false); },
           [&] {
              XShmPutImage(gXInfo.display, s.shmWin, s.gc, s.bareShm, 0, 0, 0, 0, W, H, False);
              XSync(gXInfo.display, False);
           });
}

void
BM_FullPlain(benchmark::State &state)
{
   Setup &s = S();
   if (!s.ok) {
      state.SkipWithError("no Xvfb with MIT-SHM");
      return;
   }
   RunPair(state, [&] { Full(s.plain, true); },
           [&] {
              XPutImage(gXInfo.display, s.plainWin, s.gc, s.barePlain, 0, 0, 0, 0, W, H);
              XSync(gXInfo.display, False);
           });
}

// speed_ratio here is shared over plain: how much the segment saves.
void
BM_SharedOverPlain(benchmark::State &state)
{
   Setup &s = S();
   if (!s.ok) {
      state.SkipWithError("no Xvfb with MIT-SHM");
      return;
   }
   RunPair(state, [&] { Full(s.shm, false); }, [&] { Full(s.plain, true); });
}

void
BM_SmallUpdates(benchmark::State &state)
{
   Setup &s = S();
   if (!s.ok) {
      state.SkipWithError("no Xvfb with MIT-SHM");
      return;
   }
   RunPair(state,
           [&] {
              for (int i = 0; i < 256; i++) {
                 int x = (i % 64) * 24, y = (i / 64) * 200;
                 s.shm->updateRect(s.shm, x, y, x + 16, y + 16);
              }
              s.shm->flush(s.shm);
              s.shm->sync(s.shm);
           },
           [&] {
              for (int i = 0; i < 256; i++) {
                 int x = (i % 64) * 24, y = (i / 64) * 200;
                 XShmPutImage(gXInfo.display, s.shmWin, s.gc, s.bareShm, x, y, x, y, 16, 16,
                              False);
              }
              XSync(gXInfo.display, False);
           });
}

BENCHMARK(BM_FullShared)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedOverPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallUpdates)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The GL chain's flush on Mesa's software driver under an Xvfb of our own: a full
// 1024 x 768 x 32 upload, quad and swap against a minimal GL program doing the same
// through the bare entry points, and a 64 x 64 dirty box against the full frame.
//
// bench-target: BM_FullFlushVsMinimalProgram* speed_ratio >= 0.9 -- full flush against a minimal GL program
// bench-target: BM_DirtyBoxVsFullFlush* speed_ratio >= 10 -- a 64 x 64 box against a full flush
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench_ratio.h"
#include "glBackend.h"
#include "mks.h"
#include "preference.h"
#include "vthread.h"
#include "../tests/support/xvfb.h"

namespace {

// Times pairs of closures against each other on one shared Setup, which Get builds on first use
// and both benchmarks check through ok before they run. The constructor brings up the X server,
// the GL entry points, the chain and the plain window, in that order, since each needs the one
// before. Chain and Plain then send pixels from the same fb, and both end in a finish call, so the
// drawing itself is timed and not just its queueing.
const uint32 kW = 1024, kH = 768;

struct Setup {
   XvfbServer server;
   Display *dpy = nullptr;
   Window parent = 0;
   MKSHostOpsBackend *chain = nullptr;
   std::vector<uint8> fb;
   // The minimal program: a window and context of its own, one texture.
   GLHostContext plain = {};
   GLuint texture = 0;
   // Set only on the constructor's last line, so every early return leaves it false and the
   // benchmarks skip.
   bool ok = false;

   Setup()
   {
      if (!server.Start("1280x1024x24")) {
         return;
      }
      // Mesa reads this from the environment, so it has to be set before GL is loaded and a
      // context made.
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      VThread_Init(1, "mks");
      Preference_SetFromString("vmgl.libGL=libGL.so.1", TRUE);
      Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
      dpy = XOpenDisplay(server.Display().c_str());
      if (dpy == nullptr || !VMGL_Load(nullptr)) {
         return;
      }
      int screen = DefaultScreen(dpy);
      GLBackend_SetXConnection(dpy, screen);
      parent = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, kW, kH, 0, 0, 0);
      XMapWindow(dpy, parent);
      fb.resize(kW * kH * 4);
      for (size_t i = 0; i < fb.size(); i++) {
         // A fixed pattern in place of a flat colour: each byte is bits 13 to 20 of the product,
         // so i = 0 gives 0 and i = 1 gives 187.
         fb[i] = (uint8)(i * 2654435761u >> 13);
      }
      uint32 win = 0;
      chain = GLChain_Create((uint32)parent, &win, nullptr);
      if (chain == nullptr) {
         return;
      }
      // Points at fb's own storage, so fb is sized before this and must not be resized afterwards.
      MKSHostOpsBackingStore store = {fb.data(), (uint32)fb.size(), nullptr, -1, 0};
      chain->backingStore(chain, &store);
      MKSModeInfo m = {};
      m.width = kW;
      m.height = kH;
      m.depth = 24;
      m.bpp = 32;
      m.bytesPerLine = kW * 4;
      m.kind = MKS_MODE_KIND_TRUECOLOR;
      chain->setMode(chain, &m);

      GLHostCreateWindow(&plain, dpy, parent, screen, TRUE, nullptr, TRUE);
      XResizeWindow(dpy, plain.window, kW, kH);
      XSync(dpy, False);
      VMGLFunctionTable &t = VMGL_FunctionTable;
      t.glXMakeContextCurrent(dpy, plain.window, plain.window, plain.context);
      t.glViewport(0, 0, kW, kH);
      t.glMatrixMode(GL_PROJECTION);
      t.glLoadIdentity();
      // Bottom is kH and top is 0: one unit is one pixel and y grows downwards, matching the row
      // order of fb.
      t.glOrtho(0, kW, kH, 0, -1, 1);
      t.glMatrixMode(GL_MODELVIEW);
      t.glLoadIdentity();
      t.glGenTextures(1, &texture);
      t.glBindTexture(GL_TEXTURE_RECTANGLE_ARB, texture);
      t.glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      t.glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      // With null pixels this only allocates the storage; Plain fills it with glTexSubImage2D and
      // so never pays for allocation.
      t.glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, GL_RGBA, kW, kH, 0, GL_BGRA,
                     GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
      t.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
      t.glEnable(GL_TEXTURE_RECTANGLE_ARB);
      t.glXSwapBuffers(dpy, plain.window);
      ok = true;
   }

   void Plain()
   {
      VMGLFunctionTable &t = VMGL_FunctionTable;
      // GL calls act on the thread's current context, so each run selects this one again before
      // touching its texture.
      t.glXMakeContextCurrent(dpy, plain.window, plain.window, plain.context);
      t.glBindTexture(GL_TEXTURE_RECTANGLE_ARB, texture);
      t.glTexSubImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, 0, 0, kW, kH, GL_BGRA,
                        GL_UNSIGNED_INT_8_8_8_8_REV, fb.data());
      t.glBegin(GL_QUADS);
      t.glTexCoord2f(0, 0);
      t.glVertex2f(0, 0);
      // Rectangle textures take coordinates in texels, not 0 to 1, so each corner's texture
      // coordinate equals its vertex.
      t.glTexCoord2f(0, kH);
      t.glVertex2f(0, kH);
      t.glTexCoord2f(kW, kH);
      t.glVertex2f(kW, kH);
      t.glTexCoord2f(kW, 0);
      t.glVertex2f(kW, 0);
      t.glEnd();
      t.glXSwapBuffers(dpy, plain.window);
      t.glFinish();
   }

   void Chain(int32 x1, int32 y1, int32 x2, int32 y2)
   {
      chain->updateRect(chain, x1, y1, x2, y2);
      chain->flush(chain);
      VMGL_glFinish();
   }
};

Setup &
Get()
{
   // Never deleted, so no destructor runs at exit; a failed set-up is kept too and not tried
   // again.
   static Setup *s = new Setup();
   return *s;
}

void
BM_FullFlushVsMinimalProgram(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no GL under Xvfb");
      return;
   }
   RunPair(state, [&] { s.Chain(0, 0, kW, kH); }, [&] { s.Plain(); }, kW * kH * 4.0);
}
BENCHMARK(BM_FullFlushVsMinimalProgram)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void
BM_DirtyBoxVsFullFlush(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no GL under Xvfb");
      return;
   }
   // The corners span 364 - 300 = 64 by 264 - 200 = 64, or 4096 pixels against 786432, 192 times
   // fewer.
   RunPair(state, [&] { s.Chain(300, 200, 364, 264); }, [&] { s.Chain(0, 0, kW, kH); });
}
BENCHMARK(BM_DirtyBoxVsFullFlush)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();

// The GL manager's draw command on Mesa's software driver under an Xvfb of our own: one
// small triangle drawn through the manager (program lookup, texture stages, framebuffer,
// combiners, array set-up, the range's checks) against the raw GL draw of the same
// triangle from a buffer object, in the same run. Both count the CPU time of the
// drawing thread (the driver rasterises on it: no rasteriser threads), 100 draws and a
// glFinish per iteration.
//
// bench-target: BM_TriangleDrawVsRawGL* time_ratio <= 3 -- one-triangle draw against a raw GL draw
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "benchGLManager.h"
#include "GLManagerInt.h"

namespace {

std::vector<uint8> gRegion; // guest region 1

double
CpuSeconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Setup : GLManagerBench {
   bool ok = false;

   Setup()
   {
      if (!Start(true)) {
         return;
      }
      gRegion.resize(1u << 20);
      ok = true;
   }
};

Setup &
Get()
{
   static Setup *s = new Setup();
   return *s;
}

// A 64 x 64 target and a buffer of one triangle a few pixels wide (float4 position,
// float4 colour), the same triangle in a raw buffer object.
void
BM_TriangleDrawVsRawGL(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no Xvfb or GL");
      return;
   }
   const float tri[3][8] = {{-0.1f, -0.1f, 0, 1, 1, 0, 0, 1},
                            {0.1f, -0.1f, 0, 1, 0, 1, 0, 1},
                            {0.0f, 0.1f, 0, 1, 0, 0, 1, 1}};
   const uint32 bytes = sizeof tri;
   memcpy(gRegion.data(), tri, bytes);
   s.Run({1}, 0);
   s.Run({10, 0, 2, 1, 0, 0, 0, 0, 0, 64, 64, 1}, 2);
   s.Run({1, 2, 10, 0, 0}, 8);
   s.Run({1, 0, 0, 64, 64}, 18);
   // The static hint keeps the vertices in their buffer object, as the raw draw has them.
   s.Run({11, 2, 37, 1, 0, 0, 0, 0, 0, bytes, 1, 1}, 2);
   s.Run({1, 0, 0, 11, 0, 0, 1, 1, 0, 0, 0, bytes, 1, 1, 0, 0, 0}, 11);
   std::vector<uint32> draw = {1, 2, 1, 3, 0, 0, 0, 11, 0, 32, 0, 0,
                               3, 0, 10, 0, 11, 16, 32, 0, 0,
                               1, 1, 0xFFFFFFFF, 0, 0, 0, 0};
   s.Run(draw, 25);
   GLManager_MakeCurrent(s.m, 1, TRUE);
   GLuint raw = 0;
   VMGL_glGenBuffers(1, &raw);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, raw);
   VMGL_glBufferData(GL_ARRAY_BUFFER, bytes, tri, GL_STATIC_DRAW);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
   const int kDraws = 100;
   double ours = 0, base = 0;
   for (auto _ : state) {
      double t0 = CpuSeconds();
      for (int i = 0; i < kDraws; i++) {
         s.Run(draw, 25);
      }
      VMGL_glFinish();
      double t1 = CpuSeconds();
      // The raw draw into the framebuffer the manager left bound.
      for (int i = 0; i < kDraws; i++) {
         VMGL_glBindBuffer(GL_ARRAY_BUFFER, raw);
         VMGL_glVertexPointer(4, GL_FLOAT, 32, nullptr);
         VMGL_glColorPointer(4, GL_FLOAT, 32, reinterpret_cast<const void *>(16));
         VMGL_glEnableClientState(GL_VERTEX_ARRAY);
         VMGL_glEnableClientState(GL_COLOR_ARRAY);
         VMGL_glDrawArrays(GL_TRIANGLES, 0, 3);
         VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
      }
      VMGL_glFinish();
      double t2 = CpuSeconds();
      ours += t1 - t0;
      base += t2 - t1;
   }
   state.counters["ours_us_per_draw"] = ours / state.iterations() / kDraws * 1e6;
   state.counters["raw_us_per_draw"] = base / state.iterations() / kDraws * 1e6;
   state.counters["time_ratio"] = ours / base;
   VMGL_glDeleteBuffers(1, &raw);
   s.Run({1}, 1);
}
BENCHMARK(BM_TriangleDrawVsRawGL)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

extern "C" void *
MKSRole_MapGuestMemory(const Svga3dGuestImageRef *guest, uint64 length, int)
{
   if (guest->regionId != 1 || guest->offset > gRegion.size() ||
       length > gRegion.size() - guest->offset) {
      return nullptr;
   }
   return gRegion.data() + guest->offset;
}

BENCHMARK_MAIN();

// GLSL program lookup of the GL manager on Mesa's software driver under an Xvfb of our
// own: with 100 programs cached on one pair of shaders, a draw whose program is found in
// the list (not the current one) against the same one-triangle draw without shaders,
// and the lookup alone against that draw. Building a program happens only while the
// cache fills, before the timed loops.
//
// bench-target: BM_ProgramLookupHitVsDrawWithoutShaders* lookup_us <= 1 -- program lookup among 100 programs (us)
// bench-target: BM_DrawWithProgramHitVsDrawWithoutShaders* time_ratio report -- draw with a program against without
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench_ratio.h"
#include "benchGLManager.h"
#include "GLManagerInt.h"

namespace {

std::vector<uint8> gRegion; // guest region 1

// vs_1_1: dcl_position v0; mov oPos, v0; mov oD0, c0.  ps_1_1: mov r0, v0.
const std::vector<uint32> kVS = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000, 0x00000001,
                                 0xC00F0000, 0x90E40000, 0x00000001, 0xD00F0000, 0xA0E40000,
                                 0x0000FFFF};
const std::vector<uint32> kPS = {0xFFFF0101, 0x00000001, 0x800F0000, 0x90E40000, 0x0000FFFF};
const uint32 kPrograms = 100;

uint32
Bits(float f)
{
   uint32 u;
   memcpy(&u, &f, 4);
   return u;
}

struct Setup : GLManagerBench {
   ManagerContext *c = nullptr;
   std::vector<uint32> draw;
   bool ok = false;

   Setup()
   {
      if (!Start(true) || !m->shadersEnabled) {
         return;
      }
      Run({1}, 0);
      c = GLManagerLookupContext(m, 1);
      // A 64x64 target, and a triangle in a buffer surface.
      Run({10, 0, 2, 1, 0, 0, 0, 0, 0, 64, 64, 1}, 2);
      c->renderState.renderTargets[2] = {10, 0, 0};
      Run({1, 0, 0, 64, 64}, 18);
      const float tri[12] = {-0.5f, -0.5f, 0.5f, 1, 0.5f, -0.5f, 0.5f, 1, 0, 0.5f, 0.5f, 1};
      gRegion.assign(sizeof tri, 0);
      memcpy(gRegion.data(), tri, sizeof tri);
      Run({20, 0, 37, 1, 0, 0, 0, 0, 0, sizeof tri, 1, 1}, 2);
      Run({1, 0, 0, 20, 0, 0, 1, 1, 0, 0, 0, sizeof tri, 1, 1, 0, 0, 0}, 11);
      for (uint32 type : {1u, 2u}) {
         const std::vector<uint32> &t = type == 1 ? kVS : kPS;
         std::vector<uint32> def = {1, 7, type, (uint32)t.size() * 4};
         def.insert(def.end(), t.begin(), t.end());
         Run(def, 20);
      }
      Run({1, 0, 2, 0, Bits(0.5f), Bits(0.25f), Bits(0.75f), Bits(1.0f)}, 23);
      draw = {1, 1, 1, 3, 0, 0, 0, 20, 0, 16, 0, 0, 1, 1, 0xFFFFFFFFu, 0, 0, 0, 0};
      // The cache: one program per output gamma.
      Shaders(true);
      for (uint32 i = 0; i < kPrograms; i++) {
         Gamma(i);
         Run(draw, 25);
      }
      GLShaderRecord *vs =
         static_cast<GLShaderRecord *>(SparseArray_Get(&c->shader.shaders[1], 7));
      ok = vs != nullptr && vs->numPrograms == kPrograms;
   }

   void Gamma(uint32 i) { c->renderState.renderStates[65] = Bits(1.0f + 0.01f * i); }

   void Shaders(bool on)
   {
      c->shader.currentShader[1] = on ? 7 : -1;
      c->shader.currentShader[2] = on ? 7 : -1;
   }
};

Setup &
Get()
{
   static Setup *s = new Setup();
   return *s;
}

// Alternating between the oldest program and one in the middle of the list: neither is
// current when it is looked up.
uint32 gTurn;

uint32
NextKey()
{
   return (gTurn++ & 1) != 0 ? 0 : kPrograms / 2;
}

void
BM_DrawWithProgramHitVsDrawWithoutShaders(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no Xvfb, GL or GLSL");
      return;
   }
   using Clock = std::chrono::steady_clock;
   double extra = 0;
   uint64 n = 0;
   RunPair(
      state,
      [&] {
         auto t0 = Clock::now();
         s.Shaders(true);
         s.Gamma(NextKey());
         s.Run(s.draw, 25);
         VMGL_glFinish();
         extra += std::chrono::duration<double>(Clock::now() - t0).count();
         n++;
      },
      [&] {
         auto t0 = Clock::now();
         s.Shaders(false);
         s.Run(s.draw, 25);
         VMGL_glFinish();
         extra -= std::chrono::duration<double>(Clock::now() - t0).count();
      });
   state.counters["extra_us_per_draw"] = n != 0 ? extra / (double)n * 1e6 : 0;
}
BENCHMARK(BM_DrawWithProgramHitVsDrawWithoutShaders)->Unit(benchmark::kMicrosecond)
   ->MinTime(1.0);

void
BM_ProgramLookupHitVsDrawWithoutShaders(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no Xvfb, GL or GLSL");
      return;
   }
   const uint32 *decls = s.draw.data() + 3;
   using Clock = std::chrono::steady_clock;
   double lookup = 0;
   uint64 n = 0;
   RunPair(
      state,
      [&] {
         s.Shaders(true);
         s.Gamma(NextKey());
         auto t0 = Clock::now();
         GLShaderProgram *p = GLShaderCreateProgram(s.m, s.c, &s.c->renderState, decls, 1);
         lookup += std::chrono::duration<double>(Clock::now() - t0).count();
         // Made current as a draw would (untimed: the driver's switch is the draw's), so
         // the next lookup misses the current one.
         GLShader_UseProgram(s.c, p);
         n++;
         benchmark::DoNotOptimize(p);
      },
      [&] {
         s.Shaders(false);
         s.Run(s.draw, 25);
         VMGL_glFinish();
      });
   state.counters["lookup_us"] = n != 0 ? lookup / (double)n * 1e6 : 0;
}
BENCHMARK(BM_ProgramLookupHitVsDrawWithoutShaders)->Unit(benchmark::kMicrosecond)
   ->MinTime(1.0);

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

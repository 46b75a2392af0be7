// The GL manager on Mesa's software driver under an Xvfb of our own: surface DMA of 1 to
// 64 MiB from guest memory through the manager against the raw glTexSubImage2D or
// glBufferSubData of the same bytes, and the one-time framebuffer format probe against
// creating a manager.
//
// bench-target: BM_TextureDMAVsTexSubImage/* speed_ratio >= 0.8 -- texture DMA against glTexSubImage2D
// bench-target: BM_BufferDMAVsBufferSubData/* speed_ratio >= 0.8 -- buffer DMA against glBufferSubData
// bench-target: BM_ProbeAllVsManagerCreation* time_ratio report -- FBO probe against manager creation
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "bench_ratio.h"
#include "benchGLManager.h"
#include "GLManagerInt.h"

namespace {

std::vector<uint8> gRegion; // guest region 1

struct Setup : GLManagerBench {
   bool ok = false;

   Setup()
   {
      if (!Start(false)) {
         return;
      }
      Run({1}, 0);
      gRegion.resize(64u << 20);
      for (size_t i = 0; i < gRegion.size(); i += 4096) {
         gRegion[i] = (uint8)i;
      }
      ok = true;
   }
};

Setup &
Get()
{
   static Setup *s = new Setup();
   return *s;
}

// A texture of `mib` MiB of A8R8G8B8 (1024 x 256 x mib).
void
BM_TextureDMAVsTexSubImage(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no Xvfb or GL");
      return;
   }
   const uint32 w = 1024, h = 256 * (uint32)state.range(0);
   s.Run({7, 0, 2, 1, 0, 0, 0, 0, 0, w, h, 1}, 2);
   GLuint raw = 0;
   GLManager_MakeCurrent(s.m, 1, TRUE);
   VMGL_glGenTextures(1, &raw);
   VMGL_glBindTexture(GL_TEXTURE_2D, raw);
   VMGL_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                     nullptr);
   VMGL_glBindTexture(GL_TEXTURE_2D, 0);
   std::vector<uint32> dma = {1, 0, 0, 7, 0, 0, 1, 1, 0, 0, 0, w, h, 1, 0, 0, 0};
   RunPair(
      state, [&] { s.Run(dma, 11); VMGL_glFinish(); },
      [&] {
         GLManager_MakeCurrent(s.m, 1, TRUE);
         VMGL_glBindTexture(GL_TEXTURE_2D, raw);
         VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
         VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
         VMGL_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA,
                              GL_UNSIGNED_INT_8_8_8_8_REV, gRegion.data());
         VMGL_glBindTexture(GL_TEXTURE_2D, 0);
         VMGL_glFinish();
      },
      (double)w * h * 4);
   VMGL_glDeleteTextures(1, &raw);
   s.Run({7}, 3);
}
BENCHMARK(BM_TextureDMAVsTexSubImage)->Arg(1)->Arg(4)->Arg(16)->Arg(64)
   ->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A buffer surface of `mib` MiB, one row: a write-only mapping against glBufferSubData.
void
BM_BufferDMAVsBufferSubData(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no Xvfb or GL");
      return;
   }
   const uint32 bytes = (uint32)state.range(0) << 20;
   // The static hint keeps the buffer in its buffer object however often it is written.
   Preference_SetFromString("mks.gl.useSurfaceHintStatic=TRUE", TRUE);
   GLManagerDestroy(s.m);
   s.m = GLManagerCreate(nullptr, &s.host);
   Preference_SetFromString("mks.gl.useSurfaceHintStatic=FALSE", TRUE);
   s.Run({1}, 0);
   s.Run({8, 0, 37, 1, 0, 0, 0, 0, 0, bytes, 1, 1}, 2);
   GLuint raw = 0;
   GLManager_MakeCurrent(s.m, 1, TRUE);
   VMGL_glGenBuffers(1, &raw);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, raw);
   VMGL_glBufferData(GL_ARRAY_BUFFER, bytes, nullptr, GL_STATIC_DRAW);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
   std::vector<uint32> dma = {1, 0, 0, 8, 0, 0, 1, 1, 0, 0, 0, bytes, 1, 1, 0, 0, 0};
   RunPair(
      state, [&] { s.Run(dma, 11); VMGL_glFinish(); },
      [&] {
         GLManager_MakeCurrent(s.m, 1, TRUE);
         VMGL_glBindBuffer(GL_ARRAY_BUFFER, raw);
         VMGL_glBufferSubData(GL_ARRAY_BUFFER, 0, bytes, gRegion.data());
         VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
         VMGL_glFinish();
      },
      (double)bytes);
   VMGL_glDeleteBuffers(1, &raw);
   s.Run({8}, 3);
}
BENCHMARK(BM_BufferDMAVsBufferSubData)->Arg(1)->Arg(4)->Arg(16)->Arg(64)
   ->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The framebuffer format probe, run once per manager on its first bind, against creating
// (and destroying) a manager.
void
BM_ProbeAllVsManagerCreation(benchmark::State &state)
{
   Setup &s = Get();
   if (!s.ok) {
      state.SkipWithError("no Xvfb or GL");
      return;
   }
   RunPair(
      state,
      [&] {
         GLManager_MakeCurrent(s.m, 1, TRUE);
         s.m->probed->clear();
         GLFBO_ProbeAll(s.m);
      },
      [&] {
         GLManager *other = GLManagerCreate(nullptr, &s.host);
         GLManagerDestroy(other);
      });
}
BENCHMARK(BM_ProbeAllVsManagerCreation)->Unit(benchmark::kMillisecond)->MinTime(1.0);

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

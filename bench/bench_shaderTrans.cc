// Translating guest shader streams against compiling and linking the output on the
// software rasterizer in the same run (the translation should be a small part of
// making a program), and 500 instructions against 100 (the translation is linear).
//
// bench-target: BM_TranslateVsMesaCompileLink/* time_ratio <= 0.1 -- translation against compiling and linking
// bench-target: BM_Translate500Vs100 time_ratio <= 6 -- 500 instructions against 100 (linear: 5)
#include <benchmark/benchmark.h>

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "GLShaderTrans.h"
#include "bench_ratio.h"
#include "log.h"

namespace {

uint32
Reg(uint32 type, uint32 num)
{
   return (num & 0x7FF) | ((type & 7) << 28) | (((type >> 3) & 3) << 11) | 0x80000000u;
}

// A vertex shader 2.0 of n arithmetic instructions over temporaries and constants.
std::vector<uint32>
Stream(uint32 n)
{
   std::vector<uint32> w = {0xFFFE0200u, 31, 0x80000000u, Reg(1, 0) | (0xFu << 16)};
   static const uint32 ops[] = {2, 4, 5, 8, 9, 11, 18};
   static const uint32 nsrc[] = {2, 3, 2, 2, 2, 2, 3};
   for (uint32 i = 0; i < n; i++) {
      uint32 k = i % 7;
      w.push_back(ops[k]);
      w.push_back(Reg(0, i % 16) | ((i % 2 ? 0x3u : 0xFu) << 16));
      for (uint32 s = 0; s < nsrc[k]; s++) {
         uint32 src = s == 1 ? Reg(2, i % 64) : Reg(0, (i + s + 1) % 16);
         w.push_back(src | ((s == 2 ? 0x1Bu : 0xE4u) << 16));
      }
   }
   w.push_back(1);
   w.push_back(Reg(4, 0) | (0xFu << 16));
   w.push_back(Reg(0, 0) | (0xE4u << 16));
   w.push_back(0x0000FFFFu);
   return w;
}

void
Quiet(const char *, va_list)
{
}

struct Translation {
   GLShaderTransResult r;
   std::string vertex;
};

void
Translate(const std::vector<uint32> &w, Translation *t)
{
   GLShaderTransCaps caps = {};
   caps.maxVaryingFloats = 64;
   GLShaderTrans_Translate(&caps, &t->r, 1, 1, w.data(), (uint32)w.size() - 1);
   GLShaderLinkPart part = {};
   part.numElements = 1;
   part.elements[0] = {3, 0, 0, 0};
   char *m = GLShaderTrans_BuildMain(&caps, t->r.version, &t->r.decls, &t->r.consts, &part,
                                     1.0f, TRUE);
   GLShaderSampler samplers[GLSHADER_NUM_SAMPLERS] = {};
   char *s = GLShaderTrans_BuildSamplerFunctions(samplers, 1);
   t->vertex = std::string(t->r.header) + m + s + t->r.helper;
   free(m);
   free(s);
   GLShaderTrans_FreeResult(&t->r);
}

bool
MakeContext()
{
   static int ready = -1;
   if (ready >= 0) return ready;
   ready = 0;
   setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
   setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
   auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
   if (getDisplay == nullptr) return false;
   EGLDisplay dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
   if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) return false;
   eglBindAPI(EGL_OPENGL_API);
   const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                           EGL_OPENGL_BIT, EGL_NONE};
   EGLConfig cfg;
   EGLint n = 0;
   if (!eglChooseConfig(dpy, attrs, &cfg, 1, &n) || n == 0) return false;
   EGLContext ctx = eglCreateContext(dpy, cfg, EGL_NO_CONTEXT, nullptr);
   ready = ctx != EGL_NO_CONTEXT && eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx);
   return ready;
}

void
CompileAndLink(const std::string &text)
{
   // A new text each time: the driver keeps compiled shaders by their source.
   static unsigned serial;
   std::string vertex = text + "\n// " + std::to_string(serial++) + "\n";
   static const char *frag = "void main(void){gl_FragColor=gl_Color;}";
   GLuint v = glCreateShader(GL_VERTEX_SHADER), f = glCreateShader(GL_FRAGMENT_SHADER);
   const char *src = vertex.c_str();
   glShaderSource(v, 1, &src, nullptr);
   glShaderSource(f, 1, &frag, nullptr);
   glCompileShader(v);
   glCompileShader(f);
   GLuint p = glCreateProgram();
   glAttachShader(p, v);
   glAttachShader(p, f);
   glLinkProgram(p);
   GLint ok = 0;
   glGetProgramiv(p, GL_LINK_STATUS, &ok);
   benchmark::DoNotOptimize(ok);
   glDeleteProgram(p);
   glDeleteShader(v);
   glDeleteShader(f);
}

void
BM_TranslateVsMesaCompileLink(benchmark::State &state)
{
   Log_RegisterCallbacks(Quiet, Quiet);
   if (!MakeContext()) {
      state.SkipWithError("no surfaceless OpenGL context");
      return;
   }
   std::vector<uint32> w = Stream((uint32)state.range(0));
   Translation t;
   Translate(w, &t);
   std::string text = t.vertex;
   RunPair(state, [&] { Translate(w, &t); }, [&] { CompileAndLink(text); });
}
BENCHMARK(BM_TranslateVsMesaCompileLink)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// time_ratio: translating 500 instructions over translating 100 (linear: about 5).
void
BM_Translate500Vs100(benchmark::State &state)
{
   Log_RegisterCallbacks(Quiet, Quiet);
   std::vector<uint32> w500 = Stream(500), w100 = Stream(100);
   Translation t;
   RunPair(state, [&] { Translate(w500, &t); }, [&] { Translate(w100, &t); });
}
BENCHMARK(BM_Translate500Vs100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

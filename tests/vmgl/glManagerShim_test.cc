// The GL manager on Mesa seen through the GL shim: the versions and extensions it
// needs, limits the driver gives (against glxinfo through the same shim), fences the
// driver offers for its queries, and faults inside driver calls. The shim reads most of
// its settings when it is loaded, so each case runs in a child process of its own on
// the parent's Xvfb, and ends before the leak checker would scan the driver's memory.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "GLManagerInt.h"
#include "gl3dReplay.h"
#include "harness.h"
#include "oracle.h"
#include "preference.h"
#include "sig.h"
#include "vmglTestUtil.h"
#include "xvfb.h"
#include "../support/glManagerTest.h"
#include "../support/guestRegions.h"

extern "C" const char *
__asan_default_options()
{
   return "suppressions=" ZV_ASAN_SUPP;
}

using guestregions::gGuest;

namespace {

using gltest::Words;

using gltest::Cat;
using gltest::Rec;

unsigned long
ShimCalls(const char *name)
{
   void *h = dlopen(ZV_GLSHIM, RTLD_NOW | RTLD_NOLOAD);
   if (h == nullptr) {
      return 0;
   }
   auto calls = reinterpret_cast<unsigned long (*)(const char *)>(dlsym(h, "vmglShim_Calls"));
   unsigned long n = calls != nullptr ? calls(name) : 0;
   dlclose(h);
   return n;
}

XvfbServer *gServer;

struct Installed {
   Installed() { GLManager_Install(); }
} gInstalled;

// The manager on a host window of its own, in the child: the shim's settings are in the
// environment before it is loaded.
struct Session {
   Display *dpy = nullptr;
   GLHostContext host = {};
   GLManager *m = nullptr;
   GL3DReplay replay;

   // FALSE when the window or the loader failed; m may be NULL (creation refused).
   bool Open()
   {
      Sig_Init();
      Preference_SetFromString("vmgl.libGL=" ZV_GLSHIM, TRUE);
      Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
      dpy = XOpenDisplay(gServer->Display().c_str());
      if (dpy == nullptr) {
         return false;
      }
      XSetErrorHandler(GLBackend_XErrorHandler);
      int screen = DefaultScreen(dpy);
      Window parent = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 640, 480, 0, 0, 0);
      XMapWindow(dpy, parent);
      XSync(dpy, False);
      GLBackend_SetXConnection(dpy, screen);
      if (!VMGL_Load(nullptr) ||
          GLHostCreateWindow(&host, dpy, parent, screen, TRUE, nullptr, TRUE) == 0) {
         return false;
      }
      m = GLManager_Create(nullptr, &host);
      replay.blob = guestregions::Blob;
      return true;
   }

   size_t Feed(const Words &stream) { return replay.Run(m, stream); }

   uint32 QueryWord(size_t at)
   {
      uint32 v;
      memcpy(&v, replay.query + at, 4);
      return v;
   }

   // A begun and ended occlusion query over a 64 x 64 quad of context 2.
   void QueryQuad()
   {
      Feed(Rec(27, {2, 0}));
      GLManager_MakeCurrent(m, 2, TRUE);
      VMGL_glViewport(0, 0, 64, 64);
      VMGL_glBegin(GL_QUADS);
      VMGL_glVertex2f(-1, -1);
      VMGL_glVertex2f(1, -1);
      VMGL_glVertex2f(1, 1);
      VMGL_glVertex2f(-1, 1);
      VMGL_glEnd();
      Feed(Rec(28, {2, 0}));
   }
};

void
SetEnv(const std::vector<std::pair<const char *, std::string>> &env)
{
   for (const auto &kv : env) {
      setenv(kv.first, kv.second.c_str(), 1);
   }
}

class GLManagerShim : public Powered {
public:
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      gltest::StartServer(gServer);
   }
};

TEST_F(GLManagerShim, CreationNeedsOpenGL14AndTheRequiredExtensions)
{
   struct Case {
      const char *what;
      std::vector<std::pair<const char *, std::string>> env;
      bool created;
      const char *line;
   } cases[] = {
      {"OpenGL 1.3", {{"VMGLSHIM_VERSION", "1.3 Mesa"}}, false,
       "GLManager: Your host does not have OpenGL 1.4 support. 3D will be disabled.\n"},
      {"OpenGL 1.4", {{"VMGLSHIM_VERSION", "1.4 (2.1 Mesa 7.0.1)"}}, true,
       "OpenGL Version: \"1.4 (2.1 Mesa 7.0.1)\" (1.4.0)\n"},
      {"a required extension missing", {{"VMGLSHIM_DROP_EXTENSIONS", "GL_EXT_framebuffer_object"}},
       false, "GLUtil_InstallExtensionLists: Missing required extension GL_EXT_framebuffer_object\n"},
      // Listed, but one of its entry points is not there.
      {"a required entry point hidden", {{"VMGLSHIM_HIDE", "glGenFramebuffers*"}}, false,
       "GLUtil_InstallExtensionLists: Missing required extension GL_EXT_framebuffer_object\n"},
      {"an optional extension missing", {{"VMGLSHIM_DROP_EXTENSIONS", "GL_EXT_framebuffer_blit"}},
       true, "GLUtil_InstallExtensionLists: Missing extension GL_EXT_framebuffer_blit\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      auto child = [&] {
         SetEnv(c.env);
         Session s;
         VMGL_CHECK_OR_EXIT(s.Open());
         VMGL_CHECK_OR_EXIT((s.m != nullptr) == c.created);
         VMGL_CHECK_OR_EXIT(harness::Logged(c.line));
         if (s.m != nullptr) {
            // Usable: a context and a surface take their records.
            gGuest[1].assign(16 * 16 * 4, 0x5A);
            gGuest[2].assign(16 * 16 * 4, 0);
            auto dma = [](uint32 region, uint32 dir) {
               return Rec(11, {region, 0, 0, 9, 0, 0, dir, 1, 0, 0, 0, 16, 16, 1, 0, 0, 0});
            };
            s.Feed(Cat({Rec(0, {1}), Rec(2, {9, 0, 2, 1, 0, 0, 0, 0, 0, 16, 16, 1}),
                        dma(1, 1), dma(2, 2)}));
            VMGL_CHECK_OR_EXIT(gGuest[2] == gGuest[1]);
            GLManager_Destroy(s.m);
         }
         _exit(0);
      };
      EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
   }
}

// The limits glxinfo reads through the shim with the same settings.
long
GlxinfoLimit(const std::string &info, const std::string &name, int which = 0)
{
   size_t at = info.find("    " + name + " = ");
   if (at == std::string::npos) {
      return -1;
   }
   const char *p = info.c_str() + at + name.size() + 7;
   for (int i = 0; i < which && p != nullptr; i++) {
      p = strchr(p, ',');
      p = p != nullptr ? p + 1 : nullptr;
   }
   return p != nullptr ? strtol(p, nullptr, 10) : -1;
}

TEST_F(GLManagerShim, CapabilitiesFollowTheDriversLimitsAsGlxinfoSeesThem)
{
   const std::string limits =
      "GL_MAX_LIGHTS=3 GL_MAX_TEXTURE_UNITS=2 GL_MAX_CLIP_PLANES=5 GL_MAX_TEXTURE_SIZE=2048 "
      "GL_MAX_3D_TEXTURE_SIZE=256 GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT=4 "
      "GL_ALIASED_POINT_SIZE_RANGE=1:63";
   struct Case {
      const char *version, *drop;
      bool pointLimit;  // FALSE: the point size capability is 1.0
   } cases[] = {
      {"2.0", "", true},
      {"1.4 (2.1 Mesa 7.0.1)", "", true},
      {"1.4 (2.1 Mesa 7.0.1)", "GL_ARB_point_parameters GL_ARB_point_sprite", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.version) + " without " + c.drop);
      std::string info;
      ASSERT_TRUE(oracle::Run({"glxinfo", "-l"}, &info,
                              {"DISPLAY=" + gServer->Display(), "LIBGL_ALWAYS_SOFTWARE=1",
                               "LD_LIBRARY_PATH=" ZV_GLSHIM_LIBGL_DIR,
                               "VMGLSHIM_INTEGERS=" + limits,
                               std::string("VMGLSHIM_VERSION=") + c.version,
                               std::string("VMGLSHIM_DROP_EXTENSIONS=") + c.drop}));
      struct Cap {
         uint32 index;
         long want;
      } caps[] = {
         {1, GlxinfoLimit(info, "GL_MAX_LIGHTS")},
         {2, GlxinfoLimit(info, "GL_MAX_TEXTURE_UNITS_ARB")},
         {3, GlxinfoLimit(info, "GL_MAX_CLIP_PLANES")},
         {19, GlxinfoLimit(info, "GL_MAX_TEXTURE_SIZE")},
         {21, GlxinfoLimit(info, "GL_MAX_3D_TEXTURE_SIZE")},
         {24, GlxinfoLimit(info, "GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT")},
      };
      // The shim really stood between glxinfo and Mesa.
      ASSERT_EQ(caps[0].want, 3) << info.substr(0, 2000);
      float point = c.pointLimit ? (float)GlxinfoLimit(info, "GL_ALIASED_POINT_SIZE_RANGE", 1)
                                 : 1.0f;
      auto child = [&] {
         SetEnv({{"VMGLSHIM_INTEGERS", limits}, {"VMGLSHIM_VERSION", c.version},
                 {"VMGLSHIM_DROP_EXTENSIONS", c.drop}});
         Session s;
         VMGL_CHECK_OR_EXIT(s.Open() && s.m != nullptr);
         for (const Cap &k : caps) {
            GLDevCap cap = {k.index, 0, 0};
            GLManager_Ops(s.m)->op[24](s.m, (uintptr_t)&cap, 0, 0);
            if (cap.valid != 1 || (long)cap.value != k.want) {
               fprintf(stderr, "capability %u: %u (valid %u), glxinfo %ld\n", k.index,
                       cap.value, cap.valid, k.want);
               _exit(2);
            }
         }
         GLDevCap cap = {17, 0, 0};
         GLManager_Ops(s.m)->op[24](s.m, (uintptr_t)&cap, 0, 0);
         float size;
         memcpy(&size, &cap.value, 4);
         VMGL_CHECK_OR_EXIT(cap.valid == 1);
         if (size != point) {
            fprintf(stderr, "point size %g, expected %g\n", size, point);
            _exit(3);
         }
         _exit(0);
      };
      EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
   }
}

TEST_F(GLManagerShim, QueriesPollTheFencesTheDriverOffers)
{
   struct Case {
      const char *fences;
      const char *tested, *untouched;  // the fence calls used and left alone
   } cases[] = {
      {"NV", "glTestFenceNV", "glTestFenceAPPLE"},
      {"APPLE", "glTestFenceAPPLE", "glTestFenceNV"},
      // Both offered: NV's are preferred.
      {"NV,APPLE", "glTestFenceNV", "glTestFenceAPPLE"},
   };
   const int kDelay = 2;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fences);
      auto child = [&] {
         SetEnv({{"VMGLSHIM_FENCES", c.fences},
                 {"VMGLSHIM_FENCE_DELAY", std::to_string(kDelay)}});
         Session s;
         VMGL_CHECK_OR_EXIT(s.Open() && s.m != nullptr);
         s.Feed(Rec(0, {2}));
         s.QueryQuad();
         uint32 key = s.QueryWord(24);
         VMGL_CHECK_OR_EXIT(key != 0);
         // While the fence is not done a poll with the flag clear leaves the record.
         for (int i = 0; i < kDelay; i++) {
            memset(s.replay.query + 13, 0xAA, 8);
            s.Feed(Rec(29, {0}));
            VMGL_CHECK_OR_EXIT(s.QueryWord(24) == key && s.QueryWord(13) == 0xAAAAAAAAu);
         }
         bool done = false;
         for (int i = 0; i < 1000 && !done; i++) {
            s.Feed(Rec(29, {0}));
            done = s.QueryWord(24) == 0;
         }
         VMGL_CHECK_OR_EXIT(done);
         VMGL_CHECK_OR_EXIT(s.QueryWord(13) == 1 && s.QueryWord(17) == 64u * 64u);
         VMGL_CHECK_OR_EXIT(ShimCalls(c.tested) >= (unsigned long)kDelay + 1);
         VMGL_CHECK_OR_EXIT(ShimCalls(c.untouched) == 0);
         // The record's fence went with it.
         std::string family = strstr(c.tested, "NV") != nullptr ? "NV" : "APPLE";
         VMGL_CHECK_OR_EXIT(ShimCalls(("glSetFence" + family).c_str()) == 1);
         VMGL_CHECK_OR_EXIT(ShimCalls(("glDeleteFences" + family).c_str()) == 1);
         GLManager_Destroy(s.m);
         _exit(0);
      };
      EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
   }
}

// A column-major 4 x 4 matrix as the guest's set-transform words.
Words
Transform(uint32 type, const float (&m)[16])
{
   Words w = {1, type};
   for (float f : m) {
      uint32 bits;
      memcpy(&bits, &f, 4);
      w.push_back(bits);
   }
   return Rec(13, w);
}

// Blend weights: with render state 62 at 1 the guest blends two world matrices by one
// weight a vertex, w * world + (1 - w) * world 1. The shim serves the blending on the
// CPU (this Mesa has no GL_ARB_vertex_blend); the picture must equal the same Mesa's
// drawing, without blending, of the positions blended here by that formula. Every value
// is a short binary fraction, so both sums are exact.
TEST_F(GLManagerShim, BlendWeightsMixTheWorldMatricesAsTheGuestGivesThem)
{
   auto child = [&] {
      SetEnv({{"VMGLSHIM_VERTEX_BLEND", "1"}});
      Session s;
      VMGL_CHECK_OR_EXIT(s.Open() && s.m != nullptr && s.m->hasVertexBlend);
      const uint32 kRT = 10, kVB = 20, kW = 64, kH = 64, kScratch = 3, kBack = 4;
      gGuest[kScratch].assign(1u << 16, 0);
      gGuest[kBack].assign(kW * kH * 4, 0);
      auto upload = [&](uint32 sid, const void *bytes, uint32 length, uint32 w, uint32 h) {
         memcpy(gGuest[kScratch].data(), bytes, length);
         s.Feed(Rec(11, {kScratch, 0, 0, sid, 0, 0, 1, 1, 0, 0, 0, w, h, 1, 0, 0, 0}));
      };
      struct V {
         float x, y, z, w, weight;
      };
      auto picture = [&](const std::vector<V> &vs) {
         std::vector<uint32> clear(kW * kH, 0xFF202020);
         upload(kRT, clear.data(), kW * kH * 4, kW, kH);
         uint32 bytes = uint32(vs.size() * sizeof(V));
         s.Feed(Rec(2, {kVB, 0, 37, 1, 0, 0, 0, 0, 0, bytes, 1, 1}));
         upload(kVB, vs.data(), bytes, bytes, 1);
         const uint32 stride = sizeof(V);
         s.Feed(Rec(25, {1, 2, 1,                                  // context, decls, ranges
                         3, 0, 0, 0, kVB, 0, stride, 0, 0,         // float4 position
                         0, 0, 1, 0, kVB, 16, stride, 0, 0,        // float1 blend weight
                         1, uint32(vs.size() / 3), 0xFFFFFFFF, 0, 0, 0, 0}));
         s.Feed(Rec(11, {kBack, 0, 0, kRT, 0, 0, 2, 1, 0, 0, 0, kW, kH, 1, 0, 0, 0}));
         return gGuest[kBack];
      };
      s.Feed(Rec(0, {1}));
      s.Feed(Rec(2, {kRT, 0, 2, 1, 0, 0, 0, 0, 0, kW, kH, 1}));
      s.Feed(Rec(8, {1, 2, kRT, 0, 0}));
      s.Feed(Rec(18, {1, 0, 0, kW, kH}));
      // World: half size, moved left; world 1: a quarter turn, moved up and right.
      const float world[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, -0.25f, 0, 0, 1};
      const float world1[16] = {0, 0.75f, 0, 0, -0.75f, 0, 0, 0, 0, 0, 1, 0, 0.25f, 0.125f, 0, 1};
      const std::vector<V> quad = {{-1, -1, 0, 1, 0.25f}, {1, -1, 0, 1, 0.75f}, {1, 1, 0, 1, 0.5f},
                                   {-1, -1, 0, 1, 0.25f}, {1, 1, 0, 1, 0.5f}, {-1, 1, 0, 1, 1.0f}};
      s.Feed(Transform(1, world));
      s.Feed(Transform(12, world1));
      s.Feed(Rec(7, {1, 62, 1}));
      std::vector<uint8> blended = picture(quad);
      VMGL_CHECK_OR_EXIT(ShimCalls("glWeightPointer") >= 1 && ShimCalls("glVertexBlend") >= 1);

      // The reference: each vertex through both matrices, mixed by its weight.
      std::vector<V> mixed = quad;
      for (V &v : mixed) {
         float p[4] = {v.x, v.y, v.z, v.w}, out[4];
         for (int r = 0; r < 4; r++) {
            float a = 0, b = 0;
            for (int k = 0; k < 4; k++) {
               a += world[k * 4 + r] * p[k];
               b += world1[k * 4 + r] * p[k];
            }
            out[r] = v.weight * a + (1 - v.weight) * b;
         }
         v = {out[0], out[1], out[2], out[3], 0};
      }
      const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      s.Feed(Rec(7, {1, 62, 0}));
      s.Feed(Transform(1, identity));
      std::vector<uint8> expected = picture(mixed);
      // And blending off: the world matrix alone moves the quad elsewhere.
      s.Feed(Transform(1, world));
      std::vector<uint8> unblended = picture(quad);
      size_t covered = 0;
      for (size_t i = 0; i < expected.size(); i += 4) {
         covered += expected[i] != 0x20;
      }
      VMGL_CHECK_OR_EXIT(covered > 300 && blended == expected && unblended != expected);
      GLManager_Destroy(s.m);
      _exit(0);
   };
   EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Compressed volume textures (DXT1 and DXT5, 8 x 8 x 4) move whole: on a host with
// compressed volumes (the shim keeping them, as this Mesa has none) what the guest
// uploads comes back byte for byte, a box of slices comes back alone and a box uploaded
// into the middle replaces just its blocks; on this Mesa, which refuses them, each
// transfer is warned about and a download leaves the guest's memory as it was.
TEST_F(GLManagerShim, CompressedVolumesMoveWholeOrAreRefusedAloud)
{
   struct Format {
      uint32 format, block;
   } formats[] = {{15, 8}, {19, 16}};
   for (bool vtc : {true, false}) {
      SCOPED_TRACE(vtc ? "a host with compressed volumes" : "this Mesa");
      auto child = [&] {
         SetEnv({{"VMGLSHIM_VTC", vtc ? "1" : ""}});
         if (!vtc) {
            unsetenv("VMGLSHIM_VTC");
         }
         Session s;
         VMGL_CHECK_OR_EXIT(s.Open() && s.m != nullptr);
         s.Feed(Rec(0, {1}));
         for (const Format &f : formats) {
            const uint32 row = 2 * f.block, slice = 2 * row, bytes = 4 * slice;
            std::mt19937 rng(f.format);
            auto random = [&](uint32 n) {
               std::vector<uint8> v(n);
               for (auto &b : v) {
                  b = uint8(rng());
               }
               return v;
            };
            // dir 1 uploads region `from`, 2 downloads into it; box x, y, z, w, h, d.
            auto dma = [](uint32 region, uint32 dir, std::vector<uint32> box) {
               Words w = {region, 0, 0, 1, 0, 0, dir, 1};
               w.insert(w.end(), box.begin(), box.end());
               w.insert(w.end(), {box[0], box[1], box[2]});
               return Rec(11, w);
            };
            s.Feed(Rec(2, {1, 0, f.format, 1, 0, 0, 0, 0, 0, 8, 8, 4}));
            harness::ClearLines();
            gGuest[1] = random(bytes);
            s.Feed(dma(1, 1, {0, 0, 0, 8, 8, 4}));
            gGuest[2].assign(bytes, 0xAA);
            s.Feed(dma(2, 2, {0, 0, 0, 8, 8, 4}));
            if (!vtc) {
               VMGL_CHECK_OR_EXIT(harness::Logged("the host refused the upload of compressed "
                                                  "volume image"));
               VMGL_CHECK_OR_EXIT(harness::Logged("the host refused the download of "
                                                  "compressed volume image"));
               VMGL_CHECK_OR_EXIT(gGuest[2] == std::vector<uint8>(bytes, 0xAA));
               continue;
            }
            VMGL_CHECK_OR_EXIT(!harness::Logged("GLSurfaceTexture") && gGuest[2] == gGuest[1]);
            // Slices 1 and 2 alone.
            gGuest[3].assign(bytes, 0xAA);
            s.Feed(dma(3, 2, {0, 0, 1, 8, 8, 2}));
            std::vector<uint8> want(bytes, 0xAA);
            std::copy_n(gGuest[1].begin() + slice, 2 * slice, want.begin() + slice);
            VMGL_CHECK_OR_EXIT(gGuest[3] == want);
            // The block at (4, 4) of slice 2 from region 4.
            gGuest[4] = random(bytes);
            s.Feed(dma(4, 1, {4, 4, 2, 4, 4, 1}));
            want = gGuest[1];
            uint32 at = 2 * slice + row + f.block;
            std::copy_n(gGuest[4].begin() + at, f.block, want.begin() + at);
            s.Feed(dma(2, 2, {0, 0, 0, 8, 8, 4}));
            VMGL_CHECK_OR_EXIT(gGuest[2] == want);
         }
         GLManager_Destroy(s.m);
         _exit(0);
      };
      EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
   }
}

TEST_F(GLManagerShim, AfterACaughtDriverFaultQueriesReportFailedAndNothingReachesTheDriver)
{
   struct Case {
      const char *function;
      int after;  // calls that reach the driver first
   } cases[] = {
      // In the middle of a surface upload.
      {"glTexSubImage2D", 0},
      // Reading the query's own result.
      {"glGetQueryObjectuiv", 0},
      // Elsewhere, between the query's end and its wait.
      {"glFinish", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.function);
      auto child = [&] {
         SetEnv({{"VMGLSHIM_CRASH", c.function},
                 {"VMGLSHIM_CRASH_AFTER", std::to_string(c.after)}});
         Session s;
         VMGL_CHECK_OR_EXIT(s.Open() && s.m != nullptr);
         gGuest[1].assign(16 * 16 * 4, 0x5A);
         auto dma = [](uint32 region, uint32 dir) {
            return Rec(11, {region, 0, 0, 9, 0, 0, dir, 1, 0, 0, 0, 16, 16, 1, 0, 0, 0});
         };
         s.Feed(Cat({Rec(0, {2}), Rec(2, {9, 0, 2, 1, 0, 0, 0, 0, 0, 16, 16, 1})}));
         s.QueryQuad();
         VMGL_CHECK_OR_EXIT(s.QueryWord(24) != 0);
         s.Feed(dma(1, 1));
         VMGL_glFinish();
         memset(s.replay.query + 13, 0xAA, 8);
         s.Feed(Rec(29, {1}));
         VMGLPanicRecord *p = VMGL_GetPanicMessage();
         VMGL_CHECK_OR_EXIT(p != nullptr && strcmp(p->function, c.function) == 0);
         VMGL_CHECK_OR_EXIT(s.QueryWord(13) == 2 && s.QueryWord(17) == 0);
         VMGL_CHECK_OR_EXIT(s.QueryWord(24) == 0);
         // Nothing reaches the driver any more, and a later query fails too.
         unsigned long calls = ShimCalls(nullptr);
         gGuest[2].assign(16 * 16 * 4, 0xEE);
         s.Feed(Cat({dma(2, 2), Rec(28, {2, 0}), Rec(29, {1})}));
         VMGL_CHECK_OR_EXIT(s.QueryWord(13) == 2);
         VMGL_CHECK_OR_EXIT(ShimCalls(nullptr) == calls);
         GLManager_Destroy(s.m);
         VMGL_CHECK_OR_EXIT(ShimCalls(nullptr) == calls);
         _exit(0);
      };
      EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
   }
}

} // namespace

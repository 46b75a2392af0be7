// The GL manager on Mesa's software driver under an Xvfb of this program's own, fed
// guest command streams through the replay decoder; glxinfo on the same server is the
// oracle for the limits.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GLManager.h"
#include "gl3dReplay.h"
#include "harness.h"
#include "preference.h"
#include "xvfb.h"

extern "C" const char *
__asan_default_options()
{
   return "suppressions=" ZV_ASAN_SUPP;
}

// The test role's guest memory: regions by id, each a byte vector; a mapping must lie
// inside its region.
std::map<uint32, std::vector<uint8>> gGuest;

extern "C" void *
MKSRole_MapGuestMemory(const Svga3dGuestImageRef *guest, uint64 length, int)
{
   auto it = gGuest.find(guest->regionId);
   if (it == gGuest.end() || guest->offset > it->second.size() ||
       length > it->second.size() - guest->offset) {
      return nullptr;
   }
   return it->second.data() + guest->offset;
}

namespace {

XvfbServer *gServer;
Display *gDpy;
Window gParent;

using Words = std::vector<uint32>;

// One record of a stream.
Words
Rec(uint32 slot, Words words)
{
   Words r = {slot, (uint32)words.size()};
   r.insert(r.end(), words.begin(), words.end());
   return r;
}

Words
Cat(std::initializer_list<Words> parts)
{
   Words out;
   for (const auto &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

// A define of a one-face surface with the given mipmap sizes.
Words
DefineSurface(uint32 id, uint32 flags, uint32 format, const std::vector<Svga3dExtent> &sizes)
{
   Words w = {id, flags, format, (uint32)sizes.size(), 0, 0, 0, 0, 0};
   for (const auto &e : sizes) {
      w.insert(w.end(), {e.width, e.height, e.depth});
   }
   return Rec(2, w);
}

std::string
Shell(const std::string &cmd)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   pclose(p);
   return out;
}

class GLManagerFixture : public Powered {
public:
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      if (gServer != nullptr) {
         return;
      }
      gServer = new XvfbServer();
      atexit([] { gServer->Stop(); });
      ASSERT_TRUE(gServer->Start("1024x768x24", {"+iglx"}));
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      // No rasteriser threads: the leak checker's exit scan then has none to stop while
      // the driver is still loaded.
      setenv("LP_NUM_THREADS", "0", 1);
      setenv("DISPLAY", gServer->Display().c_str(), 1);
      Preference_SetFromString("vmgl.libGL=libGL.so.1", TRUE);
      Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
      gDpy = XOpenDisplay(gServer->Display().c_str());
      ASSERT_NE(gDpy, nullptr);
      XSetErrorHandler(GLBackend_XErrorHandler);
      int screen = DefaultScreen(gDpy);
      gParent = XCreateSimpleWindow(gDpy, RootWindow(gDpy, screen), 0, 0, 640, 480, 0, 0, 0);
      XMapWindow(gDpy, gParent);
      XSync(gDpy, False);
      GLBackend_SetXConnection(gDpy, screen);
      char *error = nullptr;
      ASSERT_TRUE(VMGL_Load(&error)) << (error != nullptr ? error : "");
   }

   // GL stays loaded and the display open to the end of the process: closing the
   // display after unloading GL would run the unloaded library's hooks.
   static void TearDownTestSuite() {}

   void SetUp() override
   {
      harness::ClearLines();
      ASSERT_NE(GLHostCreateWindow(&host_, gDpy, gParent, DefaultScreen(gDpy), TRUE, nullptr,
                                   TRUE),
                (Window)0);
      m_ = GLManager_Create(nullptr, &host_);
      ASSERT_NE(m_, nullptr);
   }

   void TearDown() override
   {
      GLManager_Destroy(m_);
      GLHost_DestroyWindow(&host_);
   }

   size_t Feed(const Words &stream) { return replay_.Run(m_, stream); }

   uint32 QueryWord(size_t at)
   {
      uint32 v;
      memcpy(&v, replay_.query + at, 4);
      return v;
   }

   GLHostContext host_ = {};
   GLManager *m_ = nullptr;
   GL3DReplay replay_;
};

struct Installed {
   Installed() { GLManager_Install(); }
} gInstalled;

TEST_F(GLManagerFixture, CreationMakesTheNullTextureAndTheCapabilitiesMatchGlxinfo)
{
   // The null texture: 2x2 black luminance.
   GLManager_MakeCurrent(m_, 0, FALSE);
   VMGL_glBindTexture(GL_TEXTURE_2D, GLManager_NullTexture(m_));
   GLint w = 0, h = 0, fmt = 0;
   VMGL_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
   VMGL_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
   VMGL_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &fmt);
   uint8 px[4] = {1, 1, 1, 1};
   VMGL_glPixelStorei(GL_PACK_ALIGNMENT, 1);
   VMGL_glGetTexImage(GL_TEXTURE_2D, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, px);
   VMGL_glBindTexture(GL_TEXTURE_2D, 0);
   EXPECT_EQ(w, 2);
   EXPECT_EQ(h, 2);
   EXPECT_TRUE(fmt == GL_LUMINANCE8 || fmt == GL_LUMINANCE) << std::hex << fmt;
   EXPECT_EQ(std::vector<uint8>(px, px + 4), std::vector<uint8>(4, 0));

   // glxinfo's limits on the same server (first listing: the compatibility profile's
   // values where both are printed are the same for these).
   std::string info = Shell("glxinfo -l -display " + gServer->Display() + " 2>/dev/null");
   if (info.empty()) {
      GTEST_SKIP() << "glxinfo gives nothing on this server";
   }
   auto limit = [&](const std::string &name) -> long {
      size_t at = info.find(name + " = ");
      return at == std::string::npos ? -1 : strtol(info.c_str() + at + name.size() + 3,
                                                   nullptr, 10);
   };
   ASSERT_GT(limit("GL_MAX_TEXTURE_SIZE"), 0) << "glxinfo lists no texture limit";
   struct Case {
      uint32 index;
      const char *name;
   } cases[] = {
      {19, "GL_MAX_TEXTURE_SIZE"},  {20, "GL_MAX_TEXTURE_SIZE"},
      {21, "GL_MAX_3D_TEXTURE_SIZE"}, {3, "GL_MAX_CLIP_PLANES"},
      {1, "GL_MAX_LIGHTS"},          {2, "GL_MAX_TEXTURE_UNITS"},
   };
   for (const auto &c : cases) {
      long want = limit(c.name);
      if (want < 0) {
         continue; // not listed by this glxinfo
      }
      GLDevCap cap = {c.index, 0, 0};
      GLManager_Ops(m_)->op[24](m_, (uintptr_t)&cap, 0, 0);
      EXPECT_EQ(cap.valid, 1u) << c.index;
      EXPECT_EQ((long)cap.value, want) << c.index << " " << c.name;
   }
   // Fixed answers, the invalid ones, and the point size limit as a float.
   struct Fixed {
      uint32 index, value, valid;
   } fixed[] = {{0, 1, 1}, {18, 20, 1}, {31, 0x01817DFF, 1}, {8, 0, 0}, {27, 0, 0},
                {40, 0, 0}, {64, 0, 0}, {0xFFFFFFFF, 0, 0}};
   for (const auto &f : fixed) {
      GLDevCap cap = {f.index, 0, 9};
      GLManager_Ops(m_)->op[24](m_, (uintptr_t)&cap, 0, 0);
      EXPECT_EQ(cap.valid, f.valid) << f.index;
      if (f.valid) {
         EXPECT_EQ(cap.value, f.value) << f.index;
      }
   }
   GLDevCap point = {17, 0, 0};
   GLManager_Ops(m_)->op[24](m_, (uintptr_t)&point, 0, 0);
   float size;
   memcpy(&size, &point.value, 4);
   EXPECT_EQ(point.valid, 1u);
   EXPECT_GE(size, 1.0f);
}

TEST_F(GLManagerFixture, ContextsSwitchOnlyWhenAnotherIsNamedAndRedefineReleasesTheOld)
{
   Feed(Cat({Rec(0, {3}), Rec(0, {1})}));
   ASSERT_TRUE(GLManager_ContextDefined(m_, 1));
   ASSERT_TRUE(GLManager_ContextDefined(m_, 3));
   GLXContext c1 = nullptr, c3 = nullptr;
   GLManager_MakeCurrent(m_, 1, TRUE);
   c1 = VMGL_glXGetCurrentContext();
   GLManager_MakeCurrent(m_, 3, TRUE);
   c3 = VMGL_glXGetCurrentContext();
   EXPECT_NE(c1, c3);
   EXPECT_NE(c1, host_.context);
   GLManager_MakeCurrent(m_, 0, FALSE);
   EXPECT_EQ(VMGL_glXGetCurrentContext(), host_.context);
   // The last named context comes back; with it gone, the lowest defined id.
   EXPECT_EQ(GLManager_EnsureCurrent(m_), 3);
   EXPECT_EQ(VMGL_glXGetCurrentContext(), c3);
   Feed(Rec(1, {3}));
   EXPECT_FALSE(GLManager_ContextDefined(m_, 3));
   EXPECT_EQ(GLManager_EnsureCurrent(m_), 1);
   EXPECT_EQ(VMGL_glXGetCurrentContext(), c1);
   // Redefining 1 gives it a new GL context; the old one is gone.
   Feed(Rec(0, {1}));
   GLManager_MakeCurrent(m_, 1, TRUE);
   EXPECT_TRUE(GLManager_ContextDefined(m_, 1));
   Feed(Rec(1, {1}));
   EXPECT_EQ(GLManager_EnsureCurrent(m_), -1);
   EXPECT_EQ(VMGL_glXGetCurrentContext(), host_.context);
}

TEST_F(GLManagerFixture, SurfaceDefinitionsTakeTheirRepresentationAndHints)
{
   struct Case {
      uint32 format, guestFlags;
      const char *prefs;
      uint32 kind, flags;
   } cases[] = {
      {2, 0x6, "", 0x01, 0x0},   // guest hint bits never survive
      {2, 0x7, "", 0x01, 0x1},   // the cube bit does
      {37, 0x4, "", 0x02, 0x0},
      {37, 0x0, "mks.gl.useSurfaceHintDynamic=TRUE", 0x10, 0x4},
      {37, 0x0, "mks.gl.useSurfaceHintStatic=TRUE", 0x02, 0x2},
      {7, 0x0, "", 0x08, 0x0},
      {8, 0x0, "", 0x08, 0x0},
      {9, 0x0, "", 0x0C, 0x0},
      {10, 0x0, "", 0x0C, 0x0},
      {99, 0x0, "", 0x00, 0x0},  // past the table: format 0 has no size, so no surface
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.format);
      GLManager_Destroy(m_);
      Preference_SetFromString("mks.gl.useSurfaceHintDynamic=FALSE", TRUE);
      Preference_SetFromString("mks.gl.useSurfaceHintStatic=FALSE", TRUE);
      if (c.prefs[0] != '\0') {
         Preference_SetFromString(c.prefs, TRUE);
      }
      m_ = GLManager_Create(nullptr, &host_);
      ASSERT_NE(m_, nullptr);
      uint32 faces = (c.guestFlags & 1) ? 6 : 1;
      Words w = {5, c.guestFlags, c.format, 1, 0, 0, 0, 0, 0};
      for (uint32 f = 1; f < faces; f++) {
         w[3 + f] = 1;
      }
      for (uint32 f = 0; f < faces; f++) {
         w.insert(w.end(), {16, 16, 1});
      }
      Feed(Rec(2, w));
      uint32 flags = 0xFF;
      EXPECT_EQ(GLManager_SurfaceKind(m_, 5, &flags), c.kind);
      EXPECT_EQ(flags, c.flags);
   }
   // Both keys: dynamic wins.
   GLManager_Destroy(m_);
   Preference_SetFromString("mks.gl.useSurfaceHintDynamic=TRUE", TRUE);
   Preference_SetFromString("mks.gl.useSurfaceHintStatic=TRUE", TRUE);
   m_ = GLManager_Create(nullptr, &host_);
   Feed(DefineSurface(5, 0, 37, {{64, 1, 1}}));
   uint32 flags = 0;
   EXPECT_EQ(GLManager_SurfaceKind(m_, 5, &flags), 0x10u);
   EXPECT_EQ(flags, 0x4u);
   Preference_SetFromString("mks.gl.useSurfaceHintDynamic=FALSE", TRUE);
   Preference_SetFromString("mks.gl.useSurfaceHintStatic=FALSE", TRUE);

   // A define with no mipmap on face 0 removes the old surface and leaves the id free.
   Feed(DefineSurface(6, 0, 2, {{8, 8, 1}}));
   ASSERT_NE(GLManager_SurfaceKind(m_, 6, nullptr), 0u);
   Feed(DefineSurface(6, 0, 2, {}));
   EXPECT_EQ(GLManager_SurfaceKind(m_, 6, nullptr), 0u);
   Feed(Cat({DefineSurface(6, 0, 2, {{8, 8, 1}}), Rec(3, {6})}));
   EXPECT_EQ(GLManager_SurfaceKind(m_, 6, nullptr), 0u);
}

TEST_F(GLManagerFixture, TextureSurfacesHoldEveryFaceAndMipmap)
{
   struct Case {
      const char *what;
      uint32 format, flags;
      std::vector<Svga3dExtent> sizes;
      GLenum target;
   } cases[] = {
      {"ARGB mip chain", 2, 0, {{64, 32, 1}, {32, 16, 1}, {16, 8, 1}}, GL_TEXTURE_2D},
      {"odd sizes", 3, 0, {{33, 7, 1}}, GL_TEXTURE_2D},
      {"DXT1 chain", 15, 0, {{8, 8, 1}, {4, 4, 1}}, GL_TEXTURE_2D},
      {"volume", 2, 0, {{8, 8, 4}, {4, 4, 2}}, GL_TEXTURE_3D},
      {"cube", 2, 1, {{16, 16, 1}, {8, 8, 1}}, GL_TEXTURE_CUBE_MAP},
   };
   Feed(Rec(0, {1}));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      uint32 faces = (c.flags & 1) ? 6 : 1;
      Words w = {9, c.flags, c.format, 0, 0, 0, 0, 0, 0};
      for (uint32 f = 0; f < faces; f++) {
         w[3 + f] = (uint32)c.sizes.size();
         for (const auto &e : c.sizes) {
            w.insert(w.end(), {e.width, e.height, e.depth});
         }
      }
      Feed(Rec(2, w));
      uint32 rec[7] = {9, 0, 0, 0, 0, 0, 0};
      GLManager_Ops(m_)->op[32](m_, (uintptr_t)rec, 7, 0);
      ASSERT_EQ(rec[1], 1u);
      EXPECT_EQ(rec[3], (uint32)c.target);
      EXPECT_EQ(rec[4], c.sizes[0].width);
      EXPECT_EQ(rec[5], c.sizes[0].height);
      EXPECT_EQ(rec[6], c.sizes[0].depth);
      GLManager_MakeCurrent(m_, 1, TRUE);
      VMGL_glBindTexture(c.target, rec[2]);
      for (uint32 f = 0; f < faces; f++) {
         GLenum ft = faces == 6 ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + f : c.target;
         for (size_t l = 0; l < c.sizes.size(); l++) {
            GLint gw = 0, gh = 0, gd = 0;
            VMGL_glGetTexLevelParameteriv(ft, l, GL_TEXTURE_WIDTH, &gw);
            VMGL_glGetTexLevelParameteriv(ft, l, GL_TEXTURE_HEIGHT, &gh);
            VMGL_glGetTexLevelParameteriv(ft, l, GL_TEXTURE_DEPTH, &gd);
            EXPECT_EQ((uint32)gw, c.sizes[l].width) << f << "/" << l;
            EXPECT_EQ((uint32)gh, c.sizes[l].height) << f << "/" << l;
            EXPECT_EQ((uint32)gd, c.sizes[l].depth) << f << "/" << l;
         }
      }
      VMGL_glBindTexture(c.target, 0);
      // Destroying the surface deletes its texture.
      Feed(Rec(3, {9}));
      GLManager_MakeCurrent(m_, 1, TRUE);
      // A deleted name binds as a new, empty texture.
      GLint gone = -1;
      VMGL_glBindTexture(c.target, rec[2]);
      VMGL_glGetTexLevelParameteriv(faces == 6 ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : c.target, 0,
                                    GL_TEXTURE_WIDTH, &gone);
      VMGL_glBindTexture(c.target, 0);
      VMGL_glDeleteTextures(1, &rec[2]);
      EXPECT_EQ(gone, 0);
      GLManager_Ops(m_)->op[32](m_, (uintptr_t)rec, 7, 0);
      EXPECT_EQ(rec[1], 0u);
   }
}

TEST_F(GLManagerFixture, DMAUpAndDownIsByteExactAndStaysInsideTheGuestRegion)
{
   std::mt19937 rng(7);
   const uint32 W = 37, H = 19, pitch = W * 4 + 12; // a guest pitch with padding
   gGuest[1].resize(pitch * H);
   for (auto &b : gGuest[1]) {
      b = (uint8)rng();
   }
   gGuest[2].assign(64 * 32 * 4, 0xEE);
   // {region, offset, pitch, sid, face, mip, direction}, count, boxes.
   auto dma = [](uint32 region, uint32 offset, uint32 pitch, uint32 dir, Words boxes) {
      Words w = {region, offset, pitch, 9, 0, 0, dir, (uint32)(boxes.size() / 9)};
      w.insert(w.end(), boxes.begin(), boxes.end());
      return Rec(11, w);
   };
   Feed(Cat({Rec(0, {1}), DefineSurface(9, 0, 2, {{64, 32, 1}})}));
   // Clear the whole image by a download-free upload of zeros, then the guest box.
   std::vector<uint8> zeros(64 * 32 * 4, 0);
   gGuest[3] = zeros;
   Feed(Cat({dma(3, 0, 0, 1, {0, 0, 0, 64, 32, 1, 0, 0, 0}),
             dma(1, 0, pitch, 1, {5, 3, 0, W, H, 1, 0, 0, 0}),
             dma(2, 0, 0, 2, {0, 0, 0, 64, 32, 1, 0, 0, 0})}));
   const std::vector<uint8> img = gGuest[2];
   size_t bad = 0;
   for (uint32 y = 0; y < 32; y++) {
      for (uint32 x = 0; x < 64; x++) {
         bool in = x >= 5 && x < 5 + W && y >= 3 && y < 3 + H;
         for (uint32 c = 0; c < 4; c++) {
            uint8 want = in ? gGuest[1][(y - 3) * pitch + (x - 5) * 4 + c] : 0;
            bad += img[(y * 64 + x) * 4 + c] != want;
         }
      }
   }
   EXPECT_EQ(bad, 0u);
   // Hostile boxes: past the guest region, a forged surface, mip or face, a short list.
   struct Case {
      const char *what;
      Words stream;
      const char *warning;
   } cases[] = {
      {"past the guest region", dma(1, 0, pitch, 1, {0, 0, 0, W, H + 1, 1, 0, 0, 0}),
       "leave the guest memory"},
      {"offset past the region", dma(1, pitch * H, pitch, 1, {0, 0, 0, 1, 1, 1, 0, 0, 0}),
       "leave the guest memory"},
      {"huge box", dma(1, 0, pitch, 1, {0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, 0, 0}),
       "leave the guest memory"},
      {"box off the image", dma(1, 0, pitch, 1, {64, 32, 0, 4, 4, 1, 0, 0, 0}),
       "leave the guest memory"},
      {"unknown region", dma(77, 0, 0, 1, {0, 0, 0, 1, 1, 1, 0, 0, 0}), "leave the guest memory"},
      {"bad direction", dma(1, 0, pitch, 3, {0, 0, 0, 1, 1, 1, 0, 0, 0}), "bad transfer direction"},
      {"box count past the record", Rec(11, {1, 0, pitch, 9, 0, 0, 1, 2, 0, 0, 0, 1, 1, 1, 0, 0, 0}),
       "do not fit"},
      {"face 1 of a flat surface", Rec(11, {1, 0, pitch, 9, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}),
       "bad image 9/1/0"},
      {"mipmap 1 of one", Rec(11, {1, 0, pitch, 9, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}),
       "bad image 9/0/1"},
      {"undefined surface", Rec(11, {1, 0, pitch, 10, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}),
       "bad image 10/0/0"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      harness::ClearLines();
      Feed(c.stream);
      EXPECT_TRUE(harness::Logged(c.warning));
   }
   // None of them changed the image.
   gGuest[2].assign(64 * 32 * 4, 0xEE);
   Feed(dma(2, 0, 0, 2, {0, 0, 0, 64, 32, 1, 0, 0, 0}));
   EXPECT_EQ(gGuest[2], img);
   gGuest.clear();
}

void
WriteBytes(const std::string &path, const std::vector<uint8> &bytes)
{
   std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), bytes.size());
}

TEST_F(GLManagerFixture, PresentReadbackConvertsToTheFrameBufferDepth)
{
   std::mt19937 rng(11);
   gGuest[1].resize(64 * 32 * 4);
   for (auto &b : gGuest[1]) {
      b = (uint8)rng();
   }
   Feed(Cat({Rec(0, {1}), DefineSurface(9, 0, 2, {{64, 32, 1}}),
             Rec(11, {1, 0, 0, 9, 0, 0, 1, 1, 0, 0, 0, 64, 32, 1, 0, 0, 0})}));
   char dir[] = "/tmp/zvglmanagerXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string d = dir;
   WriteBytes(d + "/src", gGuest[1]);
   const uint32 fbW = 100, fbH = 50, offset = 16;
   const uint32 kFb = 0xFFFFFFFE;
   for (uint32 depth : {32u, 24u, 16u, 15u}) {
      SCOPED_TRACE(depth);
      uint32 bpp = depth == 32 ? 4 : depth == 24 ? 3 : 2;
      uint32 pitch = fbW * bpp + 8;
      std::vector<uint8> before(offset + pitch * fbH);
      for (auto &b : before) {
         b = (uint8)rng();
      }
      gGuest[kFb] = before;
      std::vector<uint8> fbOnly(before.begin() + offset, before.end());
      WriteBytes(d + "/fb", fbOnly);
      Feed(Rec(6, {9, offset, pitch, depth, 0, fbW, fbH, 1, 10, 5, 40, 20, 3, 2}));
      std::string want = Shell("/usr/bin/python3 " ZV_FBORACLE " " + d + "/src 64 " +
                               std::to_string(depth) + " " + d + "/fb " +
                               std::to_string(pitch) + " 10 5 40 20 3 2");
      ASSERT_EQ(want.size(), fbOnly.size());
      std::vector<uint8> got(gGuest[kFb].begin() + offset, gGuest[kFb].end());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), (const uint8 *)want.data()));
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + offset, gGuest[kFb].begin()));
   }
   // Refused whole: a depth without a layout, a short pitch, rectangles off the frame
   // buffer (also by overflow), a rectangle count past the record.
   struct Case {
      const char *what;
      Words words;
      const char *warning;
   } cases[] = {
      {"depth 12", {9, 0, 400, 12, 0, 100, 50, 1, 0, 0, 4, 4, 0, 0}, "no layout for frame-buffer depth 12"},
      {"short pitch", {9, 0, 399, 32, 0, 100, 50, 1, 0, 0, 4, 4, 0, 0}, "pitch 399 is below 100"},
      {"rect off the right", {9, 0, 400, 32, 0, 100, 50, 1, 97, 0, 4, 4, 0, 0}, "off the 100x50"},
      {"rect off the bottom", {9, 0, 400, 32, 0, 100, 50, 1, 0, 47, 4, 4, 0, 0}, "off the 100x50"},
      {"wrapping rect", {9, 0, 400, 32, 0, 100, 50, 1, 0xFFFFFFFF, 0, 2, 4, 0, 0}, "off the 100x50"},
      {"count past the record", {9, 0, 400, 32, 0, 100, 50, 2, 0, 0, 4, 4, 0, 0}, "do not fit"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      gGuest[kFb].assign(400 * 50, 0x5A);
      harness::ClearLines();
      Feed(Rec(6, c.words));
      EXPECT_TRUE(harness::Logged(c.warning));
      EXPECT_EQ(gGuest[kFb], std::vector<uint8>(400 * 50, 0x5A));
   }
   // A frame buffer smaller than pitch x height is not mapped: nothing is written.
   gGuest[kFb].assign(400 * 49, 0x5A);
   Feed(Rec(6, {9, 0, 400, 32, 0, 100, 50, 1, 0, 0, 4, 4, 0, 0}));
   EXPECT_EQ(gGuest[kFb], std::vector<uint8>(400 * 49, 0x5A));
   Shell("rm -rf " + d);
   gGuest.clear();
}

TEST_F(GLManagerFixture, OcclusionQueriesKeepTheirRecordsOnTheHost)
{
   Feed(Rec(0, {2}));
   // Ended without a begin: a pending record whose result is that of an empty query.
   Feed(Rec(28, {2, 0}));
   uint32 key = QueryWord(24);
   EXPECT_NE(key, 0u);
   memset(replay_.query + 13, 0xAA, 8);
   Feed(Rec(29, {1})); // wait flag set
   EXPECT_EQ(QueryWord(13), 1u);
   EXPECT_EQ(QueryWord(17), 0u);
   EXPECT_EQ(QueryWord(24), 0u);
   // A begun query counts what is drawn.
   Feed(Rec(27, {2, 0}));
   GLManager_MakeCurrent(m_, 2, TRUE);
   VMGL_glViewport(0, 0, 64, 64);
   VMGL_glBegin(GL_QUADS);
   VMGL_glVertex2f(-1, -1);
   VMGL_glVertex2f(1, -1);
   VMGL_glVertex2f(1, 1);
   VMGL_glVertex2f(-1, 1);
   VMGL_glEnd();
   Feed(Rec(28, {2, 0}));
   // Poll with the flag clear until ready (bounded); a not-ready poll leaves it pending.
   bool done = false;
   for (int i = 0; i < 1000 && !done; i++) {
      memset(replay_.query + 13, 0, 8);
      Feed(Rec(29, {0}));
      done = QueryWord(24) == 0;
      if (!done) {
         EXPECT_EQ(QueryWord(13), 0u);
      }
   }
   ASSERT_TRUE(done);
   EXPECT_EQ(QueryWord(13), 1u);
   EXPECT_EQ(QueryWord(17), 64u * 64u);
   // A forged record id, and one consumed already, report failed.
   struct Forged {
      uint32 key;
   } forged[] = {{key}, {0xDEADBEEF}, {0}};
   for (const auto &f : forged) {
      memcpy(replay_.query + 24, &f.key, 4);
      harness::ClearLines();
      Feed(Rec(29, {1}));
      EXPECT_EQ(QueryWord(13), 2u) << f.key;
      EXPECT_TRUE(harness::Logged("unknown query record")) << f.key;
   }
   // The context of a pending record goes away: failed, not a crash.
   Feed(Cat({Rec(28, {2, 0}), Rec(1, {2}), Rec(29, {1})}));
   EXPECT_EQ(QueryWord(13), 2u);
}

TEST_F(GLManagerFixture, HostileStreamsWarnAndDefineNothing)
{
   struct Case {
      const char *what;
      Words stream;
      const char *warning; // nullptr: nothing need be logged
   } cases[] = {
      {"huge context id", Rec(0, {1u << 16}), "context id 65536 is too large"},
      {"top context id", Rec(0, {0xFFFFFFFF}), "too large"},
      {"huge surface id", DefineSurface(1u << 20, 0, 2, {{4, 4, 1}}), "too large"},
      {"undefined context destroyed", Rec(1, {7}), "GLManagerDestroyContext3d: bad context id 7"},
      {"state on an undefined context", Rec(7, {7, 0}), "GLManagerSetRenderState3d: bad context id 7"},
      {"query on an undefined context", Rec(27, {9, 0}), "bad context id 9"},
      {"query type 1", Cat({Rec(0, {0}), Rec(27, {0, 1})}), "bad query type 1"},
      {"zero mip size", DefineSurface(4, 0, 2, {{0, 4, 1}}), "invalid size"},
      {"over 256 MiB", DefineSurface(4, 0, 2, {{16384, 16384, 2}}), "invalid size"},
      {"sizes past the record", Rec(2, {4, 0, 2, 3, 0, 0, 0, 0, 0, 8, 8, 1}), "do not fit"},
      {"mip count overflow", Rec(2, {4, 0, 2, 0x60000000, 0, 0, 0, 0, 0, 8, 8, 1}), "do not fit"},
      {"cube faces disagree", Rec(2, {4, 1, 2, 1, 2, 1, 1, 1, 1, 8, 8, 1}), "face 1 has 2"},
      {"short define", Rec(2, {4, 0, 2}), "short command"},
      {"empty destroy", Rec(0, {}), "short command"},
      {"slot above 32", Rec(33, {0}), "bad record"},
      {"count past the end", Words{0, 5, 1}, "bad record"},
      {"half a record", Words{0}, "short record"},
      {"serialise undefined", Rec(30, {12}), "GLManagerGetSerializedSurfaceLength3d: bad surface id 12"},
      {"surface id all ones", DefineSurface(0xFFFFFFFF, 0, 2, {{4, 4, 1}}), nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      harness::ClearLines();
      Feed(c.stream);
      if (c.warning != nullptr) {
         EXPECT_TRUE(harness::Logged(c.warning));
      }
      for (uint32 id : {1u, 4u, 7u, 9u, 1u << 16, 1u << 20}) {
         EXPECT_EQ(GLManager_SurfaceKind(m_, id, nullptr), 0u) << id;
         if (id != 1) {
            EXPECT_FALSE(GLManager_ContextDefined(m_, id)) << id;
         }
      }
      EXPECT_FALSE(GLManager_ContextDefined(m_, 1u << 16));
      Feed(Rec(1, {0})); // forget the case's own context 0, if any
   }
}

TEST_F(GLManagerFixture, DefineDestroyLoopReleasesEverything)
{
   Words stream;
   for (uint32 i = 0; i < 40; i++) {
      stream = Cat({stream, Rec(0, {i % 4}), DefineSurface(i % 5, 0, 2, {{32, 32, 1}, {16, 16, 1}}),
                    Rec(28, {i % 4, 0}), Rec(29, {1}), Rec(3, {i % 5}), Rec(1, {i % 4})});
   }
   harness::ClearLines();
   EXPECT_EQ(Feed(stream), 40u * 6u);
   for (uint32 i = 0; i < 5; i++) {
      EXPECT_EQ(GLManager_SurfaceKind(m_, i, nullptr), 0u);
      EXPECT_FALSE(GLManager_ContextDefined(m_, i));
   }
   EXPECT_EQ(QueryWord(13), 1u);
   EXPECT_FALSE(harness::Logged("bad"));
   EXPECT_FALSE(harness::Logged("short"));
}

}  // namespace

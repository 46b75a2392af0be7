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
#include <set>
#include <string>
#include <vector>

#include "GLManagerInt.h"
#include "gl3dReplay.h"
#include "harness.h"
#include "preference.h"
#include "raster.h"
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

const auto GuestBlob = guestregions::Blob;

XvfbServer *gServer;
Display *gDpy;
Window gParent;

using gltest::Words;

using gltest::Cat;
using gltest::Rec;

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
      gltest::StartDisplay(gServer, gDpy, gParent);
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
      replay_.blob = GuestBlob;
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
      {"copy from an undefined surface", Rec(9, {4, 0, 0, 9, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}),
       "GLManagerSurfaceCopy3d: bad image 4/0/0"},
      {"copy boxes past the record", Rec(9, {4, 0, 0, 9, 0, 0, 0x20000000, 0}), "do not fit"},
      {"stretch from an undefined surface",
       Rec(10, {4, 0, 0, 9, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0}),
       "GLManagerSurfaceStretchBlt3d: bad image 4/0/0"},
      {"short stretch", Rec(10, {4, 0, 0, 9, 0, 0}), "short command"},
      {"serialise an undefined surface", Rec(31, {12, 2, 0}),
       "GLManagerSerializeSurface3d: bad surface id 12"},
      {"guest blob past its region", Words{0x100, 4, 1, 0xFFFFFFFF, 4, 0}, nullptr},
      {"guest blob longer than its record", Words{0x100, 3, 1, 0, 400}, nullptr},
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

// Random guest bytes in region `region`, uploaded to image {sid, face, mip} whole.
Words
UploadWhole(uint32 region, uint32 sid, uint32 face, uint32 mip, const Svga3dExtent &e)
{
   return Rec(11, {region, 0, 0, sid, face, mip, 1, 1, 0, 0, 0, e.width, e.height, e.depth,
                   0, 0, 0});
}

Words
DownloadWhole(uint32 region, uint32 sid, uint32 face, uint32 mip, const Svga3dExtent &e)
{
   return Rec(11, {region, 0, 0, sid, face, mip, 2, 1, 0, 0, 0, e.width, e.height, e.depth,
                   0, 0, 0});
}

std::vector<uint8>
RandomBytes(size_t n, uint32 seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8> v(n);
   for (auto &b : v) {
      b = (uint8)rng();
   }
   return v;
}

class GLSurfaceFixture : public GLManagerFixture {
public:
   GLSurface *Surf(uint32 sid) { return GLSurface_Lookup(m_, sid); }

   // The packed surface as the serialisation slots give it.
   std::vector<uint8> Serialised(uint32 sid)
   {
      Feed(Cat({Rec(30, {sid}), Rec(31, {sid, 2, 0})}));
      return replay_.serial;
   }
};

TEST_F(GLSurfaceFixture, RepresentationChangesKeepEveryByte)
{
   // Two mipmaps of A8R8G8B8 and of a volume: every image written, then moved texture
   // -> buffer -> system memory -> texture, the packed surface compared each time.
   struct Case {
      const char *what;
      uint32 format;
      std::vector<Svga3dExtent> sizes;
   } cases[] = {
      {"ARGB chain", 2, {{16, 8, 1}, {8, 4, 1}}},
      {"volume", 2, {{8, 4, 3}, {4, 2, 1}}},
      {"DXT1 chain", 15, {{8, 8, 1}, {4, 4, 1}}},
      {"luminance", 11, {{5, 3, 1}}},
      {"bump L6V5U5 repacked", 21, {{6, 3, 1}, {3, 1, 1}}},
      {"bump X8L8V8U8", 22, {{5, 3, 1}}},
   };
   Feed(Rec(0, {1}));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Feed(DefineSurface(4, 0, c.format, c.sizes));
      GLSurface *s = Surf(4);
      ASSERT_NE(s, nullptr);
      std::vector<uint8> packed;
      for (uint32 l = 0; l < c.sizes.size(); l++) {
         uint64 n = GLSurface_ImageSize(s, &c.sizes[l]);
         gGuest[1] = RandomBytes(n, 100 + l);
         packed.insert(packed.end(), gGuest[1].begin(), gGuest[1].end());
         Feed(UploadWhole(1, 4, 0, l, c.sizes[l]));
      }
      EXPECT_EQ(s->validMask, 0x01u);
      ASSERT_EQ(Serialised(4), packed);
      for (uint32 kind : {0x02u, 0x10u, 0x01u, 0x10u, 0x02u, 0x01u}) {
         SCOPED_TRACE(kind);
         GLManager_EnsureCurrent(m_);
         EXPECT_EQ(GLSurface_ChangeBacking(m_, s, kind, 0), kind);
         EXPECT_EQ(s->validMask, kind);
         EXPECT_EQ(Serialised(4), packed);
         // Level 1 alone by DMA down: the bytes of its run in the packed surface.
         if (c.sizes.size() > 1) {
            uint64 at = GLSurface_ImageOffset(s, 0, 1);
            gGuest[2].assign(GLSurface_ImageSize(s, &c.sizes[1]), 0);
            Feed(DownloadWhole(2, 4, 0, 1, c.sizes[1]));
            EXPECT_TRUE(std::equal(gGuest[2].begin(), gGuest[2].end(), packed.begin() + at));
         }
      }
      // A second representation made current keeps the first; a texture write then
      // leaves the texture the only current one, and the next copy follows it.
      GLManager_EnsureCurrent(m_);
      GLSurface_EnsureBacking(m_, s, 0x10, 0);
      EXPECT_EQ(s->validMask, 0x11u);
      EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + s->sysmemSize, s->sysmemData));
      gGuest[1] = RandomBytes(GLSurface_ImageSize(s, &c.sizes[0]), 7);
      Feed(UploadWhole(1, 4, 0, 0, c.sizes[0]));
      EXPECT_EQ(s->validMask, 0x01u);
      GLManager_EnsureCurrent(m_);
      GLSurface_EnsureBacking(m_, s, 0x10, 0);
      EXPECT_TRUE(std::equal(gGuest[1].begin(), gGuest[1].end(), s->sysmemData));
   }
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, BuffersMoveToSystemMemoryOnTheirThirtyThirdUpload)
{
   const uint32 size = 5000;
   Feed(Cat({Rec(0, {1}), DefineSurface(7, 0, 37, {{size, 1, 1}})}));
   GLSurface *s = Surf(7);
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(s->validMask, 0x02u);
   GLManager_MakeCurrent(m_, 1, TRUE);
   GLint usage = 0;
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, s->bufferName);
   VMGL_glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_USAGE, &usage);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
   EXPECT_EQ(usage, GL_DYNAMIC_DRAW);
   // Uploads of a short row (glBufferSubData) and of the whole buffer (mapped write).
   std::vector<uint8> want(size, 0);
   for (uint32 i = 1; i <= 33; i++) {
      SCOPED_TRACE(i);
      uint32 x = i % 2 == 0 ? 0 : i * 7, w = i % 2 == 0 ? size : 100;
      gGuest[1] = RandomBytes(w, i);
      std::copy(gGuest[1].begin(), gGuest[1].end(), want.begin() + x);
      Feed(Rec(11, {1, 0, 0, 7, 0, 0, 1, 1, x, 0, 0, w, 1, 1, 0, 0, 0}));
      EXPECT_EQ(s->validMask, i < 33 ? 0x02u : 0x10u);
   }
   // 5000 bytes of system memory: 12288 allocated, the data on a page boundary.
   EXPECT_EQ(s->sysmemAllocSize, 12288u);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(s->sysmemData) % 4096, 0u);
   EXPECT_TRUE(std::equal(want.begin(), want.end(), s->sysmemData));
   gGuest[2].assign(size, 0);
   Feed(DownloadWhole(2, 7, 0, 0, {size, 1, 1}));
   EXPECT_EQ(gGuest[2], want);
   // Vertex data: a host address with buffer 0 bound here, an offset into the bound
   // buffer object for a buffer surface, system memory made for a texture surface.
   ManagerContext *c = GLManagerLookupContext(m_, 1);
   EXPECT_EQ(GLSurface_VertexData(m_, c, s, GL_ARRAY_BUFFER, 40), s->sysmemData + 40);
   Feed(DefineSurface(8, 0, 37, {{64, 1, 1}}));
   GLSurface *b = Surf(8);
   EXPECT_EQ(GLSurface_VertexData(m_, c, b, GL_ELEMENT_ARRAY_BUFFER, 12), (const void *)12);
   GLint bound = 0;
   VMGL_glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
   EXPECT_EQ((GLuint)bound, b->bufferName);
   VMGL_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
   Feed(DefineSurface(9, 0, 2, {{4, 4, 1}}));
   gGuest[1] = RandomBytes(64, 3);
   Feed(UploadWhole(1, 9, 0, 0, {4, 4, 1}));
   GLSurface *t = Surf(9);
   const uint8 *p = static_cast<const uint8 *>(GLSurface_VertexData(m_, c, t, GL_ARRAY_BUFFER, 0));
   EXPECT_EQ(t->validMask, 0x11u);
   EXPECT_TRUE(std::equal(gGuest[1].begin(), gGuest[1].end(), p));
   // Mapping past the image or with another mapping open gives nothing.
   GLSurfaceImage img;
   GLSurface_MakeImage(m_, 7, 0, 0, &img);
   EXPECT_EQ(GLSurface_MapImage(m_, &img, 1, 4990, 11), nullptr);
   EXPECT_EQ(GLSurface_MapImage(m_, &img, 1, 0xFFFFFFFFFFFFFFF0ull, 32), nullptr);
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, StaticBuffersStayInTheirBufferObject)
{
   GLManager_Destroy(m_);
   Preference_SetFromString("mks.gl.useSurfaceHintStatic=TRUE", TRUE);
   m_ = GLManager_Create(nullptr, &host_);
   Preference_SetFromString("mks.gl.useSurfaceHintStatic=FALSE", TRUE);
   ASSERT_NE(m_, nullptr);
   Feed(Cat({Rec(0, {1}), DefineSurface(7, 0, 37, {{256, 1, 1}})}));
   GLSurface *s = Surf(7);
   GLManager_MakeCurrent(m_, 1, TRUE);
   GLint usage = 0;
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, s->bufferName);
   VMGL_glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_USAGE, &usage);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
   EXPECT_EQ(usage, GL_STATIC_DRAW);
   gGuest[1] = RandomBytes(256, 1);
   for (int i = 0; i < 40; i++) {
      Feed(UploadWhole(1, 7, 0, 0, {256, 1, 1}));
   }
   EXPECT_EQ(s->validMask, 0x02u);
   EXPECT_EQ(Serialised(7), gGuest[1]);
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, CopiesMoveBytesBetweenLikeLayoutsOnly)
{
   // Words: {src sid, face, mip, dst sid, face, mip}, count, boxes.
   Feed(Cat({Rec(0, {1}), DefineSurface(1, 0, 1, {{16, 16, 1}}),
             DefineSurface(2, 0, 2, {{16, 16, 1}}), DefineSurface(3, 0, 3, {{16, 16, 1}})}));
   gGuest[1] = RandomBytes(16 * 16 * 4, 5);
   gGuest[3] = RandomBytes(16 * 16 * 2, 6);
   Feed(Cat({UploadWhole(1, 1, 0, 0, {16, 16, 1}), UploadWhole(1, 2, 0, 0, {16, 16, 1}),
             UploadWhole(3, 3, 0, 0, {16, 16, 1})}));
   const std::vector<uint8> x8 = Serialised(1), a8 = Serialised(2), r5 = Serialised(3);
   // Into A8R8G8B8: a box from (2, 3) to (10, 1), and one hanging off both images.
   Feed(Rec(9, {1, 0, 0, 2, 0, 0, 2, 10, 1, 0, 5, 4, 1, 2, 3, 0, 12, 12, 0, 8, 8, 1, 0, 0, 0}));
   std::vector<uint8> want = a8;
   auto put = [&](uint32 dx, uint32 dy, uint32 sx, uint32 sy, uint32 w, uint32 h) {
      for (uint32 y = 0; y < h; y++) {
         std::copy_n(x8.begin() + ((sy + y) * 16 + sx) * 4, w * 4,
                     want.begin() + ((dy + y) * 16 + dx) * 4);
      }
   };
   put(10, 1, 2, 3, 5, 4);
   put(12, 12, 0, 0, 4, 4);
   EXPECT_EQ(Serialised(2), want);
   // X8R8G8B8 into R5G6B5: block sizes differ, nothing moves; a copy naming a bad image
   // or a box count past the record warns.
   Feed(Rec(9, {1, 0, 0, 3, 0, 0, 1, 0, 0, 0, 4, 4, 1, 0, 0, 0}));
   EXPECT_EQ(Serialised(3), r5);
   struct Case {
      const char *what;
      Words words;
      const char *warning;
   } cases[] = {
      {"undefined source", {9, 0, 0, 2, 0, 0, 1, 0, 0, 0, 4, 4, 1, 0, 0, 0}, "bad image 9/0/0"},
      {"mipmap past the chain", {1, 0, 0, 2, 0, 1, 1, 0, 0, 0, 4, 4, 1, 0, 0, 0}, "bad image 2/0/1"},
      {"count past the record", {1, 0, 0, 2, 0, 0, 2, 0, 0, 0, 4, 4, 1, 0, 0, 0}, "do not fit"},
      {"short", {1, 0, 0, 2}, "short command"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      harness::ClearLines();
      Feed(Rec(9, c.words));
      EXPECT_TRUE(harness::Logged(c.warning));
   }
   EXPECT_EQ(Serialised(2), want);
   gGuest.clear();
}

// A copy between two surfaces of one layout moves their bytes exactly, whatever the
// host stores them as: colour, 5-6-5, 10-bit channels with 2-bit alpha (also as the
// signed bump layout) and 16-bit depth.
TEST_F(GLSurfaceFixture, CopiesBetweenLikeSurfacesAreByteExact)
{
   struct Case {
      const char *what;
      uint32 format, bytes;
   } cases[] = {{"A8R8G8B8", 2, 4},     {"R5G6B5", 3, 2}, {"A2R10G10B10", 26, 4},
                {"A2W10V10U10", 31, 4}, {"Z_D16", 8, 2}};
   Feed(Rec(0, {1}));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Feed(Cat({DefineSurface(1, 0, c.format, {{16, 8, 1}}),
                DefineSurface(2, 0, c.format, {{16, 8, 1}})}));
      gGuest[1] = RandomBytes(16 * 8 * c.bytes, 40 + c.format);
      gGuest[2] = RandomBytes(16 * 8 * c.bytes, 80 + c.format);
      Feed(Cat({UploadWhole(1, 1, 0, 0, {16, 8, 1}), UploadWhole(2, 2, 0, 0, {16, 8, 1})}));
      const std::vector<uint8> first = Serialised(1);
      // The whole image, and back over a box of the second surface's own.
      Feed(Rec(9, {1, 0, 0, 2, 0, 0, 1, 0, 0, 0, 16, 8, 1, 0, 0, 0}));
      EXPECT_EQ(Serialised(2), first);
      Feed(Rec(9, {2, 0, 0, 1, 0, 0, 1, 4, 2, 0, 8, 4, 1, 4, 2, 0}));
      EXPECT_EQ(Serialised(1), first);
   }
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, StretchesThroughTheHostScalerMatchItsOwnOutput)
{
   Preference_SetFromString("libdir=" ZV_PIXOPS_DIR, TRUE);
   ASSERT_TRUE(Raster_ScaleInit(ZV_PIXOPS_DIR));
   // No framebuffer blit and no copy program to draw with: the host scaler stretches.
   m_->hasFramebufferBlit = FALSE;
   m_->shadersEnabled = FALSE;
   Feed(Cat({Rec(0, {1}), DefineSurface(1, 0, 2, {{24, 16, 1}}),
             DefineSurface(2, 0, 2, {{40, 30, 1}})}));
   gGuest[1] = RandomBytes(24 * 16 * 4, 8);
   gGuest[2] = RandomBytes(40 * 30 * 4, 9);
   Feed(Cat({UploadWhole(1, 1, 0, 0, {24, 16, 1}), UploadWhole(2, 2, 0, 0, {40, 30, 1})}));
   const std::vector<uint8> src = Serialised(1), before = Serialised(2);
   for (uint32 mode : {0u, 1u}) {
      SCOPED_TRACE(mode);
      Feed(UploadWhole(2, 2, 0, 0, {40, 30, 1}));
      // Source box (2, 1) 12x10 into destination box (5, 4) 30x20.
      Feed(Rec(10, {1, 0, 0, 2, 0, 0, 2, 1, 0, 12, 10, 1, 5, 4, 0, 30, 20, 1, mode}));
      std::vector<uint8> want = before;
      ASSERT_TRUE(Raster_Scale(want.data() + (4 * 40 + 5) * 4, 40 * 4, 32, 32, 30, 20, FALSE,
                               0, 0, 30, 20, src.data() + (1 * 24 + 2) * 4, 24 * 4, 32, 32,
                               nullptr, 12, 10, FALSE, 30.0 / 12, 20.0 / 10,
                               mode == 1 ? 2 : 0));
      EXPECT_EQ(Serialised(2), want);
   }
   Raster_ScaleExit();
   // Boxes wholly off an image, or a short record, change nothing.
   Feed(UploadWhole(2, 2, 0, 0, {40, 30, 1}));
   harness::ClearLines();
   Feed(Cat({Rec(10, {1, 0, 0, 2, 0, 0, 30, 20, 0, 4, 4, 1, 0, 0, 0, 8, 8, 1, 0}),
             Rec(10, {1, 0, 0, 2, 0, 0, 0, 0, 0, 4, 4, 1})}));
   EXPECT_TRUE(harness::Logged("GLManagerSurfaceStretchBlt3d: short command"));
   EXPECT_EQ(Serialised(2), before);
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, SerialisationRefusesShortBuffersAndBadTypes)
{
   Words cube = {1, 1, 2, 2, 2, 2, 2, 2, 2};
   for (int f = 0; f < 6; f++) {
      cube.insert(cube.end(), {4, 4, 1, 2, 2, 1});
   }
   Feed(Cat({Rec(0, {1}), Rec(2, cube)}));
   Feed(Rec(30, {1}));
   EXPECT_EQ(replay_.serialLength, 6u * (64 + 16));
   GLSurface *s = Surf(1);
   ASSERT_NE(s, nullptr);
   std::vector<uint8> buf(6 * 80, 0);
   const uint32 ok[] = {1, 2, (uint32)buf.size()};
   EXPECT_EQ(GLManager_Ops(m_)->op[31](m_, (uintptr_t)ok, 3, (uintptr_t)buf.data()), 1u);
   const uint32 shortBuf[] = {1, 2, (uint32)buf.size() - 1};
   const uint32 badType[] = {1, 3, (uint32)buf.size()};
   harness::ClearLines();
   EXPECT_EQ(GLManager_Ops(m_)->op[31](m_, (uintptr_t)shortBuf, 3, (uintptr_t)buf.data()), 0u);
   EXPECT_EQ(GLManager_Ops(m_)->op[31](m_, (uintptr_t)badType, 3, (uintptr_t)buf.data()), 0u);
   EXPECT_TRUE(harness::Logged("GLManagerSerializeSurface3d: transfer 2 into 479 bytes refused"));
   EXPECT_TRUE(harness::Logged("GLManagerSerializeSurface3d: transfer 3 into 480 bytes refused"));
   // Writing a packed surface back lands every face (face 3 through target 0x8518).
   buf = RandomBytes(buf.size(), 4);
   const uint32 up[] = {1, 1, (uint32)buf.size()};
   GLManager_Ops(m_)->op[31](m_, (uintptr_t)up, 3, (uintptr_t)buf.data());
   EXPECT_EQ(GLSurface_ImageTarget(s, 3), 0x8518u);
   EXPECT_EQ(Serialised(1), buf);
}

} // namespace

// Depth images equal: Z_D16 bytes exactly; Z_D24S8 stencil bytes exactly and depth
// within 2 of 2^24, since Mesa's software driver draws depth pixels through floats.
bool
SameDepth(const std::vector<uint8> &got, const std::vector<uint8> &want, uint32 format)
{
   if (format != 9 || got.size() != want.size()) {
      return got == want;
   }
   for (size_t i = 0; i + 4 <= got.size(); i += 4) {
      uint32 g, w;
      memcpy(&g, &got[i], 4);
      memcpy(&w, &want[i], 4);
      int64 dg = g >> 8, dw = w >> 8;
      if ((g & 0xFF) != (w & 0xFF) || dg - dw > 2 || dw - dg > 2) {
         ADD_FAILURE() << "word " << i / 4 << ": " << std::hex << g << " for " << w;
         return false;
      }
   }
   return true;
}

TEST_F(GLSurfaceFixture, DepthSurfacesLiveInRenderbufferSetsPerSize)
{
   // Round trips by DMA through the renderbuffers: the whole image, then a box.
   struct Case {
      const char *what;
      uint32 format, bytes;
   } cases[] = {{"Z_D16", 8, 2}, {"Z_D24S8", 9, 4}};
   Feed(Rec(0, {1}));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const uint32 W = 40, H = 24;
      Feed(DefineSurface(3, 0, c.format, {{W, H, 1}}));
      GLSurface *s = Surf(3);
      ASSERT_NE(s, nullptr);
      ASSERT_NE(s->renderbufferSet, nullptr);
      EXPECT_EQ(s->renderbufferSet->stencilName == s->renderbufferSet->depthName,
                c.format == 9);
      EXPECT_NE(s->renderbufferSet->depthName, 0u);
      gGuest[1] = RandomBytes(W * H * c.bytes, c.format);
      Feed(UploadWhole(1, 3, 0, 0, {W, H, 1}));
      EXPECT_EQ(s->validMask, 0x0Cu & (c.format == 9 ? 0x0Cu : 0x08u));
      gGuest[2].assign(W * H * c.bytes, 0);
      Feed(DownloadWhole(2, 3, 0, 0, {W, H, 1}));
      EXPECT_TRUE(SameDepth(gGuest[2], gGuest[1], c.format));
      // A larger set keeps what was written; the first set is found again later with
      // its own renderbuffer.
      GLRenderbufferSet *first = s->renderbufferSet;
      GLuint firstName = first->depthName;
      GLManager_EnsureCurrent(m_);
      GLSurfaceRenderBuffer_Resize(m_, s, 64, 48, FALSE);
      EXPECT_NE(s->renderbufferSet, first);
      EXPECT_TRUE(SameDepth(Serialised(3), gGuest[1], c.format));
      GLManager_EnsureCurrent(m_);
      GLSurfaceRenderBuffer_Resize(m_, s, W, H, TRUE);
      EXPECT_EQ(s->renderbufferSet, first);
      EXPECT_EQ(first->depthName, firstName);
      // A set smaller than the image reads zeros outside it.
      GLManager_EnsureCurrent(m_);
      GLSurfaceRenderBuffer_Resize(m_, s, 32, 16, FALSE);
      std::vector<uint8> want(W * H * c.bytes, 0);
      for (uint32 y = 0; y < 16; y++) {
         std::copy_n(gGuest[1].begin() + y * W * c.bytes, 32 * c.bytes,
                     want.begin() + y * W * c.bytes);
      }
      EXPECT_TRUE(SameDepth(Serialised(3), want, c.format));
      // Representation changes keep the bytes the set holds.
      GLManager_EnsureCurrent(m_);
      GLSurfaceRenderBuffer_Resize(m_, s, W, H, TRUE);
      Feed(UploadWhole(1, 3, 0, 0, {W, H, 1}));
      GLManager_EnsureCurrent(m_);
      GLSurface_ChangeBacking(m_, s, 0x10, 0);
      EXPECT_TRUE(SameDepth(Serialised(3), gGuest[1], c.format));
      GLManager_EnsureCurrent(m_);
      GLSurface_ChangeBacking(m_, s, 0x08, 0);
      EXPECT_EQ(s->renderbufferSet->width, W);
      EXPECT_TRUE(SameDepth(Serialised(3), gGuest[1], c.format));
   }
   gGuest.clear();
}

size_t
CountLogged(const std::string &needle)
{
   size_t n = 0;
   for (const auto &l : harness::Lines()) {
      n += l.find(needle) != std::string::npos;
   }
   return n;
}

TEST_F(GLSurfaceFixture, FramebuffersAreCachedEvictedAndFollowTheirSurfaces)
{
   auto img = [](uint32 sid) { return Svga3dImageId{sid, 0, 0}; };
   const Svga3dImageId none = {0xFFFFFFFF, 0, 0};
   // The first bind probes, logging each passing combination once; with shaders the
   // first context's set-up binds first.
   harness::ClearLines();
   Feed(Cat({Rec(0, {1}), Rec(0, {2}), DefineSurface(1, 0, 2, {{32, 32, 1}}),
             DefineSurface(2, 0, 9, {{32, 32, 1}})}));
   ManagerContext *c1 = GLManagerLookupContext(m_, 1), *c2 = GLManagerLookupContext(m_, 2);
   Svga3dImageId att[3] = {img(2), img(2), img(1)};
   GLFBORecord *r = GLFBO_Bind(m_, c1, att, 0, 0, GL_FRAMEBUFFER);
   ASSERT_NE(r, nullptr);
   size_t probes = CountLogged("GLFBO: Format [");
   EXPECT_GT(probes, 0u);
   EXPECT_LE(probes, 180u);
   EXPECT_EQ(CountLogged("GLFBO: Format [ GL_RGBA8                 GL_DEPTH24_STENCIL8_EXT  "
                         "GL_DEPTH24_STENCIL8_EXT  ]"), 1u);
   EXPECT_EQ(VMGL_glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
   // Bound for drawing: each surface holds its contents where the framebuffer writes.
   EXPECT_EQ(Surf(1)->validMask, 0x01u);
   EXPECT_EQ(Surf(2)->validMask, 0x0Cu);
   EXPECT_EQ(Surf(1)->fboContext, 1u);
   // The same set again is the cached one, and probing does not run again.
   GLuint name = r->framebuffer;
   harness::ClearLines();
   r = GLFBO_Bind(m_, c1, att, 0, 0, GL_FRAMEBUFFER);
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->framebuffer, name);
   EXPECT_EQ(CountLogged("GLFBO: Format ["), 0u);
   // A second context binding the colour surface takes the surface's framebuffers.
   Svga3dImageId colourOnly[3] = {none, none, img(1)};
   ASSERT_NE(GLFBO_Bind(m_, c2, colourOnly, 0, 0, GL_FRAMEBUFFER), nullptr);
   EXPECT_EQ(Surf(1)->fboContext, 2u);
   for (uint32 id = 1; id < SparseArray_Count(&c1->fboCache); id++) {
      auto *rec = static_cast<GLFBORecord *>(SparseArray_Get(&c1->fboCache, id));
      EXPECT_TRUE(rec == nullptr || rec->attachments[2].sid != 1) << id;
   }
   // A depth-only target with a colour-format combination gets a dummy colour texture of
   // the framebuffer's size.
   Feed(DefineSurface(3, 0, 8, {{48, 40, 1}}));
   Svga3dImageId depthOnly[3] = {img(3), none, none};
   GLFBOCombination only = {nullptr, nullptr, nullptr, false};
   for (const auto &combo : *m_->probed) {
      if (combo.colour->format == 0x8051 && combo.depth->format == 0x81A5 && !combo.depthTexture) {
         only = combo;
      }
   }
   ASSERT_NE(only.colour, nullptr);
   std::vector<GLFBOCombination> saved = *m_->probed;
   *m_->probed = {only};
   r = GLFBO_Bind(m_, c1, depthOnly, 0, 0, GL_FRAMEBUFFER);
   ASSERT_NE(r, nullptr);
   ASSERT_NE(r->dummyTexture, 0u);
   GLint w = 0, h = 0;
   VMGL_glBindTexture(GL_TEXTURE_2D, r->dummyTexture);
   VMGL_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
   VMGL_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
   VMGL_glBindTexture(GL_TEXTURE_2D, 0);
   EXPECT_EQ(w, 48);
   EXPECT_EQ(h, 40);
   EXPECT_EQ(Surf(3)->validMask, 0x08u);
   *m_->probed = saved;
   // A larger colour target gives the depth surface a second renderbuffer set holding
   // what it had; a target of its own size later finds the first set again.
   gGuest[1] = RandomBytes(48 * 40 * 2, 12);
   Feed(UploadWhole(1, 3, 0, 0, {48, 40, 1}));
   GLRenderbufferSet *first = Surf(3)->renderbufferSet;
   Feed(DefineSurface(4, 0, 2, {{64, 64, 1}}));
   Svga3dImageId big[3] = {img(3), none, img(4)};
   ASSERT_NE(GLFBO_Bind(m_, c1, big, 0, 0, GL_FRAMEBUFFER), nullptr);
   EXPECT_NE(Surf(3)->renderbufferSet, first);
   EXPECT_EQ(Surf(3)->renderbufferSet->width, 64u);
   EXPECT_EQ(Serialised(3), gGuest[1]);
   Feed(DefineSurface(5, 0, 2, {{48, 40, 1}}));
   Svga3dImageId same[3] = {img(3), none, img(5)};
   ASSERT_NE(GLFBO_Bind(m_, c1, same, 0, 0, GL_FRAMEBUFFER), nullptr);
   EXPECT_EQ(Surf(3)->renderbufferSet, first);
   // The 33rd framebuffer of a context evicts the 16 least used.
   for (uint32 i = 0; i < 40; i++) {
      Feed(DefineSurface(100 + i, 0, 2, {{8, 8, 1}}));
   }
   uint32 count0 = 0;
   auto cached = [&]() {
      uint32 n = 0;
      for (uint32 id = 1; id < SparseArray_Count(&c2->fboCache); id++) {
         n += SparseArray_Get(&c2->fboCache, id) != nullptr;
      }
      return n;
   };
   count0 = cached();
   for (uint32 i = 0; cached() < 32; i++) {
      ASSERT_LT(i, 40u);
      Svga3dImageId one[3] = {none, none, img(100 + i)};
      ASSERT_NE(GLFBO_Bind(m_, c2, one, 0, 0, GL_FRAMEBUFFER), nullptr);
   }
   EXPECT_GE(count0, 1u);
   Svga3dImageId more[3] = {none, none, img(139)};
   ASSERT_NE(GLFBO_Bind(m_, c2, more, 0, 0, GL_FRAMEBUFFER), nullptr);
   EXPECT_EQ(cached(), 32u - 16u + 1u);
   VMGL_glBindFramebuffer(GL_FRAMEBUFFER, 0);
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, StretchesAndCopiesByFramebufferBlit)
{
   ASSERT_TRUE(m_->hasFramebufferBlit) << "the host has no framebuffer blit";
   Feed(Cat({Rec(0, {1}), DefineSurface(1, 0, 2, {{24, 16, 1}}),
             DefineSurface(2, 0, 2, {{40, 30, 1}})}));
   gGuest[1] = RandomBytes(24 * 16 * 4, 21);
   gGuest[2] = RandomBytes(40 * 30 * 4, 22);
   Feed(Cat({UploadWhole(1, 1, 0, 0, {24, 16, 1}), UploadWhole(2, 2, 0, 0, {40, 30, 1})}));
   const std::vector<uint8> src = Serialised(1), before = Serialised(2);
   // Mode 0: the nearest texel at each destination pixel's centre (odd source sizes, so
   // no centre falls on a texel edge).
   Feed(Rec(10, {1, 0, 0, 2, 0, 0, 2, 1, 0, 11, 9, 1, 5, 4, 0, 30, 20, 1, 0}));
   std::vector<uint8> want = before;
   for (uint32 y = 0; y < 20; y++) {
      for (uint32 x = 0; x < 30; x++) {
         uint32 sx = 2 + (uint32)((x + 0.5) * 11 / 30), sy = 1 + (uint32)((y + 0.5) * 9 / 20);
         std::copy_n(src.begin() + (sy * 24 + sx) * 4, 4, want.begin() + ((4 + y) * 40 + 5 + x) * 4);
      }
   }
   EXPECT_EQ(Serialised(2), want);
   EXPECT_EQ(Surf(2)->validMask, 0x01u);
   // A copy of two boxes moves the bytes as they are.
   Feed(UploadWhole(2, 2, 0, 0, {40, 30, 1}));
   Feed(Rec(9, {1, 0, 0, 2, 0, 0, 2, 30, 20, 0, 6, 5, 1, 1, 2, 0, 0, 0, 0, 3, 3, 1, 20, 12, 0}));
   want = before;
   auto put = [&](uint32 dx, uint32 dy, uint32 sx, uint32 sy, uint32 w, uint32 h) {
      for (uint32 y = 0; y < h; y++) {
         std::copy_n(src.begin() + ((sy + y) * 24 + sx) * 4, w * 4,
                     want.begin() + ((dy + y) * 40 + dx) * 4);
      }
   };
   put(30, 20, 1, 2, 6, 5);
   put(0, 0, 20, 12, 3, 3);
   EXPECT_EQ(Serialised(2), want);
   gGuest.clear();
}

TEST_F(GLManagerFixture, TheStateTrackerAppliesThroughTheManagersSlots)
{
   // A context's recorded state, flushed: each marked kind reaches the operation of its
   // name, which still checks the context id the record names.
   Feed(Rec(0, {3}));
   ManagerContext *c = GLManagerLookupContext(m_, 3);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->renderState.cid, 3u);
   Context3D other = {};
   Context3D_Init(&other, 77, 2, 2);
   Context3DRenderState rs = {7, 1};
   State3D_MarkRenderStates(m_->stateTracker, &rs, 1);
   State3D_MarkViewport(m_->stateTracker);
   State3D_MarkScissorRect(m_->stateTracker);
   State3D_MarkZRange(m_->stateTracker);
   harness::ClearLines();
   State3D_Flush(m_->stateTracker, &other);
   for (const char *op : {"GLManagerSetRenderState3d", "GLManagerSetViewport3d",
                          "GLManagerSetScissorRect3d", "GLManagerSetZRange3d"}) {
      EXPECT_TRUE(harness::Logged(std::string(op) + ": bad context id 77")) << op;
   }
   Context3D_Destroy(&other);
}

TEST_F(GLSurfaceFixture, WithoutNonPowerOfTwoTexturesOddSizesTakeRectangles)
{
   GLManager_Destroy(m_);
   Preference_SetFromString("mks.gl.nonpow2=FALSE", TRUE);
   m_ = GLManager_Create(nullptr, &host_);
   Preference_SetFromString("mks.gl.nonpow2=TRUE", TRUE);
   ASSERT_NE(m_, nullptr);
   Feed(Cat({Rec(0, {1}), DefineSurface(1, 0, 2, {{300, 200, 1}}),
             DefineSurface(2, 0, 2, {{256, 128, 1}})}));
   uint32 rec[7] = {1, 0, 0, 0, 0, 0, 0};
   GLManager_Ops(m_)->op[32](m_, (uintptr_t)rec, 7, 0);
   EXPECT_EQ(rec[3], (uint32)GL_TEXTURE_RECTANGLE_ARB);
   rec[0] = 2;
   GLManager_Ops(m_)->op[32](m_, (uintptr_t)rec, 7, 0);
   EXPECT_EQ(rec[3], (uint32)GL_TEXTURE_2D);
   gGuest[1] = RandomBytes(300 * 200 * 4, 31);
   gGuest[2].assign(300 * 200 * 4, 0);
   Feed(Cat({UploadWhole(1, 1, 0, 0, {300, 200, 1}), DownloadWhole(2, 1, 0, 0, {300, 200, 1})}));
   EXPECT_EQ(gGuest[2], gGuest[1]);
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, PartialCompressedUploadsReplaceWholeBlocks)
{
   // DXT1 and DXT5 16 x 16: a box over two block rows and two block columns replaces
   // exactly those blocks, the rest stays.
   struct Case {
      uint32 format, blockBytes;
   } cases[] = {{15, 8}, {19, 16}};
   Feed(Rec(0, {1}));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.format);
      Feed(DefineSurface(1, 0, c.format, {{16, 16, 1}}));
      const uint32 pitch = 4 * c.blockBytes; // four blocks a block row
      gGuest[1] = RandomBytes(4 * pitch, c.format);
      Feed(UploadWhole(1, 1, 0, 0, {16, 16, 1}));
      gGuest[2] = RandomBytes(4 * pitch, c.format + 1);
      // Box (4, 4) 8 x 8 from the same place in region 2.
      Feed(Rec(11, {2, 0, pitch, 1, 0, 0, 1, 1, 4, 4, 0, 8, 8, 1, 4, 4, 0}));
      std::vector<uint8> want = gGuest[1];
      for (uint32 by = 1; by <= 2; by++) {
         std::copy_n(gGuest[2].begin() + by * pitch + c.blockBytes, 2 * c.blockBytes,
                     want.begin() + by * pitch + c.blockBytes);
      }
      EXPECT_EQ(Serialised(1), want);
   }
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, DMARoundTripsPerFormat)
{
   // Every texture format whose host layout is the guest's comes back byte for byte;
   // luminance 4 alpha 4, which the host moves in two bytes a pixel against the guest's
   // one, moves nothing at all (and reads no guest byte past its rows).
   const std::set<uint32> exact = {1,  2,  3,  4,  5,  6,  11, 13, 14, 20, 21, 22, 23,
                                   24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 38};
   Feed(Rec(0, {1}));
   std::string differ;
   for (uint32 format = 1; format <= 38; format++) {
      if ((format >= 7 && format <= 10) || format == 37 || (format >= 15 && format <= 19)) {
         continue; // depth, buffer and block-compressed formats have tests of their own
      }
      SCOPED_TRACE(format);
      harness::ClearLines();
      Feed(DefineSurface(1, 0, format, {{8, 4, 1}}));
      GLSurface *s = Surf(1);
      ASSERT_NE(s, nullptr);
      uint64 bytes = GLSurface_ImageSize(s, &s->sizes[0]);
      gGuest[1] = RandomBytes(bytes, format);
      gGuest[2].assign(bytes, 0x5A);
      Feed(Cat({UploadWhole(1, 1, 0, 0, {8, 4, 1}), DownloadWhole(2, 1, 0, 0, {8, 4, 1})}));
      bool same = gGuest[2] == gGuest[1];
      if (exact.count(format) != 0) {
         EXPECT_TRUE(same);
      } else if (!same) {
         differ += " " + std::to_string(format);
      }
      if (format == 12) {
         EXPECT_TRUE(harness::Logged("the host lays format 12 out otherwise"));
         EXPECT_EQ(gGuest[2], std::vector<uint8>(bytes, 0x5A));
      }
   }
   printf("formats whose bytes the host changes:%s\n", differ.c_str());
   gGuest.clear();
}

TEST_F(GLSurfaceFixture, BumpLayoutsRepackIntoHostBytesAndBack)
{
   // BUMPL6V5U5 has no host packing: each field becomes a host byte with its top bits
   // repeated below (the two's complement U and V keep their sign), and the byte's top
   // bits give the field back. Guest fields: red 6 bits at 0, green 5 at 6, blue 5 at 11.
   struct Pixel {
      const char *what;
      uint16 guest;
      uint8 host[3]; // R, G, B of the host texture
   } pixels[] = {
      {"zero", 0x0000, {0x00, 0x00, 0x00}},
      {"all ones: -1, -1, 31", 0xFFFF, {0xFF, 0xFF, 0xFF}},
      {"largest positive U and V, luminance 16", 0x83DF, {0x7F, 0x7F, 0x84}},
      {"most negative U and V, luminance 1", 0x0C20, {0x80, 0x80, 0x08}},
      {"lowest bits", 0x0041, {0x04, 0x08, 0x00}},
   };
   const uint32 W = sizeof pixels / sizeof pixels[0];
   Feed(Cat({Rec(0, {1}), DefineSurface(3, 0, 21, {{W, 2, 1}})}));
   GLSurface *s = Surf(3);
   ASSERT_NE(s, nullptr);
   std::vector<uint8> guest(W * 2 * 2);
   for (uint32 row = 0; row < 2; row++) {
      for (uint32 i = 0; i < W; i++) {
         // The second row holds the pixels in reverse, so rows cannot be confused.
         uint16 v = pixels[row == 0 ? i : W - 1 - i].guest;
         guest[(row * W + i) * 2] = (uint8)v;
         guest[(row * W + i) * 2 + 1] = (uint8)(v >> 8);
      }
   }
   gGuest[1] = guest;
   Feed(UploadWhole(1, 3, 0, 0, {W, 2, 1}));
   GLManager_EnsureCurrent(m_);
   std::vector<uint8> host(W * 2 * 3, 0x5A);
   VMGL_glBindTexture(s->target, s->texture);
   VMGL_glPixelStorei(GL_PACK_ALIGNMENT, 1);
   VMGL_glPixelStorei(GL_PACK_ROW_LENGTH, 0);
   VMGL_glGetTexImage(s->target, 0, GL_RGB, GL_UNSIGNED_BYTE, host.data());
   VMGL_glBindTexture(s->target, 0);
   EXPECT_EQ(s->internalFormat, (GLenum)GL_RGB8);
   for (uint32 row = 0; row < 2; row++) {
      for (uint32 i = 0; i < W; i++) {
         const Pixel &p = pixels[row == 0 ? i : W - 1 - i];
         SCOPED_TRACE(p.what);
         EXPECT_EQ(std::vector<uint8>(host.begin() + (row * W + i) * 3,
                                      host.begin() + (row * W + i) * 3 + 3),
                   std::vector<uint8>(p.host, p.host + 3));
      }
   }
   // A box of one pixel read back alone, and one written alone: the host bytes around it
   // go back to the guest's layout unchanged.
   gGuest[2].assign(2, 0);
   Feed(Rec(11, {2, 0, 2, 3, 0, 0, 2, 1, 2, 1, 0, 1, 1, 1, 0, 0, 0}));
   EXPECT_EQ(gGuest[2], std::vector<uint8>(guest.begin() + (W + 2) * 2,
                                           guest.begin() + (W + 3) * 2));
   gGuest[2] = {0x5A, 0xA5};
   Feed(Rec(11, {2, 0, 2, 3, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0}));
   guest[2] = 0x5A;
   guest[3] = 0xA5;
   EXPECT_EQ(Serialised(3), guest);
   gGuest.clear();
}

/* The test role's record of the presents it heard of: {surface id, rectangle words}. */
std::vector<std::pair<uint32, std::vector<uint32>>> gPresentsHeard;

extern "C" void
MKSRole_GLSurfacesUpdated(void *, uint32 sid, uint32 count, const uint32 *rects)
{
   gPresentsHeard.push_back({sid, std::vector<uint32>(rects, rects + (size_t)count * 6)});
}

Bool gRecording;

Bool
Recording(void)
{
   return gRecording;
}

TEST_F(GLSurfaceFixture, PresentsReachARecordingRoleOnceEach)
{
   // While a movie records, a present every backend showed itself is reported by its
   // second half; one a backend failed was reported by that backend, and without a
   // recording nothing is.
   GLManager_SetMovieQuery(Recording);
   Feed(Cat({Rec(0, {1}), DefineSurface(6, 0, 2, {{8, 4, 1}})}));
   uint32 present[1] = {6};
   const uint32 rects[12] = {0, 0, 8, 4, 0, 0, 1, 2, 3, 1, 4, 0};
   struct Case {
      const char *what;
      Bool recording, anyFailed;
      bool heard;
   } cases[] = {
      {"recording, every backend showed it", TRUE, FALSE, true},
      {"recording, a backend failed", TRUE, TRUE, false},
      {"not recording", FALSE, FALSE, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      gPresentsHeard.clear();
      gRecording = c.recording;
      GLManager_PresentDone(m_, present, 2, rects, c.anyFailed);
      if (c.heard) {
         ASSERT_EQ(gPresentsHeard.size(), 1u);
         EXPECT_EQ(gPresentsHeard[0].first, 6u);
         EXPECT_EQ(gPresentsHeard[0].second, std::vector<uint32>(rects, rects + 12));
      } else {
         EXPECT_TRUE(gPresentsHeard.empty());
      }
   }
   // An undefined surface is no present at all.
   gPresentsHeard.clear();
   gRecording = TRUE;
   uint32 unknown[1] = {9};
   GLManager_PresentDone(m_, unknown, 2, rects, FALSE);
   EXPECT_TRUE(gPresentsHeard.empty());
   GLManager_SetMovieQuery(nullptr);
}

TEST_F(GLSurfaceFixture, PresentsResolveTheFrameThatReadbackShowsUntilTheNext)
{
   // Depth 32 copies A8R8G8B8 byte for byte (the frame buffer's fourth byte aside), so a
   // readback of the whole 8 x 4 image tells which frame presentation reads.
   const uint32 kFb = 0xFFFFFFFE, sid = 5, pitch = 8 * 4;
   auto readback = [&]() {
      gGuest[kFb].assign(pitch * 4, 0);
      Feed(Rec(6, {sid, 0, pitch, 32, 0, 8, 4, 1, 0, 0, 8, 4, 0, 0}));
      std::vector<uint8> rgb;
      for (size_t i = 0; i < gGuest[kFb].size(); i++) {
         rgb.push_back(i % 4 == 3 ? 0 : gGuest[kFb][i]);
      }
      return rgb;
   };
   auto rgbOf = [](std::vector<uint8> v) {
      for (size_t i = 3; i < v.size(); i += 4) {
         v[i] = 0;
      }
      return v;
   };
   Feed(Cat({Rec(0, {1}), DefineSurface(sid, 0, 2, {{8, 4, 1}})}));
   GLSurface *s = Surf(sid);
   ASSERT_NE(s, nullptr);
   const std::vector<uint8> first = RandomBytes(pitch * 4, 11), second = RandomBytes(pitch * 4, 12);
   gGuest[1] = first;
   Feed(UploadWhole(1, sid, 0, 0, {8, 4, 1}));
   // Before any present the surface's own texture is shown.
   EXPECT_EQ(s->presentableTexture, 0u);
   EXPECT_EQ(readback(), rgbOf(first));
   uint32 present[1] = {sid};
   GLManager_PresentDone(m_, present, 0, nullptr, FALSE);
   ASSERT_NE(s->resolvedTexture, 0u);
   EXPECT_NE(s->resolvedTexture, s->texture);
   EXPECT_EQ(s->presentableTexture, s->resolvedTexture);
   // The guest writes the next frame: the surface holds it, presentation still the first.
   gGuest[1] = second;
   Feed(UploadWhole(1, sid, 0, 0, {8, 4, 1}));
   EXPECT_EQ(Serialised(sid), second);
   EXPECT_EQ(readback(), rgbOf(first));
   GLuint resolved = s->resolvedTexture;
   GLManager_PresentDone(m_, present, 0, nullptr, FALSE);
   EXPECT_EQ(s->resolvedTexture, resolved); // made once, then reused
   EXPECT_EQ(readback(), rgbOf(second));
   // An undefined surface or a record-less present changes nothing.
   uint32 unknown[1] = {77};
   GLManager_PresentDone(m_, unknown, 0, nullptr, FALSE);
   GLManager_PresentDone(m_, nullptr, 0, nullptr, FALSE);
   EXPECT_EQ(s->presentableTexture, resolved);
   // Destroying the surface's texture forgets both names.
   GLManager_EnsureCurrent(m_);
   GLSurface_ChangeBacking(m_, s, 0x10, 0);
   EXPECT_EQ(s->resolvedTexture, 0u);
   EXPECT_EQ(s->presentableTexture, 0u);
   EXPECT_EQ(readback(), rgbOf(second));
   gGuest.clear();
}

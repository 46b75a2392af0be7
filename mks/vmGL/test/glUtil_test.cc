// The GL utilities on Mesa under Xvfb: pixel packing, texture targets, proxy probes,
// extension lists, info logs and box transfers read back from renderbuffers; the
// format mapping's driver-dependent rows against the stand-in driver.
#include <gtest/gtest.h>

#include "glUtil.h"

#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "logCapture.h"
#include "svga3d_surface.h"
#include "vmglTestUtil.h"

using vmgltest::Fake;
using vmgltest::UseLibraries;

namespace {

class GLUtilMesa : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      session = new vmgltest::GLXSession();
      UseLibraries("libGL.so.1", "libGLU.so.1");
      ready = session->Start() && VMGL_Load(nullptr) && session->MakeContext() &&
              VMGL_HasExtension("GL_EXT_framebuffer_object") &&
              VMGL_HasExtension("GL_ARB_shader_objects");
   }
   static void TearDownTestSuite()
   {
      // The host's GL stays loaded (see the leak suppressions).
      delete session;
      session = nullptr;
   }
   void SetUp() override
   {
      if (!ready) {
         GTEST_SKIP() << "no GLX context on Xvfb here";
      }
   }

   // A frame buffer object of one renderbuffer per attachment, bound for drawing and
   // reading; deleted with the test.
   void MakeFramebuffer(GLenum colorFormat, GLenum depthFormat, GLenum depthAttachment)
   {
      VMGL_glGenFramebuffers(1, &fbo_);
      VMGL_glBindFramebuffer(GL_FRAMEBUFFER_EXT, fbo_);
      VMGL_glGenRenderbuffers(2, rb_);
      VMGL_glBindRenderbuffer(GL_RENDERBUFFER_EXT, rb_[0]);
      VMGL_glRenderbufferStorage(GL_RENDERBUFFER_EXT, colorFormat, kSize, kSize);
      VMGL_glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT,
                                     GL_RENDERBUFFER_EXT, rb_[0]);
      if (depthFormat != 0) {
         VMGL_glBindRenderbuffer(GL_RENDERBUFFER_EXT, rb_[1]);
         VMGL_glRenderbufferStorage(GL_RENDERBUFFER_EXT, depthFormat, kSize, kSize);
         VMGL_glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, depthAttachment,
                                        GL_RENDERBUFFER_EXT, rb_[1]);
         if (depthAttachment == GL_DEPTH_ATTACHMENT_EXT && depthFormat == GL_DEPTH24_STENCIL8_EXT) {
            VMGL_glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT,
                                           GL_RENDERBUFFER_EXT, rb_[1]);
         }
      }
      VMGL_glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
      ASSERT_EQ(VMGL_glCheckFramebufferStatus(GL_FRAMEBUFFER_EXT), GL_FRAMEBUFFER_COMPLETE_EXT);
      GLUtil_CheckError("test");
   }
   void TearDown() override
   {
      if (fbo_ != 0) {
         VMGL_glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
         VMGL_glDeleteFramebuffers(1, &fbo_);
         VMGL_glDeleteRenderbuffers(2, rb_);
      }
   }

   static constexpr uint32 kSize = 64;
   static vmgltest::GLXSession *session;
   static bool ready;
   GLuint fbo_ = 0, rb_[2] = {};
};

vmgltest::GLXSession *GLUtilMesa::session;
bool GLUtilMesa::ready;

GLint
Integer(GLenum name)
{
   GLint v = -1;
   VMGL_glGetIntegerv(name, &v);
   return v;
}

TEST_F(GLUtilMesa, PixelPackingTargetsAndProbes)
{
   Svga3dExtent e = {1024, 4, 1};
   Svga3dHostImage argb = {Svga3dSurface_GetFormatDesc(2), &e, 4096, nullptr};
   GLUtil_SetupImagePixelPacking(&argb, 1, 0);
   EXPECT_EQ(Integer(GL_UNPACK_ROW_LENGTH), 1024);
   EXPECT_EQ(Integer(GL_UNPACK_ALIGNMENT), 1);
   Svga3dHostImage dxt1 = {Svga3dSurface_GetFormatDesc(15), &e, 4096, nullptr};
   GLUtil_SetupImagePixelPacking(&dxt1, 2, 512);
   EXPECT_EQ(Integer(GL_PACK_ROW_LENGTH), 64);
   EXPECT_EQ(Integer(GL_PACK_ALIGNMENT), 1);

   const GLenum targets[] = {GL_TEXTURE_1D, GL_TEXTURE_2D, GL_TEXTURE_RECTANGLE_ARB,
                             GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP};
   auto enableAll = [&] {
      for (GLenum t : targets) {
         VMGL_glEnable(t);
      }
   };
   enableAll();
   GLUtil_EnableTextureTarget(GL_TEXTURE_1D);
   for (GLenum t : targets) {
      EXPECT_EQ(VMGL_glIsEnabled(t), t == GL_TEXTURE_1D) << t;
   }
   enableAll();
   GLUtil_EnableTextureTarget(GL_TEXTURE_RECTANGLE_ARB);
   for (GLenum t : targets) {
      EXPECT_EQ(VMGL_glIsEnabled(t), t != GL_TEXTURE_3D && t != GL_TEXTURE_CUBE_MAP) << t;
   }
   for (GLenum t : targets) {
      VMGL_glDisable(t);
   }
   GLUtil_EnableTextureTarget(GL_TEXTURE_CUBE_MAP);
   for (GLenum t : targets) {
      EXPECT_EQ(VMGL_glIsEnabled(t), t == GL_TEXTURE_CUBE_MAP) << t;
   }
   VMGL_glDisable(GL_TEXTURE_CUBE_MAP);

   EXPECT_TRUE(GLUtil_TextureFits(GL_TEXTURE_2D, 0, GL_RGBA8, 256, 256, 0, GL_BGRA,
                                  GL_UNSIGNED_BYTE));
   EXPECT_FALSE(GLUtil_TextureFits(GL_TEXTURE_2D, 0, GL_RGBA8, 1 << 20, 4, 0, GL_BGRA,
                                   GL_UNSIGNED_BYTE));
   EXPECT_FALSE(GLUtil_TextureFits(GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 0, GL_BGRA,
                                   GL_UNSIGNED_BYTE));
   EXPECT_FALSE(GLUtil_CheckError("test"));
   VMGL_glEnable(0x1234);  // an invalid enum leaves an error to drain
   EXPECT_TRUE(GLUtil_CheckError("test"));
   EXPECT_FALSE(GLUtil_CheckError("test"));
}

TEST_F(GLUtilMesa, ExtensionListsAndInfoLogs)
{
   LogCapture log;
   const GLUtilExtension list[] = {
      {"GL_ARB_multitexture", 1},
      {"GL_ZV_not_an_extension", 1},
      {"GL_ZV_optional_extension", 0},
   };
   EXPECT_FALSE(GLUtil_InstallExtensionLists(list, 3));
   EXPECT_TRUE(log.Has("GLUtil_InstallExtensionLists: Missing required extension "
                       "GL_ZV_not_an_extension\n"));
   EXPECT_TRUE(log.Has("GLUtil_InstallExtensionLists: Missing extension "
                       "GL_ZV_optional_extension\n"));
   EXPECT_FALSE(log.Has("GL_ARB_multitexture\n"));
   EXPECT_TRUE(GLUtil_InstallExtensionLists(list + 2, 1));

   GLhandleARB shader = VMGL_glCreateShaderObject(GL_FRAGMENT_SHADER_ARB);
   const GLcharARB *source = "void main() { this is not glsl; }\n";
   VMGL_glShaderSource(shader, 1, &source, nullptr);
   VMGL_glCompileShader(shader);
   log.Clear();
   GLUtil_LogInfoLog(shader, "GLShaderCompile", "Shader compile error");
   std::string text = log.text();
   EXPECT_EQ(text.find("GLShaderCompile: Shader compile error\n"), 0u) << text;
   EXPECT_NE(text.find("\nShader compile error: "), std::string::npos) << text;
   EXPECT_NE(text.find("error"), text.rfind("error")) << text;
   VMGL_glDeleteObject(shader);
}

// Uploads of random guest boxes, read back through a download: byte-exact, and nothing
// outside the boxes of the guest image changes.
struct RoundTrip {
   uint32 format;
   GLenum color, depth, attachment;
};

class GLUtilTransfer : public GLUtilMesa, public testing::WithParamInterface<RoundTrip> {};

TEST_P(GLUtilTransfer, UploadsAreWrittenAndReadBack)
{
   const RoundTrip &p = GetParam();
   MakeFramebuffer(p.color, p.depth, p.attachment);
   if (HasFatalFailure()) {
      return;
   }
   const Svga3dFormatDesc *desc = Svga3dSurface_GetFormatDesc(p.format);
   const uint32 bpp = desc->bytesPerBlock, pitch = kSize * bpp + 12;
   Svga3dExtent image = {kSize, kSize, 1};
   std::vector<uint8> up(pitch * kSize);
   std::mt19937 rng(p.format);
   for (auto &b : up) {
      b = rng();
   }
   const Svga3dCopyRegion regions[] = {
      {0, 0, 0, 20, 10, 1, 0, 0, 0},
      {30, 12, 0, 34, 40, 1, 30, 12, 0},
      // Clipped to the image.
      {50, 60, 0, 40, 40, 1, 50, 60, 0},
   };
   GLUtil_TransferBoxes(p.format, &image, kSize, kSize, &image, 3, regions, up.data(), pitch, 1);
   EXPECT_FALSE(GLUtil_CheckError("upload"));

   std::vector<uint8> down(pitch * kSize, 0x5A);
   GLUtil_TransferBoxes(p.format, &image, kSize, kSize, &image, 3, regions, down.data(), pitch, 2);
   EXPECT_FALSE(GLUtil_CheckError("download"));
   int mismatches = 0, guards = 0;
   for (uint32 y = 0; y < kSize; y++) {
      for (uint32 x = 0; x < pitch; x++) {
         bool inside = false;
         for (const auto &r : regions) {
            inside |= x / bpp >= r.x && x / bpp < r.x + r.w && x < kSize * bpp && y >= r.y &&
                      y < r.y + r.h;
         }
         uint8 got = down[y * pitch + x];
         if (inside && p.format == 9 && x % 4 == 0) {
            // Mesa's software driver carries 24-bit depth through a float on the way in:
            // the depth may be one unit off, the stencil byte is exact.
            uint32 a, b;
            memcpy(&a, &down[y * pitch + x], 4);
            memcpy(&b, &up[y * pitch + x], 4);
            int32 dd = int32(a >> 8) - int32(b >> 8);
            mismatches += (a & 0xFF) != (b & 0xFF) || dd < -1 || dd > 1;
         } else if (inside && p.format == 9) {
            continue;
         } else if (inside) {
            mismatches += got != up[y * pitch + x];
         } else {
            guards += got != 0x5A;
         }
      }
   }
   EXPECT_EQ(mismatches, 0);
   EXPECT_EQ(guards, 0);
}

INSTANTIATE_TEST_SUITE_P(
   GLUtil, GLUtilTransfer,
   testing::Values(RoundTrip{1, GL_RGBA8, 0, 0}, RoundTrip{2, GL_RGBA8, 0, 0},
                   RoundTrip{8, GL_RGBA8, GL_DEPTH_COMPONENT16, GL_DEPTH_ATTACHMENT_EXT},
                   RoundTrip{9, GL_RGBA8, GL_DEPTH24_STENCIL8_EXT, GL_DEPTH_ATTACHMENT_EXT}),
   [](const testing::TestParamInfo<RoundTrip> &i) {
      return std::string(Svga3dSurface_GetFormatName(i.param.format));
   });

TEST_F(GLUtilMesa, NothingToTransferLeavesTheStateAsItWas)
{
   MakeFramebuffer(GL_RGBA8, 0, 0);
   VMGL_glEnable(GL_BLEND);
   VMGL_glMatrixMode(GL_TEXTURE);
   GLint viewport[4];
   VMGL_glGetIntegerv(GL_VIEWPORT, viewport);
   Svga3dExtent image = {kSize, kSize, 1};
   const Svga3dCopyRegion outside[] = {{kSize, 0, 0, 4, 4, 1, 0, 0, 0}};
   uint8 guest[64] = {};
   GLUtil_TransferBoxes(1, &image, 32, 16, &image, 1, outside, guest, 16, 1);
   EXPECT_TRUE(VMGL_glIsEnabled(GL_BLEND));
   EXPECT_EQ(Integer(GL_MATRIX_MODE), GL_MODELVIEW);  // restoring selects model-view last
   GLint after[4];
   VMGL_glGetIntegerv(GL_VIEWPORT, after);
   EXPECT_EQ(memcmp(viewport, after, sizeof after), 0);
   EXPECT_EQ(Integer(GL_PROJECTION_STACK_DEPTH), 1);
   EXPECT_EQ(Integer(GL_MODELVIEW_STACK_DEPTH), 1);
   EXPECT_FALSE(GLUtil_CheckError("state"));
   VMGL_glDisable(GL_BLEND);
}

// The format mapping reads the bump-map answers once per process: a child per driver.
TEST(GLUtilFormatsDeathTest, MappingFollowsTheDriversBumpmapSupport)
{
   struct Case {
      const char *extensions;
      uint32 format;
      GLenum f, t, i;
   } cases[] = {
      {"GL_NV_texture_shader2 GL_ATI_envmap_bumpmap", 27, GL_DSDT_NV, GL_BYTE, GL_DSDT8_NV},
      {"GL_ATI_envmap_bumpmap", 29, GL_DU8DV8_ATI, GL_BYTE, GL_DU8DV8_ATI},
      {"", 27, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, GL_LUMINANCE8_ALPHA8},
      {"GL_NV_texture_shader2", 30, GL_DSDT_MAG_VIB_NV, GL_UNSIGNED_INT_8_8_S8_S8_REV_NV,
       GL_DSDT8_MAG8_INTENSITY8_NV},
      {"", 28, GL_BGRA, GL_UNSIGNED_BYTE, GL_RGBA8},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.extensions) + " " + std::to_string(c.format));
      EXPECT_EXIT(
         {
            UseLibraries(Fake("libGLfake"), Fake("libGLUfake"));
            setenv("VMGLFAKE_EXTENSIONS", c.extensions, 1);
            setenv("VMGLFAKE_VERSION", "2.1", 1);
            VMGL_CHECK_OR_EXIT(VMGL_Load(nullptr));
            GLUtilFormatInfo info;
            GLUtil_GetSurfaceFormatInfo(c.format, &info);
            VMGL_CHECK_OR_EXIT(info.format == c.f && info.type == c.t &&
                               info.internalFormat == c.i && !info.repack);
            _exit(0);
         },
         testing::ExitedWithCode(0), "");
   }
}

TEST(GLUtilFormats, FixedRows)
{
   UseLibraries(Fake("libGLfake"), Fake("libGLUfake"));
   ASSERT_TRUE(VMGL_Load(nullptr));
   GLUtilFormatInfo info, d24s8;
   GLUtil_GetSurfaceFormatInfo(9, &d24s8);
   GLUtil_GetSurfaceFormatInfo(38, &info);
   EXPECT_EQ(info.format, d24s8.format);
   EXPECT_EQ(info.type, d24s8.type);
   EXPECT_EQ(info.internalFormat, d24s8.internalFormat);
   EXPECT_EQ(info.desc, Svga3dSurface_GetFormatDesc(38));
   GLUtil_GetSurfaceFormatInfo(22, &info);
   EXPECT_TRUE(info.repack);
   EXPECT_EQ(info.format, GL_DSDT_NV);
   GLUtil_GetSurfaceFormatInfo(3, &info);
   EXPECT_EQ(info.type, GL_UNSIGNED_SHORT_5_6_5);
   GLUtil_GetSurfaceFormatInfo(99, &info);
   EXPECT_EQ(info.desc, Svga3dSurface_GetFormatDesc(0));
   EXPECT_EQ(info.format | info.type | info.internalFormat, 0u);
   GLUtil_GetSurfaceFormatInfo(1, nullptr);
   VMGL_Unload();
}

} // namespace

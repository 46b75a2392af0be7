// The host OpenGL's identity and the extension answers: the implied rules against the
// stand-in driver's strings, and every answer against glxinfo on Mesa under Xvfb.
#include <gtest/gtest.h>

#include "vmgl.h"

#include <string.h>

#include <set>
#include <sstream>

#include "logCapture.h"
#include "oracle.h"
#include "vmglTestUtil.h"

using vmgltest::Fake;
using vmgltest::UseLibraries;

namespace {

// The stand-in driver with given strings, re-read as for a new connection.
class VmglIdentity : public testing::Test {
protected:
   // Besides running before each test, this is called by hand in the test that swaps libraries, so
   // it reads gl_ afresh each time. VMGL_UseLibraries-style settings only count for a load that
   // has not happened yet, which is why they come before VMGL_Load.
   void SetUp() override
   {
      UseLibraries(Fake(gl_), Fake("libGLUfake"));
      ASSERT_TRUE(VMGL_Load(nullptr));
      // The stand-in ignores the display; any non-NULL one makes the GLX string count. A
      // blank display record: unloading looks for the GL library's hooks on it and finds
      // none.
      static uint64_t blankDisplay[2048];
      VMGL_SetXDisplay(reinterpret_cast<Display *>(blankDisplay), 0);
   }
   // Also runs after a test that has already unloaded. VMGL_Unload skips library handles that are
   // null, so the second call does no harm.
   void TearDown() override
   {
      VMGL_SetXDisplay(nullptr, 0);
      VMGL_Unload();
      // The environment outlives the fixture, so strings left set here would reach the next test's
      // driver. VMGLFAKE_VENDOR is on the list although Driver() does not set it; one test sets it
      // directly.
      for (const char *k : {"VMGLFAKE_VERSION", "VMGLFAKE_RENDERER", "VMGLFAKE_EXTENSIONS",
                            "VMGLFAKE_GLX_EXTENSIONS", "VMGLFAKE_VENDOR"}) {
         unsetenv(k);
      }
   }
   // The variables must be in place before VMGL_UpdateConnection, which reads the driver's strings
   // again and drops earlier answers. Each call overwrites all four, so a case that leaves out glx
   // or renderer gets the defaults, not the previous case's values.
   void Driver(const char *version, const char *extensions, const char *glx = "",
               const char *renderer = "llvmpipe")
   {
      setenv("VMGLFAKE_VERSION", version, 1);
      setenv("VMGLFAKE_EXTENSIONS", extensions, 1);
      setenv("VMGLFAKE_GLX_EXTENSIONS", glx, 1);
      setenv("VMGLFAKE_RENDERER", renderer, 1);
      VMGL_UpdateConnection();
   }
   const char *gl_ = "libGLfake";
};

TEST_F(VmglIdentity, VersionsAndImpliedExtensions)
{
   // Each row gives the version, the GL extension string, the name asked for and the expected
   // answer. The version is the leading number only: "1.4 (2.1 Mesa 7.0.1)" counts as 1.4, so the
   // rule that 2.0 implies non-power-of-two textures does not apply to it.
   struct Case {
      const char *version, *extensions, *name;
      bool answer;
   } cases[] = {
      {"2.0", "GL_ARB_multitexture", "GL_ARB_texture_non_power_of_two", true},
      {"1.4 (2.1 Mesa 7.0.1)", "", "GL_ARB_texture_non_power_of_two", false},
      {"1.2", "", "GL_NV_texgen_reflection", false},
      {"1.2", "GL_EXT_texture_cube_map", "GL_NV_texgen_reflection", true},
      {"1.3", "", "GL_NV_texgen_reflection", true},
      {"1.2", "GL_EXT_texture_rectangle", "GL_ARB_texture_rectangle", true},
      {"1.2", "GL_NV_texture_rectangle", "GL_ARB_texture_rectangle", true},
      {"1.2", "GL_ARB_texture_cube_map", "GL_ARB_texture_rectangle", false},
      // Cached: needs the string (or the rule) and its two entry points.
      {"1.2", "", "GL_EXT_texture3D", true},
      {"1.1", "", "GL_EXT_texture3D", false},
      {"1.1", "GL_EXT_texture3D", "GL_EXT_texture3D", true},
      // Substring match, as the driver's own list is searched.
      {"1.2", "GL_NV_texture_shader2", "GL_NV_texture_shader", true},
      {"1.2", "GL_ARB_vertex_buffer_object", "GL_ARB_vertex_buffer_object", true},
      {"1.2", "GL_ARB_fragment_shader", "GL_ARB_fragment_shader", true},
      {"1.2", "", "GL_ARB_fragment_shader", false},
      // Neither table: the whole-name test over GL and GLX strings.
      {"1.2", "GL_EXT_texture_filter_anisotropic", "GL_EXT_texture_filter_anisotropic", true},
      {"1.2", "GL_EXT_texture_filter_anisotropic", "GL_EXT_texture_filter", false},
      {"1.2", "GL_ARB_multitexture", "GLX_SGI_swap_control", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.version) + " / " + c.extensions + " / " + c.name);
      // The GLX string is the same for every row. The swap control row can therefore be true with
      // a GL string that lacks the name, and it finds the name as the last word, with no space
      // after it.
      Driver(c.version, c.extensions, "GLX_ARB_create_context GLX_SGI_swap_control");
      EXPECT_EQ(VMGL_HasExtension(c.name), c.answer);
   }

   // A release number missing from the text reads as 0, and whatever follows the leading number is
   // ignored: "2.1.2 NVIDIA 169.12" gives 2, 1, 2.
   struct Version {
      const char *text;
      int major, minor, release;
      bool atLeast14, atLeast20;
   } versions[] = {
      {"1.4 (2.1 Mesa 7.0.1)", 1, 4, 0, true, false},
      {"2.1.2 NVIDIA 169.12", 2, 1, 2, true, true},
      {"2.0", 2, 0, 0, true, true},
      {"1.3", 1, 3, 0, false, false},
   };
   for (const Version &v : versions) {
      SCOPED_TRACE(v.text);
      Driver(v.text, "");
      EXPECT_EQ(VMGL_Info.versionMajor, v.major);
      EXPECT_EQ(VMGL_Info.versionMinor, v.minor);
      EXPECT_EQ(VMGL_Info.versionRelease, v.release);
      // The major number decides first: 2.0 is at least 1.4 although its minor number 0 is below
      // 4.
      EXPECT_EQ(VMGL_VersionAtLeast(1, 4), v.atLeast14);
      EXPECT_EQ(VMGL_VersionAtLeast(2, 0), v.atLeast20);
      EXPECT_TRUE(VMGL_VersionAtLeast(1, 0));
   }
}

TEST_F(VmglIdentity, MissingEntryPointMakesAnAdvertisedExtensionUnusable)
{
   VMGL_Unload();
   gl_ = "libGLfakeNoBufferPointer";
   SetUp();
   // Both names are in the driver's string, so a refusal can only come from the entry points.
   Driver("2.1", "GL_ARB_vertex_buffer_object GL_EXT_framebuffer_object");
   EXPECT_FALSE(VMGL_HasExtension("GL_ARB_vertex_buffer_object"));
   // Found entries stay; the answer is kept without a second lookup.
   EXPECT_NE(VMGL_FunctionTable.glBindBuffer, nullptr);
   // A lookup writes its result into the table slot, so a slot that stays null after the next
   // query shows that no lookup took place.
   VMGL_FunctionTable.glBindBuffer = nullptr;
   EXPECT_FALSE(VMGL_HasExtension("GL_ARB_vertex_buffer_object"));
   EXPECT_EQ(VMGL_FunctionTable.glBindBuffer, nullptr);
   EXPECT_TRUE(VMGL_HasExtension("GL_EXT_framebuffer_object"));
   // Reading the strings again evaluates afresh.
   VMGL_UpdateConnection();
   EXPECT_FALSE(VMGL_HasExtension("GL_ARB_vertex_buffer_object"));
   // The slot cleared above is filled again, so the second refusal comes from a new lookup and not
   // from the kept answer.
   EXPECT_NE(VMGL_FunctionTable.glBindBuffer, nullptr);
}

TEST_F(VmglIdentity, IdentityLogLinesAndRenderer)
{
   // Longer than two full pieces and without white space, so it has to be cut at 100, 100 and 50
   // characters.
   std::string longName(250, 'x');
   LogCapture log;
   // Driver() has no vendor argument, and the strings are read inside it, so this has to come
   // first.
   setenv("VMGLFAKE_VENDOR", "Stand-in", 1);
   Driver("1.4 (2.1 Mesa 7.0.1)", ("GL_A  GL_B " + longName).c_str(), "GLX_C",
          "GeForce 8800 GTX/PCI/SSE2");
   EXPECT_TRUE(log.Has("VMGL_UpdateConnection: Updating extension strings for new connection.\n"));
   EXPECT_TRUE(log.Has("OpenGL Vendor: \"Stand-in\"\n"));
   EXPECT_TRUE(log.Has("OpenGL Renderer: \"GeForce 8800 GTX/PCI/SSE2\"\n"));
   EXPECT_TRUE(log.Has("OpenGL Version: \"1.4 (2.1 Mesa 7.0.1)\" (1.4.0)\n"));
   // Pieces of at most 100 characters, broken at white space where there is some.
   std::string expected = "OpenGL Extensions: GL_A  GL_B\n" "OpenGL Extensions: " +
                          std::string(100, 'x') + "\nOpenGL Extensions: " +
                          std::string(100, 'x') + "\nOpenGL Extensions: " +
                          std::string(50, 'x') + "\nOpenGL Extensions: GLX_C\n";
   // Searching for the whole block also checks the order and that no other line falls in between.
   // The last 50 characters and GLX_C would fit in one piece, so the GLX list must start a line of
   // its own.
   EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
   // Unlike the log, the stored string is unbroken: the double space stays, and one space joins
   // the GL and GLX lists.
   EXPECT_STREQ(VMGL_Info.extensionString, ("GL_A  GL_B " + longName + " GLX_C").c_str());

   // The match ignores case and may lie anywhere in the renderer string.
   EXPECT_TRUE(VMGL_RendererContains("geforce 8"));
   EXPECT_TRUE(VMGL_RendererContains("SSE2"));
   EXPECT_FALSE(VMGL_RendererContains("geforce 9"));
   VMGL_Unload();
   EXPECT_EQ(VMGL_Info.extensionString, nullptr);
   // With the strings gone the query has to answer no instead of searching a null string.
   EXPECT_FALSE(VMGL_RendererContains("geforce 8"));
   EXPECT_EQ(VMGL_Info.versionMajor, 0);
}

TEST(VmglIdentityMesa, AnswersAgreeWithGlxinfo)
{
   // Set for this process and again for glxinfo below, so that both describe the same software
   // renderer.
   setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
   vmgltest::GLXSession x;
   if (!x.Start()) {
      GTEST_SKIP() << "Xvfb cannot start here";
   }
   std::string info;
   ASSERT_TRUE(oracle::Run({"glxinfo", "-l"}, &info,
                           {"DISPLAY=" + x.display(), "LIBGL_ALWAYS_SOFTWARE=1"}));
   UseLibraries("libGL.so.1", "libGLU.so.1");
   ASSERT_TRUE(VMGL_Load(nullptr));
   // The context is made through the wrappers, so the load comes first; the strings can be read
   // only once a context is current.
   ASSERT_TRUE(x.MakeContext());
   VMGL_UpdateConnection();

   EXPECT_EQ(VMGL_Info.renderer, vmgltest::GlxinfoLine(info, "OpenGL renderer string: "));
   std::string version = vmgltest::GlxinfoLine(info, "OpenGL version string: ");
   int major = 0, minor = 0;
   sscanf(version.c_str(), "%d.%d", &major, &minor);
   EXPECT_EQ(VMGL_Info.versionMajor, major);
   EXPECT_EQ(VMGL_Info.versionMinor, minor);

   // glxinfo lists the compatibility context's extensions after its version line.
   std::string compat = info.substr(info.find("\nOpenGL version string: "));
   // GlxinfoSection puts a space after every word, the last one included. The final check relies
   // on this when it searches for a name plus a space to match whole names only.
   std::string all = vmgltest::GlxinfoSection(compat, "OpenGL extensions:") + " " +
                     vmgltest::GlxinfoSection(info, "GLX extensions:");
   // A substring search, as for the names in the library's own tables: a longer listed name that
   // contains n counts too.
   auto has = [&](const char *n) { return all.find(n) != std::string::npos; };
   static const char *const kNames[] = {
      "GL_ARB_window_pos", "GL_ARB_multitexture", "GL_ARB_texture_compression",
      "GL_ARB_imaging", "GL_EXT_secondary_color", "GL_EXT_fog_coord",
      "GL_EXT_stencil_two_side", "GL_ARB_vertex_program", "GL_ARB_fragment_program",
      "GL_ARB_shader_objects", "GL_ARB_vertex_shader", "GL_ARB_fragment_shader",
      "GL_EXT_framebuffer_object", "GL_ARB_vertex_buffer_object",
      "GL_ARB_pixel_buffer_object", "GL_ARB_vertex_blend", "GL_EXT_texture3D",
      "GL_ARB_point_parameters", "GL_ARB_occlusion_query", "GL_EXT_framebuffer_blit",
      "GL_APPLE_fence", "GL_NV_fence", "GL_APPLE_flush_buffer_range",
      "GL_EXT_texture_compression_s3tc", "GL_ARB_texture_env_combine",
      "GL_NV_texture_shader", "GL_NV_texture_rectangle", "GL_NV_packed_depth_stencil",
      "GL_EXT_packed_depth_stencil", "GL_ARB_texture_float", "GL_ARB_half_float_pixel",
      "GL_EXT_texture_mirror_clamp", "GL_ARB_texture_non_power_of_two",
      "GL_NV_texgen_reflection", "GL_ARB_texture_rectangle", "GL_ARB_shader_texture_lod",
      "GL_ATI_shader_texture_lod", "GL_ATI_draw_buffers", "GL_ARB_draw_buffers",
      "GL_ARB_point_sprite", "GL_EXT_gpu_shader4", "GL_ATI_envmap_bumpmap",
   };
   for (const char *n : kNames) {
      bool expected = has(n);
      if (strcmp(n, "GL_ARB_texture_non_power_of_two") == 0) {
         expected = expected || major > 1;
      } else if (strcmp(n, "GL_NV_texgen_reflection") == 0) {
         // The version rule starts at 1.3; the major number is tested separately because 2.0 has a
         // minor number below 3.
         expected = expected || has("GL_ARB_texture_cube_map") ||
                    has("GL_EXT_texture_cube_map") || major > 1 || minor > 2;
      } else if (strcmp(n, "GL_ARB_texture_rectangle") == 0) {
         expected = expected || has("GL_NV_texture_rectangle") || has("GL_EXT_texture_rectangle");
      } else if (strcmp(n, "GL_EXT_texture3D") == 0) {
         expected = expected || major > 1 || minor > 1;
      }
      // For names with entry points, agreement also means that the driver exports them, since a
      // missing one turns the answer to no even when the string lists the name.
      EXPECT_EQ(VMGL_HasExtension(n), expected) << n;
   }
   // The GLU whole-name test for a name of neither table.
   EXPECT_EQ(VMGL_HasExtension("GL_EXT_texture_filter_anisotropic"),
             all.find("GL_EXT_texture_filter_anisotropic ") != std::string::npos);
   // The host's GL stays loaded: its allocations then name their module for the
   // leak checker's suppressions.
}

} // namespace

// The GL loader, the guarded calls and the identity answers on the host's Mesa seen
// through the GL shim: names it hides or exports only with a suffix, faults it raises
// inside named calls (each in a child process: a panic lasts for the process's life),
// and identity strings it reports, compared with what glxinfo shows through it.
#include <gtest/gtest.h>

#include "vmgl.h"

#include <dlfcn.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>

#include "logCapture.h"
#include "oracle.h"
#include "sig.h"
#include "vmglTestUtil.h"
#include "vthread.h"
#include "xvfb.h"

using vmgltest::Mapped;
using vmgltest::UseLibraries;

namespace {

const char *const kShimKeys[] = {
   "VMGLSHIM_HIDE",    "VMGLSHIM_SUFFIX_ONLY", "VMGLSHIM_CRASH",           "VMGLSHIM_SIGNAL",
   "VMGLSHIM_CRASH_AFTER", "VMGLSHIM_VERSION", "VMGLSHIM_DROP_EXTENSIONS", "VMGLSHIM_RENDERER",
   "VMGLSHIM_DROP_GLX_EXTENSIONS",
};

void
ClearShimEnv()
{
   for (const char *k : kShimKeys) {
      unsetenv(k);
   }
}

bool
TableEmpty()
{
   static const VMGLFunctionTable zero = {};
   return memcmp(&VMGL_FunctionTable, &zero, sizeof zero) == 0;
}

// Calls through the shim since it was loaded (NULL: all names).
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

TEST(VmglShimLoader, HiddenAndSuffixOnlyNamesOverMesa)
{
   struct Case {
      const char *hide, *suffixOnly;
      bool shimAsGLU;
      const char *reason;  // nullptr: the load succeeds
   } cases[] = {
      {nullptr, "glOrtho=ARB", false, nullptr},
      {nullptr, "glOrtho=EXT", true, nullptr},
      {"glXCopyContext", nullptr, false, "Failed to load GL symbol: glXCopyContext"},
      // All variants of a name hidden: the suffixes do not find it either.
      {"glPixelZoom*", nullptr, false, "Failed to load GL symbol: glPixelZoom"},
      // GLU names are looked up as they are.
      {nullptr, "gluCheckExtension=ARB", true, "Failed to load GLU symbol: gluCheckExtension"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.hide ? c.hide : "") + (c.suffixOnly ? c.suffixOnly : ""));
      ClearShimEnv();
      if (c.hide != nullptr) {
         setenv("VMGLSHIM_HIDE", c.hide, 1);
      }
      if (c.suffixOnly != nullptr) {
         setenv("VMGLSHIM_SUFFIX_ONLY", c.suffixOnly, 1);
      }
      UseLibraries(ZV_GLSHIM, c.shimAsGLU ? ZV_GLSHIM : "libGLU.so.1");
      char *error = nullptr;
      bool loaded = VMGL_Load(&error);
      if (c.reason != nullptr) {
         EXPECT_FALSE(loaded);
         ASSERT_NE(error, nullptr);
         EXPECT_STREQ(error, c.reason);
         free(error);
         EXPECT_TRUE(TableEmpty());
         EXPECT_FALSE(Mapped(ZV_GLSHIM));
         continue;
      }
      ASSERT_TRUE(loaded) << (error != nullptr ? error : "");
      std::string suffixed = std::string("glOrtho") + (strchr(c.suffixOnly, '=') + 1);
      void *h = dlopen(ZV_GLSHIM, RTLD_NOW | RTLD_NOLOAD);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(dlsym(h, "glOrtho"), nullptr);
      EXPECT_EQ(reinterpret_cast<void *>(VMGL_FunctionTable.glOrtho), dlsym(h, suffixed.c_str()));
      dlclose(h);
      // Calls through the suffixed name reach Mesa (no context: it ignores them).
      unsigned long before = ShimCalls("glOrtho");
      VMGL_glOrtho(0, 1, 0, 1, -1, 1);
      EXPECT_EQ(ShimCalls("glOrtho"), before + 1);

      // Loaded: a second load opens and looks up nothing, whatever the settings say now.
      auto ortho = VMGL_FunctionTable.glOrtho;
      UseLibraries("/nonexistent/libGL.so.1", "/nonexistent/libGLU.so.1");
      EXPECT_TRUE(VMGL_Load(nullptr));
      EXPECT_EQ(VMGL_FunctionTable.glOrtho, ortho);
      VMGL_Unload();
      EXPECT_TRUE(TableEmpty());
      EXPECT_FALSE(Mapped(ZV_GLSHIM));
   }
   ClearShimEnv();
}

// A window with a current GLX context through the wrappers, on the parent's Xvfb.
bool
MakeCurrent(const std::string &display, Display **dpyOut)
{
   Display *dpy = XOpenDisplay(display.c_str());
   if (dpy == nullptr) {
      return false;
   }
   int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                  GLX_BLUE_SIZE, 8, None};
   int screen = DefaultScreen(dpy);
   XVisualInfo *vi = VMGL_glXChooseVisual(dpy, screen, attrs);
   if (vi == nullptr) {
      return false;
   }
   XSetWindowAttributes swa = {};
   swa.colormap = XCreateColormap(dpy, RootWindow(dpy, screen), vi->visual, AllocNone);
   Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, 64, 64, 0, vi->depth,
                              InputOutput, vi->visual, CWColormap, &swa);
   GLXContext ctx = VMGL_glXCreateContext(dpy, vi, nullptr, True);
   XFree(vi);
   if (ctx == nullptr || !VMGL_glXMakeCurrent(dpy, win, ctx)) {
      return false;
   }
   VMGL_SetXDisplay(dpy, screen);
   *dpyOut = dpy;
   return true;
}

class Server {
public:
   static XvfbServer *Get()
   {
      static XvfbServer *server = [] {
         setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
         auto *s = new XvfbServer();
         if (!s->Start("1280x1024x24")) {
            delete s;
            return static_cast<XvfbServer *>(nullptr);
         }
         atexit([] { Get()->Stop(); });
         return s;
      }();
      return server;
   }
};

struct FaultCase {
   const char *function;
   int signal;
   int after;  // calls that reach Mesa before the fault
   void (*call)();
   uint32 words[10];
   int numWords;
};

void
CheckCaughtFault(const FaultCase &c, const std::string &display)
{
   Sig_Init();
   VThread_Init(1, "mks");
   setenv("VMGLSHIM_CRASH", c.function, 1);
   setenv("VMGLSHIM_SIGNAL", std::to_string(c.signal).c_str(), 1);
   setenv("VMGLSHIM_CRASH_AFTER", std::to_string(c.after).c_str(), 1);
   UseLibraries(ZV_GLSHIM, "libGLU.so.1");
   Display *dpy = nullptr;
   VMGL_CHECK_OR_EXIT(VMGL_Load(nullptr));
   VMGL_CHECK_OR_EXIT(MakeCurrent(display, &dpy));
   LogCapture log;
   for (int i = 0; i <= c.after; i++) {
      VMGL_CHECK_OR_EXIT(VMGL_GetPanicMessage() == nullptr);
      c.call();  // the last one returns to us as if the call had returned
   }
   VMGL_CHECK_OR_EXIT(ShimCalls(c.function) == (unsigned long)c.after + 1);

   VMGLPanicRecord *p = VMGL_GetPanicMessage();
   VMGL_CHECK_OR_EXIT(p != nullptr && p->caught == 1 && p->reported == 0);
   VMGL_CHECK_OR_EXIT(p->signal == c.signal && strcmp(p->function, c.function) == 0);
   char line[128];
   snprintf(line, sizeof line, "VMGL Panic: Caught signal %d in %s\n", c.signal, c.function);
   VMGL_CHECK_OR_EXIT(log.Has(line));
   for (int i = 0; i < c.numWords; i++) {
      VMGL_CHECK_OR_EXIT(p->args[i] == c.words[i]);
      snprintf(line, sizeof line, "VMGL Panic:   args[%2d] = 0x%08x\n", i, c.words[i]);
      VMGL_CHECK_OR_EXIT(log.Has(line));
   }
   VMGL_CHECK_OR_EXIT(log.Has("VMGL Panic:   args[15] = 0x"));
   VMGL_CHECK_OR_EXIT(log.Has("Backtrace"));

   // No later wrapper reaches the driver, and those with a result answer 0.
   unsigned long calls = ShimCalls(nullptr);
   VMGL_glClear(GL_COLOR_BUFFER_BIT);
   VMGL_CHECK_OR_EXIT(VMGL_glGetString(GL_VERSION) == nullptr);
   VMGL_CHECK_OR_EXIT(VMGL_glGetError() == GL_NO_ERROR);
   VMGL_glXSwapBuffers(dpy, 0);
   VMGL_CHECK_OR_EXIT(ShimCalls(nullptr) == calls);
   // The libraries stay open and the table filled.
   VMGL_Unload();
   VMGL_CHECK_OR_EXIT(Mapped(ZV_GLSHIM) && VMGL_FunctionTable.glClear != nullptr);
   _exit(0);
}

TEST(VmglShimGuardDeathTest, FaultsInsideMesaCallsBecomeThePanic)
{
   XvfbServer *x = Server::Get();
   if (x == nullptr) {
      GTEST_SKIP() << "Xvfb cannot start here";
   }
   static const FaultCase cases[] = {
      // Nine arguments, the pointer taking two words, low word first.
      {"glTexImage2D", SIGSEGV, 0,
       [] {
          VMGL_glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 32, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                            reinterpret_cast<void *>(uintptr_t(0x1122334455667788ull)));
       },
       {0x0DE1, 1, 0x8058, 64, 32, 0, 0x80E1, 0x1401, 0x55667788, 0x11223344}, 10},
      // A real access past the end of a mapped file; doubles are two words each.
      {"glOrtho", SIGBUS, 0, [] { VMGL_glOrtho(1.0, -2.0, 0, 0, 0, 0); },
       {0, 0x3FF00000, 0, 0xC0000000, 0, 0, 0, 0, 0, 0}, 10},
      // Two clears draw, the third faults.
      {"glClear", SIGSEGV, 2, [] { VMGL_glClear(GL_COLOR_BUFFER_BIT); }, {0x4000}, 1},
   };
   for (const FaultCase &c : cases) {
      SCOPED_TRACE(c.function);
      EXPECT_EXIT(CheckCaughtFault(c, x->Display()), testing::ExitedWithCode(0), "");
   }
}

TEST(VmglShimGuardDeathTest, ArithmeticFaultEndsTheProcess)
{
   // A real integer division by zero in the driver is not a fault the guard catches.
   EXPECT_EXIT(
      {
         Sig_Init();
         VThread_Init(1, "mks");
         setenv("VMGLSHIM_CRASH", "glFlush", 1);
         setenv("VMGLSHIM_SIGNAL", "8", 1);
         UseLibraries(ZV_GLSHIM, "libGLU.so.1");
         if (VMGL_Load(nullptr)) {
            VMGL_glFlush();
         }
         _exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

TEST(VmglShimIdentity, ReportedVersionsAgreeWithGlxinfoThroughTheShim)
{
   XvfbServer *x = Server::Get();
   if (x == nullptr) {
      GTEST_SKIP() << "Xvfb cannot start here";
   }
   ClearShimEnv();
   UseLibraries(ZV_GLSHIM, "libGLU.so.1");
   ASSERT_TRUE(VMGL_Load(nullptr));
   Display *dpy = nullptr;
   ASSERT_TRUE(MakeCurrent(x->Display(), &dpy));

   // Each version with the extensions its rule stands for taken away, so the rules
   // (and not the driver's list) must give the answers.
   struct Case {
      const char *version, *drop, *renderer;
      const char *glxDrop = "";
   } cases[] = {
      {"1.4 (2.1 Mesa 7.0.1)", "GL_ARB_texture_non_power_of_two", "GeForce 8800 GTX/PCI/SSE2",
       "GLX_EXT_texture_from_pixmap"},
      {"2.0", "GL_ARB_texture_non_power_of_two GL_ARB_texture_cube_map GL_ARB_texture_cube_map_array "
       "GL_EXT_texture3D",
       nullptr},
      {"1.2", "GL_ARB_texture_cube_map GL_ARB_texture_cube_map_array GL_EXT_texture_cube_map GL_EXT_texture3D",
       nullptr},
      {"1.3", "GL_ARB_texture_cube_map GL_ARB_texture_cube_map_array GL_EXT_texture_cube_map "
       "GL_ARB_texture_rectangle", nullptr},
   };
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
   for (const Case &c : cases) {
      SCOPED_TRACE(c.version);
      std::vector<std::string> env = {"DISPLAY=" + x->Display(), "LIBGL_ALWAYS_SOFTWARE=1",
                                      "LD_LIBRARY_PATH=" ZV_GLSHIM_LIBGL_DIR,
                                      std::string("VMGLSHIM_VERSION=") + c.version,
                                      std::string("VMGLSHIM_DROP_EXTENSIONS=") + c.drop};
      setenv("VMGLSHIM_VERSION", c.version, 1);
      setenv("VMGLSHIM_DROP_EXTENSIONS", c.drop, 1);
      env.push_back(std::string("VMGLSHIM_DROP_GLX_EXTENSIONS=") + c.glxDrop);
      setenv("VMGLSHIM_DROP_GLX_EXTENSIONS", c.glxDrop, 1);
      // glxinfo's calls, written when it ends.
      char counts[] = "/tmp/zvshimcountsXXXXXX";
      int fd = mkstemp(counts);
      ASSERT_GE(fd, 0);
      close(fd);
      env.push_back(std::string("VMGLSHIM_COUNTS=") + counts);
      if (c.renderer != nullptr) {
         env.push_back(std::string("VMGLSHIM_RENDERER=") + c.renderer);
         setenv("VMGLSHIM_RENDERER", c.renderer, 1);
      } else {
         unsetenv("VMGLSHIM_RENDERER");
      }
      std::string info;
      ASSERT_TRUE(oracle::Run({"glxinfo", "-l"}, &info, env));
      std::ifstream countFile(counts);
      std::map<std::string, unsigned long> called;
      std::string name;
      for (unsigned long n; countFile >> name >> n;) {
         called[name] = n;
      }
      unlink(counts);
      EXPECT_GE(called["glXChooseVisual"] + called["glXChooseFBConfig"], 1u);
      EXPECT_GE(called["glGetString"], 3u);
      VMGL_UpdateConnection();

      EXPECT_EQ(VMGL_Info.renderer, vmgltest::GlxinfoLine(info, "OpenGL renderer string: "));
      std::string version = vmgltest::GlxinfoLine(info, "OpenGL version string: ");
      EXPECT_EQ(version, c.version) << "glxinfo did not go through the shim";
      int major = 0, minor = 0;
      sscanf(version.c_str(), "%d.%d", &major, &minor);
      EXPECT_EQ(VMGL_Info.versionMajor, major);
      EXPECT_EQ(VMGL_Info.versionMinor, minor);
      EXPECT_EQ(VMGL_VersionAtLeast(1, 4), major > 1 || minor >= 4);

      std::string compat = info.substr(info.find("\nOpenGL version string: "));
      std::string all = vmgltest::GlxinfoSection(compat, "OpenGL extensions:") + " " +
                        vmgltest::GlxinfoSection(info, "GLX extensions:");
      // Found as substrings of the driver's list, as the loader searches it.
      auto has = [&](const char *n) { return all.find(n) != std::string::npos; };
      std::istringstream dropped(c.drop);
      for (std::string d; dropped >> d;) {
         EXPECT_EQ(all.find(d + " "), std::string::npos) << d << " still in glxinfo's list";
      }
      // A GLX name of neither table: the whole-name test over both lists.
      bool glxListed = all.find("GLX_EXT_texture_from_pixmap ") != std::string::npos;
      EXPECT_EQ(glxListed, *c.glxDrop == '\0');
      EXPECT_EQ(VMGL_HasExtension("GLX_EXT_texture_from_pixmap"), glxListed);
      for (const char *n : kNames) {
         bool expected = has(n);
         if (strcmp(n, "GL_ARB_texture_non_power_of_two") == 0) {
            expected = expected || major > 1;
         } else if (strcmp(n, "GL_NV_texgen_reflection") == 0) {
            expected = expected || has("GL_ARB_texture_cube_map") ||
                       has("GL_EXT_texture_cube_map") || major > 1 || minor > 2;
         } else if (strcmp(n, "GL_ARB_texture_rectangle") == 0) {
            expected = expected || has("GL_NV_texture_rectangle") ||
                       has("GL_EXT_texture_rectangle");
         } else if (strcmp(n, "GL_EXT_texture3D") == 0) {
            expected = expected || major > 1 || minor > 1;
         }
         EXPECT_EQ(VMGL_HasExtension(n), expected) << n;
      }
   }
   ClearShimEnv();
   // The shim and Mesa stay loaded, the display open: the process ends soon.
}

} // namespace

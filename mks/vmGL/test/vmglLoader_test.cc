// Loading the host OpenGL by name and the guarded calls, against stand-in libraries
// that lack entries, export them under suffixes or fault inside a call.
#include <gtest/gtest.h>

#include "vmgl.h"

#include <dlfcn.h>
#include <string.h>

#include "logCapture.h"
#include "sig.h"
#include "vmglTestUtil.h"
#include "vthread.h"

using vmgltest::Fake;
using vmgltest::Mapped;
using vmgltest::UseLibraries;

namespace {

bool
TableEmpty()
{
   static const VMGLFunctionTable zero = {};
   return memcmp(&VMGL_FunctionTable, &zero, sizeof zero) == 0;
}

unsigned long
FakeCalls()
{
   void *h = dlopen(Fake("libGLfake").c_str(), RTLD_NOW | RTLD_NOLOAD);
   unsigned long n = h != nullptr ? *static_cast<unsigned long *>(dlsym(h, "vmglFakeCalls")) : 0;
   if (h != nullptr) {
      dlclose(h);
   }
   return n;
}

TEST(VmglLoader, FailuresNameTheMissingPieceAndLeaveNothingLoaded)
{
   struct Case {
      std::string gl, glu, reason;
   } cases[] = {
      {Fake("libGLfakeNoCopyContext"), Fake("libGLUfake"),
       "Failed to load GL symbol: glXCopyContext"},
      // GLU names get no suffix variants.
      {Fake("libGLfake"), Fake("libGLUfakeSuffix"), "Failed to load GLU symbol: gluCheckExtension"},
      // The dynamic loader's own text names the file.
      {"/nonexistent/libGL.so.1", Fake("libGLUfake"), "/nonexistent/libGL.so.1"},
      {Fake("libGLfake"), "/nonexistent/libGLU.so.1", "/nonexistent/libGLU.so.1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.reason);
      UseLibraries(c.gl, c.glu);
      char *error = nullptr;
      EXPECT_FALSE(VMGL_Load(&error));
      ASSERT_NE(error, nullptr);
      EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
      free(error);
      EXPECT_TRUE(TableEmpty());
      EXPECT_FALSE(Mapped(c.gl));
      EXPECT_FALSE(Mapped(c.glu));
      // Without a place for the text it fails the same way.
      EXPECT_FALSE(VMGL_Load(nullptr));
      EXPECT_TRUE(TableEmpty());
   }
}

TEST(VmglLoader, SuffixedEntryLoadsAndSecondLoadLooksNothingUp)
{
   std::string gl = Fake("libGLfakeOrthoARB");
   UseLibraries(gl, Fake("libGLUfake"));
   ASSERT_TRUE(VMGL_Load(nullptr));
   void *h = dlopen(gl.c_str(), RTLD_NOW | RTLD_NOLOAD);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(reinterpret_cast<void *>(VMGL_FunctionTable.glOrtho), dlsym(h, "glOrthoARB"));
   EXPECT_EQ(dlsym(h, "glOrtho"), nullptr);
   EXPECT_NE(VMGL_FunctionTable.gluCheckExtension, nullptr);
   // Extension entries wait for the extension query.
   EXPECT_EQ(VMGL_FunctionTable.glBindBuffer, nullptr);
   dlclose(h);

   // Loaded: a second load opens and looks up nothing, whatever the settings say now.
   UseLibraries("/nonexistent/libGL.so.1", "/nonexistent/libGLU.so.1");
   void (*ortho)(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble) =
      VMGL_FunctionTable.glOrtho;
   EXPECT_TRUE(VMGL_Load(nullptr));
   EXPECT_EQ(VMGL_FunctionTable.glOrtho, ortho);

   VMGL_Unload();
   EXPECT_TRUE(TableEmpty());
   EXPECT_FALSE(Mapped(gl));
}

// A fault inside the driver: each case runs in a child, since a panic lasts for the
// rest of the process.
struct FaultCase {
   const char *function;
   int signal;
   void (*call)();
   uint32 words[10];
   int numWords;
};

void
CheckCaughtFault(const FaultCase &c)
{
   Sig_Init();
   VThread_Init(1, "mks");
   UseLibraries(Fake("libGLfake"), Fake("libGLUfake"));
   setenv("VMGLFAKE_CRASH", c.function, 1);
   setenv("VMGLFAKE_SIGNAL", std::to_string(c.signal).c_str(), 1);
   VMGL_CHECK_OR_EXIT(VMGL_Load(nullptr));
   VMGL_CHECK_OR_EXIT(VMGL_GetPanicMessage() == nullptr);
   LogCapture log;
   c.call();  // returns to us as if the call had returned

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
   unsigned long calls = FakeCalls();
   VMGL_glClear(GL_COLOR_BUFFER_BIT);
   VMGL_CHECK_OR_EXIT(VMGL_glGetString(GL_VERSION) == nullptr);
   VMGL_CHECK_OR_EXIT(VMGL_glGetError() == GL_NO_ERROR);
   int n = 0;
   VMGL_CHECK_OR_EXIT(VMGL_glXChooseFBConfig(nullptr, 0, nullptr, &n) == nullptr);
   VMGL_CHECK_OR_EXIT(FakeCalls() == calls);

   // The libraries stay open and the table filled.
   VMGL_Unload();
   VMGL_CHECK_OR_EXIT(Mapped(Fake("libGLfake")) && VMGL_FunctionTable.glClear != nullptr);
   _exit(0);
}

TEST(VmglGuardDeathTest, DriverFaultBecomesThePanic)
{
   static const FaultCase cases[] = {
      // Nine arguments, the pointer taking two words, low word first.
      {"glTexImage2D", SIGSEGV,
       [] {
          VMGL_glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 32, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                            reinterpret_cast<void *>(uintptr_t(0x1122334455667788ull)));
       },
       {0x0DE1, 1, 0x8058, 64, 32, 0, 0x80E1, 0x1401, 0x55667788, 0x11223344}, 10},
      // Doubles are two words each, floats one.
      {"glOrtho", SIGBUS, [] { VMGL_glOrtho(1.0, -2.0, 0, 0, 0, 0); },
       {0, 0x3FF00000, 0, 0xC0000000, 0, 0, 0, 0, 0, 0}, 10},
      {"glPixelZoom", SIGSEGV, [] { VMGL_glPixelZoom(1.0f, -0.5f); },
       {0x3F800000, 0xBF000000}, 2},
      {"glGetString", SIGSEGV, [] { (void)VMGL_glGetString(GL_RENDERER); }, {0x1F01}, 1},
   };
   for (const FaultCase &c : cases) {
      SCOPED_TRACE(c.function);
      EXPECT_EXIT(CheckCaughtFault(c), testing::ExitedWithCode(0), "");
   }
}

TEST(VmglGuardDeathTest, ArithmeticFaultIsNotCaught)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         VThread_Init(1, "mks");
         UseLibraries(Fake("libGLfake"), Fake("libGLUfake"));
         setenv("VMGLFAKE_CRASH", "glFlush", 1);
         setenv("VMGLFAKE_SIGNAL", "8", 1);
         if (VMGL_Load(nullptr)) {
            VMGL_glFlush();
         }
         _exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

} // namespace

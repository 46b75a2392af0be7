// A stand-in host OpenGL for the loader and guard tests: it exports the entry points of
// the remote console's list (a build variant can hide one or export it only under a
// suffixed name), counts every call, answers identity strings from its environment and
// faults on purpose inside a named function.
//
//   VMGLFAKE_VERSION, VMGLFAKE_RENDERER, VMGLFAKE_VENDOR, VMGLFAKE_EXTENSIONS,
//   VMGLFAKE_GLX_EXTENSIONS   strings of glGetString and glXQueryExtensionsString
//   VMGLFAKE_CRASH            name of the function that faults
//   VMGLFAKE_SIGNAL           11 (a real invalid access, the default), 7 or 8 (raised)
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <type_traits>

#include "vmgl.h"

extern "C" {
__attribute__((visibility("default"))) unsigned long vmglFakeCalls;
}

namespace {

void
MaybeCrash(const char *name)
{
   const char *crash = getenv("VMGLFAKE_CRASH");
   if (crash == nullptr || strcmp(crash, name) != 0) {
      return;
   }
   const char *sig = getenv("VMGLFAKE_SIGNAL");
   int s = sig != nullptr ? atoi(sig) : SIGSEGV;
   if (s == SIGSEGV) {
      static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int *>(page) = 1;
   } else {
      raise(s);
   }
}

const char *
Env(const char *key)
{
   const char *v = getenv(key);
   return v != nullptr ? v : "";
}

template <typename R, typename... A>
R
Answer(const char *name, A... args)
{
   vmglFakeCalls++;
   MaybeCrash(name);
   if constexpr (std::is_same_v<R, const GLubyte *>) {
      if (strcmp(name, "glGetString") == 0) {
         GLenum which = static_cast<GLenum>((args, ...));
         const char *key = which == GL_VERSION      ? "VMGLFAKE_VERSION"
                           : which == GL_RENDERER   ? "VMGLFAKE_RENDERER"
                           : which == GL_VENDOR     ? "VMGLFAKE_VENDOR"
                           : which == GL_EXTENSIONS ? "VMGLFAKE_EXTENSIONS"
                                                    : nullptr;
         return key != nullptr && getenv(key) != nullptr
                   ? reinterpret_cast<const GLubyte *>(getenv(key))
                   : nullptr;
      }
      return nullptr;
   } else if constexpr (std::is_same_v<R, const char *>) {
      return Env("VMGLFAKE_GLX_EXTENSIONS");
   } else if constexpr (!std::is_void_v<R>) {
      return R();
   }
}

} // namespace

#define VMGLFAKE_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
#define VMGLFAKE_STUB(ret, name, params, args)                              \
   extern "C" __attribute__((visibility("default"))) ret name params        \
   {                                                                         \
      return Answer<ret>(#name VMGLFAKE_ARGS args);                         \
   }
VMGL_REQUIRED_GL(VMGLFAKE_STUB)
VMGL_EXTENSION_GL(VMGLFAKE_STUB)

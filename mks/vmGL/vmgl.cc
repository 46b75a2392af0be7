/*
 * Loading the host OpenGL by name, the function table and the guarded calls.
 */
#include "vmglInt.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "log.h"
#include "preference.h"
#include "sig.h"
#include "util.h"
#include "vm_assert.h"

extern "C" {
VMGLFunctionTable VMGL_FunctionTable;
}

namespace {

/* The remote console's main thread: the only thread that makes GL calls. */
const int kMainThreadId = 1;

void *gLibGL;
void *gLibGLU;
VMGLPanicRecord gPanic;

struct EntrySlot {
   const char *name;
   void **slot;
};

#define VMGL_SLOT(ret, name, params, args) \
   {#name, reinterpret_cast<void **>(&VMGL_FunctionTable.name)},
const EntrySlot kRequiredGL[] = {VMGL_REQUIRED_GL(VMGL_SLOT)};
const EntrySlot kRequiredGLU[] = {VMGL_REQUIRED_GLU(VMGL_SLOT)};
const EntrySlot kExtensionGL[] = {VMGL_EXTENSION_GL(VMGL_SLOT)};
#undef VMGL_SLOT


char *
CopyReason(const std::string &text)
{
   char *copy = strdup(text.c_str());
   if (copy == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return copy;
}


void *
OpenLibrary(const char *key, const char *defaultPath, const char *fallback,
            std::string *reason)
{
   char *path = Preference_GetPathName(defaultPath, key);
   dlerror();
   void *h = Util_Dlopen(path != nullptr ? path : defaultPath, RTLD_LAZY | RTLD_GLOBAL);
   free(path);
   if (h == nullptr) {
      const char *err = dlerror();
      *reason = err != nullptr ? err : fallback;
   }
   return h;
}


void *
LookupWithSuffixes(void *lib, const char *name)
{
   static const char *const kSuffixes[] = {"", "ARB", "EXT"};
   for (const char *suffix : kSuffixes) {
      std::string n = std::string(name) + suffix;
      void *p = dlsym(lib, n.c_str());
      if (p != nullptr) {
         return p;
      }
   }
   return nullptr;
}


/*
 * The argument words of a call as the panic record keeps them: every argument of up to
 * 32 bits is one word, a 64-bit one (pointers, doubles, sizes) two, low word first.
 */
struct ArgWords {
   uint32 w[VMGL_PANIC_ARG_WORDS] = {};
   int n = 0;

   void Put(uint32 v)
   {
      if (n < VMGL_PANIC_ARG_WORDS) {
         w[n++] = v;
      }
   }
   template <typename T> void Add(T v)
   {
      static_assert(sizeof(T) <= 8, "argument wider than two words");
      if constexpr (std::is_pointer_v<T>) {
         Add(static_cast<uint64>(reinterpret_cast<uintptr_t>(v)));
      } else if constexpr (std::is_floating_point_v<T> || sizeof(T) == 8) {
         if constexpr (sizeof(T) == 8) {
            uint64 bits;
            memcpy(&bits, &v, 8);
            Put(static_cast<uint32>(bits));
            Put(static_cast<uint32>(bits >> 32));
         } else {
            uint32 bits;
            memcpy(&bits, &v, 4);
            Put(bits);
         }
      } else {
         Put(static_cast<uint32>(v));
      }
   }
};

} // namespace


/*
 * One guarded driver call. The catcher's context is saved without the signal mask: the
 * signal layer restores the interrupted mask itself before it jumps back here.
 */
template <typename R, typename... P, typename... A>
static inline R
VMGLGuardedCall(const char *name, R (*entry)(P...), A... args)
{
   if (UNLIKELY(gPanic.caught)) {
      if constexpr (!std::is_void_v<R>) {
         return R();
      } else {
         return;
      }
   }
   SigCrashCatcherEntry *catcher = &SigCrashCatcher[kMainThreadId];
   int sig = _setjmp(catcher->context);
   if (LIKELY(sig == 0)) {
      catcher->armed = TRUE;
      if constexpr (std::is_void_v<R>) {
         entry(args...);
         catcher->armed = FALSE;
         return;
      } else {
         R r = entry(args...);
         catcher->armed = FALSE;
         if constexpr (std::is_same_v<R, GLboolean>) {
            return r ? GL_TRUE : GL_FALSE;
         } else {
            return r;
         }
      }
   }
   catcher->armed = FALSE;
   gPanic.signal = sig;
   gPanic.function = name;
   ArgWords words;
   (words.Add(args), ...);
   VMGLRecordPanic(words.w);
   if constexpr (!std::is_void_v<R>) {
      return R();
   }
}


extern "C" {

#define VMGL_WRAPPER_DEF(ret, name, params, args) \
   ret VMGL_##name params                           \
   {                                                \
      return VMGLGuardedCall(#name, VMGL_FunctionTable.name VMGL_COMMA_ARGS args); \
   }
#define VMGL_COMMA_ARGS(...) __VA_OPT__(,) __VA_ARGS__
VMGL_REQUIRED_GL(VMGL_WRAPPER_DEF)
VMGL_REQUIRED_GLU(VMGL_WRAPPER_DEF)
VMGL_EXTENSION_GL(VMGL_WRAPPER_DEF)
#undef VMGL_WRAPPER_DEF
#undef VMGL_COMMA_ARGS


void
VMGLRecordPanic(const uint32 *args)
{
   memcpy(gPanic.args, args, sizeof gPanic.args);
   gPanic.caught = 1;
   Warning("VMGL Panic: Caught signal %d in %s\n", gPanic.signal, gPanic.function);
   for (int i = 0; i < VMGL_PANIC_ARG_WORDS; i++) {
      Warning("VMGL Panic:   args[%2d] = 0x%08x\n", i, gPanic.args[i]);
   }
   Util_Backtrace(0);
}


VMGLPanicRecord *
VMGL_GetPanicMessage(void)
{
   return gPanic.caught ? &gPanic : nullptr;
}


Bool
VMGLLoadEntry(const char *name)
{
   for (const EntrySlot &e : kExtensionGL) {
      if (strcmp(e.name, name) == 0) {
         if (gLibGL == nullptr) {
            return FALSE;
         }
         *e.slot = LookupWithSuffixes(gLibGL, name);
         return *e.slot != nullptr;
      }
   }
   return FALSE;
}


Bool
VMGL_Load(char **errorOut)
{
   if (gLibGL != nullptr && gLibGLU != nullptr) {
      return TRUE;
   }
   std::string reason;
   if (gLibGL == nullptr && gLibGLU == nullptr) {
      VMGLNoteLoadedCode();
   }
   if (gLibGL == nullptr) {
      gLibGL = OpenLibrary("vmgl.libGL", "libGL.so.1", "Failed to load OpenGL library",
                           &reason);
   }
   if (gLibGL != nullptr) {
      gLibGLU = OpenLibrary("vmgl.libGLU", "libGLU.so.1",
                            "Failed to load OpenGL utility (GLU) library", &reason);
   }
   if (gLibGL != nullptr && gLibGLU != nullptr) {
      for (const EntrySlot &e : kRequiredGL) {
         *e.slot = LookupWithSuffixes(gLibGL, e.name);
         if (*e.slot == nullptr) {
            reason = std::string("Failed to load GL symbol: ") + e.name;
            break;
         }
      }
   }
   if (reason.empty()) {
      /* GLU names are taken as they are: no suffix variants. */
      for (const EntrySlot &e : kRequiredGLU) {
         *e.slot = dlsym(gLibGLU, e.name);
         if (*e.slot == nullptr) {
            reason = std::string("Failed to load GLU symbol: ") + e.name;
            break;
         }
      }
   }
   if (reason.empty()) {
      return TRUE;
   }
   if (errorOut != nullptr) {
      *errorOut = CopyReason(reason);
   }
   VMGL_Unload();
   return FALSE;
}


void
VMGL_Unload(void)
{
   if (VMGL_GetPanicMessage() != nullptr) {
      /* The driver may be in any state after a fault: closing it could crash again. */
      return;
   }
   /*
    * The GL library hooked itself into the display it drew on (its close hook among
    * them); once it is closed those hooks would run code that is gone, at the display's
    * next event, flush or close.
    */
   if (gLibGL != nullptr) {
      VMGLDropDisplayHooks(VMGLCurrentDisplay());
   }
   memset(&VMGL_FunctionTable, 0, sizeof VMGL_FunctionTable);
   if (gLibGL != nullptr) {
      dlclose(gLibGL);
      gLibGL = nullptr;
   }
   if (gLibGLU != nullptr) {
      dlclose(gLibGLU);
      gLibGLU = nullptr;
   }
   VMGLClearInfo();
}

} // extern "C"

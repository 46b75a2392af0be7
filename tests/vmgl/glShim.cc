// libglshim.so: a GL library of the tests' own that stands between a program and the
// host's Mesa. It loads the real libGL and libGLU and exports every function they export
// (the GL, GLX and GLU entry points), forwarding each call; glXGetProcAddress(ARB) hands
// out the shim's own entry points, so calls through looked-up pointers pass it too (names
// the real libGL does not export pass through to the real answer). Each entry point of
// the remote console's list is also exported under its plain, "ARB" and "EXT" names,
// hidden where the real library lacks them, so by default the shim looks exactly like
// the real library. Point `vmgl.libGL` (and `vmgl.libGLU`) at it; for programs linked
// against libGL (glxinfo) put the directory "libGL" beside it, which holds it as
// libGL.so.1, first in LD_LIBRARY_PATH.
//
// Its environment (lists are separated by blanks or commas):
//   VMGLSHIM_HIDE=glXCopyContext glBindBuffer*
//        hides names (dlsym and glXGetProcAddress answer NULL); "name*" hides the name
//        with all its variants (plain, ARB, EXT)
//   VMGLSHIM_SUFFIX_ONLY=glOrtho=ARB gluCheckExtension=EXT
//        exports the name only with the suffix given: every other variant hidden
//   VMGLSHIM_CRASH=glTexImage2D   the named function (any of its variants) faults inside
//   VMGLSHIM_SIGNAL=11            11 a real invalid access (default), 7 a real access past
//                                 a mapped file, 8 a real integer division by zero,
//                                 any other number is raised
//   VMGLSHIM_CRASH_AFTER=N        the fault comes at the (N+1)th call (default 0)
//   VMGLSHIM_COUNTS=path          at exit (and on VMGLSHIM_COUNTS_SIGNAL=signo, if given)
//                                 writes "name count" lines, one per entry called;
//                                 in the process itself vmglShim_Calls(name) answers the
//                                 calls of a name and its variants (NULL: all calls)
//   VMGLSHIM_VERSION, VMGLSHIM_RENDERER, VMGLSHIM_VENDOR, VMGLSHIM_GLSL_VERSION
//                                 glGetString's answers
//   VMGLSHIM_EXTENSIONS=...       the GL extension list (else the real one), less
//   VMGLSHIM_DROP_EXTENSIONS=...  these names; both also rule glGetStringi and
//                                 GL_NUM_EXTENSIONS
//   VMGLSHIM_GLX_EXTENSIONS, VMGLSHIM_DROP_GLX_EXTENSIONS
//                                 the same for the GLX lists (glXQueryExtensionsString,
//                                 glXQueryServerString and glXGetClientString)
//   VMGLSHIM_INTEGERS=GL_MAX_LIGHTS=4 GL_MAX_VIEWPORT_DIMS=2048:2048 0x8872=2
//                                 limits answered by glGetIntegerv, glGetInteger64v,
//                                 glGetFloatv, glGetDoublev and glGetBooleanv (after the
//                                 real call; only the values given are replaced; read
//                                 again whenever the variable changes)
//   VMGLSHIM_FENCES=NV,APPLE      the shim serves GL_NV_fence and/or GL_APPLE_fence itself
//                                 on the driver's sync objects and lists them
//   VMGLSHIM_FENCE_DELAY=N        a fence answers "not done" to its first N tests
//   VMGLSHIM_VERTEX_BLEND=1       the shim serves GL_ARB_vertex_blend itself (up to four
//                                 units, float weights and positions): at glDrawElements
//                                 it blends the positions on the CPU, sum of weight i
//                                 times model-view i times the position, the last weight
//                                 1 minus the others' with GL_WEIGHT_SUM_UNITY_ARB, and
//                                 draws them with an identity model-view (no lighting of
//                                 blended normals)
//   VMGLSHIM_VTC=1                the shim keeps S3TC volume textures itself (as if the
//                                 driver had GL_NV_texture_compression_vtc): the bytes of
//                                 glCompressedTexImage3D come back from
//                                 glGetCompressedTexImage as given (and
//                                 glGetTexLevelParameteriv says they are compressed);
//                                 nothing samples them
//   VMGLSHIM_REAL_LIBGL, VMGLSHIM_REAL_LIBGLU
//                                 the libraries forwarded to (default: the host's, found
//                                 at build time); a tracer's wrapper may go here
// The strings, lists and limits follow the environment at each call; the other settings
// are read when the shim is loaded (a process that needs others unloads and loads it
// again, or runs a child). Messages about bad settings go to stderr after "glshim:".
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ShimEntryInfo {
   const char *name;
   const char *base;  // the name without an ARB or EXT suffix
   int lib;           // 0 libGL, 1 libGLU
   int native;        // the real library exports this very name
};

struct ShimEnumName {
   const char *name;
   unsigned value;
};

#include "glShimTables.inc"

struct Entry {
   void *real;     // the real function called
   void *target;   // where the trampoline goes: real, or one of the shim's own answers
   std::atomic<unsigned long> calls;
   bool visible;
   bool crash;
   ElfW(Sym) *sym;
   ElfW(Addr) value;
};

Entry gEntries[SHIM_NUM_ENTRIES];
void *gReal[2];
std::unordered_map<std::string_view, int> *gIndex;
std::map<GLenum, std::vector<long long>> *gIntegers;
std::mutex gLock;
// Answers handed out live as long as the shim: one copy per distinct list or name.
std::map<std::string, std::string> *gLists;
std::map<std::string, std::string> *gNames;
std::string *gIntegersRead;
unsigned long gCrashAfter;
int gSignal = SIGSEGV;
const char *gCountsPath;

void
Complain(const std::string &text)
{
   std::string line = "glshim: " + text + "\n";
   ssize_t r = write(2, line.data(), line.size());
   (void)r;
}

std::vector<std::string>
Tokens(const char *text, const char *seps = " ,\t\n")
{
   std::vector<std::string> out;
   if (text == nullptr) {
      return out;
   }
   std::string s(text);
   size_t i = 0;
   while (i < s.size()) {
      size_t j = s.find_first_of(seps, i);
      if (j == std::string::npos) {
         j = s.size();
      }
      if (j > i) {
         out.push_back(s.substr(i, j - i));
      }
      i = j + 1;
   }
   return out;
}

int
Find(const char *name)
{
   auto it = gIndex->find(name);
   return it == gIndex->end() ? -1 : it->second;
}

// ---- faults on purpose ----

void
Fault(int sig)
{
   if (sig == SIGSEGV) {
      void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int *>(page) = 1;
   } else if (sig == SIGBUS) {
      int fd = memfd_create("glshim", 0);
      void *page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      close(fd);
      (void)*static_cast<volatile int *>(page);
   } else if (sig == SIGFPE) {
      volatile int zero = 0;
      volatile int one = 1;
      one = one / zero;
   }
   raise(sig);
}

extern "C" __attribute__((visibility("hidden"), used)) void *
ShimEnter(unsigned idx)
{
   Entry &e = gEntries[idx];
   unsigned long n = e.calls.fetch_add(1, std::memory_order_relaxed);
   if (e.crash && n >= gCrashAfter) {
      Fault(gSignal);
   }
   if (e.target == nullptr) {
      Complain(std::string("no real function for ") + kShimEntries[idx].name);
      abort();
   }
   return e.target;
}

// Every exported name jumps here with its index in r11: the argument registers are kept
// around the count (and the fault), then the call goes on to its target as if called.
asm(R"(
   .text
   .p2align 4
   .globl ShimCommon
   .hidden ShimCommon
   .type ShimCommon,@function
ShimCommon:
   .cfi_startproc
   push %rbp
   .cfi_def_cfa_offset 16
   .cfi_offset %rbp, -16
   mov %rsp, %rbp
   .cfi_def_cfa_register %rbp
   push %rdi
   push %rsi
   push %rdx
   push %rcx
   push %r8
   push %r9
   push %rax
   push %r11
   sub $128, %rsp
   movdqu %xmm0, 0(%rsp)
   movdqu %xmm1, 16(%rsp)
   movdqu %xmm2, 32(%rsp)
   movdqu %xmm3, 48(%rsp)
   movdqu %xmm4, 64(%rsp)
   movdqu %xmm5, 80(%rsp)
   movdqu %xmm6, 96(%rsp)
   movdqu %xmm7, 112(%rsp)
   mov %r11d, %edi
   call ShimEnter
   mov %rax, %r10
   movdqu 0(%rsp), %xmm0
   movdqu 16(%rsp), %xmm1
   movdqu 32(%rsp), %xmm2
   movdqu 48(%rsp), %xmm3
   movdqu 64(%rsp), %xmm4
   movdqu 80(%rsp), %xmm5
   movdqu 96(%rsp), %xmm6
   movdqu 112(%rsp), %xmm7
   add $128, %rsp
   pop %r11
   pop %rax
   pop %r9
   pop %r8
   pop %rcx
   pop %rdx
   pop %rsi
   pop %rdi
   pop %rbp
   .cfi_def_cfa %rsp, 8
   jmp *%r10
   .cfi_endproc
   .size ShimCommon, .-ShimCommon
)");

extern "C" void *ShimTrampolines[];
#include "glShimTrampolines.inc"

// ---- answers of the shim's own ----

template <typename F>
F
Real(const char *name)
{
   int i = Find(name);
   return i < 0 ? nullptr : reinterpret_cast<F>(gEntries[i].real);
}

// Extension names the shim serves itself (its fences).
std::string gOwnExtensions;

bool
Filtered(const char *replaceKey, const char *dropKey)
{
   return getenv(replaceKey) != nullptr || getenv(dropKey) != nullptr ||
          (strcmp(replaceKey, "VMGLSHIM_EXTENSIONS") == 0 && !gOwnExtensions.empty());
}

// The list as the settings make it from the real one; the answer lives as long as the
// shim (one per distinct real list).
const char *
FilterList(const char *real, const char *replaceKey, const char *dropKey)
{
   if (!Filtered(replaceKey, dropKey)) {
      return real;
   }
   const char *source = getenv(replaceKey) != nullptr ? getenv(replaceKey) : real;
   if (source == nullptr) {
      return nullptr;
   }
   std::vector<std::string> drop = Tokens(getenv(dropKey));
   std::string out;
   std::string all = source;
   if (strcmp(replaceKey, "VMGLSHIM_EXTENSIONS") == 0 && getenv(replaceKey) == nullptr) {
      all += " " + gOwnExtensions;
   }
   for (const std::string &t : Tokens(all.c_str(), " ")) {
      bool dropped = false;
      for (const std::string &d : drop) {
         dropped = dropped || d == t;
      }
      if (!dropped) {
         out += (out.empty() ? "" : " ") + t;
      }
   }
   std::lock_guard<std::mutex> hold(gLock);
   const char *dropped = getenv(dropKey);
   auto it = gLists->emplace(std::string(replaceKey) + "\n" + (dropped ? dropped : "") + "\n" + all,
                             out).first;
   return it->second.c_str();
}

const GLubyte *
OwnGetString(GLenum name)
{
   auto real = Real<const GLubyte *(*)(GLenum)>("glGetString");
   const char *key = name == GL_VERSION                    ? "VMGLSHIM_VERSION"
                     : name == GL_RENDERER                 ? "VMGLSHIM_RENDERER"
                     : name == GL_VENDOR                   ? "VMGLSHIM_VENDOR"
                     : name == GL_SHADING_LANGUAGE_VERSION ? "VMGLSHIM_GLSL_VERSION"
                                                           : nullptr;
   if (key != nullptr && getenv(key) != nullptr) {
      return reinterpret_cast<const GLubyte *>(getenv(key));
   }
   const GLubyte *r = real(name);
   if (name == GL_EXTENSIONS) {
      return reinterpret_cast<const GLubyte *>(FilterList(
         reinterpret_cast<const char *>(r), "VMGLSHIM_EXTENSIONS", "VMGLSHIM_DROP_EXTENSIONS"));
   }
   return r;
}

// The indexed extension list of a core context, filtered like the string.
std::vector<std::string>
IndexedExtensions()
{
   auto getInt = Real<void (*)(GLenum, GLint *)>("glGetIntegerv");
   auto getStri = Real<const GLubyte *(*)(GLenum, GLuint)>("glGetStringi");
   GLint n = 0;
   getInt(GL_NUM_EXTENSIONS, &n);
   std::string joined;
   for (GLint i = 0; i < n && getStri != nullptr; i++) {
      const GLubyte *e = getStri(GL_EXTENSIONS, i);
      if (e != nullptr) {
         joined += (joined.empty() ? "" : " ") + std::string(reinterpret_cast<const char *>(e));
      }
   }
   const char *f = FilterList(joined.c_str(), "VMGLSHIM_EXTENSIONS", "VMGLSHIM_DROP_EXTENSIONS");
   return Tokens(f, " ");
}

const GLubyte *
OwnGetStringi(GLenum name, GLuint index)
{
   auto real = Real<const GLubyte *(*)(GLenum, GLuint)>("glGetStringi");
   if (name != GL_EXTENSIONS || !Filtered("VMGLSHIM_EXTENSIONS", "VMGLSHIM_DROP_EXTENSIONS")) {
      return real(name, index);
   }
   std::vector<std::string> list = IndexedExtensions();
   if (index >= list.size()) {
      return real(name, ~0u);  // the driver's own GL_INVALID_VALUE
   }
   std::lock_guard<std::mutex> hold(gLock);
   auto it = gNames->emplace(list[index], list[index]).first;
   return reinterpret_cast<const GLubyte *>(it->second.c_str());
}

// The limits of VMGLSHIM_INTEGERS for pname (empty: the driver's answer stands).
std::vector<long long> GivenValues(GLenum pname);

template <typename T>
void
Override(GLenum pname, T *out, T (*convert)(long long))
{
   if (out == nullptr) {
      return;
   }
   std::vector<long long> given = GivenValues(pname);
   for (size_t i = 0; i < given.size(); i++) {
      out[i] = convert(given[i]);
   }
   if (given.empty() && pname == GL_NUM_EXTENSIONS &&
       Filtered("VMGLSHIM_EXTENSIONS", "VMGLSHIM_DROP_EXTENSIONS") &&
       Real<void *>("glGetStringi") != nullptr) {
      *out = convert(static_cast<long long>(IndexedExtensions().size()));
   }
}

bool BlendInteger(GLenum pname, GLint *out);

void
OwnGetIntegerv(GLenum pname, GLint *out)
{
   if (BlendInteger(pname, out)) {
      return;
   }
   Real<void (*)(GLenum, GLint *)>("glGetIntegerv")(pname, out);
   Override<GLint>(pname, out, [](long long v) { return static_cast<GLint>(v); });
}

void
OwnGetInteger64v(GLenum pname, GLint64 *out)
{
   Real<void (*)(GLenum, GLint64 *)>("glGetInteger64v")(pname, out);
   Override<GLint64>(pname, out, [](long long v) { return static_cast<GLint64>(v); });
}

void
OwnGetFloatv(GLenum pname, GLfloat *out)
{
   Real<void (*)(GLenum, GLfloat *)>("glGetFloatv")(pname, out);
   Override<GLfloat>(pname, out, [](long long v) { return static_cast<GLfloat>(v); });
}

void
OwnGetDoublev(GLenum pname, GLdouble *out)
{
   Real<void (*)(GLenum, GLdouble *)>("glGetDoublev")(pname, out);
   Override<GLdouble>(pname, out, [](long long v) { return static_cast<GLdouble>(v); });
}

void
OwnGetBooleanv(GLenum pname, GLboolean *out)
{
   Real<void (*)(GLenum, GLboolean *)>("glGetBooleanv")(pname, out);
   Override<GLboolean>(pname, out,
                       [](long long v) { return static_cast<GLboolean>(v != 0 ? GL_TRUE : GL_FALSE); });
}

const char *
OwnQueryExtensionsString(Display *dpy, int screen)
{
   return FilterList(Real<const char *(*)(Display *, int)>("glXQueryExtensionsString")(dpy, screen),
                     "VMGLSHIM_GLX_EXTENSIONS", "VMGLSHIM_DROP_GLX_EXTENSIONS");
}

const char *
OwnQueryServerString(Display *dpy, int screen, int name)
{
   const char *r =
      Real<const char *(*)(Display *, int, int)>("glXQueryServerString")(dpy, screen, name);
   return name == GLX_EXTENSIONS
             ? FilterList(r, "VMGLSHIM_GLX_EXTENSIONS", "VMGLSHIM_DROP_GLX_EXTENSIONS")
             : r;
}

const char *
OwnGetClientString(Display *dpy, int name)
{
   const char *r = Real<const char *(*)(Display *, int)>("glXGetClientString")(dpy, name);
   return name == GLX_EXTENSIONS
             ? FilterList(r, "VMGLSHIM_GLX_EXTENSIONS", "VMGLSHIM_DROP_GLX_EXTENSIONS")
             : r;
}

void *
OwnGetProcAddress(const GLubyte *procName)
{
   const char *name = reinterpret_cast<const char *>(procName);
   int i = name != nullptr ? Find(name) : -1;
   if (i >= 0) {
      return gEntries[i].visible ? ShimTrampolines[i] : nullptr;
   }
   auto real = Real<void *(*)(const GLubyte *)>("glXGetProcAddressARB");
   return real != nullptr ? real(procName) : nullptr;
}

// ---- fences of the shim's own, on the driver's sync objects ----

struct Fence {
   GLsync sync = nullptr;
   unsigned long tests = 0;
};
std::map<GLuint, Fence> *gFences;
GLuint gNextFence = 1;
unsigned long gFenceDelay;

void
GenFences(GLsizei n, GLuint *out)
{
   std::lock_guard<std::mutex> hold(gLock);
   for (GLsizei i = 0; i < n && out != nullptr; i++) {
      out[i] = gNextFence++;
      (*gFences)[out[i]] = Fence();
   }
}

void
DeleteFences(GLsizei n, const GLuint *ids)
{
   auto del = Real<void (*)(GLsync)>("glDeleteSync");
   std::lock_guard<std::mutex> hold(gLock);
   for (GLsizei i = 0; i < n && ids != nullptr; i++) {
      auto it = gFences->find(ids[i]);
      if (it != gFences->end()) {
         if (it->second.sync != nullptr) {
            del(it->second.sync);
         }
         gFences->erase(it);
      }
   }
}

void
SetFence(GLuint id)
{
   auto make = Real<GLsync (*)(GLenum, GLbitfield)>("glFenceSync");
   auto del = Real<void (*)(GLsync)>("glDeleteSync");
   std::lock_guard<std::mutex> hold(gLock);
   Fence &f = (*gFences)[id];
   if (f.sync != nullptr) {
      del(f.sync);
   }
   f.sync = make(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
   f.tests = 0;
}

GLboolean
FenceDone(GLuint id, GLuint64 timeout, bool counts)
{
   auto wait = Real<GLenum (*)(GLsync, GLbitfield, GLuint64)>("glClientWaitSync");
   std::lock_guard<std::mutex> hold(gLock);
   auto it = gFences->find(id);
   if (it == gFences->end() || it->second.sync == nullptr) {
      return GL_TRUE;
   }
   if (counts && ++it->second.tests <= gFenceDelay) {
      return GL_FALSE;
   }
   GLenum r = wait(it->second.sync, GL_SYNC_FLUSH_COMMANDS_BIT, timeout);
   return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED ? GL_TRUE : GL_FALSE;
}

GLboolean
IsFence(GLuint id)
{
   std::lock_guard<std::mutex> hold(gLock);
   return gFences->count(id) != 0 ? GL_TRUE : GL_FALSE;
}

void OwnSetFenceNV(GLuint id, GLenum) { SetFence(id); }
GLboolean OwnTestFenceNV(GLuint id) { return FenceDone(id, 0, true); }
void OwnFinishFence(GLuint id)
{
   // Bounded: a second at most, as a driver's own wait would end with the work.
   for (int i = 0; i < 1000 && !FenceDone(id, 1000000, false); i++) {
   }
}
void
OwnGetFenceivNV(GLuint id, GLenum pname, GLint *out)
{
   if (out == nullptr) {
      return;
   }
   *out = pname == GL_FENCE_STATUS_NV ? FenceDone(id, 0, false) : GL_ALL_COMPLETED_NV;
}
void OwnSetFenceAPPLE(GLuint id) { SetFence(id); }
GLboolean OwnTestFenceAPPLE(GLuint id) { return FenceDone(id, 0, true); }
GLboolean
OwnTestObjectAPPLE(GLenum object, GLuint id)
{
   return object == GL_FENCE_APPLE ? FenceDone(id, 0, true) : GL_TRUE;
}
void
OwnFinishObjectAPPLE(GLenum object, GLint id)
{
   if (object == GL_FENCE_APPLE) {
      OwnFinishFence(static_cast<GLuint>(id));
   }
}

const struct {
   const char *family, *extension, *name;
   void *fn;
} kFences[] = {
   {"NV", "GL_NV_fence", "glGenFencesNV", reinterpret_cast<void *>(GenFences)},
   {"NV", "GL_NV_fence", "glDeleteFencesNV", reinterpret_cast<void *>(DeleteFences)},
   {"NV", "GL_NV_fence", "glSetFenceNV", reinterpret_cast<void *>(OwnSetFenceNV)},
   {"NV", "GL_NV_fence", "glTestFenceNV", reinterpret_cast<void *>(OwnTestFenceNV)},
   {"NV", "GL_NV_fence", "glFinishFenceNV", reinterpret_cast<void *>(OwnFinishFence)},
   {"NV", "GL_NV_fence", "glIsFenceNV", reinterpret_cast<void *>(IsFence)},
   {"NV", "GL_NV_fence", "glGetFenceivNV", reinterpret_cast<void *>(OwnGetFenceivNV)},
   {"APPLE", "GL_APPLE_fence", "glGenFencesAPPLE", reinterpret_cast<void *>(GenFences)},
   {"APPLE", "GL_APPLE_fence", "glDeleteFencesAPPLE", reinterpret_cast<void *>(DeleteFences)},
   {"APPLE", "GL_APPLE_fence", "glSetFenceAPPLE", reinterpret_cast<void *>(OwnSetFenceAPPLE)},
   {"APPLE", "GL_APPLE_fence", "glTestFenceAPPLE", reinterpret_cast<void *>(OwnTestFenceAPPLE)},
   {"APPLE", "GL_APPLE_fence", "glFinishFenceAPPLE", reinterpret_cast<void *>(OwnFinishFence)},
   {"APPLE", "GL_APPLE_fence", "glIsFenceAPPLE", reinterpret_cast<void *>(IsFence)},
   {"APPLE", "GL_APPLE_fence", "glTestObjectAPPLE", reinterpret_cast<void *>(OwnTestObjectAPPLE)},
   {"APPLE", "GL_APPLE_fence", "glFinishObjectAPPLE",
    reinterpret_cast<void *>(OwnFinishObjectAPPLE)},
};

// ---- vertex blending of the shim's own, on the CPU ----

struct Blend {
   bool on = false, sumUnity = false, array = false;
   GLint units = 1;
   GLint size = 0;
   GLenum type = GL_FLOAT;
   GLsizei stride = 0;
   const void *pointer = nullptr;
   GLint buffer = 0;
   int mode = 0;               // the model-view 1 to 3 the shim keeps is current; 0 none
   GLfloat matrix[4][16] = {}; // [1] to [3]; [0] is the driver's model-view
};
Blend *gBlend;
const int kBlendUnits = 4;

int
BlendMode(GLenum mode)
{
   return mode == GL_MODELVIEW1_ARB ? 1 : mode >= GL_MODELVIEW2_ARB && mode <= GL_MODELVIEW3_ARB
                                             ? int(mode - GL_MODELVIEW2_ARB) + 2
                                             : 0;
}

void
Identity(GLfloat *m)
{
   for (int i = 0; i < 16; i++) {
      m[i] = i % 5 == 0 ? 1.0f : 0.0f;
   }
}

void
OwnWeightPointer(GLint size, GLenum type, GLsizei stride, const void *pointer)
{
   gBlend->size = size;
   gBlend->type = type;
   gBlend->stride = stride;
   gBlend->pointer = pointer;
   Real<void (*)(GLenum, GLint *)>("glGetIntegerv")(GL_ARRAY_BUFFER_BINDING, &gBlend->buffer);
}

void
OwnVertexBlend(GLint count)
{
   if (count >= 1 && count <= kBlendUnits) {
      gBlend->units = count;
   }
}

bool
BlendCap(GLenum cap, bool on)
{
   if (cap == GL_VERTEX_BLEND_ARB) {
      gBlend->on = on;
   } else if (cap == GL_WEIGHT_SUM_UNITY_ARB) {
      gBlend->sumUnity = on;
   } else {
      return false;
   }
   return true;
}

void
OwnEnable(GLenum cap)
{
   if (!BlendCap(cap, true)) {
      Real<void (*)(GLenum)>("glEnable")(cap);
   }
}

void
OwnDisable(GLenum cap)
{
   if (!BlendCap(cap, false)) {
      Real<void (*)(GLenum)>("glDisable")(cap);
   }
}

GLboolean
OwnIsEnabled(GLenum cap)
{
   if (cap == GL_VERTEX_BLEND_ARB || cap == GL_WEIGHT_SUM_UNITY_ARB ||
       cap == GL_WEIGHT_ARRAY_ARB) {
      bool v = cap == GL_VERTEX_BLEND_ARB ? gBlend->on
               : cap == GL_WEIGHT_SUM_UNITY_ARB ? gBlend->sumUnity : gBlend->array;
      return v ? GL_TRUE : GL_FALSE;
   }
   return Real<GLboolean (*)(GLenum)>("glIsEnabled")(cap);
}

void
OwnEnableClientState(GLenum array)
{
   if (array == GL_WEIGHT_ARRAY_ARB) {
      gBlend->array = true;
   } else {
      Real<void (*)(GLenum)>("glEnableClientState")(array);
   }
}

void
OwnDisableClientState(GLenum array)
{
   if (array == GL_WEIGHT_ARRAY_ARB) {
      gBlend->array = false;
   } else {
      Real<void (*)(GLenum)>("glDisableClientState")(array);
   }
}

void
OwnMatrixMode(GLenum mode)
{
   gBlend->mode = BlendMode(mode);
   if (gBlend->mode == 0) {
      Real<void (*)(GLenum)>("glMatrixMode")(mode);
   }
}

void
OwnLoadMatrixf(const GLfloat *m)
{
   if (gBlend->mode != 0) {
      memcpy(gBlend->matrix[gBlend->mode], m, sizeof gBlend->matrix[0]);
   } else {
      Real<void (*)(const GLfloat *)>("glLoadMatrixf")(m);
   }
}

void
OwnMultMatrixf(const GLfloat *m)
{
   if (gBlend->mode == 0) {
      Real<void (*)(const GLfloat *)>("glMultMatrixf")(m);
      return;
   }
   GLfloat *c = gBlend->matrix[gBlend->mode], r[16];
   for (int col = 0; col < 4; col++) {
      for (int row = 0; row < 4; row++) {
         float v = 0;
         for (int k = 0; k < 4; k++) {
            v += c[k * 4 + row] * m[col * 4 + k];
         }
         r[col * 4 + row] = v;
      }
   }
   memcpy(c, r, sizeof r);
}

void
OwnLoadIdentity()
{
   if (gBlend->mode != 0) {
      Identity(gBlend->matrix[gBlend->mode]);
   } else {
      Real<void (*)()>("glLoadIdentity")();
   }
}

// len bytes at ptr of the client's memory, or at offset ptr of buffer (bound to target
// for the read, the binding put back).
bool
Fetch(GLenum target, GLenum bindingName, GLint buffer, const void *ptr, size_t len,
      std::vector<uint8_t> *out)
{
   out->resize(len);
   if (buffer == 0) {
      if (ptr == nullptr) {
         return false;
      }
      memcpy(out->data(), ptr, len);
      return true;
   }
   auto getI = Real<void (*)(GLenum, GLint *)>("glGetIntegerv");
   auto bind = Real<void (*)(GLenum, GLuint)>("glBindBuffer");
   auto read = Real<void (*)(GLenum, GLintptr, GLsizeiptr, void *)>("glGetBufferSubData");
   if (bind == nullptr || read == nullptr) {
      return false;
   }
   GLint was = 0;
   getI(bindingName, &was);
   bind(target, static_cast<GLuint>(buffer));
   read(target, reinterpret_cast<GLintptr>(ptr), static_cast<GLsizeiptr>(len), out->data());
   bind(target, static_cast<GLuint>(was));
   return true;
}

void
OwnDrawElements(GLenum mode, GLsizei count, GLenum type, const void *indices)
{
   auto real = Real<void (*)(GLenum, GLsizei, GLenum, const void *)>("glDrawElements");
   Blend &b = *gBlend;
   if (!b.on || !b.array || b.units < 2 || count <= 0) {
      real(mode, count, type, indices);
      return;
   }
   auto getI = Real<void (*)(GLenum, GLint *)>("glGetIntegerv");
   auto getP = Real<void (*)(GLenum, void **)>("glGetPointerv");
   GLint vsize = 0, vtype = 0, vstride = 0, vbuf = 0, ebuf = 0, abuf = 0, matrixMode = 0;
   void *vptr = nullptr;
   getI(GL_VERTEX_ARRAY_SIZE, &vsize);
   getI(GL_VERTEX_ARRAY_TYPE, &vtype);
   getI(GL_VERTEX_ARRAY_STRIDE, &vstride);
   getI(GL_VERTEX_ARRAY_BUFFER_BINDING, &vbuf);
   getI(GL_ELEMENT_ARRAY_BUFFER_BINDING, &ebuf);
   getI(GL_ARRAY_BUFFER_BINDING, &abuf);
   getI(GL_MATRIX_MODE, &matrixMode);
   getP(GL_VERTEX_ARRAY_POINTER, &vptr);
   size_t isz = type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_SHORT ? 2 : 4;
   std::vector<uint8_t> idx, pos, wts;
   if (vtype != GL_FLOAT || b.type != GL_FLOAT || vsize < 2 || b.size < 1 ||
       b.size > kBlendUnits ||
       !Fetch(GL_ELEMENT_ARRAY_BUFFER, GL_ELEMENT_ARRAY_BUFFER_BINDING, ebuf, indices,
              size_t(count) * isz, &idx)) {
      Complain("vertex blending serves float positions and weights only");
      real(mode, count, type, indices);
      return;
   }
   uint32_t top = 0;
   for (GLsizei i = 0; i < count; i++) {
      uint32_t v = isz == 1 ? idx[i] : isz == 2 ? reinterpret_cast<uint16_t *>(idx.data())[i]
                                               : reinterpret_cast<uint32_t *>(idx.data())[i];
      top = v > top ? v : top;
   }
   size_t n = size_t(top) + 1;
   size_t vs = vstride != 0 ? size_t(vstride) : size_t(vsize) * 4;
   size_t ws = b.stride != 0 ? size_t(b.stride) : size_t(b.size) * 4;
   if (n > (1u << 20) ||
       !Fetch(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, vbuf, vptr, (n - 1) * vs + vsize * 4,
              &pos) ||
       !Fetch(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, b.buffer, b.pointer,
              (n - 1) * ws + b.size * 4, &wts)) {
      Complain("vertex blending could not read the arrays");
      real(mode, count, type, indices);
      return;
   }
   GLfloat m0[16];
   Real<void (*)(GLenum, GLfloat *)>("glGetFloatv")(GL_MODELVIEW_MATRIX, m0);
   memcpy(b.matrix[0], m0, sizeof m0);
   std::vector<GLfloat> out(n * 4);
   for (size_t k = 0; k < n; k++) {
      GLfloat v[4] = {0, 0, 0, 1};
      memcpy(v, pos.data() + k * vs, size_t(vsize) * 4);
      GLfloat w[kBlendUnits] = {};
      memcpy(w, wts.data() + k * ws, size_t(b.size < b.units ? b.size : b.units) * 4);
      if (b.sumUnity) {
         float rest = 1.0f;
         for (int i = 0; i < b.units - 1; i++) {
            rest -= w[i];
         }
         w[b.units - 1] = rest;
      }
      for (int i = 0; i < b.units; i++) {
         for (int row = 0; row < 4; row++) {
            const GLfloat *m = b.matrix[i];
            out[k * 4 + row] += w[i] * (m[row] * v[0] + m[4 + row] * v[1] + m[8 + row] * v[2] +
                                        m[12 + row] * v[3]);
         }
      }
   }
   auto matrix = Real<void (*)(GLenum)>("glMatrixMode");
   auto bind = Real<void (*)(GLenum, GLuint)>("glBindBuffer");
   auto pointer = Real<void (*)(GLint, GLenum, GLsizei, const void *)>("glVertexPointer");
   matrix(GL_MODELVIEW);
   Real<void (*)()>("glPushMatrix")();
   Real<void (*)()>("glLoadIdentity")();
   bind(GL_ARRAY_BUFFER, 0);
   pointer(4, GL_FLOAT, 0, out.data());
   real(mode, count, type, indices);
   bind(GL_ARRAY_BUFFER, static_cast<GLuint>(vbuf));
   pointer(vsize, static_cast<GLenum>(vtype), vstride, vptr);
   bind(GL_ARRAY_BUFFER, static_cast<GLuint>(abuf));
   Real<void (*)()>("glPopMatrix")();
   matrix(static_cast<GLenum>(matrixMode));
}

// The answers GL_ARB_vertex_blend adds to glGetIntegerv; false for every other name.
bool
BlendInteger(GLenum pname, GLint *out)
{
   if (gBlend == nullptr || getenv("VMGLSHIM_VERTEX_BLEND") == nullptr || out == nullptr) {
      return false;
   }
   switch (pname) {
   case GL_MAX_VERTEX_UNITS_ARB: *out = kBlendUnits; return true;
   case GL_ACTIVE_VERTEX_UNITS_ARB: *out = gBlend->units; return true;
   case GL_VERTEX_BLEND_ARB: *out = gBlend->on; return true;
   case GL_WEIGHT_SUM_UNITY_ARB: *out = gBlend->sumUnity; return true;
   case GL_MATRIX_MODE:
      if (gBlend->mode != 0) {
         *out = gBlend->mode == 1 ? GL_MODELVIEW1_ARB : GL_MODELVIEW2_ARB + gBlend->mode - 2;
         return true;
      }
      return false;
   default: return false;
   }
}

const struct {
   const char *base;
   void *fn;
} kBlend[] = {
   {"glWeightPointer", reinterpret_cast<void *>(OwnWeightPointer)},
   {"glVertexBlend", reinterpret_cast<void *>(OwnVertexBlend)},
   {"glEnable", reinterpret_cast<void *>(OwnEnable)},
   {"glDisable", reinterpret_cast<void *>(OwnDisable)},
   {"glIsEnabled", reinterpret_cast<void *>(OwnIsEnabled)},
   {"glEnableClientState", reinterpret_cast<void *>(OwnEnableClientState)},
   {"glDisableClientState", reinterpret_cast<void *>(OwnDisableClientState)},
   {"glMatrixMode", reinterpret_cast<void *>(OwnMatrixMode)},
   {"glLoadMatrixf", reinterpret_cast<void *>(OwnLoadMatrixf)},
   {"glMultMatrixf", reinterpret_cast<void *>(OwnMultMatrixf)},
   {"glLoadIdentity", reinterpret_cast<void *>(OwnLoadIdentity)},
   {"glDrawElements", reinterpret_cast<void *>(OwnDrawElements)},
};

void
SetUpBlend()
{
   gBlend = new Blend;
   for (int i = 1; i < 4; i++) {
      Identity(gBlend->matrix[i]);
   }
   if (getenv("VMGLSHIM_VERTEX_BLEND") == nullptr) {
      return;
   }
   for (const auto &o : kBlend) {
      for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
         if (strcmp(kShimEntries[i].base, o.base) == 0) {
            gEntries[i].target = o.fn;
            gEntries[i].visible = true;
         }
      }
   }
   gOwnExtensions += std::string(gOwnExtensions.empty() ? "" : " ") + "GL_ARB_vertex_blend";
}

// ---- compressed volumes kept by the shim ----

std::map<std::pair<GLuint, GLint>, std::vector<uint8_t>> *gVolumes;

bool
S3TC(GLenum format)
{
   return format >= GL_COMPRESSED_RGB_S3TC_DXT1_EXT && format <= GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
}

GLuint
Bound3D()
{
   GLint t = 0;
   Real<void (*)(GLenum, GLint *)>("glGetIntegerv")(GL_TEXTURE_BINDING_3D, &t);
   return static_cast<GLuint>(t);
}

void
OwnTexImage3D(GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h, GLsizei d,
              GLint border, GLenum format, GLenum type, const void *data)
{
   if (target == GL_TEXTURE_3D && S3TC(static_cast<GLenum>(internal)) && w > 0 && h > 0 &&
       d > 0) {
      size_t block = internal == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT ||
                           internal == GL_COMPRESSED_RGB_S3TC_DXT1_EXT ? 8 : 16;
      size_t bytes = size_t((w + 3) / 4) * ((h + 3) / 4) * d * block;
      (*gVolumes)[{Bound3D(), level}].assign(bytes, 0);
      return;
   }
   Real<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLsizei, GLint, GLenum, GLenum,
                 const void *)>("glTexImage3D")(target, level, internal, w, h, d, border,
                                                format, type, data);
}

void
OwnCompressedTexImage3D(GLenum target, GLint level, GLenum internal, GLsizei w, GLsizei h,
                        GLsizei d, GLint border, GLsizei size, const void *data)
{
   if (target == GL_TEXTURE_3D && S3TC(internal) && size >= 0) {
      std::vector<uint8_t> &v = (*gVolumes)[{Bound3D(), level}];
      v.assign(size_t(size), 0);
      if (data != nullptr) {
         memcpy(v.data(), data, size_t(size));
      }
      return;
   }
   Real<void (*)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLsizei, GLint, GLsizei,
                 const void *)>("glCompressedTexImage3D")(target, level, internal, w, h, d,
                                                          border, size, data);
}

void
OwnGetCompressedTexImage(GLenum target, GLint level, void *out)
{
   auto it = target == GL_TEXTURE_3D ? gVolumes->find({Bound3D(), level}) : gVolumes->end();
   if (it != gVolumes->end()) {
      memcpy(out, it->second.data(), it->second.size());
      return;
   }
   Real<void (*)(GLenum, GLint, void *)>("glGetCompressedTexImage")(target, level, out);
}

void
OwnGetTexLevelParameteriv(GLenum target, GLint level, GLenum pname, GLint *out)
{
   auto it = target == GL_TEXTURE_3D ? gVolumes->find({Bound3D(), level}) : gVolumes->end();
   if (it != gVolumes->end() && pname == GL_TEXTURE_COMPRESSED) {
      *out = GL_TRUE;
   } else if (it != gVolumes->end() && pname == GL_TEXTURE_COMPRESSED_IMAGE_SIZE) {
      *out = static_cast<GLint>(it->second.size());
   } else {
      Real<void (*)(GLenum, GLint, GLenum, GLint *)>("glGetTexLevelParameteriv")(target, level,
                                                                                pname, out);
   }
}

void
SetUpVolumes()
{
   gVolumes = new std::map<std::pair<GLuint, GLint>, std::vector<uint8_t>>;
   if (getenv("VMGLSHIM_VTC") == nullptr) {
      return;
   }
   const struct {
      const char *base;
      void *fn;
   } own[] = {
      {"glTexImage3D", reinterpret_cast<void *>(OwnTexImage3D)},
      {"glCompressedTexImage3D", reinterpret_cast<void *>(OwnCompressedTexImage3D)},
      {"glGetCompressedTexImage", reinterpret_cast<void *>(OwnGetCompressedTexImage)},
      {"glGetTexLevelParameteriv", reinterpret_cast<void *>(OwnGetTexLevelParameteriv)},
   };
   for (const auto &o : own) {
      for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
         if (strcmp(kShimEntries[i].base, o.base) == 0) {
            gEntries[i].target = o.fn;
            gEntries[i].visible = true;
         }
      }
   }
   gOwnExtensions += std::string(gOwnExtensions.empty() ? "" : " ") +
                     "GL_NV_texture_compression_vtc";
}

void
SetUpFences()
{
   gFences = new std::map<GLuint, Fence>;
   if (getenv("VMGLSHIM_FENCE_DELAY") != nullptr) {
      gFenceDelay = strtoul(getenv("VMGLSHIM_FENCE_DELAY"), nullptr, 0);
   }
   for (const std::string &family : Tokens(getenv("VMGLSHIM_FENCES"))) {
      bool known = false;
      for (const auto &f : kFences) {
         int i = family == f.family ? Find(f.name) : -1;
         if (i >= 0) {
            gEntries[i].target = f.fn;
            known = true;
            if (gOwnExtensions.find(f.extension) == std::string::npos) {
               gOwnExtensions += std::string(gOwnExtensions.empty() ? "" : " ") + f.extension;
            }
         }
      }
      if (!known) {
         Complain("VMGLSHIM_FENCES: no fences " + family);
      }
   }
}

const struct {
   const char *name;
   void *fn;
} kOwn[] = {
   {"glGetString", reinterpret_cast<void *>(OwnGetString)},
   {"glGetStringi", reinterpret_cast<void *>(OwnGetStringi)},
   {"glGetIntegerv", reinterpret_cast<void *>(OwnGetIntegerv)},
   {"glGetInteger64v", reinterpret_cast<void *>(OwnGetInteger64v)},
   {"glGetFloatv", reinterpret_cast<void *>(OwnGetFloatv)},
   {"glGetDoublev", reinterpret_cast<void *>(OwnGetDoublev)},
   {"glGetBooleanv", reinterpret_cast<void *>(OwnGetBooleanv)},
   {"glXQueryExtensionsString", reinterpret_cast<void *>(OwnQueryExtensionsString)},
   {"glXQueryServerString", reinterpret_cast<void *>(OwnQueryServerString)},
   {"glXGetClientString", reinterpret_cast<void *>(OwnGetClientString)},
   {"glXGetProcAddress", reinterpret_cast<void *>(OwnGetProcAddress)},
   {"glXGetProcAddressARB", reinterpret_cast<void *>(OwnGetProcAddress)},
};

// ---- call counts ----

// Async-signal-safe: only open, write and close.
void
WriteCounts()
{
   if (gCountsPath == nullptr) {
      return;
   }
   int fd = open(gCountsPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      return;
   }
   for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
      unsigned long n = gEntries[i].calls.load(std::memory_order_relaxed);
      if (n == 0) {
         continue;
      }
      char line[160];
      size_t len = strlen(kShimEntries[i].name);
      if (len > 120) {
         continue;
      }
      memcpy(line, kShimEntries[i].name, len);
      line[len++] = ' ';
      char digits[24];
      int d = 0;
      do {
         digits[d++] = static_cast<char>('0' + n % 10);
         n /= 10;
      } while (n != 0);
      while (d > 0) {
         line[len++] = digits[--d];
      }
      line[len++] = '\n';
      ssize_t r = write(fd, line, len);
      (void)r;
   }
   close(fd);
}

void
OnCountSignal(int)
{
   WriteCounts();
}

// ---- set-up ----

GLenum
ParseEnum(const std::string &name, bool *ok)
{
   char *end = nullptr;
   unsigned long v = strtoul(name.c_str(), &end, 0);
   *ok = true;
   if (!name.empty() && *end == '\0') {
      return static_cast<GLenum>(v);
   }
   for (const ShimEnumName &e : kShimEnums) {
      if (name == e.name) {
         return e.value;
      }
   }
   *ok = false;
   return 0;
}

std::vector<long long>
GivenValues(GLenum pname)
{
   std::string *read = gIntegersRead;
   const char *env = getenv("VMGLSHIM_INTEGERS");
   std::lock_guard<std::mutex> hold(gLock);
   if (gIntegers == nullptr || *read != (env != nullptr ? env : "")) {
      *read = env != nullptr ? env : "";
      delete gIntegers;
      gIntegers = new std::map<GLenum, std::vector<long long>>;
      for (const std::string &t : Tokens(env)) {
         size_t eq = t.find('=');
         bool ok = eq != std::string::npos;
         GLenum name = ok ? ParseEnum(t.substr(0, eq), &ok) : 0;
         std::vector<long long> values;
         for (const std::string &v : Tokens(ok ? t.substr(eq + 1).c_str() : "", ":")) {
            char *end = nullptr;
            values.push_back(strtoll(v.c_str(), &end, 0));
            ok = ok && *end == '\0';
         }
         if (!ok || values.empty()) {
            Complain("VMGLSHIM_INTEGERS: cannot read \"" + t + "\"");
            continue;
         }
         (*gIntegers)[name] = values;
      }
   }
   auto it = gIntegers->find(pname);
   return it == gIntegers->end() ? std::vector<long long>() : it->second;
}

void
ReadVisibility()
{
   for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
      gEntries[i].visible = kShimEntries[i].native != 0;
   }
   for (const std::string &t : Tokens(getenv("VMGLSHIM_HIDE"))) {
      bool all = !t.empty() && t.back() == '*';
      std::string name = all ? t.substr(0, t.size() - 1) : t;
      bool found = false;
      for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
         if (name == kShimEntries[i].name || (all && name == kShimEntries[i].base)) {
            gEntries[i].visible = false;
            found = true;
         }
      }
      if (!found) {
         Complain("VMGLSHIM_HIDE: no entry point " + t);
      }
   }
   for (const std::string &t : Tokens(getenv("VMGLSHIM_SUFFIX_ONLY"))) {
      size_t eq = t.find('=');
      std::string base = t.substr(0, eq);
      std::string keep = eq == std::string::npos ? std::string() : base + t.substr(eq + 1);
      int k = eq == std::string::npos ? -1 : Find(keep.c_str());
      if (k < 0 || keep == base) {
         Complain("VMGLSHIM_SUFFIX_ONLY: no entry point " + (keep.empty() ? t : keep));
         continue;
      }
      for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
         if (base == kShimEntries[i].base) {
            gEntries[i].visible = i == k;
         }
      }
   }
}

// Hidden names get the value 0 in the shim's own dynamic symbol table: the dynamic loader
// passes over such a symbol, so dlsym answers NULL as if the name were not there.
void
ApplyVisibility()
{
   Dl_info info;
   struct link_map *lm = nullptr;
   if (dladdr1(reinterpret_cast<void *>(&ApplyVisibility), &info,
               reinterpret_cast<void **>(&lm), RTLD_DL_LINKMAP) == 0 ||
       lm == nullptr) {
      Complain("cannot find the shim's own symbol table");
      return;
   }
   ElfW(Addr) baseAddr = lm->l_addr;
   auto fix = [&](ElfW(Addr) p) { return p < baseAddr ? p + baseAddr : p; };
   ElfW(Sym) *symtab = nullptr;
   const char *strtab = nullptr;
   const uint32_t *hash = nullptr;
   for (const ElfW(Dyn) *d = lm->l_ld; d->d_tag != DT_NULL; d++) {
      if (d->d_tag == DT_SYMTAB) {
         symtab = reinterpret_cast<ElfW(Sym) *>(fix(d->d_un.d_ptr));
      } else if (d->d_tag == DT_STRTAB) {
         strtab = reinterpret_cast<const char *>(fix(d->d_un.d_ptr));
      } else if (d->d_tag == DT_HASH) {
         hash = reinterpret_cast<const uint32_t *>(fix(d->d_un.d_ptr));
      }
   }
   if (symtab == nullptr || strtab == nullptr || hash == nullptr) {
      Complain("the shim's symbol table lacks its parts");
      return;
   }
   uint32_t count = hash[1];
   for (uint32_t s = 0; s < count; s++) {
      int i = Find(strtab + symtab[s].st_name);
      if (i >= 0 && gEntries[i].sym == nullptr) {
         gEntries[i].sym = &symtab[s];
         gEntries[i].value = symtab[s].st_value;
      }
   }
   // The table's pages keep the protection of their segment once patched.
   int prot = PROT_READ;
   const ElfW(Ehdr) *eh = reinterpret_cast<const ElfW(Ehdr) *>(info.dli_fbase);
   const ElfW(Phdr) *ph = reinterpret_cast<const ElfW(Phdr) *>(
      reinterpret_cast<const char *>(eh) + eh->e_phoff);
   for (int p = 0; p < eh->e_phnum; p++) {
      ElfW(Addr) lo = baseAddr + ph[p].p_vaddr;
      if (ph[p].p_type == PT_LOAD && reinterpret_cast<ElfW(Addr)>(symtab) >= lo &&
          reinterpret_cast<ElfW(Addr)>(symtab) < lo + ph[p].p_memsz) {
         prot = ((ph[p].p_flags & PF_R) ? PROT_READ : 0) |
                ((ph[p].p_flags & PF_W) ? PROT_WRITE : 0) |
                ((ph[p].p_flags & PF_X) ? PROT_EXEC : 0);
      }
   }
   long pageSize = sysconf(_SC_PAGESIZE);
   uintptr_t start = reinterpret_cast<uintptr_t>(symtab) & ~static_cast<uintptr_t>(pageSize - 1);
   uintptr_t end = reinterpret_cast<uintptr_t>(symtab + count);
   size_t len = end - start;
   if (mprotect(reinterpret_cast<void *>(start), len, prot | PROT_WRITE) != 0) {
      Complain("cannot patch the shim's symbol table");
      return;
   }
   for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
      if (gEntries[i].sym != nullptr) {
         gEntries[i].sym->st_value = gEntries[i].visible ? gEntries[i].value : 0;
      }
   }
   mprotect(reinterpret_cast<void *>(start), len, prot);
}

void
ResolveReal()
{
   const char *paths[2] = {getenv("VMGLSHIM_REAL_LIBGL"), getenv("VMGLSHIM_REAL_LIBGLU")};
   const char *defaults[2] = {SHIM_REAL_LIBGL, SHIM_REAL_LIBGLU};
   for (int l = 0; l < 2; l++) {
      const char *p = paths[l] != nullptr ? paths[l] : defaults[l];
      gReal[l] = dlopen(p, RTLD_NOW | RTLD_LOCAL);
      if (gReal[l] == nullptr) {
         Complain(std::string("cannot load ") + p + ": " + dlerror());
      }
   }
   auto getProc = gReal[0] != nullptr ? reinterpret_cast<void *(*)(const GLubyte *)>(
                                           dlsym(gReal[0], "glXGetProcAddressARB"))
                                      : nullptr;
   for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
      const ShimEntryInfo &e = kShimEntries[i];
      void *lib = gReal[e.lib];
      void *fn = nullptr;
      if (lib != nullptr && e.native) {
         fn = dlsym(lib, e.name);
      }
      for (const char *sfx : {"", "ARB", "EXT"}) {
         if (fn == nullptr && lib != nullptr) {
            fn = dlsym(lib, (std::string(e.base) + sfx).c_str());
         }
      }
      if (fn == nullptr && e.lib == 0 && getProc != nullptr) {
         fn = getProc(reinterpret_cast<const GLubyte *>(e.base));
      }
      gEntries[i].real = fn;
      gEntries[i].target = fn;
   }
   for (const auto &o : kOwn) {
      int i = Find(o.name);
      if (i >= 0) {
         gEntries[i].target = o.fn;
      }
   }
}

void
ShimInit()
{
   gIndex = new std::unordered_map<std::string_view, int>;
   gLists = new std::map<std::string, std::string>;
   gNames = new std::map<std::string, std::string>;
   gIntegersRead = new std::string;
   for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
      (*gIndex)[kShimEntries[i].name] = i;
   }
   ResolveReal();
   ReadVisibility();
   SetUpBlend();
   SetUpVolumes();
   ApplyVisibility();
   SetUpFences();

   const char *crash = getenv("VMGLSHIM_CRASH");
   if (crash != nullptr && *crash != '\0') {
      bool found = false;
      for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
         if (strcmp(crash, kShimEntries[i].name) == 0 || strcmp(crash, kShimEntries[i].base) == 0) {
            gEntries[i].crash = found = true;
         }
      }
      if (!found) {
         Complain(std::string("VMGLSHIM_CRASH: no entry point ") + crash);
      }
   }
   if (getenv("VMGLSHIM_SIGNAL") != nullptr) {
      gSignal = atoi(getenv("VMGLSHIM_SIGNAL"));
   }
   if (getenv("VMGLSHIM_CRASH_AFTER") != nullptr) {
      gCrashAfter = strtoul(getenv("VMGLSHIM_CRASH_AFTER"), nullptr, 0);
   }
   gCountsPath = getenv("VMGLSHIM_COUNTS");
   if (gCountsPath != nullptr && getenv("VMGLSHIM_COUNTS_SIGNAL") != nullptr) {
      struct sigaction sa = {};
      sa.sa_handler = OnCountSignal;
      sa.sa_flags = SA_RESTART;
      sigaction(atoi(getenv("VMGLSHIM_COUNTS_SIGNAL")), &sa, nullptr);
   }
}

void
ShimFini()
{
   WriteCounts();
   // Unloaded by the GL loader (or at exit): nothing of the shim's may stay behind.
   delete gIndex;
   delete gLists;
   delete gNames;
   delete gIntegersRead;
   delete gIntegers;
   delete gFences;
   delete gBlend;
   gBlend = nullptr;
   delete gVolumes;
   gVolumes = nullptr;
   gIndex = nullptr;
   // The real libraries stay loaded: unloading a driver at the end of a process can run
   // into its own still-running threads.
}

// Set up after every other object of this file (C++ initialises them in order), torn
// down before them.
struct ShimLifetime {
   ShimLifetime() { ShimInit(); }
   ~ShimLifetime() { ShimFini(); }
} gLifetime;

} // namespace

// Calls of a name and its variants since the shim was loaded (NULL: all calls).
SHIM_EXPORT unsigned long
vmglShim_Calls(const char *name)
{
   unsigned long n = 0;
   for (int i = 0; i < SHIM_NUM_ENTRIES; i++) {
      if (name == nullptr || strcmp(name, kShimEntries[i].name) == 0 ||
          strcmp(name, kShimEntries[i].base) == 0) {
         n += gEntries[i].calls.load(std::memory_order_relaxed);
      }
   }
   return n;
}

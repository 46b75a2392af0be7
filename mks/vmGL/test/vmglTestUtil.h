// Helpers of the OpenGL tests: pointing the loader at the stand-in libraries or at the
// host's Mesa, an Xvfb of the test's own with a GLX context, and child-process checks.
#ifndef VMGL_TEST_UTIL_H
#define VMGL_TEST_UTIL_H

#include "vmgl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "preference.h"
#include "xvfb.h"

namespace vmgltest {

// glxinfo's output: the words of a section (after its heading up to the next blank
// line, commas dropped), and the rest of the line that starts with a key.
inline std::string
GlxinfoSection(const std::string &text, const std::string &heading)
{
   size_t at = text.find("\n" + heading);
   if (at == std::string::npos) {
      return "";
   }
   at = text.find('\n', at + 1);
   size_t end = text.find("\n\n", at);
   std::string body = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
   std::string words;
   std::istringstream in(body);
   std::string w;
   while (in >> w) {
      if (w.back() == ',') {
         w.pop_back();
      }
      words += w + " ";
   }
   return words;
}

inline std::string
GlxinfoLine(const std::string &text, const std::string &key)
{
   size_t at = text.find("\n" + key);
   if (at == std::string::npos) {
      return "";
   }
   at += key.size() + 1;
   return text.substr(at, text.find('\n', at) - at);
}

inline std::string
Fake(const char *name)
{
   return std::string(ZV_FAKEGL_DIR) + "/" + name + ".so";
}

// Preferences from a home of the test's own and the in-memory layer only.
inline void
InitPreferences()
{
   static bool done;
   if (done) {
      return;
   }
   done = true;
   char tmpl[] = "/tmp/zvvmglXXXXXX";
   const char *home = mkdtemp(tmpl);
   if (home != nullptr) {
      static std::string dir = home;
      setenv("HOME", home, 1);
      atexit([] { rmdir(dir.c_str()); });
   }
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
}

inline void
UseLibraries(const std::string &gl, const std::string &glu)
{
   InitPreferences();
   Preference_SetFromString(("vmgl.libGL=" + gl).c_str(), TRUE);
   Preference_SetFromString(("vmgl.libGLU=" + glu).c_str(), TRUE);
}

inline bool
Mapped(const std::string &path)
{
   std::ifstream maps("/proc/self/maps");
   std::stringstream s;
   s << maps.rdbuf();
   return s.str().find(path) != std::string::npos;
}

// In a child process a failed check ends it with the line number as exit code.
#define VMGL_CHECK_OR_EXIT(cond)                                   \
   do {                                                            \
      if (!(cond)) {                                               \
         fprintf(stderr, "check failed: %s line %d\n", #cond, __LINE__); \
         _exit(100 + (__LINE__ % 100));                            \
      }                                                            \
   } while (0)

// An Xvfb of its own on a free display (readiness through -displayfd), stopped with the
// object, and a GLX context on a small window made current through the wrappers.
class GLXSession {
public:
   bool Start()
   {
      if (!server_.Start("1280x1024x24")) {
         return false;
      }
      display_ = server_.Display();
      dpy_ = XOpenDisplay(display_.c_str());
      return dpy_ != nullptr;
   }

   // Needs VMGL_Load done with the host's libGL.
   bool MakeContext(int w = 64, int h = 64)
   {
      int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                     GLX_BLUE_SIZE, 8, GLX_DEPTH_SIZE, 24, GLX_STENCIL_SIZE, 8, None};
      int screen = DefaultScreen(dpy_);
      XVisualInfo *vi = VMGL_glXChooseVisual(dpy_, screen, attrs);
      if (vi == nullptr) {
         return false;
      }
      XSetWindowAttributes swa = {};
      swa.colormap = XCreateColormap(dpy_, RootWindow(dpy_, screen), vi->visual, AllocNone);
      win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, w, h, 0, vi->depth,
                           InputOutput, vi->visual, CWColormap, &swa);
      ctx_ = VMGL_glXCreateContext(dpy_, vi, nullptr, True);
      XFree(vi);
      if (ctx_ == nullptr || !VMGL_glXMakeCurrent(dpy_, win_, ctx_)) {
         return false;
      }
      VMGL_SetXDisplay(dpy_, screen);
      return true;
   }

   // Before VMGL_Unload: the context goes through the wrappers.
   void DestroyContext()
   {
      if (ctx_ != nullptr && VMGL_FunctionTable.glXMakeCurrent != nullptr) {
         VMGL_glXMakeCurrent(dpy_, None, nullptr);
         VMGL_glXDestroyContext(dpy_, ctx_);
      }
      ctx_ = nullptr;
   }

   // Also before VMGL_Unload: closing the display runs the GL library's own hooks.
   void CloseDisplay()
   {
      if (dpy_ != nullptr) {
         DestroyContext();
         VMGL_SetXDisplay(nullptr, 0);
         XCloseDisplay(dpy_);
         dpy_ = nullptr;
      }
   }

   // The display stays open while the host's GL is loaded (the process ends soon after):
   // closing it lets the GL library drop its driver, whose leftovers the leak checker
   // could then not name.
   ~GLXSession()
   {
      if (VMGL_FunctionTable.glXMakeCurrent == nullptr) {
         CloseDisplay();
      } else {
         DestroyContext();
      }
   }

   Display *dpy() const { return dpy_; }
   const std::string &display() const { return display_; }

private:
   XvfbServer server_;
   std::string display_;
   Display *dpy_ = nullptr;
   Window win_ = 0;
   GLXContext ctx_ = nullptr;
};

} // namespace vmgltest

#endif

/*
 * What the GL manager's tests share: command-stream words, and one Xvfb with GLX per
 * process on Mesa's software rasteriser, with a parent window for the manager's host
 * windows and the GL loader pointed at the system's libGL.
 */
#ifndef TESTS_SUPPORT_GLMANAGERTEST_H
#define TESTS_SUPPORT_GLMANAGERTEST_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <initializer_list>
#include <vector>

#include "GLManagerInt.h"
#include "glBackend.h"
#include "preference.h"
#include "vmgl.h"
#include "xvfb.h"

namespace gltest {

using Words = std::vector<uint32>;

// One record of a stream: slot, word count, words.
inline Words
Rec(uint32 slot, Words words)
{
   Words r = {slot, (uint32)words.size()};
   r.insert(r.end(), words.begin(), words.end());
   return r;
}

inline Words
Cat(std::initializer_list<Words> parts)
{
   Words out;
   for (const auto &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

/*
 * The server, once per process, stopped at exit. No rasteriser threads: the leak
 * checker's exit scan then has none to stop while the driver is still loaded.
 */
inline void
StartServer(XvfbServer *&server)
{
   if (server != nullptr) {
      return;
   }
   server = new XvfbServer();
   static XvfbServer *stopAtExit = server;
   atexit([] { stopAtExit->Stop(); });
   ASSERT_TRUE(server->Start("1024x768x24", {"+iglx"}));
   setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
   setenv("LP_NUM_THREADS", "0", 1);
}

/*
 * The server, this process's connection with a mapped 640 x 480 parent window, and GL
 * loaded. GL stays loaded and the display open to the end of the process: closing the
 * display after unloading GL would run the unloaded library's hooks.
 */
inline void
StartDisplay(XvfbServer *&server, Display *&dpy, Window &parent)
{
   if (server != nullptr) {
      return;
   }
   StartServer(server);
   if (::testing::Test::HasFatalFailure()) {
      return;
   }
   setenv("DISPLAY", server->Display().c_str(), 1);
   Preference_SetFromString("vmgl.libGL=libGL.so.1", TRUE);
   Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
   dpy = XOpenDisplay(server->Display().c_str());
   ASSERT_NE(dpy, nullptr);
   XSetErrorHandler(GLBackend_XErrorHandler);
   int screen = DefaultScreen(dpy);
   parent = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 640, 480, 0, 0, 0);
   XMapWindow(dpy, parent);
   XSync(dpy, False);
   GLBackend_SetXConnection(dpy, screen);
   char *error = nullptr;
   ASSERT_TRUE(VMGL_Load(&error)) << (error != nullptr ? error : "");
}

} // namespace gltest

#endif /* TESTS_SUPPORT_GLMANAGERTEST_H */

/*
 * What the GL manager's benchmarks share: an Xvfb of their own, Mesa's software driver,
 * the GL loader, a 64 x 64 host window and a manager on it, and the call of one of the
 * manager's slots with a command's words.
 */
#ifndef BENCH_GLMANAGER_H
#define BENCH_GLMANAGER_H

#include <stdlib.h>

#include <vector>

#include "GLManagerInt.h"
#include "glBackend.h"
#include "preference.h"
#include "vmgl.h"
#include "vthread.h"
#include "../tests/support/xvfb.h"

struct GLManagerBench {
   XvfbServer server;
   Display *dpy = nullptr;
   GLHostContext host = {};
   GLManager *m = nullptr;

   /*
    * FALSE when Xvfb, GL or the manager cannot be had. Without rasteriser threads the
    * driver draws on the calling thread, so the thread's CPU time holds the drawing and
    * no worker wakes up inside a timed loop.
    */
   bool Start(bool noRasteriserThreads)
   {
      if (!server.Start("640x480x24")) {
         return false;
      }
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      if (noRasteriserThreads) {
         setenv("LP_NUM_THREADS", "0", 1);
      }
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      VThread_Init(1, "mks");
      Preference_SetFromString("vmgl.libGL=libGL.so.1", TRUE);
      Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
      dpy = XOpenDisplay(server.Display().c_str());
      if (dpy == nullptr || !VMGL_Load(nullptr)) {
         return false;
      }
      int screen = DefaultScreen(dpy);
      GLBackend_SetXConnection(dpy, screen);
      Window parent = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 64, 64, 0, 0, 0);
      XMapWindow(dpy, parent);
      XSync(dpy, False);
      if (GLHostCreateWindow(&host, dpy, parent, screen, TRUE, nullptr, TRUE) == 0) {
         return false;
      }
      m = GLManagerCreate(nullptr, &host);
      return m != nullptr;
   }

   uintptr_t Run(std::vector<uint32> words, uint32 slot)
   {
      return GLManager_Ops(m)->op[slot](m, (uintptr_t)words.data(), words.size(), 0);
   }
};

#endif /* BENCH_GLMANAGER_H */

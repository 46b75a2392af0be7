// Unloading the host OpenGL while the display it drew on stays open: the GL library
// registers hooks on the display (its close hook among them) that must not outlive the
// library. With Mesa under an Xvfb of the test's own, the display is closed after
// VMGL_Unload, and used again for plain Xlib work in between; each case runs in a child,
// since a hook left behind ends the process in XCloseDisplay.
#include <gtest/gtest.h>

#include "vmgl.h"

#include <dlfcn.h>

#include "vmglTestUtil.h"

#include <X11/Xlibint.h>   // the display's extension records; it defines min and max
#undef min
#undef max

using vmgltest::UseLibraries;

namespace {

// Whether any extension hook of the display lies outside the test program and Xlib.
bool
HooksOutside(Display *dpy, void *programBase)
{
   for (_XExtension *e = dpy->ext_procs; e != nullptr; e = e->next) {
      void *fns[] = {(void *)e->close_display, (void *)e->error, (void *)e->error_string,
                     (void *)e->create_GC, (void *)e->free_GC, (void *)e->free_Font,
                     (void *)e->error_values, (void *)e->before_flush};
      for (void *f : fns) {
         // A hook into no object at all points into a library that is gone.
         Dl_info info;
         if (f != nullptr &&
             (dladdr(f, &info) == 0 || (info.dli_fbase != programBase &&
                                        strstr(info.dli_fname, "libX11") == nullptr &&
                                        strstr(info.dli_fname, "libxcb") == nullptr))) {
            return true;
         }
      }
   }
   return false;
}

void
UnloadThenClose(bool withContext)
{
   vmgltest::GLXSession session;
   VMGL_CHECK_OR_EXIT(session.Start());
   UseLibraries("libGL.so.1", "libGLU.so.1");
   VMGL_CHECK_OR_EXIT(VMGL_Load(nullptr));
   VMGL_SetXDisplay(session.dpy(), DefaultScreen(session.dpy()));
   if (withContext) {
      VMGL_CHECK_OR_EXIT(session.MakeContext());
      VMGL_glClear(GL_COLOR_BUFFER_BIT);
      VMGL_glFinish();
      session.DestroyContext();
   } else {
      VMGL_CHECK_OR_EXIT(VMGL_glXQueryExtensionsString(session.dpy(),
                                                       DefaultScreen(session.dpy())) != nullptr);
   }
   Dl_info self;
   VMGL_CHECK_OR_EXIT(dladdr((void *)&UnloadThenClose, &self) != 0);
   VMGL_Unload();
   VMGL_CHECK_OR_EXIT(!HooksOutside(session.dpy(), self.dli_fbase));
   // The display goes on serving plain Xlib, then closes without running GL's code.
   Window w = XCreateSimpleWindow(session.dpy(), DefaultRootWindow(session.dpy()), 0, 0, 8, 8,
                                  0, 0, 0);
   XSync(session.dpy(), False);
   XDestroyWindow(session.dpy(), w);
   session.CloseDisplay();
   _exit(0);
}

TEST(VmglUnloadDeathTest, DisplayClosesAfterTheGLLibraryIsGone)
{
   for (bool withContext : {true, false}) {
      SCOPED_TRACE(withContext ? "after drawing in a context" : "after a GLX query only");
      EXPECT_EXIT(UnloadThenClose(withContext), testing::ExitedWithCode(0), "");
   }
}

} // namespace

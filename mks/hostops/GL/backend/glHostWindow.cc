/*
 * Host windows: an X window, its colour map and a GLX context, built and torn down as
 * one record, and the manager's extra contexts that share objects with it.
 */
#include "glBackend.h"

#include "log.h"
#include "msg.h"

// The backend's own note of the current record, kept apart from GLX's state. It is a borrowed
// pointer, so it must be cleared before the record goes away.
static GLHostContext *gCurrent;

GLHostContext *
GLBackend_GetCurrentContext(void)
{
   return gCurrent;
}

// Only records the pointer; no GLX call is made. GLBackend_SwitchTo does both.
void
GLBackend_SetCurrentContext(GLHostContext *rec)
{
   gCurrent = rec;
}

void
GLBackend_SwitchTo(GLHostContext *rec)
{
   // Commands queued in the old context are sent off before another one takes over.
   if (gCurrent != nullptr && gCurrent != rec) {
      VMGL_glFlush();
   }
   GLHost_MakeHostCurrent(rec);
   gCurrent = rec;
}

// Fills rec step by step and returns the window, or 0 after undoing the steps already done. The
// handles in rec must be zero on entry, since the failure path destroys any that are set. On
// success the new context is current in GLX, but gCurrent is left to the caller.
Window
GLHostCreateWindow(GLHostContext *rec, Display *display, Window parent, int screen,
                   Bool map, const GLHostContext *share, Bool doubleBuffered)
{
   uint8 *xError = MKSX_LastErrorCode();
   *xError = 0;
   // Sized for the longest list: double buffer, RGBA, terminator.
   int attrs[3];
   int n = 0;
   if (doubleBuffered) {
      attrs[n++] = GLX_DOUBLEBUFFER;
   }
   attrs[n++] = GLX_RGBA;
   attrs[n] = None;
   rec->display = display;

   Window result = 0;
   XVisualInfo *vi = VMGL_glXChooseVisual(display, screen, attrs);
   if (vi == nullptr) {
      Log("Couldn't get a suitable Visual.\n");
      goto fail;
   }
   rec->colormap = XCreateColormap(display, parent, vi->visual, AllocNone);
   if (rec->colormap == 0) {
      Log("Couldn't create a colormap.\n");
      goto fail;
   }
   {
      // Border pixel and colour map are given explicitly because the chosen visual may differ from
      // the parent's; inheriting them would then make XCreateWindow fail with BadMatch.
      XSetWindowAttributes swa = {};
      swa.background_pixel = BlackPixel(display, screen);
      swa.border_pixel = BlackPixel(display, screen);
      swa.colormap = rec->colormap;
      rec->window = XCreateWindow(display, parent, 0, 0, 640, 480, 0, vi->depth,
                                  InputOutput, vi->visual,
                                  CWBackPixel | CWBorderPixel | CWColormap, &swa);
   }
   if (rec->window == 0) {
      Log("Couldn't create a window.\n");
      goto fail;
   }
   if (map) {
      XSelectInput(display, rec->window, ExposureMask);
      XMapWindow(display, rec->window);
      XSync(display, False);
   }
   rec->context = VMGL_glXCreateContext(display, vi,
                                        share != nullptr ? share->context : nullptr, True);
   if (rec->context == nullptr) {
      Log("Couldn't create a context.\n");
      goto fail;
   }
   VMGL_glXMakeContextCurrent(display, rec->window, rec->window, rec->context);
   // A direct context was requested, but GLX may still hand back an indirect one; that counts as
   // failure here.
   if (!VMGL_glXIsDirect(display, rec->context)) {
      Warning(MSGID(glX.notDirect) "Direct rendering is not available.\n");
      goto fail;
   }
   // X errors arrive asynchronously. The round trip brings in those of the calls above before the
   // code cleared at the start is tested.
   XSync(display, False);
   if (*xError != 0) {
      Log("GLHostCreateWindow failed! (%d).\n", *xError);
      goto fail;
   }
   result = rec->window;
   XFree(vi);
   return result;

fail:
   if (vi != nullptr) {
      XFree(vi);
   }
   GLHost_DestroyWindow(rec);
   return 0;
}

// Takes down context, window and colour map in the reverse order of creation and zeroes each
// handle, so it copes with a half-built record and with a second call. The display connection is
// not closed; it belongs to the caller.
void
GLHost_DestroyWindow(GLHostContext *rec)
{
   Display *d = rec->display;
   if (rec->context != nullptr) {
      // GLX puts off destroying a context while it is current, so it is released first.
      if (VMGL_glXGetCurrentContext() == rec->context) {
         VMGL_glXMakeContextCurrent(d, None, None, nullptr);
         if (gCurrent == rec) {
            gCurrent = nullptr;
         }
      }
      VMGL_glXDestroyContext(d, rec->context);
      rec->context = nullptr;
   }
   if (rec->window != 0) {
      XDestroyWindow(d, rec->window);
      rec->window = 0;
   }
   if (rec->colormap != 0) {
      XFreeColormap(d, rec->colormap);
      rec->colormap = 0;
   }
   if (d != nullptr) {
      XSync(d, False);
   }
   rec->display = nullptr;
}

// TRUE means a switch took place. FALSE covers both "already current" and "failed", so it cannot
// be read as an error. Only the context is compared: asking for the same context with another
// window changes nothing.
Bool
GLHost_MakeCurrent(Window window, GLXContext context, Display *display)
{
   if (VMGL_glXGetCurrentContext() == context) {
      return FALSE;
   }
   if (VMGL_glXMakeContextCurrent(display, window, window, context)) {
      return TRUE;
   }
   // After a failed switch no context is left current, so later GL calls cannot land in the old
   // one.
   VMGL_glXMakeContextCurrent(display, None, None, nullptr);
   return FALSE;
}

Bool
GLHost_MakeHostCurrent(const GLHostContext *rec)
{
   if (rec == nullptr) {
      return FALSE;
   }
   return GLHost_MakeCurrent(rec->window, rec->context, rec->display);
}

// Manager contexts have no window of their own and are bound to the host's.
Bool
GLHost_MakeContextCurrent(const GLHostContext *host, const GLManagerContext *ctx)
{
   if (ctx == nullptr || ctx->context == nullptr) {
      return FALSE;
   }
   return GLHost_MakeCurrent(host->window, ctx->context, host->display);
}

// The new context shares objects with the host's and is not made current. Unlike
// GLHostCreateWindow, this accepts indirect rendering and merely logs it.
Bool
GLHostCreateContext(const GLHostContext *host, GLManagerContext *ctx)
{
   int attrs[] = {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                  GLX_DOUBLEBUFFER, False, None};
   int count = 0;
   GLXFBConfig *configs = VMGL_glXChooseFBConfig(host->display, DefaultScreen(host->display),
                                                 attrs, &count);
   if (configs == nullptr || count == 0) {
      Log("Couldn't find a suitable FBConfig while creating context.\n");
      if (configs != nullptr) {
         XFree(configs);
      }
      return FALSE;
   }
   ctx->context = VMGL_glXCreateNewContext(host->display, configs[0], GLX_RGBA_TYPE,
                                           host->context, True);
   Bool ok = ctx->context != nullptr;
   if (ok) {
      Log("GLHostCreateContext: Rendering is %sdirect.\n",
          VMGL_glXIsDirect(host->display, ctx->context) ? "" : "in");
   }
   XFree(configs);
   return ok;
}

Bool
GLHost_DestroyContext(const GLHostContext *host, GLManagerContext *ctx)
{
   if (ctx->context != nullptr) {
      if (VMGL_glXGetCurrentContext() == ctx->context) {
         VMGL_glXMakeContextCurrent(host->display, None, None, nullptr);
      }
      VMGL_glXDestroyContext(host->display, ctx->context);
      // Clearing the handle makes a second call skip the destruction; ctx itself is not freed.
      ctx->context = nullptr;
   }
   return FALSE;
}

void
GLHost_SwapBuffers(const GLHostContext *rec)
{
   VMGL_glXSwapBuffers(rec->display, rec->window);
}

void
GLHost_ResizeWindow(const GLHostContext *rec, uint32 width, uint32 height)
{
   Display *d = MKSX_GetDisplay() != nullptr ? MKSX_GetDisplay() : rec->display;
   if (d == nullptr || rec->window == 0) {
      return;
   }
   // X rejects a window size of 0, so each side is at least 1.
   XResizeWindow(d, rec->window, width > 0 ? width : 1, height > 0 ? height : 1);
   XSync(d, False);
}

Bool
GLHost_CanServeManager(void)
{
   return TRUE;
}

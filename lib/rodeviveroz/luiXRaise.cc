/*
 * Restacks a window through Xlib, then sends the root window a _NET_ACTIVE_WINDOW message. A null
 * window makes the call do nothing.
 */
#include "luiXRaise.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace lui {
namespace XUtils {

void
RaiseWindow(const Glib::RefPtr<Gdk::Window> &window, const Glib::RefPtr<Gdk::Window> &sibling,
            guint32 time)
{
   if (!window) {
      return;
   }
   GdkWindow *gw = window->gobj();
   Display *dpy = GDK_WINDOW_XDISPLAY(gw);
   Window xid = GDK_WINDOW_XID(gw);
   if (sibling) {
      XWindowChanges changes = {};
      changes.sibling = GDK_WINDOW_XID(sibling->gobj());
      changes.stack_mode = Above;
      // X accepts a sibling only together with a stack mode, so both mask bits are set.
      XConfigureWindow(dpy, xid, CWSibling | CWStackMode, &changes);
   } else {
      XRaiseWindow(dpy, xid);
   }

   XEvent ev = {};
   ev.xclient.type = ClientMessage;
   ev.xclient.window = xid;
   ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
   ev.xclient.format = 32;
   ev.xclient.data.l[0] = 2;   // the request comes from a pager: honoured as the user's
   ev.xclient.data.l[1] = static_cast<long>(time);
   ev.xclient.data.l[2] = 0;
   XSendEvent(dpy, DefaultRootWindow(dpy), False,
              SubstructureRedirectMask | SubstructureNotifyMask, &ev);
   // Xlib buffers requests; flushing sends them now instead of at some later Xlib call.
   XFlush(dpy);
}

} // namespace XUtils
} // namespace lui

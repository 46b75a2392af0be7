/*
 * Bringing a top-level window to the front on X: the window is raised and the window
 * manager is asked, as a pager would ask it, to make it the active window with the
 * given server time, so that its focus-stealing rules let the request through.
 */
#ifndef RODEVIVEROZ_LUI_X_RAISE_H
#define RODEVIVEROZ_LUI_X_RAISE_H

#include <gdkmm/window.h>

namespace lui {
namespace XUtils {

// sibling, when set, is the window the raised one goes just above; time is an X
// server time (gdk_x11_get_server_time).
void RaiseWindow(const Glib::RefPtr<Gdk::Window> &window,
                 const Glib::RefPtr<Gdk::Window> &sibling, guint32 time);

} // namespace XUtils
} // namespace lui

#endif

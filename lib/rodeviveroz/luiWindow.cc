// The window's own bookkeeping: mode, monitors, the plain geometry full screen returns to.
#include "luiWindow.h"

#include <gdkmm/screen.h>
#include <glibmm/main.h>
#include <gtkmm/fixed.h>

#include "luiWindowFullscreen.h"

// Last: Xlib's macros (Bool, Status) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>

namespace lui {

Window::Window()
   : fullscreenMgr_(std::make_unique<cui::FullscreenMgr>(*this))
{
}

Window::~Window()
{
   // The idle handler of GetMonitors captures this and must not run once the window is gone.
   monitorsDrop_.disconnect();
   // The dialogs are transient for this window: they go while it is still whole.
   DeleteAllDlgs();
}

// Only records the mode. Any mode but WINDOW_NORMAL stops on_configure_event from updating
// normalGeometry_, and RepositionFSToolbar acts in WINDOW_FULLSCREEN alone.
void
Window::SetWindowMode(WindowMode mode)
{
   windowMode_ = mode;
}

// Reads the monitors once per burst of calls: the first call fills the cache, and an idle handler
// drops it when control returns to the main loop. The high priority drops it before ordinary
// events are handled, so these see a changed layout.
std::vector<Gdk::Rectangle>
Window::GetMonitors() const
{
   if (monitorsRead_) {
      return monitors_;
   }
   monitors_ = ReadMonitors();
   monitorsRead_ = true;
   monitorsDrop_ = Glib::signal_idle().connect(
      [this]() {
         monitorsRead_ = false;
         monitors_.clear();
         // False removes the handler; the next read connects a new one.
         return false;
      },
      Glib::PRIORITY_HIGH);
   return monitors_;
}

std::vector<Gdk::Rectangle>
Window::ReadMonitors() const
{
   std::vector<Gdk::Rectangle> out;
   Glib::RefPtr<const Gdk::Screen> screen = get_screen();
   if (!screen) {
      return out;
   }
   // GDK asks RandR first, which knows only the first screen of a server whose screens
   // Xinerama joins: Xinerama's list wins where it is longer.
   Display *dpy = GDK_SCREEN_XDISPLAY(const_cast<GdkScreen *>(screen->gobj()));
   int eventBase = 0, errorBase = 0, count = 0;
   if (XineramaQueryExtension(dpy, &eventBase, &errorBase) && XineramaIsActive(dpy)) {
      XineramaScreenInfo *info = XineramaQueryScreens(dpy, &count);
      if (info != nullptr) {
         // If GDK reports 1 monitor and Xinerama 2, the two Xinerama rectangles are returned; with
         // equal counts GDK's are used.
         if (count > screen->get_n_monitors()) {
            for (int i = 0; i < count; i++) {
               out.emplace_back(info[i].x_org, info[i].y_org, info[i].width, info[i].height);
            }
         }
         XFree(info);
         if (!out.empty()) {
            return out;
         }
      }
   }
   int n = screen->get_n_monitors();
   for (int i = 0; i < n; i++) {
      Gdk::Rectangle r;
      screen->get_monitor_geometry(i, r);
      out.push_back(r);
   }
   return out;
}

// The window's centre decides. With two monitors 1280 wide side by side, a window at x 1000 that
// is 800 wide has its centre at 1400 and is on monitor 1. The far edges are exclusive, so a shared
// edge belongs to one monitor. The result is 0 also when no monitor matches or the list is empty.
int
Window::GetMonitorAtWindow() const
{
   std::vector<Gdk::Rectangle> monitors = GetMonitors();
   Gdk::Rectangle g = GetCurrentGeometry();
   int cx = g.get_x() + g.get_width() / 2, cy = g.get_y() + g.get_height() / 2;
   for (size_t i = 0; i < monitors.size(); i++) {
      const Gdk::Rectangle &m = monitors[i];
      if (cx >= m.get_x() && cx < m.get_x() + m.get_width() && cy >= m.get_y() &&
          cy < m.get_y() + m.get_height()) {
         return static_cast<int>(i);
      }
   }
   return 0;
}

Gdk::Rectangle
Window::GetCurrentGeometry() const
{
   Gdk::Rectangle r;
   Glib::RefPtr<const Gdk::Window> gw = get_window();
   if (!gw) {
      return r;
   }
   int x = 0, y = 0, w = 0, h = 0, d = 0;
   gw->get_root_origin(x, y);
   // The position from get_geometry is relative to the parent and is parked in r unused; only the
   // size is taken, beside the root position read above.
   gw->get_geometry(r.gobj()->x, r.gobj()->y, w, h, d);
   return Gdk::Rectangle(x, y, w, h);
}

void
Window::RepositionFSToolbar()
{
   Gtk::Widget *toolbar = GetFullscreenToolbar();
   if (toolbar == nullptr || windowMode_ != WINDOW_FULLSCREEN) {
      return;
   }
   auto *fixed = dynamic_cast<Gtk::Fixed *>(toolbar->get_parent());
   std::vector<Gdk::Rectangle> monitors = GetMonitors();
   if (fixed == nullptr || monitors.empty()) {
      return;
   }
   // The chosen monitor may have gone since it was picked; the first one then stands in.
   int index = monitorIndex_ >= 0 && static_cast<size_t>(monitorIndex_) < monitors.size()
                  ? monitorIndex_ : 0;
   const Gdk::Rectangle &m = monitors[index];
   Gdk::Rectangle win = GetCurrentGeometry();
   int width = toolbar->size_request().width;
   // Positions in the Fixed count from the window's corner. For a monitor at x 1280 that is 1280
   // wide, a window at 0 and a toolbar of 400, x is 1280 + 440 = 1720.
   fixed->move(*toolbar, m.get_x() - win.get_x() + (m.get_width() - width) / 2,
               m.get_y() - win.get_y());
}

bool
Window::on_configure_event(GdkEventConfigure *event)
{
   bool result = Gtk::Window::on_configure_event(event);
   Glib::RefPtr<Gdk::Window> gw = get_window();
   // Both tests are needed, as the window manager can maximize or iconify a window whose mode is
   // still WINDOW_NORMAL, and that size must not replace the plain one.
   if (windowMode_ == WINDOW_NORMAL && gw &&
       (gw->get_state() & (Gdk::WINDOW_STATE_FULLSCREEN | Gdk::WINDOW_STATE_MAXIMIZED |
                           Gdk::WINDOW_STATE_ICONIFIED)) == 0) {
      int x = 0, y = 0;
      gw->get_root_origin(x, y);
      normalGeometry_ = Gdk::Rectangle(x, y, event->width, event->height);
   }
   return result;
}

} // namespace lui

// The main window's full screen: entering and leaving, further monitors, the buttons
// for switching VMs, leaving when input is released, and full screen by geometry.
#include <gdkmm/screen.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <vector>

#include "cuiText.h"
#include "msg.h"
#include "window.h"

// Last: Xlib's macros (Bool, Status) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xinerama.h>

namespace lumet {

namespace {

/*
 * The release-input hint of the first full screen, below the Restore button: the button
 * lives in the full-screen bar, which slides in and out of the top edge, and the hint
 * follows it (at the top edge while the bar is away), never where the window once was.
 */
class GrabTip : public Gtk::Window {
public:
   // bar: the widget that lays the sliding bar out (none: the button alone is followed).
   GrabTip(Gtk::Widget &button, Gtk::Widget *bar, const Glib::ustring &text)
      : Gtk::Window(Gtk::WINDOW_POPUP), button_(button), label_(text)
   {
      set_border_width(4);
      add(label_);
      label_.show();
      // The bar's box lays its sliding part out again whenever it moves.
      if (bar != nullptr) {
         cnx_.push_back(bar->signal_size_allocate().connect(
            sigc::hide(sigc::mem_fun(*this, &GrabTip::Follow)), true));
      }
      cnx_.push_back(button.signal_size_allocate().connect(
         sigc::hide(sigc::mem_fun(*this, &GrabTip::Follow)), true));
      cnx_.push_back(button.signal_map().connect(sigc::mem_fun(*this, &GrabTip::Follow)));
      cnx_.push_back(button.signal_unmap().connect(sigc::mem_fun(*this, &GrabTip::hide)));
      Follow();
   }
   ~GrabTip() override
   {
      for (sigc::connection &c : cnx_) {
         c.disconnect();
      }
   }

private:
   void Follow()
   {
      Glib::RefPtr<Gdk::Window> bw = button_.get_window();
      if (!button_.is_mapped() || !bw) {
         hide();
         return;
      }
      int x = 0, y = 0;
      bw->get_origin(x, y);
      Gtk::Allocation a = button_.get_allocation();
      if (!button_.get_has_window()) {
         x += a.get_x();
         y += a.get_y();
      }
      // While the bar is away the button is above its monitor's top edge: the hint waits
      // at that edge, under the place the button slides in to.
      Glib::RefPtr<Gdk::Screen> screen = button_.get_screen();
      Gdk::Rectangle m;
      screen->get_monitor_geometry(screen->get_monitor_at_point(x + a.get_width() / 2,
                                                                 y + a.get_height()),
                                   m);
      int below = std::max(y + a.get_height(), m.get_y());
      // Kept on the monitor: the Restore button sits at its right edge.
      int width = size_request().width;
      x = std::max(m.get_x(), std::min(x, m.get_x() + m.get_width() - width));
      move(x, below);
      show();
   }

   Gtk::Widget &button_;
   Gtk::Label label_;
   std::vector<sigc::connection> cnx_;
};

} // namespace

void
Window::SetFullscreen(bool on)
{
   if (!on && GetWindowMode() == WINDOW_FULLSCREEN && !leaveFullscreenRequested.empty()) {
      // A window that shows another program's view full screen: leaving full screen
      // gives the view back to that program, which does the rest.
      leaveFullscreenRequested.emit();
      return;
   }
   size_t monitors = GetMonitors().size();
   if (on) {
      // The window manager's request goes first: what the view and the actions change
      // below is local work that needs nothing from the server, and every round trip it
      // made (the console's grab, the tool bars) would hold the request back. The
      // monitor that holds the window, counted as the window's monitor list counts; with
      // one monitor there is nothing to ask the server.
      GetFullscreenMgr()->StartFullscreen(monitors >= 2 ? GetMonitorAtWindow() : 0);
   }

   view->SetFullscreen(on);
   view->SetMayFitGuest(!on);

   actionGroup->get_action("AddMonitor")->set_visible(on && monitors >= 2);
   actionGroup->get_action("NextVM")->set_visible(on);
   actionGroup->get_action("PreviousVM")->set_visible(on);

   if (!on) {
      DestroyGrabTip();
      toolbarSizeCnx.disconnect();
      multiMonCnx.disconnect();
      GetFullscreenMgr()->LeaveFullscreen();
      SetWindowMode(WINDOW_NORMAL);
      return;
   }

   Gtk::Widget *restore = uiManager ? uiManager->get_widget("/WM/Fullscreen/") : nullptr;
   if (showGrabTip && restore != nullptr) {
      // The release-input hint on the Restore button, once per window.
      grabTip = new GrabTip(*restore, view->GetDrawer(), view->GetGrabString(true));
      showGrabTip = false;
   }

   fullscreenAction->set_visible(!ActiveVMAlwaysMaximized());

   WindowVM *current = view->GetVM();
   if (GetActiveVM() != nullptr && current != nullptr) {
      multiMonCnx.disconnect();
      multiMonCnx =
         current->multiMonChanged.connect(sigc::mem_fun(*this, &Window::UpdateAddMonitor));
      UpdateAddMonitor();
   }

   SetWindowMode(WINDOW_FULLSCREEN);

   Gtk::Widget *toolbar = GetFullscreenToolbar();
   if (monitors >= 2 && toolbar != nullptr) {
      toolbarSizeCnx.disconnect();
      toolbarSizeCnx = toolbar->signal_size_request().connect(
         sigc::hide(sigc::mem_fun(*this, &lui::Window::RepositionFSToolbar)), true);
   }
}

void
Window::DestroyGrabTip()
{
   if (Gtk::Window *tip = grabTip.Get()) {
      grabTip = nullptr;
      delete tip;
   }
}

void
Window::ToggleFullscreen()
{
   SetFullscreen(!GetFullscreen());
}

bool
Window::GetFullscreen() const
{
   return get_realized() && GetWindowMode() == WINDOW_FULLSCREEN;
}

void
Window::OnAddMonitor()
{
   std::list<utf::string> reasons;
   cui::FullscreenMgr *mgr = GetFullscreenMgr();
   if (mgr != nullptr) {
      if (mgr->CanMultiMon(GetActiveVM(), &reasons, true)) {
         mgr->NextTopology();
         SetWindowMode(WINDOW_FULLSCREEN);
         return;
      }
   }
   AddManagedDlg(new lui::DlgErrorList(
      cui::GetLocalString(MSGID(lumet.Window.cantMultiDlg.title) "Cannot use multiple monitors"),
      cui::GetLocalString(MSGID(lumet.Window.cantMultiDlg.header)
                          "This virtual machine cannot use multiple monitors for the "
                          "following reasons:"),
      std::vector<utf::string>(reasons.begin(), reasons.end()),
      cui::GetLocalString(MSGID(lumet.Window.cantMultiDlg.simpleFooter)
                          "See the user's manual if you need help to fix these issues.")));
}

void
Window::UpdateAddMonitor()
{
   Glib::RefPtr<Gtk::Action> action = actionGroup->get_action("AddMonitor");
   if (GetFullscreenMgr()->CanMultiMon(GetActiveVM(), nullptr, false)) {
      action->property_stock_id() = Gtk::StockID("duzo_hardware_video");
      action->property_tooltip() = Glib::ustring(cui::GetLocalString(
         MSGID(lumet.window.canMultiMon.tooltip) "Add a monitor to full screen view"));
   } else {
      action->property_stock_id() = Gtk::StockID("duzo_hardware_video_disabled");
      action->property_tooltip() = Glib::ustring(
         cui::GetLocalString(MSGID(lumet.window.cantMultiMon.tooltip)
                             "Cannot use multiple monitors; click for more info"));
   }
}

void
Window::EnableCyclingButtons(bool enable)
{
   actionGroup->get_action("NextVM")->set_sensitive(enable);
   actionGroup->get_action("PreviousVM")->set_sensitive(enable);
}

void
Window::CycleVM(CycleDirection direction)
{
   if (direction == CYCLE_NEXT) {
      cycleForward.emit();
   } else {
      cycleBackward.emit();
   }
}

void
Window::OnGrabStateChanged()
{
   if (GetWindowMode() == WINDOW_KIOSK) {
      OnKioskGrabStateChanged();
      return;
   }
   if (view->HasMKS() && view->GetGrabState() == 0 && GetOnAllScreens() && GetDlgsSize() == 0) {
      SetFullscreen(false);
   }
}

bool
Window::OverlapsAll(const Gdk::Rectangle &w, const std::vector<Gdk::Rectangle> &screens)
{
   for (const Gdk::Rectangle &s : screens) {
      bool overlap = w.get_x() < s.get_x() + s.get_width() &&
                     s.get_x() < w.get_x() + w.get_width() &&
                     w.get_y() < s.get_y() + s.get_height() &&
                     s.get_y() < w.get_y() + w.get_height();
      if (!overlap) {
         return false;
      }
   }
   return true;
}

bool
Window::GetOnAllScreens() const
{
   Glib::RefPtr<const Gdk::Window> gw = get_window();
   if (!gw) {
      return false;
   }
   GdkWindow *g = const_cast<GdkWindow *>(gw->gobj());
   Display *dpy = GDK_WINDOW_XDISPLAY(g);
   int eventBase = 0, errorBase = 0, count = 0;
   if (!XineramaQueryExtension(dpy, &eventBase, &errorBase) || !XineramaIsActive(dpy)) {
      return true;
   }
   XineramaScreenInfo *info = XineramaQueryScreens(dpy, &count);
   if (info == nullptr || count < 0) {
      if (info != nullptr) {
         XFree(info);
      }
      return true;
   }
   int x = 0, y = 0, wx = 0, wy = 0, w = 0, h = 0, d = 0;
   const_cast<Gdk::Window *>(gw.operator->())->get_origin(x, y);
   gw->get_geometry(wx, wy, w, h, d);
   std::vector<Gdk::Rectangle> screens;
   for (int i = 0; i < count; i++) {
      screens.emplace_back(info[i].x_org, info[i].y_org, info[i].width, info[i].height);
   }
   XFree(info);
   return OverlapsAll(Gdk::Rectangle(x, y, w, h), screens);
}

void
Window::DecorationOffset(int originX, int originY, int frameX, int frameY, int insideX,
                         int insideY, const Glib::ustring &wmName, int &dx, int &dy)
{
   dx = originX - frameX;
   dy = originY - frameY;
   if ((dx != 0 || dy != 0) && wmName != "KWin") {
      dx = insideX;
      dy = insideY;
   }
}

void
Window::LegacyFullscreen(bool on)
{
   Glib::RefPtr<Gdk::Window> gw = get_window();
   if (!gw) {
      return;
   }
   if (on) {
      int gx = 0, gy = 0, w = 0, h = 0, d = 0;
      gw->get_geometry(gx, gy, w, h, d);
      legacyRect.set_width(w);
      legacyRect.set_height(h);
      Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
      Gdk::Rectangle m;
      screen->get_monitor_geometry(screen->get_monitor_at_window(gw), m);

      int ox = 0, oy = 0, fx = 0, fy = 0;
      gw->get_origin(ox, oy);
      legacyRect.set_x(ox);
      legacyRect.set_y(oy);
      gw->get_root_origin(fx, fy);
      int dx = 0, dy = 0;
      DecorationOffset(ox, oy, fx, fy, gx, gy,
                       gdk_x11_screen_get_window_manager_name(screen->gobj()), dx, dy);
      legacyRect.set_x(legacyRect.get_x() - dx);
      legacyRect.set_y(legacyRect.get_y() - dy);
      m.set_x(m.get_x() - dx);
      m.set_y(m.get_y() - dy);

      move(m.get_x(), m.get_y());
      set_size_request(m.get_width(), m.get_height());
      set_resizable(false);
   } else {
      set_size_request(-1, -1);
      set_resizable(true);
      XSizeHints hints = {};
      hints.flags = 0;
      XSetWMNormalHints(GDK_WINDOW_XDISPLAY(gw->gobj()), GDK_WINDOW_XID(gw->gobj()), &hints);
      move(legacyRect.get_x(), legacyRect.get_y());
      resize(legacyRect.get_width(), legacyRect.get_height());
   }
}

GtkWidget *
Window::GetFullscreenDrawer() const
{
   Gtk::Widget *drawer = view->GetDrawer();
   return drawer != nullptr ? drawer->gobj() : nullptr;
}

Gtk::Widget *
Window::GetFullscreenToolbar() const
{
   return view->GetToolbar();
}

} // namespace lumet

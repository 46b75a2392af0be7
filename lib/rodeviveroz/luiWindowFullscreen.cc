// Full screen through the window manager's EWMH states, by geometry where it lacks the
// monitor list.
#include "luiWindowFullscreen.h"

#include <algorithm>

#include "cuiText.h"
#include "luiWindow.h"
#include "msg.h"

// Last: Xlib's macros (Bool, Status) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace cui {

FullscreenMgr::FullscreenMgr(lui::Window &window)
   : window_(window)
{
}

FullscreenMgr::~FullscreenMgr() = default;

// A VM registered again gets its slot replaced, and a null VM is ignored. The slot is kept rather
// than its answer, so each query sees what the guest reports at that moment.
void
FullscreenMgr::RegisterVM(VM *vm, const CapsSlot &caps)
{
   if (vm != nullptr) {
      caps_[vm] = caps;
   }
}

void
FullscreenMgr::UnregisterVM(VM *vm)
{
   caps_.erase(vm);
   if (fittedVM_ == vm) {
      fittedVM_ = nullptr;   // the key may come back as another VM's
   }
}

// The box also covers gaps between monitors, and indices outside the list are skipped. 1920x1080
// at 0,0 and 1280x1024 at 1920,0 give 3200x1080 at 0,0. With no valid index the result is 0x0,
// which FitGuest takes as nothing to fit.
Gdk::Rectangle
FullscreenMgr::Union(const std::vector<Gdk::Rectangle> &monitors, const std::vector<int> &which)
{
   bool any = false;
   int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
   for (int i : which) {
      if (i < 0 || static_cast<size_t>(i) >= monitors.size()) {
         continue;
      }
      const Gdk::Rectangle &m = monitors[i];
      if (!any) {
         x0 = m.get_x(), y0 = m.get_y();
         x1 = x0 + m.get_width(), y1 = y0 + m.get_height();
         any = true;
      } else {
         x0 = std::min(x0, m.get_x());
         y0 = std::min(y0, m.get_y());
         x1 = std::max(x1, m.get_x() + m.get_width());
         y1 = std::max(y1, m.get_y() + m.get_height());
      }
   }
   return Gdk::Rectangle(x0, y0, x1 - x0, y1 - y0);
}

// Interning with FALSE creates the atom if needed and leaves it in GDK's cache, which
// SendFullscreenMonitors relies on.
bool
FullscreenMgr::WMHas(const char *atom) const
{
   Glib::RefPtr<const Gdk::Screen> screen = window_.get_screen();
   return screen && gdk_x11_screen_supports_net_wm_hint(
                       const_cast<GdkScreen *>(screen->gobj()), gdk_atom_intern(atom, FALSE));
}

void
FullscreenMgr::StartFullscreen(int monitor)
{
   int n = static_cast<int>(window_.GetMonitors().size());
   // An index outside the list falls back to the first monitor.
   start_ = monitor >= 0 && monitor < n ? monitor : 0;
   topologyIndex_ = 0;
   on_ = true;
   Apply();
}

void
FullscreenMgr::NextTopology()
{
   if (!on_) {
      return;
   }
   // At least 1, so that an empty monitor list cannot make the modulo divide by zero. With three
   // monitors the index runs 0, 1, 2, 0.
   size_t n = std::max<size_t>(window_.GetMonitors().size(), 1);
   topologyIndex_ = (topologyIndex_ + 1) % n;
   Apply();
}

// Needs a realized window, a non-empty list and indices valid in GetMonitors; Apply checks the
// realization before calling.
void
FullscreenMgr::SendFullscreenMonitors(const std::vector<int> &which)
{
   // The monitors at the top, bottom, left and right edges of the union.
   std::vector<Gdk::Rectangle> monitors = window_.GetMonitors();
   // The comparisons are strict, so on a tie the earlier entry stays. For two 1920x1080 monitors
   // side by side and the list {0, 1}, top, bottom and left stay 0 and right becomes 1.
   int top = which[0], bottom = which[0], left = which[0], right = which[0];
   for (int i : which) {
      const Gdk::Rectangle &m = monitors[i];
      if (m.get_y() < monitors[top].get_y()) top = i;
      if (m.get_y() + m.get_height() > monitors[bottom].get_y() + monitors[bottom].get_height())
         bottom = i;
      if (m.get_x() < monitors[left].get_x()) left = i;
      if (m.get_x() + m.get_width() > monitors[right].get_x() + monitors[right].get_width())
         right = i;
   }
   Glib::RefPtr<Gdk::Window> gw = window_.get_window();
   Display *dpy = GDK_WINDOW_XDISPLAY(gw->gobj());
   XEvent ev = {};
   ev.xclient.type = ClientMessage;
   ev.xclient.window = GDK_WINDOW_XID(gw->gobj());
   // GDK's cache of atoms: WMHas has just interned this one there, so no round trip.
   ev.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(
      gw->get_display()->gobj(), "_NET_WM_FULLSCREEN_MONITORS");
   ev.xclient.format = 32;
   ev.xclient.data.l[0] = top;
   ev.xclient.data.l[1] = bottom;
   ev.xclient.data.l[2] = left;
   ev.xclient.data.l[3] = right;
   ev.xclient.data.l[4] = 1;   // a normal application
   // Sent to the root window with the substructure masks, which is how the window manager receives
   // requests from clients.
   XSendEvent(dpy, DefaultRootWindow(dpy), False,
              SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

void
FullscreenMgr::Apply()
{
   std::vector<Gdk::Rectangle> monitors = window_.GetMonitors();
   int n = static_cast<int>(monitors.size());
   topology_.clear();
   topology_.push_back(start_);
   // Starting at monitor 1 of three with index 2, this gives {1, 2, 0}. The k < n bound keeps a
   // monitor from being listed twice if the list has shrunk since the index was set.
   for (int k = 1; k <= static_cast<int>(topologyIndex_) && k < n; k++) {
      topology_.push_back((start_ + k) % n);
   }
   window_.SetMonitorIndex(start_);
   bool several = topology_.size() > 1;
   // Before realization there is no X window to name in the message, so several monitors are then
   // covered by geometry as well.
   bool realized = static_cast<bool>(window_.get_window());

   if (several && !(realized && WMHas("_NET_WM_FULLSCREEN_MONITORS"))) {
      // No monitor list at the window manager: cover the union by geometry.
      Gdk::Rectangle u = Union(monitors, topology_);
      // The full-screen state has to go first, since the window manager, not the client, sets the
      // geometry while it is on.
      window_.unfullscreen();
      window_.set_decorated(false);
      window_.move(u.get_x(), u.get_y());
      window_.resize(u.get_width(), u.get_height());
      byGeometry_ = true;
      return;
   }
   // Coming from a topology made by geometry, the window gets back the decorations taken off
   // there.
   if (byGeometry_) {
      window_.set_decorated(true);
      byGeometry_ = false;
   }
   if (realized && WMHas("_NET_WM_FULLSCREEN_MONITORS")) {
      // The list is sent for a single monitor too, so that it replaces a wider one from an earlier
      // topology.
      SendFullscreenMonitors(several ? topology_ : std::vector<int>{start_});
   } else if (!several && n > 0) {
      // The window manager puts the window full screen on the monitor it is on.
      const Gdk::Rectangle &m = monitors[start_];
      window_.move(m.get_x(), m.get_y());
   }
   window_.fullscreen();
}

void
FullscreenMgr::LeaveFullscreen()
{
   // Without this, a call on a plain window would put it back to the remembered geometry.
   if (!on_) {
      return;
   }
   on_ = false;
   topology_.clear();
   if (byGeometry_) {
      window_.set_decorated(true);
      byGeometry_ = false;
   }
   window_.unfullscreen();
   const Gdk::Rectangle &g = window_.GetNormalGeometry();
   // A geometry without a size means none was recorded, and the window manager's choice then
   // stands.
   if (g.get_width() > 0 && g.get_height() > 0) {
      window_.resize(g.get_width(), g.get_height());
      window_.move(g.get_x(), g.get_y());
   }
}

// Reasons are appended to whatever the list already holds. With one monitor and a guest limited to
// one display, forDialog yields both reasons, otherwise only the first.
bool
FullscreenMgr::CanMultiMon(VM *vm, std::list<utf::string> *reasons, bool forDialog) const
{
   bool can = true;
   auto add = [&](const utf::string &why) {
      can = false;
      if (reasons != nullptr) {
         reasons->push_back(why);
      }
      return !forDialog;   // true: stop at the first reason
   };
   size_t monitors = window_.GetMonitors().size();
   if (monitors < 2 &&
       add(GetLocalString(MSGID(cui.fullscreen.oneMonitor) "The host has only one monitor."))) {
      return false;
   }
   auto it = vm != nullptr ? caps_.find(vm) : caps_.end();
   // This and the unknown case below return even for a dialog, because the later checks need the
   // VM's reported abilities.
   if (it == caps_.end()) {
      add(GetLocalString(MSGID(cui.fullscreen.noVM) "No virtual machine is shown."));
      return false;
   }
   MultiMonCaps caps = it->second();
   if (!caps.known) {
      add(GetLocalString(MSGID(cui.fullscreen.unknown)
                         "The virtual machine has not reported what its displays can do."));
      return false;
   }
   if (!caps.canSetResolution &&
       add(GetLocalString(MSGID(cui.fullscreen.noResolutionSet)
                          "The guest operating system cannot change its screen resolution."))) {
      return false;
   }
   if (caps.maxDisplays < 2 &&
       add(Format(MSGID(cui.fullscreen.tooFewDisplays)
                  "The virtual machine can use only %u display, the host has %u monitors.",
                  caps.maxDisplays, static_cast<unsigned int>(monitors)))) {
      return false;
   }
   // False here when a dialog's reasons were collected without stopping.
   return can;
}

} // namespace cui

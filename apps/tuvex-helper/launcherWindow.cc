#include "launcherWindow.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <glibmm/main.h>

#include "cuiText.h"
#include "log.h"
#include "luiTuvexSupport.h"
#include "msg.h"

namespace tuvexHelper {

namespace {

constexpr unsigned kHideMs = 3000;

utf::string
PinActiveTooltip()
{
   return cui::GetLocalString(MSGID(tuvexHelper.pin.activeTooltip) "Hide Menus");
}

utf::string
PinInactiveTooltip()
{
   return cui::GetLocalString(MSGID(tuvexHelper.pin.inactiveTooltip) "Always Show Menus");
}

Rect
ToRect(const Gdk::Rectangle &r)
{
   return {r.get_x(), r.get_y(), r.get_width(), r.get_height()};
}

} // namespace

LauncherWindow::LauncherWindow(IPCTuvexDaemon &dispatcher)
   : Gtk::Window(Gtk::WINDOW_TOPLEVEL), dispatcher_(dispatcher), box_(false, 0),
     handleBox_(false, 0),
     dragLabel_(cui::GetLocalString(MSGID(tuvexHelper.dragHandle.title) "Tuvex Menus")),
     pinImage_(lui::pixbuf::Get(lui::pixbuf::sWmPin, Gtk::ICON_SIZE_MENU)),
     prefs_(std::make_unique<Prefs>())
{
   set_decorated(false);
   set_resizable(false);
   set_skip_pager_hint(true);
   set_skip_taskbar_hint(true);
   set_title("Tuvex Launcher");
   set_type_hint(Gdk::WINDOW_TYPE_HINT_MENU);
   set_keep_above(true);
   signal_show().connect(sigc::mem_fun(*this, &LauncherWindow::stick));

   add(box_);
   box_.pack_start(handleItem_, true, true, 0);
   handleItem_.select();
   handleItem_.add(handleBox_);
   dragHandle_.set_visible_window(false);
   dragHandle_.set_above_child(true);
   dragHandle_.add_events(Gdk::POINTER_MOTION_MASK | Gdk::BUTTON_PRESS_MASK |
                          Gdk::BUTTON_RELEASE_MASK);
   dragHandle_.set_tooltip_text(
      cui::GetLocalString(MSGID(tuvexHelper.dragHandle.tooltip) "Drag to move"));
   dragHandle_.add(dragLabel_);
   handleBox_.pack_start(dragHandle_, true, true, 5);
   pin_.set_relief(Gtk::RELIEF_NONE);
   pin_.set_can_focus(false);
   pin_.set_can_default(false);
   // No frame around the pin image: the handle stays one line high.
   GtkRcStyle *rc = gtk_widget_get_modifier_style(GTK_WIDGET(pin_.gobj()));
   rc->xthickness = 0;
   rc->ythickness = 0;
   gtk_widget_modify_style(GTK_WIDGET(pin_.gobj()), rc);
   pin_.add(pinImage_);
   pin_.set_tooltip_text(PinInactiveTooltip());
   handleBox_.pack_start(pin_, false, false, 0);
   box_.show_all();

   dragHandle_.signal_button_press_event().connect(
      sigc::mem_fun(*this, &LauncherWindow::OnHandlePress), false);
   dragHandle_.signal_motion_notify_event().connect(
      sigc::mem_fun(*this, &LauncherWindow::OnHandleMotion), false);
   dragHandle_.signal_button_release_event().connect(
      sigc::mem_fun(*this, &LauncherWindow::OnHandleRelease), false);
   pin_.signal_toggled().connect(sigc::mem_fun(*this, &LauncherWindow::OnPinToggled));

   GdkWindowAttr attr = {};
   attr.x = 0;
   attr.y = 0;
   attr.width = kStripWidth;
   attr.height = kStripHeight;
   attr.wclass = GDK_INPUT_ONLY;
   attr.window_type = GDK_WINDOW_TEMP;
   attr.override_redirect = TRUE;
   attr.event_mask = GDK_ENTER_NOTIFY_MASK;
   strip_ = gdk_window_new(gdk_get_default_root_window(), &attr,
                           GDK_WA_X | GDK_WA_Y | GDK_WA_NOREDIR);
   gdk_window_set_keep_above(strip_, TRUE);
   gdk_window_add_filter(strip_, &LauncherWindow::StripFilter, this);
   gdk_window_add_filter(gdk_get_default_root_window(), &LauncherWindow::RootFilter, this);

   keysChangedId_ = g_signal_connect(gdk_keymap_get_default(), "keys_changed",
                                     G_CALLBACK(&LauncherWindow::OnKeysChanged), this);

   dispatcher_.vmAdded.connect(sigc::mem_fun(*this, &LauncherWindow::OnVMAdded));
   dispatcher_.vmRemoved.connect(sigc::mem_fun(*this, &LauncherWindow::OnVMRemoved));
   dispatcher_.menuClosed.connect(sigc::mem_fun(*this, &LauncherWindow::OnMenuClosed));
   dispatcher_.nothingHeld.connect([this] {
      Glib::signal_idle().connect(sigc::mem_fun(*this, &LauncherWindow::QuitIfEmpty));
   });

   GrabHotKey();
}

LauncherWindow::~LauncherWindow()
{
   hideTimer_.disconnect();
   g_signal_handler_disconnect(gdk_keymap_get_default(), keysChangedId_);
   if (grabbedKeycode_ >= 0) {
      GrabKey(grabbedKeycode_, ShiftMask | ControlMask, false);
   }
   gdk_window_remove_filter(gdk_get_default_root_window(), &LauncherWindow::RootFilter, this);
   gdk_window_remove_filter(strip_, &LauncherWindow::StripFilter, this);
   gdk_window_destroy(strip_);
   prefs_.reset();
}

int
LauncherWindow::GetMonitor()
{
   Glib::RefPtr<Gdk::Window> w = get_window();
   return w ? get_screen()->get_monitor_at_window(w) : 0;
}

/* The hot key. */

void
LauncherWindow::OnKeysChanged(GdkKeymap *, gpointer self)
{
   static_cast<LauncherWindow *>(self)->GrabHotKey();
}

void
LauncherWindow::UpdateLockMasks()
{
   Display *dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
   capsLockMask_ = numLockMask_ = scrollLockMask_ = 0;
   XModifierKeymap *map = XGetModifierMapping(dpy);
   if (map == nullptr) {
      return;
   }
   for (int i = 0; i < 8; i++) {
      for (int k = 0; k < map->max_keypermod; k++) {
         KeyCode kc = map->modifiermap[i * map->max_keypermod + k];
         if (kc == 0) {
            continue;
         }
         KeySym sym = XkbKeycodeToKeysym(dpy, kc, 0, 0);
         if (sym == XK_Num_Lock) {
            numLockMask_ = 1u << i;
         } else if (sym == XK_Caps_Lock) {
            capsLockMask_ = 1u << i;
         } else if (sym == XK_Scroll_Lock) {
            scrollLockMask_ = 1u << i;
         }
      }
   }
   XFreeModifiermap(map);
}

bool
LauncherWindow::GrabKey(int keycode, unsigned modifiers, bool grab)
{
   Display *dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
   ::Window root = DefaultRootWindow(dpy);
   const unsigned locks[8] = {
      0, numLockMask_, capsLockMask_, scrollLockMask_, numLockMask_ | capsLockMask_,
      numLockMask_ | scrollLockMask_, capsLockMask_ | scrollLockMask_,
      numLockMask_ | capsLockMask_ | scrollLockMask_,
   };
   gdk_error_trap_push();
   for (unsigned lock : locks) {
      if (grab) {
         XGrabKey(dpy, keycode, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
      } else {
         XUngrabKey(dpy, keycode, modifiers | lock, root);
      }
   }
   gdk_flush();
   return gdk_error_trap_pop() == 0;
}

void
LauncherWindow::GrabHotKey()
{
   UpdateLockMasks();
   if (grabbedKeycode_ >= 0) {
      GrabKey(grabbedKeycode_, ShiftMask | ControlMask, false);
   }
   Display *dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
   grabbedKeycode_ = XKeysymToKeycode(dpy, XK_V);
   if (!GrabKey(grabbedKeycode_, ShiftMask | ControlMask, true)) {
      if (!grabFailureLogged_) {
         Log("Unable to grab key binding. It may be in use by another application.\n");
      }
      grabFailureLogged_ = true;
      grabbedKeycode_ = -1;
   } else {
      grabFailureLogged_ = false;
   }
}

GdkFilterReturn
LauncherWindow::RootFilter(GdkXEvent *xev, GdkEvent *, gpointer self)
{
   auto *e = static_cast<XEvent *>(xev);
   auto *w = static_cast<LauncherWindow *>(self);
   if (e->type == KeyPress && w->grabbedKeycode_ >= 0 &&
       e->xkey.keycode == static_cast<unsigned>(w->grabbedKeycode_)) {
      w->ShowLauncher(e->xkey.time, true);
   }
   return GDK_FILTER_CONTINUE;
}

GdkFilterReturn
LauncherWindow::StripFilter(GdkXEvent *xev, GdkEvent *, gpointer self)
{
   auto *e = static_cast<XEvent *>(xev);
   if (e->type == EnterNotify) {
      static_cast<LauncherWindow *>(self)->ShowLauncher(e->xcrossing.time, true);
   }
   return GDK_FILTER_CONTINUE;
}

/* Showing and hiding. */

void
LauncherWindow::ShowStrip()
{
   gdk_window_show(strip_);
   gdk_window_raise(strip_);
}

void
LauncherWindow::HideStrip()
{
   gdk_window_hide(strip_);
}

void
LauncherWindow::ShowLauncher(guint32 time, bool grabFocus)
{
   if (visibleButtons_ <= 0) {
      return;
   }
   prefs_->Load(*this);
   HideStrip();
   present(time);
   GdkWindow *itemWindow = GTK_MENU_ITEM(handleItem_.gobj())->event_window;
   if (itemWindow != nullptr) {
      gdk_window_lower(itemWindow);
   }
   if (grabFocus && get_window()) {
      get_window()->focus(time);
   }
}

void
LauncherWindow::ArmHideTimer()
{
   hideTimer_.disconnect();
   hideTimer_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &LauncherWindow::TryHide),
                                               kHideMs);
}

void
LauncherWindow::HideToStrip()
{
   hide();
   if (mode_ != FLOATING) {
      ShowStrip();
   }
}

bool
LauncherWindow::TryHide()
{
   if (menuOpen_ || property_is_active()) {
      return true;
   }
   if (mode_ != FLOATING) {
      HideToStrip();
   }
   return false;
}

bool
LauncherWindow::on_leave_notify_event(GdkEventCrossing *event)
{
   ArmHideTimer();
   return Gtk::Window::on_leave_notify_event(event);
}

bool
LauncherWindow::on_enter_notify_event(GdkEventCrossing *event)
{
   hideTimer_.disconnect();
   return Gtk::Window::on_enter_notify_event(event);
}

void
LauncherWindow::OnMenuClosed()
{
   menuOpen_ = false;
   if (!property_is_active() && mode_ != FLOATING) {
      HideToStrip();
   }
}

bool
LauncherWindow::on_key_press_event(GdkEventKey *event)
{
   if (event->keyval == GDK_Escape && mode_ != FLOATING) {
      hide();
      return true;
   }
   return Gtk::Window::on_key_press_event(event);
}

/* Buttons. */

void
LauncherWindow::OnVMAdded(common::VMHandle *handle)
{
   auto *button = Gtk::manage(new AppsButton(*handle));
   buttons_[handle] = button;
   box_.pack_start(*button, false, false, 0);
   box_.reorder_child(handleItem_, handleAtTop_ ? 0 : -1);
   button->signal_clicked().connect(
      sigc::bind(sigc::mem_fun(*this, &LauncherWindow::OnAppsButtonClicked), handle));
   handle->appsButtonVisibleChanged.connect(
      sigc::bind(sigc::mem_fun(*this, &LauncherWindow::UpdateButtonVisibility), handle));
   UpdateButtonVisibility(handle);
}

void
LauncherWindow::UpdateButtonVisibility(common::VMHandle *handle)
{
   auto it = buttons_.find(handle);
   if (it == buttons_.end()) {
      return;
   }
   AppsButton *button = it->second;
   bool shown = handle->GetAppsButtonVisible();
   if (button->get_visible() == shown) {
      return;
   }
   if (shown) {
      visibleButtons_++;
      button->show();
      ShowStrip();
      ShowLauncher(0, false);
      ArmHideTimer();
   } else {
      visibleButtons_--;
      button->hide();
      if (visibleButtons_ == 0) {
         HideStrip();
         hide();
      }
   }
}

void
LauncherWindow::OnAppsButtonClicked(common::VMHandle *handle)
{
   auto it = buttons_.find(handle);
   if (it == buttons_.end()) {
      return;
   }
   AppsButton *button = it->second;
   int x = 0, y = 0;
   GdkWindow *input = GTK_BUTTON(button->gobj())->event_window;
   if (input != nullptr) {
      gdk_window_get_origin(input, &x, &y);
   }
   Gtk::Allocation a = button->get_allocation();
   handle->ShowAppsMenu(x, y, a.get_width(), a.get_height());
   menuOpen_ = true;
}

void
LauncherWindow::OnVMRemoved(common::VMHandle *handle)
{
   auto it = buttons_.find(handle);
   if (it == buttons_.end()) {
      return;
   }
   AppsButton *button = it->second;
   buttons_.erase(it);
   // A visible button that goes counts as hidden, so the count stays true.
   if (button->get_visible()) {
      visibleButtons_--;
      if (visibleButtons_ == 0) {
         HideStrip();
         hide();
      }
   }
   box_.remove(*button);
   delete button;
   if (buttons_.empty()) {
      // From the main loop, after the handler: a GUI that describes its VM again loses
      // its old button just before it gets the new one.
      Glib::signal_idle().connect(sigc::mem_fun(*this, &LauncherWindow::QuitIfEmpty));
   }
}

bool
LauncherWindow::QuitIfEmpty()
{
   // A launch still waiting for its GUI keeps the daemon, as a VM does.
   if (buttons_.empty() && dispatcher_.GetPendingLaunches().empty() &&
       dispatcher_.GetVMsByConnection().empty() && Gtk::Main::level() > 0) {
      Gtk::Main::quit();
   }
   return false;
}

/* Dragging, the pin, placement. */

bool
LauncherWindow::OnHandlePress(GdkEventButton *event)
{
   if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
      Log("Dragging started\n");
      dragging_ = true;
      int x = 0, y = 0;
      get_position(x, y);
      dragOffsetX_ = static_cast<int>(event->x_root) - x;
      dragOffsetY_ = static_cast<int>(event->y_root) - y;
      hideTimer_.disconnect();
   }
   return false;
}

bool
LauncherWindow::OnHandleMotion(GdkEventMotion *event)
{
   if (dragging_) {
      move(static_cast<int>(event->x_root) - dragOffsetX_,
           static_cast<int>(event->y_root) - dragOffsetY_);
   }
   return false;
}

bool
LauncherWindow::OnHandleRelease(GdkEventButton *event)
{
   if (event->button == 1) {
      Log("Dragging stopped\n");
      dragging_ = false;
      SetPosition(SNAP_AFTER_DRAG, -1);
      hideTimer_.disconnect();
   }
   return false;
}

void
LauncherWindow::OnPinToggled()
{
   if (settingPin_) {
      return;
   }
   SetPosition(pin_.get_active() ? FLOATING : NEAREST_CORNER, -1);
}

// The pin and its tooltip together, whoever moves the launcher: the user's pin, a drag,
// or the preferences.
void
LauncherWindow::ShowPin(bool floating)
{
   pin_.set_active(floating);
   pin_.set_tooltip_text(floating ? PinActiveTooltip() : PinInactiveTooltip());
}

void
LauncherWindow::SetPosition(int requested, int monitor)
{
   Glib::RefPtr<Gdk::Screen> screen = get_screen();
   if (monitor < 0 || monitor >= screen->get_n_monitors()) {
      monitor = get_realized() ? GetMonitor() : 0;
   }
   Rect work = ToRect(lui::XUtils::GetMonitorWorkArea(screen, monitor));
   Gdk::Rectangle geomG;
   screen->get_monitor_geometry(monitor, geomG);
   Rect geom = ToRect(geomG);
   Gtk::Requisition req = size_request();
   int x = 0, y = 0;
   get_position(x, y);
   Rect window{x, y, req.width, req.height};

   PositionMode mode = ResolveMode(static_cast<PositionMode>(requested), window, work);
   settingPin_ = true;
   if (mode == FLOATING) {
      mode_ = FLOATING;
      ShowPin(true);
      HideStrip();
   } else {
      Log("Setting launcher position to %d\n", int(mode));
      Point w = CornerWindowPosition(mode, work, req.width, req.height);
      Point s = CornerStripPosition(mode, geom);
      move(w.x, w.y);
      gdk_window_move(strip_, s.x, s.y);
      ShowPin(false);
      ShowStrip();
      mode_ = mode;
   }
   settingPin_ = false;
   prefs_->Save(*this);
}

void
LauncherWindow::PlaceHandle(bool atTop)
{
   box_.reorder_child(handleItem_, atTop ? 0 : -1);
}

bool
LauncherWindow::on_configure_event(GdkEventConfigure *event)
{
   bool result = Gtk::Window::on_configure_event(event);
   if (event->width != lastWidth_ || event->height != lastHeight_) {
      lastWidth_ = event->width;
      lastHeight_ = event->height;
      SetPosition(mode_, -1);
   }
   Gdk::Rectangle g;
   get_screen()->get_monitor_geometry(GetMonitor(), g);
   bool low = IsLow(handleAtTop_, event->y, event->height, ToRect(g));
   if (low != handleAtTop_) {
      PlaceHandle(low);
      int d = event->height - handleItem_.get_allocation().get_height();
      int x = 0, y = 0;
      get_position(x, y);
      bool wasAtTop = handleAtTop_;
      handleAtTop_ = low;
      if (!dragging_ && mode_ != FLOATING) {
         // Shifting the window keeps the handle under a dragging pointer; a launcher in
         // its corner stays in the corner instead of sliding off the work area.
         SetPosition(mode_, -1);
      } else if (!wasAtTop) {
         move(x, y + d);
         dragOffsetY_ -= d;
      } else {
         move(x, y - d);
         dragOffsetY_ += d;
      }
   }
   return result;
}

} // namespace tuvexHelper

// The main window: construction, title, fitting, the start state and the window
// manager's events. Full screen is in fullScreen.cc, the in-window dialogs in
// windowDialogs.cc.
#include "window.h"

#include <gtkmm/accelgroup.h>
#include <gtkmm/stock.h>
#include <stdio.h>

#include "cuiText.h"
#include "log.h"
#include "msg.h"
#include "productState.h"
#include "luiWindowFullscreen.h"

namespace lumet {

// Hosts the view's widget as the window's one child and turns signals of the view and of the shown
// VM into changes of title, size, full screen and iconified state. A change of VM goes through
// OnVMChanged, which moves the registration with the full-screen manager to the new VM, restores
// or fits the geometry and sets needInitialState. SetInitialState later uses up that flag to enter
// the start mode, once the VM's power state allows it. A VM whose policy demands full screen is
// put there from several handlers: on a change of VM, of policy, of focus and of window state.
Window::Window(WindowView *view_, StartMode mode)
   : view(view_),
     actionGroup(Gtk::ActionGroup::create("WindowActions"))
{
   set_default_size(640, 480);
   add(view->GetWidget());
   view->SetDlgMgr(this);

   ConnectActions();

   property_is_active().signal_changed().connect(
      sigc::mem_fun(*this, &Window::OnIsActiveChanged));
   view->vmChanged.connect(sigc::mem_fun(*this, &Window::OnVMChanged));
   view->vmShown.connect(sigc::mem_fun(*this, &Window::OnVMShown));
   view->fullscreenKeyPressed.connect(sigc::mem_fun(*this, &Window::ToggleFullscreen));
   view->grabStateChanged.connect(sigc::mem_fun(*this, &Window::OnGrabStateChanged));
   view->widgetAdded.connect(sigc::mem_fun(*this, &Window::UpdateFitWindow));
   view->viewModeChanged.connect(sigc::mem_fun(*this, &Window::OnViewModeChanged));

   SetTitle();
   SetStartMode(mode);
   SetFullscreen(false);
   InitParent();
}

// The view's widget is detached before the base class is torn down, since destroying a GTK
// container destroys the children still in it.
Window::~Window()
{
   DestroyGrabTip();
   // The dialogs are transient for this window: they go while it is whole.
   DeleteAllDlgs();
   // The view is the application's.
   remove();
}

void
Window::ConnectActions()
{
   // An empty AccelKey goes to the overload without a key, where GTK falls back on the stock
   // item's accelerator if it has one. The overload with a key is for actions that bring their
   // own, here F11.
   auto add = [this](const Glib::RefPtr<Gtk::Action> &action, const sigc::slot<void> &slot,
                     const Gtk::AccelKey &key = Gtk::AccelKey()) {
      if (key.is_null()) {
         actionGroup->add(action, slot);
      } else {
         actionGroup->add(action, key, slot);
      }
   };
   add(Gtk::Action::create("Iconify", Gtk::StockID("duzo-wm-iconify"),
                           Glib::ustring(cui::GetLocalString(MSGID(lumet.linux.minimize.accel)
                                                             "_Minimize")),
                           Glib::ustring(cui::GetLocalString(MSGID(lumet.linux.minimizeTheWindow)
                                                             "Minimize the window"))),
       sigc::mem_fun(*this, &Gtk::Window::iconify));
   fullscreenAction = Gtk::Action::create(
      "Fullscreen", Gtk::StockID("duzo-wm-maximize"),
      Glib::ustring(cui::GetLocalString(MSGID(lumet.linux.restore.accel) "_Restore")),
      Glib::ustring(cui::GetLocalString(MSGID(lumet.linux.restoreTheWindow)
                                        "Restore the window")));
   add(fullscreenAction, sigc::mem_fun(*this, &Window::ToggleFullscreen),
       Gtk::AccelKey("F11"));
   // The Restore button lives on a toolbar only, whose items carry no accelerator: F11
   // is bound on the window itself.
   Glib::RefPtr<Gtk::AccelGroup> accels = Gtk::AccelGroup::create();
   add_accel_group(accels);
   // The order counts: connect_accelerator needs both the group set here and the accelerator path
   // the action got when it was added to actionGroup above.
   fullscreenAction->set_accel_group(accels);
   fullscreenAction->connect_accelerator();
   add(Gtk::Action::create("AddMonitor", Gtk::StockID("duzo_hardware_video"), "Add _Monitor",
                           "Add a monitor to full screen view"),
       sigc::mem_fun(*this, &Window::OnAddMonitor));
   add(Gtk::Action::create("NextVM", Gtk::Stock::GO_FORWARD, "_Next VM",
                           "Cycle to the next open VM"),
       sigc::bind(sigc::mem_fun(*this, &Window::CycleVM), CYCLE_NEXT));
   add(Gtk::Action::create("PreviousVM", Gtk::Stock::GO_BACK, "_Previous VM",
                           "Cycle to the previous open VM"),
       sigc::bind(sigc::mem_fun(*this, &Window::CycleVM), CYCLE_PREVIOUS));
   EnableCyclingButtons(false);
   add(Gtk::Action::create("Delete", Gtk::StockID("duzo-wm-close"),
                           Glib::ustring(cui::GetLocalString(MSGID(lumet.linux.close.accel)
                                                             "_Close")),
                           Glib::ustring(cui::GetLocalString(MSGID(lumet.linux.closeTheWindow)
                                                             "Close the window"))),
       sigc::mem_fun(*this, &Window::OnDelete));
}

// The null event is acceptable because on_delete_event does not look at its argument. The button
// therefore gets the same kiosk prompt or close handler as the window manager's close.
void
Window::OnDelete()
{
   // The close path of the window manager, without an event.
   on_delete_event(nullptr);
}

// A VM "Web" on the server "lab" gives "Web - lab". An empty host, as for a local VM, leaves the
// name alone, and no VM at all gives the product's name.
void
Window::SetTitle()
{
   WindowVM *current = view->GetVM();
   if (current == nullptr) {
      set_title(ProductState_GetName());
      return;
   }
   utf::string title = current->GetName();
   utf::string host = current->GetServerHost();
   if (!host.empty()) {
      title = title + " - " + host;
   }
   set_title(Glib::ustring(title));
}

// Replaces the whole title, for example with "40% - Web", or "40%" without a VM. The server's host
// is left out, and the text stays until the title is set again.
void
Window::OnProgressChanged(unsigned int percent)
{
   WindowVM *current = view->GetVM();
   if (current != nullptr) {
      set_title(Glib::ustring(cui::Format(MSGID(lumet.linux.FORMAT.UINTSTR) "%u%% - %s",
                                          percent, current->GetName())));
   } else {
      set_title(Glib::ustring(cui::Format(MSGID(lumet.linux.percent.UINT) "%u%%", percent)));
   }
}

void
Window::OnVMChanged()
{
   WindowVM *current = view->GetVM();
   cui::VM *previous = GetActiveVM();
   // A repeated notice for the same VM skips this. Otherwise the old VM is unregistered before the
   // new one is registered below, and also when no VM follows it.
   if (previous != nullptr && (current == nullptr || current->GetCuiVM() != previous)) {
      // The full-screen manager must not keep reading a VM the window no longer shows
      // (which may be gone already: the pointer is only a key here).
      GetFullscreenMgr()->UnregisterVM(previous);
      SetActiveVM(nullptr);
   }
   vm = current;
   if (current == nullptr) {
      needInitialState = false;
      fitWindowCnx.disconnect();
      return;
   }
   SetActiveVM(current->GetCuiVM());
   GetFullscreenMgr()->RegisterVM(current->GetCuiVM(),
                                  sigc::mem_fun(*current, &WindowVM::GetMultiMonCaps));
   needInitialState = true;

   current->stateChanged.connect(sigc::mem_fun(*this, &Window::SetInitialState));
   // The connection is kept so that it can be cut here: a VM shown earlier must not resize the
   // window when its guest's screen changes.
   fitWindowCnx.disconnect();
   fitWindowCnx = current->fitChanged.connect(sigc::mem_fun(*this, &Window::UpdateFitWindow));

   utf::string geometry;
   bool fullscreen = false;
   savedSizeCnx.disconnect();
   // All three must hold: a source is set, it knows this configuration path, and the geometry it
   // filled in is not empty. The same call fills in the full-screen flag.
   bool saved = vmPositionSource &&
                vmPositionSource(current->GetConfigPath(), geometry, fullscreen) &&
                !geometry.empty();
   bool applied = false;
   if (saved) {
      hide();
      // A string GTK refuses counts as none saved: the window fits itself instead.
      applied = parse_geometry(Glib::ustring(geometry));
      if (applied) {
         // GTK takes the size only as the size of a first showing; this window may
         // have been shown before.
         unsigned int width = 0, height = 0;
         // "800x600+10+20" yields 800 and 600. "+10+20" yields one number only, so the position is
         // taken and no size is asked for. The upper bound is the largest signed 16-bit value,
         // which is as far as X11 window sizes can be relied on, and it keeps the casts to int in
         // range.
         if (sscanf(geometry.c_str(), "%ux%u", &width, &height) == 2 && width > 0 &&
             height > 0 && width <= 32767 && height <= 32767) {
            resize(static_cast<int>(width), static_cast<int>(height));
            /*
             * A configure notice of the earlier showing that arrives late sets GTK's idea
             * of the size back, and the window maps at that: once mapped, the saved size
             * is asked for again.
             */
            savedSizeCnx.disconnect();
            int w = static_cast<int>(width), h = static_cast<int>(height);
            // Connected ahead of the default handler by the final false. It disconnects itself, so
            // later mappings keep whatever size the user has given the window, and returning false
            // lets the event go on to other handlers.
            savedSizeCnx = signal_map_event().connect([this, w, h](GdkEventAny *) {
               savedSizeCnx.disconnect();
               resize(w, h);
               return false;
            }, false);
         }
         // Taken only along with a usable geometry; SetInitialState reads it when the VM's state
         // permits.
         restoreFullscreen = fullscreen;
      } else {
         Log("lumetui: ignoring the unusable saved window geometry \"%s\"\n",
             geometry.c_str());
      }
   }
   if (!applied) {
      UpdateFitWindow();
   }

   PresentIfNotIconified();

   current->policyChanged.connect(sigc::mem_fun(*this, &Window::OnAlwaysFullscreenChanged));
   current->tuvexChanged.connect(sigc::mem_fun(*this, &Window::OnTuvexChanged));
   // The VM may be in Tuvex mode already, in which case no signal would come to iconify the
   // window.
   OnTuvexChanged();

   // Read after the window was presented: showing it realizes it, and an unrealized window has no
   // Gdk::Window to ask. A maximized window is turned into a full-screen one, as
   // on_window_state_event does.
   Glib::RefPtr<Gdk::Window> gw = get_window();
   bool maximized = gw && (gw->get_state() & Gdk::WINDOW_STATE_MAXIMIZED) != 0;
   if (current->AlwaysRunMaximized() || maximized) {
      unmaximize();
      SetFullscreen(true);
   }
}

void
Window::OnVMShown()
{
   SetTitle();
   UpdateFitWindow();
}

void
Window::UpdateFitWindow()
{
   WindowVM *current = view->GetVM();
   if (!view->HasMKS() || (current != nullptr && current->IsTuvexOn())) {
      return;
   }
   // A window laid over monitors by geometry keeps their size.
   if (GetWindowMode() == WINDOW_KIOSK || GetFullscreenMgr()->IsByGeometry()) {
      return;
   }
   // The lock covers the measuring alone and is released before the resize. An early return
   // belongs above this line, or the view would stay locked.
   view->SetFitLocked(true);
   Gtk::Requisition req = size_request();
   view->SetFitLocked(false);
   resize(req.width, req.height);
}

void
Window::AddWidget(Gtk::Widget *widget)
{
   view->AddWidget(widget);
   UpdateFitWindow();
}

// Mostly just records the mode, which SetInitialState enters later. A Tuvex start also iconifies
// the window on mapping, so that it does not stay in front while the guest is awaited.
void
Window::SetStartMode(StartMode mode)
{
   startMode = mode;
   if (mode == START_TUVEX) {
      signal_map().connect(sigc::mem_fun(*this, &Gtk::Window::iconify));
   }
}

// Runs on the VM's state changes and returns without effect until the view's VM is the active one
// and its power state is 0. The flag is cleared before the mode is entered, so a state change
// raised on the way cannot enter it again.
void
Window::SetInitialState()
{
   WindowVM *current = view->GetVM();
   if (GetActiveVM() == nullptr || current == nullptr ||
       current->GetCuiVM() != GetActiveVM() || current->GetPowerState() != 0 ||
       !needInitialState) {
      return;
   }
   needInitialState = false;

   // The order of the tests is the precedence. Kiosk wins over a saved full screen, and a saved
   // full screen wins over a Tuvex start: with START_TUVEX and restoreFullscreen set, the window
   // goes full screen and Tuvex is not turned on from here.
   if (startMode == START_KIOSK) {
      SetKioskMode(true);
   } else if (startMode == START_FULLSCREEN || restoreFullscreen) {
      int width = 0, height = 0;
      // The guest's size becomes the normal geometry before full screen is entered, while the
      // position is kept: 640x480 at 10,20 with a 1024x768 guest becomes 1024x768 at 10,20.
      // Without a known resolution the old geometry stands.
      if (current->GetGuestResolution(width, height)) {
         Gdk::Rectangle r = GetNormalGeometry();
         SetNormalGeometry(Gdk::Rectangle(r.get_x(), r.get_y(), width, height));
      }
      SetFullscreen(true);
   } else if (startMode == START_TUVEX) {
      current->tuvexCapChanged.connect(sigc::mem_fun(*this, &Window::OnTuvexCapChanged));
      // The guest may have reported the ability before the connection was made, so the present
      // state is checked at once; a later report arrives through the signal.
      OnTuvexCapChanged();
   } else {
      UpdateFitWindow();
   }
}

void
Window::OnTuvexCapChanged()
{
   WindowVM *current = view->GetVM();
   // The signal also comes when the guest loses the ability, and that case ends here.
   if (GetActiveVM() == nullptr || current == nullptr || !current->GetCanGuestRunTuvex()) {
      return;
   }
   // After the notice that reported the ability has finished.
   Glib::signal_timeout().connect_once(sigc::mem_fun(*current, &WindowVM::TurnTuvexOn), 0);
}

void
Window::OnTuvexChanged()
{
   WindowVM *current = view->GetVM();
   if (current != nullptr && current->IsTuvexOn()) {
      iconify();
   }
}

void
Window::OnViewModeChanged()
{
   Glib::RefPtr<Gdk::Window> gw = get_window();
   if (!gw) {
      return;
   }
   if (view->GetViewMode() == WindowView::VIEW_CONTENT) {
      // "All" together with a function means all but that one.
      gw->set_functions(Gdk::FUNC_ALL | Gdk::FUNC_MAXIMIZE);
   } else {
      gw->set_functions(Gdk::FUNC_ALL);
   }
}

// While the view changes its VM, the view's and the active one can differ until OnVMChanged has
// run. The answer is then no, so one VM's policy is not applied on behalf of another.
bool
Window::ActiveVMAlwaysMaximized() const
{
   WindowVM *current = view->GetVM();
   return GetActiveVM() != nullptr && current != nullptr &&
          current->GetCuiVM() == GetActiveVM() && current->AlwaysRunMaximized();
}

// The property changes on losing focus as well, which the get_value test filters out. Together
// with the iconify in on_window_state_event this enforces the policy: a window that dropped out of
// full screen is put back when it is next active.
void
Window::OnIsActiveChanged()
{
   int mode = view->GetViewMode();
   if (!get_realized() || mode == WindowView::VIEW_CONTENT || mode == WindowView::VIEW_START ||
       !property_is_active().get_value() || view->GetVM() == nullptr ||
       !ActiveVMAlwaysMaximized()) {
      return;
   }
   Warning("Entering fullscreen to enforce policy.\n");
   unmaximize();
   SetFullscreen(true);
}

void
Window::OnAlwaysFullscreenChanged()
{
   WindowVM *current = view->GetVM();
   if (current == nullptr) {
      return;
   }
   utf::string heading =
      cui::GetLocalString(MSGID(lumet.window.appViewChanged.noteText) "Quv Policy Update");
   if (current->AlwaysRunMaximized()) {
      unmaximize();
      SetFullscreen(true);
      current->AddNotification(0, heading,
                               cui::GetLocalString(MSGID(lumet.window.appViewChanged.noteToFull)
                                                   "This Quv instance must now run in full "
                                                   "screen."));
   } else {
      // The end of the requirement does not itself leave full screen; the Restore action is made
      // visible, and leaving is up to the user.
      fullscreenAction->set_visible(true);
      current->AddNotification(
         0, heading,
         cui::GetLocalString(MSGID(lumet.window.appViewChanged.noteFromFull)
                             "This Quv instance is no longer required to run in full screen."));
   }
}

bool
Window::on_delete_event(GdkEventAny *)
{
   if (GetWindowMode() == WINDOW_KIOSK) {
      // Kiosk mode ends only through its exit prompt.
      PromptLeaveKiosk(true);
   } else if (closeHandler) {
      closeHandler();
   } else {
      Log("lumetui: close requested, but nothing handles it\n");
   }
   // True stops GTK's default handling, which would destroy the window; whether it closes is left
   // to the handler.
   return true;
}

bool
Window::on_configure_event(GdkEventConfigure *event)
{
   bool result = lui::Window::on_configure_event(event);
   Glib::RefPtr<Gdk::Window> gw = get_window();
   if (GetWindowMode() == WINDOW_NORMAL && gw &&
       (gw->get_state() & Gdk::WINDOW_STATE_FULLSCREEN) != 0) {
      // Full screen is the program's to set.
      unfullscreen();
   }
   return result;
}

bool
Window::on_window_state_event(GdkEventWindowState *event)
{
   // The base is named as Gtk::Widget, so an override in lui::Window or Gtk::Window is not run.
   bool result = Gtk::Widget::on_window_state_event(event);
   int changed = event->changed_mask;
   int state = event->new_window_state;
   // Holds only when the maximized bit has just been switched on. The unmaximize below brings
   // another event with the bit changed but clear in the new state, so it does not come back into
   // this branch.
   if ((changed & state & GDK_WINDOW_STATE_MAXIMIZED) != 0 &&
       view->GetViewMode() != WindowView::VIEW_START) {
      unmaximize();
      SetFullscreen(true);
   } else if ((changed & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      if ((state & GDK_WINDOW_STATE_FULLSCREEN) == 0) {
         if (GetFullscreenMgr()->IsByGeometry()) {
            // The manager itself traded the window manager's full screen for one over
            // several monitors.
            return result;
         }
         // Iconified before full screen is given up, so that the guest is not left showing in an
         // ordinary window.
         if (ActiveVMAlwaysMaximized()) {
            Warning("Dropping out of fullscreen. Minimizing to enforce policy.\n");
            iconify();
         }
         SetFullscreen(false);
      } else if (view->GetViewMode() == WindowView::VIEW_START ||
                 (GetWindowMode() != WINDOW_FULLSCREEN && GetWindowMode() != WINDOW_KIOSK)) {
         unfullscreen();
      }
   }
   return result;
}

bool
Window::IsIconified() const
{
   Glib::RefPtr<const Gdk::Window> gw = get_window();
   return gw && (gw->get_state() & Gdk::WINDOW_STATE_ICONIFIED) != 0;
}

// An iconified window is left as it is, so a change of VM does not bring it up against the user's
// wish. For a realized window hidden by OnVMChanged, present also shows it again.
void
Window::PresentIfNotIconified()
{
   if (!get_realized()) {
      show();
   } else if (!IsIconified()) {
      present();
   }
}

} // namespace lumet

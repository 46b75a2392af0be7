/*
 * The helper daemon's one window: an undecorated, always-on-top strip of applications
 * buttons (one per VM whose GUI asked for it) under a drag handle and a pin. It hides
 * when not in use; an invisible strip at the monitor's corner and the hot key
 * Ctrl+Shift+V bring it back. Dragged away from a corner (or pinned) it floats and stays
 * up. It follows the dispatcher's signals (the dispatcher outlives it) and ends the main
 * loop when the last VM goes.
 */
#ifndef TUVEX_HELPER_LAUNCHER_WINDOW_H
#define TUVEX_HELPER_LAUNCHER_WINDOW_H

#include <gdk/gdk.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/image.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>

#include "appsButton.h"
#include "ipcTuvexDaemon.h"
#include "launcherGeometry.h"
#include "prefs.h"

namespace tuvexHelper {

class LauncherWindow : public Gtk::Window {
public:
   explicit LauncherWindow(IPCTuvexDaemon &dispatcher);
   ~LauncherWindow() override;

   void ShowLauncher(guint32 time, bool grabFocus);
   void SetPosition(int mode, int monitor);
   void GrabHotKey();

   PositionMode GetPositionMode() const { return mode_; }
   // The monitor the window is on (0 before it is realized).
   int GetMonitor();

protected:
   bool on_key_press_event(GdkEventKey *event) override;
   bool on_enter_notify_event(GdkEventCrossing *event) override;
   bool on_leave_notify_event(GdkEventCrossing *event) override;
   bool on_configure_event(GdkEventConfigure *event) override;

private:
   void OnVMAdded(common::VMHandle *handle);
   void OnVMRemoved(common::VMHandle *handle);
   void OnMenuClosed();
   void UpdateButtonVisibility(common::VMHandle *handle);
   void OnAppsButtonClicked(common::VMHandle *handle);
   bool TryHide();
   void ArmHideTimer();
   void HideToStrip();
   void OnPinToggled();
   void ShowPin(bool floating);
   bool OnHandlePress(GdkEventButton *event);
   bool OnHandleMotion(GdkEventMotion *event);
   bool OnHandleRelease(GdkEventButton *event);
   void PlaceHandle(bool atTop);
   void UpdateLockMasks();
   bool GrabKey(int keycode, unsigned modifiers, bool grab);
   bool QuitIfEmpty();
   void ShowStrip();
   void HideStrip();
   static GdkFilterReturn StripFilter(GdkXEvent *xev, GdkEvent *, gpointer self);
   static GdkFilterReturn RootFilter(GdkXEvent *xev, GdkEvent *, gpointer self);
   static void OnKeysChanged(GdkKeymap *, gpointer self);

   IPCTuvexDaemon &dispatcher_;
   std::map<common::VMHandle *, AppsButton *> buttons_;
   Gtk::VBox box_;
   Gtk::MenuItem handleItem_;
   Gtk::HBox handleBox_;
   Gtk::EventBox dragHandle_;
   Gtk::Label dragLabel_;
   GdkWindow *strip_ = nullptr;
   int visibleButtons_ = 0;
   bool dragging_ = false;
   int dragOffsetX_ = 0, dragOffsetY_ = 0;
   bool handleAtTop_ = true;
   PositionMode mode_ = TOP_LEFT;
   Gtk::ToggleButton pin_;
   Gtk::Image pinImage_;
   std::unique_ptr<Prefs> prefs_;
   int lastWidth_ = 0, lastHeight_ = 0;
   int grabbedKeycode_ = -1;
   bool grabFailureLogged_ = false;
   unsigned capsLockMask_ = 0, numLockMask_ = 0, scrollLockMask_ = 0;
   sigc::connection hideTimer_;
   gulong keysChangedId_ = 0;
   bool menuOpen_ = false;
   bool settingPin_ = false;
};

} // namespace tuvexHelper

#endif

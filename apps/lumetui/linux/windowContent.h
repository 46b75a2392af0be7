/*
 * What the main window needs of the view it holds and of the VM that view shows. The
 * main view and the VM controller are their own classes; the window reaches them only
 * through these two interfaces, so that it is built, and checked, apart from them. The
 * view outlives the window; the VM object lives as long as the view keeps it current and
 * raises each notice on the main loop whenever the value behind it may have changed.
 */
#ifndef LUMET_WINDOW_CONTENT_H
#define LUMET_WINDOW_CONTENT_H

#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/widget.h>
#include <sigc++/sigc++.h>

#include "luiWindowFullscreen.h"
#include "utfString.h"

namespace cui {
class VM;
}
namespace lui {
class DlgMgr;
}

namespace lumet {

class WindowVM {
public:
   virtual ~WindowVM() = default;

   // The UI classes' own object of the VM (the active VM of the window's base).
   virtual cui::VM *GetCuiVM() = 0;
   virtual utf::string GetName() const = 0;
   // The host name of the server the VM runs on; empty for this host's own connection.
   virtual utf::string GetServerHost() const = 0;
   virtual utf::string GetConfigPath() const = 0;
   // cui::power::State: 0 powered on.
   virtual int GetPowerState() const = 0;
   // The managed-VM policy wants the VM always in full screen.
   virtual bool AlwaysRunMaximized() const = 0;
   virtual bool IsTuvexOn() const = 0;
   virtual bool GetCanGuestRunTuvex() const = 0;
   // The operation the view's "TuvexView" action runs.
   virtual void TurnTuvexOn() = 0;
   // The guest's screen size; false while the console has none.
   virtual bool GetGuestResolution(int &width, int &height) const = 0;
   virtual cui::MultiMonCaps GetMultiMonCaps() const = 0;
   // Adds a notice to the VM's notification manager (type 0: information).
   virtual void AddNotification(int type, const utf::string &heading,
                                const utf::string &text) = 0;
   // Whether a new notice pops up over the window; hidden, notices are only counted.
   virtual void SetNotificationPopupsVisible(bool visible) = 0;

   sigc::signal<void> stateChanged;      // the VM's or its console's state
   sigc::signal<void> fitChanged;        // the console's fit changed
   sigc::signal<void> multiMonChanged;   // what the guest's displays can do changed
   sigc::signal<void> policyChanged;     // the VM's policy state changed
   sigc::signal<void> tuvexChanged;      // Tuvex mode went on or off
   sigc::signal<void> tuvexCapChanged;   // the guest's ability to run Tuvex changed
};

class WindowView {
public:
   enum ViewMode {
      VIEW_CONTENT = -1, VIEW_START = 0, VIEW_CONSOLE = 1, VIEW_APPLIANCE = 2,
      VIEW_TUVEX = 3, VIEW_KIOSK = 4
   };
   virtual ~WindowView() = default;

   // The view as the window's child.
   virtual Gtk::Widget &GetWidget() = 0;
   virtual WindowVM *GetVM() const = 0;
   // Whether the view has a console now.
   virtual bool HasMKS() const = 0;
   // The console's grab state (0 released, 2 grabbed).
   virtual int GetGrabState() const = 0;
   // Locks or unlocks the console's fit to its allocation.
   virtual void SetFitLocked(bool locked) = 0;
   virtual int GetViewMode() const = 0;
   virtual void SetViewMode(int mode) = 0;
   virtual void ShowVM() = 0;
   virtual void SetFullscreen(bool on) = 0;
   virtual void SetMayFitGuest(bool may) = 0;
   virtual Gtk::Widget *GetToolbar() const = 0;
   virtual Gtk::Widget *GetDrawer() const = 0;
   virtual Gtk::Box &GetContentBox() = 0;
   virtual void SetDlgMgr(lui::DlgMgr *mgr) = 0;
   virtual void AddWidget(Gtk::Widget *widget) = 0;
   virtual Glib::ustring GetGrabString(bool release) const = 0;

   sigc::signal<void> vmChanged;
   sigc::signal<void> vmShown;
   sigc::signal<void> fullscreenKeyPressed;
   sigc::signal<void> grabStateChanged;
   sigc::signal<void> widgetAdded;
   sigc::signal<void> viewModeChanged;

   // Kiosk mode: the console's margins inside the view, and the policy's hot key to
   // leave kiosk mode pressed.
   virtual void SetMKSPadding(unsigned int, unsigned int, unsigned int, unsigned int) {}
   sigc::signal<void> kioskKeyPressed;
};

} // namespace lumet

#endif

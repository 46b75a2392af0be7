/*
 * lumet::View: the main view, the one widget the window shows (or the embedding plug
 * holds). Above a status bar it shows either the style's splash picture or a notebook
 * of pages: the welcome page (0) and, while a VM is attached, its console (1), its
 * appliance view (2) and its Tuvex pane (3); a drawer slides the menu bar and tool bars
 * over the top of it. It owns the action group "WindowActions", the per-VM status
 * widgets and the attached VM's console object; the VM itself stays its manager's, and
 * the view lets it go when the VM goes away.
 *
 * Everything runs on the GTK main thread; the signals are emitted synchronously from
 * inside the view's operations.
 */
#ifndef LUMET_VIEW_H
#define LUMET_VIEW_H

#include <gtkmm/actiongroup.h>
#include <gtkmm/alignment.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/menubar.h>
#include <gtkmm/notebook.h>
#include <gtkmm/sizegroup.h>
#include <gtkmm/statusbar.h>
#include <gtkmm/radioaction.h>
#include <gtkmm/toggleaction.h>
#include <gtkmm/toolbar.h>

#include <memory>

#include "utfString.h"
#include "viewPeers.h"
#include "viewWelcome.h"
#include "widgoAutoDrawer.h"
#include "widgoContentBox.h"

namespace lumet {

// The auto-drawer of the widget library as a gtkmm box.
class Drawer : public Gtk::Box {
public:
   Drawer();
   ViewAutoDrawer *gobj_drawer() { return VIEW_AUTODRAWER(gobj()); }
   ViewOvBox *gobj_ovbox() { return VIEW_OV_BOX(gobj()); }
};

// A plain container for one status-bar widget.
using StatusContentBox = view::ContentBox;

class View : public Gtk::VBox {
public:
   enum ViewMode {
      VIEW_MODE_SPLASH = -1,
      VIEW_MODE_WELCOME = 0,
      VIEW_MODE_CONSOLE = 1,
      VIEW_MODE_APPLIANCE = 2,
      VIEW_MODE_TUVEX = 3,
      VIEW_MODE_KIOSK = 4,
   };
   enum Style { STYLE_STANDARD = 0, STYLE_PLUGIN = 1, STYLE_QUV = 2 };

   // prefs: the preference objects the view reads; null takes the core library's
   // preferences. Either outlives the view.
   explicit View(ViewPrefs *prefs = nullptr);
   ~View() override;
   View(const View &) = delete;
   View &operator=(const View &) = delete;

   ViewMode GetViewMode() const { return viewMode; }
   ViewDlgMgr *GetDlgMgr() const { return dlgMgr; }
   ViewVM *GetVM() const { return vm; }
   ViewConsole *GetMKS() const { return mks; }
   Gtk::VBox *GetContentBox() { return &contentBox; }
   Drawer *GetDrawer() { return &drawer; }
   Gtk::HBox *GetToolbar() { return &toolbarBox; }
   Style GetStyle() const { return style; }
   bool GetFullscreen() const { return fullscreen; }

   void SetMayFitGuest(bool may) { mayFitGuest = may; }
   void SetMKSPadding(unsigned int top, unsigned int bottom, unsigned int left,
                      unsigned int right);
   void AddWidget(Gtk::Widget *widget);
   void SetVM(ViewVM *newVM);
   void UpdateFitGuest();

   // Modes, styles, chrome and full screen.
   void SetViewMode(ViewMode mode);
   void ShowVM();
   void SwitchStyle(Style newStyle);
   void SetChromeVisible(bool visible);
   void UpdateChromeVisibility();
   void SetFullscreen(bool on);
   bool GetHideFullscreenBar() const;
   void SetDrawerPinned(bool pinned);
   void SetActionState();

   // Actions, grab, hot keys and status.
   Glib::ustring GetGrabString(bool grabbed) const;
   void SetStatus();
   void SetStatusMessage(const utf::string &message);
   void OnGrabActivated();
   void OnMKSHookedKeyPressed(const utf::string &key);
   void SetOpenControlsSensitive(bool sensitive);
   // dlgMgr: not owned; the view's own one goes once replaced.
   void SetDlgMgr(ViewDlgMgr *newDlgMgr);

   sigc::signal<void> vmChanged;
   sigc::signal<void> vmShown;
   sigc::signal<void> fullscreenKeyPressed;
   sigc::signal<void> nextVMKeyPressed;
   sigc::signal<void> previousVMKeyPressed;
   sigc::signal<void> kioskKeyPressed;
   sigc::signal<void> grabStateChanged;
   sigc::signal<void> openClicked;
   sigc::signal<void, Glib::ustring> openPath;
   sigc::signal<void> widgetAdded;
   sigc::signal<void> viewModeChanged;

private:
   void ConnectActions();
   void OnStatusBarStyleChanged(const Glib::RefPtr<Gtk::Style> &previous);
   void OnDeviceBarChanged();
   void OnShowExtensionBarChanged();
   void OnExtensionChildChanged(Gtk::Widget *child) { (void)child; OnShowExtensionBarChanged(); }
   static gboolean OnChildParentSet(GSignalInvocationHint *hint, guint n,
                                    const GValue *params, gpointer data);
   void OnTuvexChanged();
   void OnViewChanged(Gtk::RadioAction *action, ViewMode mode);
   void OnAlwaysApplianceViewChanged();
   void OnHideFullscreenBarChanged();
   void OnStickyControlsChanged();
   void OnStickActivated(Gtk::ToggleAction *action);
   void OnGrabStateChanged();
   void OnNQChanged();
   bool OnNQIconButtonPress(GdkEventButton *event);
   bool OnNQIconButtonRelease(GdkEventButton *event);
   void Detach();
   void Attach(ViewVM *newVM);
   bool ApplianceUsable() const;
   bool AlwaysAppliance() const;
   bool ApplianceFirst() const;
   void ActivateAction(const char *name);

   std::unique_ptr<ViewPrefs> ownPrefs_;
   ViewPrefs *prefs_;
   std::unique_ptr<ViewDlgMgr> ownDlgMgr_;

   Drawer drawer;
   Gtk::HBox toolbarBox;
   Gtk::VBox contentBox;
   Gtk::Statusbar statusBar;
   StatusContentBox notificationBox;
   StatusContentBox ledBox;
   Gtk::Widget *ledMgr = nullptr;   // the LED manager's widget
   lui::RemovableDeviceNotifier *deviceNotifier = nullptr;
   Gtk::Widget *notificationItem = nullptr;
   Gtk::EventBox *nqEventBox = nullptr;
   StatusContentBox nqBox;
   Gtk::Widget *streamSpinner = nullptr;
   Gtk::Frame spinnerFrame;
   Gtk::Widget *jobMgr = nullptr;
   Gtk::Frame jobFrame;
   Gtk::Notebook notebook;
   Gtk::Image *splashImage = nullptr;
   Gtk::Image *nqImage = nullptr;
   int widgetCount = 0;
   Gtk::Toolbar *stickyToolbar = nullptr;
   Gtk::MenuBar *menuBar = nullptr;
   Gtk::Toolbar *devicesToolbar = nullptr;
   Gtk::Toolbar *devicesDummyToolbar = nullptr;
   Gtk::Toolbar *extensionsToolbar = nullptr;
   Gtk::Toolbar *wmToolbar = nullptr;
   gulong parentSetHook_ = 0;
   sigc::connection extensionIdle_;
   Gtk::Alignment mksAlignment;
   Glib::RefPtr<Gtk::SizeGroup> toolbarHeightGroup;
   Glib::RefPtr<Gtk::SizeGroup> toolbarWidthGroup;

public:
   Glib::RefPtr<Gtk::ActionGroup> actionGroup;

private:
   ViewDlgMgr *dlgMgr;
   Welcome welcome;
   Gtk::Widget *applianceView = nullptr;
   Gtk::Widget *tuvexPane = nullptr;
   ViewConsole *mks = nullptr;
   ViewVM *vm = nullptr;
   sigc::connection fitGuestConnection;
   // Every connection to the attached VM's and console's notifications: gone with it.
   std::vector<sigc::connection> vmConnections_;
   bool fullscreen = false;
   bool chromeVisible = true;
   bool mayFitGuest = true;
   ViewMode viewMode = VIEW_MODE_SPLASH;
   Style style = STYLE_STANDARD;
   utf::string statusMessage;
   utf::string previousVMKey;
   utf::string nextVMKey;
   utf::string kioskKey;
};

// The core library's preferences as the view reads them (the in-memory layer for what
// the view stores).
std::unique_ptr<ViewPrefs> NewCoreViewPrefs();

} // namespace lumet

#endif

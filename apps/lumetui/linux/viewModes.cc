// The view's modes, styles, chrome and full screen. SetViewMode stores the mode before
// it activates an action, because the action's handler calls it again with the same
// mode and must return at once.
#include <gdkmm/pixbuf.h>

#include <glibmm/main.h>
#include <sigc++/adaptors/track_obj.h>

#include <cstdlib>

#include "cuiText.h"
#include "log.h"
#include "msg.h"
#include "preference.h"
#include "view.h"
#include "vm_assert.h"

namespace lumet {

namespace {

// Both constants serve only the Panic text in SwitchStyle. They are fixed values, so the number
// printed there does not follow edits to this file.
constexpr const char *kViewSource = "apps/lumetui/linux/view";
constexpr int kSwitchStyleLine = 265;

std::string
LibDir()
{
   // The preference call hands over a heap string. It is copied into s before the free, and a null
   // result falls back to the same directory as the default.
   char *dir = Preference_GetString("/usr/lib/zorvik", "libdir");
   std::string s(dir != nullptr ? dir : "/usr/lib/zorvik");
   free(dir);
   return s;
}

Glib::ustring
Local(const char *literal)
{
   return cui::GetLocalString(literal);
}

} // namespace

bool
View::ApplianceUsable() const
{
   return vm != nullptr && vm->GetApplianceEnabled() && vm->GetApplianceHasRequiredFields();
}

bool
View::AlwaysAppliance() const
{
   return vm != nullptr && vm->AlwaysApplianceView();
}

// Policy wins outright: a VM that must run as an appliance gets that view even when
// ApplianceUsable is false. Otherwise the VM has to be usable and also ask for the view at
// power-on. The vm dereference is covered by the null check inside ApplianceUsable.
bool
View::ApplianceFirst() const
{
   return AlwaysAppliance() || (ApplianceUsable() && vm->GetApplianceShowAtPowerOn());
}

void
View::ActivateAction(const char *name)
{
   // An unknown name yields an empty reference and is ignored. GTK also ignores activation of an
   // insensitive action, so callers that need a page shown set it themselves.
   if (Glib::RefPtr<Gtk::Action> action = actionGroup->get_action(name)) {
      action->activate();
   }
}

void
View::SetViewMode(ViewMode mode)
{
   if (mode == viewMode) {
      return;
   }
   viewMode = mode;

   // Without a VM the choice is just picture or notebook: a mode other than splash reveals the
   // notebook and leaves its current page alone.
   if (vm == nullptr) {
      if (mode == VIEW_MODE_SPLASH) {
         splashImage->show();
         notebook.hide();
      } else {
         splashImage->hide();
         notebook.show();
      }
      viewModeChanged.emit();
      return;
   }

   // Handled ahead of the rest because the code below switches Tuvex off. Activating the radio
   // runs OnViewChanged, which turns Tuvex on in the VM if it is not on yet.
   if (mode == VIEW_MODE_TUVEX) {
      ActivateAction("TuvexView");
      notebook.set_current_page(3);
      return;
   }

   // Every mode from here on excludes Tuvex, so the VM must leave it before another page is
   // chosen.
   if (vm->IsTuvexOn()) {
      vm->SetTuvex(false);
   }
   switch (mode) {
   case VIEW_MODE_CONSOLE:
      ActivateAction("ConsoleView");
      notebook.set_current_page(1);
      // These three calls undo the kiosk look: the bars return, the drawer loses its black
      // background and the console gets no padding.
      SetChromeVisible(true);
      drawer.unset_bg(Gtk::STATE_NORMAL);
      SetMKSPadding(0, 0, 0, 0);
      break;
   case VIEW_MODE_WELCOME:
      notebook.set_current_page(0);
      break;
   case VIEW_MODE_APPLIANCE:
      ActivateAction("ApplianceView");
      notebook.set_current_page(2);
      break;
   case VIEW_MODE_KIOSK:
      // Kiosk shares page 1 with the console and has no radio action of its own; what differs is
      // the hidden chrome and the black drawer.
      notebook.set_current_page(1);
      SetChromeVisible(false);
      drawer.modify_bg(Gtk::STATE_NORMAL, Gdk::Color("black"));
      break;
   case VIEW_MODE_SPLASH:
      splashImage->show();
      notebook.hide();
      viewModeChanged.emit();
      return;
   default:
      break;
   }
   splashImage->hide();
   notebook.show();
   viewModeChanged.emit();
}

void
View::ShowVM()
{
   bool appliance = ApplianceFirst();
   SetViewMode(appliance ? VIEW_MODE_APPLIANCE : VIEW_MODE_CONSOLE);
   Glib::RefPtr<Gtk::Action> action =
      actionGroup->get_action(appliance ? "ApplianceView" : "ConsoleView");
   // SetViewMode returns early when the mode is unchanged and then activates nothing, so the radio
   // is set here as well. If that runs OnViewChanged, its SetViewMode call finds the mode already
   // stored and stops.
   if (auto toggle = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(action)) {
      toggle->set_active(true);
   }
   vmShown.emit();
}

// Brings the view in line with the VM's Tuvex state. When SetViewMode itself started the change to
// Tuvex, the mode is already stored and the nested call returns at once. On the way out,
// ApplianceFirst picks the page, the console widget reappears and the guest fit is updated.
void
View::OnTuvexChanged()
{
   if (vm == nullptr) {
      return;
   }
   if (vm->IsTuvexOn()) {
      SetViewMode(VIEW_MODE_TUVEX);
      mks->GetScrolled()->hide();
   } else {
      SetViewMode(ApplianceFirst() ? VIEW_MODE_APPLIANCE : VIEW_MODE_CONSOLE);
      mks->GetScrolled()->show();
      UpdateFitGuest();
   }
}

void
View::OnViewChanged(Gtk::RadioAction *action, ViewMode mode)
{
   // Choosing one radio also activates the one being switched off; only the newly active one may
   // change the mode.
   if (!action->get_active()) {
      return;
   }
   if (mode == VIEW_MODE_TUVEX) {
      if (vm != nullptr && !vm->IsTuvexOn()) {
         vm->SetTuvex(true);
         if (!vm->IsTuvexOn()) {
            // Refused (the VM told the user why): the radio goes back to the mode shown,
            // once this toggle is over.
            const char *shown = viewMode == VIEW_MODE_APPLIANCE ? "ApplianceView" : "ConsoleView";
            // track_obj drops the idle call if the view is destroyed first. The captured name
            // points to a string literal, so it stays valid until then.
            Glib::signal_idle().connect_once(
               sigc::track_obj([this, shown] { ActivateAction(shown); }, *this));
         }
      }
      return;
   }
   SetViewMode(mode);
}

void
View::SetActionState()
{
   if (vm == nullptr) {
      return;
   }
   bool usable = ApplianceUsable();
   bool always = AlwaysAppliance();
   // The menu is worth opening only if there is an alternative to the console. The policy disables
   // both console and Tuvex: with always true and usable false, all three radios end up
   // insensitive.
   actionGroup->get_action("CurrentViewMenu")->set_sensitive(usable ||
                                                             vm->GetCanGuestRunTuvex());
   actionGroup->get_action("ConsoleView")->set_sensitive(!always);
   actionGroup->get_action("ApplianceView")->set_sensitive(usable);
   actionGroup->get_action("TuvexView")->set_sensitive(!always && vm->GetPowerState() == 0 &&
                                                       !vm->GetBusy(7));
}

void
View::OnAlwaysApplianceViewChanged()
{
   if (vm == nullptr) {
      return;
   }
   utf::string title = cui::GetLocalString(
      MSGID(lumet.window.appViewChanged.noteText) "Quv Policy Update");
   if (AlwaysAppliance()) {
      // A VM that cannot meet the policy gets a warning, but page 2 is still selected below; there
      // is no fallback to the console.
      if (!ApplianceUsable()) {
         dlgMgr->NewWarning(
            cui::GetLocalString(MSGID(lumet.window.policyFailedDuringChange.notAnAppliance)
                                "This Quv instance needs to run in appliance view, but it  "
                                "isn't configured to be viewed as an appliance or it "
                                "doesn't meet the appliance requirements. Contact your Quv "
                                "administrator for information."),
            utf::string());
      }
      if (notebook.get_current_page() != 2) {
         notebook.set_current_page(2);
      }
      vm->AddNotification(0, title,
                          cui::GetLocalString(MSGID(lumet.window.appViewChanged.noteToApp)
                                              "This Quv instance must run in appliance view."));
   } else {
      vm->AddNotification(
         0, title,
         cui::GetLocalString(MSGID(lumet.window.appViewChanged.noteFromApp)
                             "This Quv instance is no longer required to run in appliance "
                             "view and can now also be used in console view."));
   }
   SetActionState();
}

void
View::SwitchStyle(Style newStyle)
{
   const char *file = nullptr;
   switch (newStyle) {
   case STYLE_STANDARD:
      welcome.SwitchStyle(Welcome::STYLE_STANDARD);
      file = "lumet-splash.png";
      break;
   // The plugin style changes the picture alone; the welcome page keeps the style it had.
   case STYLE_PLUGIN:
      file = "plugin-splash.png";
      break;
   case STYLE_QUV:
      welcome.SwitchStyle(Welcome::STYLE_QUV);
      file = "quv-splash.png";
      break;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", kViewSource, kSwitchStyleLine);
   }
   // Clearing first means a failed load leaves an empty image instead of the previous style's
   // picture. The new style is recorded in either case.
   splashImage->clear();
   std::string path = LibDir() + "/" + file;
   try {
      splashImage->set(Gdk::Pixbuf::create_from_file(path));
   } catch (const Glib::Error &e) {
      // The view shows no picture rather than none of the rest.
      Log("View: no splash picture %s: %s\n", path.c_str(), e.what().c_str());
   }
   style = newStyle;
}

void
View::SetChromeVisible(bool visible)
{
   chromeVisible = visible;
   UpdateChromeVisibility();
}

void
View::UpdateChromeVisibility()
{
   // Full screen and hidden chrome both remove the status bar and the console border, but the tool
   // bars depend on chromeVisible alone, since the drawer still needs them in full screen. With
   // fullscreen and chromeVisible both true, shown is false and toolbarBox stays visible.
   bool shown = !fullscreen && chromeVisible;
   ViewAutoDrawer_SetFill(drawer.gobj_drawer(), shown);
   if (mks != nullptr) {
      mks->SetShowBorderWhenNoScrollbars(shown);
   }
   statusBar.property_visible() = shown;
   toolbarBox.property_visible() = chromeVisible;
}

void
View::SetFullscreen(bool on)
{
   // Must be stored before UpdateChromeVisibility, which reads it.
   fullscreen = on;
   ViewAutoDrawer_SetActive(drawer.gobj_drawer(), on);
   for (Gtk::Toolbar *bar : {stickyToolbar, wmToolbar}) {
      if (bar != nullptr) {
         bar->property_visible() = on;
      }
   }
   // No grab on the way in: the pointer stays free to reach the full-screen bar at the
   // top edge; a click into the guest's picture grabs as it does in the window.
   UpdateChromeVisibility();
}

bool
View::GetHideFullscreenBar() const
{
   // The user's preference is enough by itself; the VM is asked only when it is off, and without a
   // VM the bar is not hidden.
   if (Preference_GetBool(FALSE, "pref.lumetui.fullscreen.nobar")) {
      return true;
   }
   return vm != nullptr && vm->HideFullscreenBar();
}

// Changes the drawer only, not the stored preference or the "Stick" action, so the next
// OnStickyControlsChanged replaces this value.
void
View::SetDrawerPinned(bool pinned)
{
   ViewAutoDrawer_SetPinned(drawer.gobj_drawer(), pinned);
}

void
View::OnHideFullscreenBarChanged()
{
   // The pin state depends on the same hide setting, so it is worked out again after the overlap.
   ViewAutoDrawer_SetOverlapPixels(drawer.gobj_drawer(), GetHideFullscreenBar() ? 0 : 1);
   OnStickyControlsChanged();
}

void
View::OnStickyControlsChanged()
{
   // A hidden bar overrides stickiness: with the preference on and the bar hidden, pin is false
   // and the drawer is released.
   bool pin = prefs_->GetStickyFullscreenControls() && !GetHideFullscreenBar();
   auto stick = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(actionGroup->get_action("Stick"));
   if (stick) {
      stick->set_active(pin);
      stick->property_tooltip() =
         pin ? Local(MSGID(lumet.linux.stickyHideControls) "Hide toolbar")
             : Local(MSGID(lumet.linux.stickyShowControls) "Always show toolbar");
   }
   ViewAutoDrawer_SetPinned(drawer.gobj_drawer(), pin);
}

void
View::OnStickActivated(Gtk::ToggleAction *action)
{
   bool on = action->get_active();
   prefs_->SetStickyFullscreenControls(on);
   // Switching off closes the drawer right away; pinning itself is left to
   // OnStickyControlsChanged.
   if (!on) {
      ViewAutoDrawer_Close(drawer.gobj_drawer());
   }
}

} // namespace lumet

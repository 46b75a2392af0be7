// The view's actions, the console's input grab, the hooked hot keys, the status text
// and the network-quarantine icon. A grab is asked only for the console page of a VM
// that is not busy; its outcome comes back through the console's grab notification.
#include <gtkmm/main.h>
#include <gtkmm/stock.h>

#include "cuiText.h"
#include "luiUtils.h"
#include "msg.h"
#include "view.h"
#include "widgoSpinnerAction.h"

namespace lumet {

namespace {

Glib::ustring
Local(const char *literal)
{
   return cui::GetLocalString(literal);
}

constexpr int kGrabGrabbed = 2;

} // namespace

void
View::ConnectActions()
{
   auto stick = Gtk::ToggleAction::create(
      "Stick", Gtk::StockID("duzo-wm-pin"),
      Local(MSGID(lumet.linux.stickyShowHideControls) "Show/hide toolbar"), Glib::ustring());
   // The handler gets the action by pointer: a reference held by its own closure would
   // keep it alive past its group.
   actionGroup->add(stick, Gtk::AccelKey("F9"),
                    sigc::bind(sigc::mem_fun(*this, &View::OnStickActivated), stick.operator->()));

   Glib::RefPtr<Gtk::IconTheme> theme = lui::Utils::GetIconTheme();
   if (!theme) {
      theme = Gtk::IconTheme::get_default();
   }
   for (const char *name : {"Spinner", "ExtensionsSpinner"}) {
      actionGroup->add(view::SpinnerAction::create(name, Gtk::ICON_SIZE_LARGE_TOOLBAR, {},
                                                   "lumetui-spinner-rest", theme));
   }

   actionGroup->add(Gtk::Action::create("Grab", Glib::ustring(), Glib::ustring()),
                    Gtk::AccelKey("<control>g"), sigc::mem_fun(*this, &View::OnGrabActivated));

   auto menu = Gtk::Action::create(
      "CurrentViewMenu", Local(MSGID(lumet.linux.currentView.accel) "Current _View"), "XXX");
   menu->set_sensitive(false);
   actionGroup->add(menu);

   Gtk::RadioAction::Group group;
   struct Radio {
      const char *name;
      const char *label;
      const char *tooltip;
      ViewMode mode;
   };
   const Radio radios[] = {
      {"ApplianceView", MSGID(lumet.linux.appliance.accel) "Applianc_e",
       MSGID(lumet.linux.switchToTheVirtualMachines)
       "Switch to the virtual machine's appliance view",
       VIEW_MODE_APPLIANCE},
      {"ConsoleView", MSGID(lumet.linux.console.accel) "_Console",
       MSGID(lumet.linux.switchToTheVirtualMachinesConsole)
       "Switch to the virtual machine's console view",
       VIEW_MODE_CONSOLE},
      {"TuvexView", MSGID(lumet.linux.tuvex.accel) "_Tuvex",
       MSGID(lumet.linux.switchToTheVirtual) "Switch to the virtual machine's Tuvex view",
       VIEW_MODE_TUVEX},
   };
   for (const Radio &r : radios) {
      auto action = Gtk::RadioAction::create(group, r.name, Local(r.label), Local(r.tooltip));
      action->set_sensitive(false);
      actionGroup->add(action, sigc::bind(sigc::mem_fun(*this, &View::OnViewChanged),
                                          action.operator->(), r.mode));
   }
}

Glib::ustring
View::GetGrabString(bool grabbed) const
{
   if (grabbed) {
      return cui::Format(MSGID(lumet.linux.toReleaseInputPress) "To release input, press %s",
                         prefs_->GetMKSKeySequence());
   }
   return Local(MSGID(lumet.linux.toGrabInputPressCtrlg) "To grab input, press Ctrl+G");
}

void
View::SetStatus()
{
   statusBar.pop(0);
   if (!statusMessage.empty()) {
      statusBar.push(statusMessage, 0);
   } else if (mks != nullptr && mks->GetGrabState() >= 0) {
      // A console that could not start has no input to grab: no hint.
      statusBar.push(GetGrabString(mks->GetGrabState() > 1 && mks->GetGrabState() != 3), 0);
   }
}

void
View::SetStatusMessage(const utf::string &message)
{
   statusMessage = message;
   SetStatus();
}

void
View::OnGrabStateChanged()
{
   grabStateChanged.emit();
   SetStatus();
}

void
View::OnGrabActivated()
{
   if (mks != nullptr && vm != nullptr && !vm->GetBusy(15) && notebook.get_current_page() == 1) {
      mks->SetGrabState(kGrabGrabbed);
   }
}

void
View::OnMKSHookedKeyPressed(const utf::string &key)
{
   // A key counts only when it is the stored key itself: an empty or partial text is
   // part of every longer one and must not stand for it.
   auto is = [&key](const utf::string &stored) { return !stored.empty() && stored == key; };
   if (mks != nullptr && is(mks->GetFullScreenKey()) && viewMode != VIEW_MODE_KIOSK) {
      fullscreenKeyPressed.emit();
   } else if (is(nextVMKey)) {
      nextVMKeyPressed.emit();
   } else if (is(previousVMKey)) {
      previousVMKeyPressed.emit();
   } else if (is(kioskKey)) {
      kioskKeyPressed.emit();
   }
}

void
View::OnNQChanged()
{
   if (vm == nullptr || !vm->IsManagedVM() || nqImage == nullptr) {
      return;
   }
   bool enabled = false, active = false;
   vm->GetGQInfo(enabled, active);
   if (!enabled) {
      nqImage->hide();
      return;
   }
   nqImage->set_from_icon_name(active ? "network-quarantine-active"
                                      : "network-quarantine-inactive",
                               Gtk::ICON_SIZE_MENU);
   nqImage->show();
}

bool
View::OnNQIconButtonPress(GdkEventButton *event)
{
   if (event->button == 1 && nqEventBox != nullptr) {
      nqEventBox->add_modal_grab();
   }
   return true;
}

bool
View::OnNQIconButtonRelease(GdkEventButton *event)
{
   if (event->button != 1) {
      return false;
   }
   if (nqEventBox != nullptr) {
      nqEventBox->remove_modal_grab();
   }
   if (vm != nullptr) {
      vm->OnQuvInfo();
   }
   return true;
}

void
View::SetOpenControlsSensitive(bool sensitive)
{
   welcome.SetOpenControlsSensitive(sensitive);
}

void
View::SetDlgMgr(ViewDlgMgr *newDlgMgr)
{
   dlgMgr = newDlgMgr;
   welcome.SetDlgMgr(newDlgMgr);
   // The view's own manager has no one else to free it once replaced.
   if (ownDlgMgr_ && ownDlgMgr_.get() != newDlgMgr) {
      ownDlgMgr_.reset();
   }
}

} // namespace lumet

// The USB menus of the VM controller: one submenu under the Devices menu's "Usb"
// placeholder and one popup per USB device the policy lets the user reach, each with the
// entry that connects or disconnects the device and the check entry that shows it in
// the status bar. Rebuilt from nothing on every change; the popup is named by the
// device's number, so it keeps its name while devices before it come and go.
#include "vm.h"

#include <gtkmm/image.h>
#include <gtkmm/stock.h>
#include <gtkmm/toggleaction.h>

#include <inttypes.h>
#include <stdio.h>

#include "cuiPolicyState.h"
#include "cuiPrefs.h"
#include "cuiText.h"
#include "log.h"
#include "luiUtils.h"

namespace lumet {

namespace {

const char kUsbPath[] = "/menubar/Devices/Usb/";

// The status bar's USB icons; the VM finds it through the pointer it shares, which the
// box clears when the view destroys it.
class UsbStatusBox : public Gtk::HBox {
public:
   explicit UsbStatusBox(std::shared_ptr<Gtk::HBox *> self) : Gtk::HBox(false, 2), self_(self)
   {
      *self_ = this;
   }
   ~UsbStatusBox() override
   {
      if (*self_ == this) {
         *self_ = nullptr;
      }
   }

private:
   std::shared_ptr<Gtk::HBox *> self_;
};

utf::string
L(const char *id, const char *english)
{
   return cui::GetLocalString(utf::string("@&!*@*@(") + id + ")" + english);
}

} // namespace

bool
VM::UsbAccessible(const cui::VM::USBDev &dev)
{
   cui::policy::PolicyState::USBDevice what;
   what.vendorID = dev.vendorID;
   what.productID = dev.productID;
   what.family = dev.family;
   return GetPolicyState()->IsUSBDeviceAccessible(what);
}

void
VM::RebuildUSBMenu()
{
   const Glib::RefPtr<Gtk::ActionGroup> &group = GetActionGroups()[1];
   VMUIGroup &ui = *uiGroups_[1];
   try {
      lui::Utils::ClearActionGroup(group);
      ui.Clear();
      std::vector<cui::VM::USBDev> devs = GetUSBDevs();
      cui::Prefs *prefs = cui::GetPrefs();
      for (size_t p = 0; p < devs.size(); p++) {
         const cui::VM::USBDev &dev = devs[p];
         if (!UsbAccessible(dev)) {
            continue;
         }
         const bool connected = dev.connected != 0;
         Glib::ustring item = "USBItem" + std::to_string(p);
         Glib::ustring action = "USBAction" + std::to_string(p);
         char popupName[64];
         snprintf(popupName, sizeof popupName, "Device%" PRId64 "Popup", dev.devNum);
         Glib::ustring popup = popupName;
         Glib::ustring itemPath = kUsbPath + item;
         Glib::ustring popupPath = "/" + popup;

         Glib::RefPtr<Gtk::Action> top =
            Gtk::Action::create(action, lui::Utils::EscapeUnderscoresForLabel(dev.name), "");
         top->set_icon_name(lui::Utils::GetUSBDeviceIconName(dev.name, !connected));
         group->add(top);
         ui.AddUI(kUsbPath, item, action, Gtk::UI_MANAGER_MENU, false);
         ui.AddUI("/", popup, "", Gtk::UI_MANAGER_POPUP, false);

         Glib::RefPtr<Gtk::Action> connect =
            connected ? Gtk::Action::create(action + "connect", Gtk::Stock::DISCONNECT,
                                            L("msg.lumet.linux.disconnect.accel", "_Disconnect"), "")
                      : Gtk::Action::create(action + "connect", Gtk::Stock::CONNECT,
                                            L("msg.lumet.linux.connect.accel", "_Connect"), "");
         const utf::string id = dev.id;
         group->add(connect, [this, id] {
            ToggleUsbDev(id, [this](bool cancelled, const cui::Error &e) {
               if (!cancelled) {
                  ShowError(e.what());
               }
            });
         });
         ui.AddUI(itemPath, item + "connect", action + "connect", Gtk::UI_MANAGER_MENUITEM, false);
         ui.AddUI(popupPath, item + "connect", action + "connect", Gtk::UI_MANAGER_MENUITEM, false);

         Glib::RefPtr<Gtk::ToggleAction> show = Gtk::ToggleAction::create(
            action + "showIcon", L("msg.lumet.linux.showInStatusBar.accel", "_Show in Status Bar"),
            L("msg.lumet.linux.showInStatusBar.tooltip", "Show this device icon in your status bar"),
            prefs != nullptr && prefs->GetUSBDeviceShowInStatusbar(dev.devNum));
         const int64_t devNum = dev.devNum;
         group->add(show, [this, prefs, devNum] {
            if (prefs != nullptr) {
               prefs->ToggleUSBDeviceShowInStatusbar(devNum);
            }
            RefreshUsbStatusIcons();
         });
         ui.AddUI(itemPath, item + "showIcon", action + "showIcon", Gtk::UI_MANAGER_MENUITEM, false);
         ui.AddUI(popupPath, item + "showIcon", action + "showIcon", Gtk::UI_MANAGER_MENUITEM, false);
      }
   } catch (const cui::Error &e) {
      Warning("%s: Error in creating USB menus: %s.\n", "RebuildUSBMenu", e.what());
      return;
   } catch (const Glib::Exception &e) {
      Warning("%s: Error in creating USB menus: %s.\n", "RebuildUSBMenu", e.what().c_str());
      return;
   }
   ui.EmitChanged();
   RefreshUsbStatusIcons();
}

Gtk::Widget *
VM::MakeUsbStatusWidget()
{
   // The newest one is the one followed (a view makes one per VM it shows).
   auto *box = new UsbStatusBox(usbStatus_);
   RefreshUsbStatusIcons();
   return box;
}

void
VM::RefreshUsbStatusIcons()
{
   Gtk::HBox *box = *usbStatus_;
   if (box == nullptr) {
      return;
   }
   for (Gtk::Widget *w : box->get_children()) {
      box->remove(*w);
      delete w;
   }
   cui::Prefs *prefs = cui::GetPrefs();
   std::vector<cui::VM::USBDev> devs;
   try {
      devs = GetUSBDevs();
   } catch (const std::exception &e) {
      Warning("%s: Error in creating USB status icons: %s.\n", "RefreshUsbStatusIcons", e.what());
   }
   for (const cui::VM::USBDev &dev : devs) {
      if (!UsbAccessible(dev) || prefs == nullptr ||
          !prefs->GetUSBDeviceShowInStatusbar(dev.devNum)) {
         continue;
      }
      auto *icon = new Gtk::Image();
      icon->set_from_icon_name(lui::Utils::GetUSBDeviceIconName(dev.name, dev.connected == 0),
                               Gtk::ICON_SIZE_MENU);
      icon->set_tooltip_text(Glib::ustring(dev.name));
      icon->get_accessible()->set_name(Glib::ustring(dev.name));
      icon->show();
      box->pack_start(*icon, false, false);
   }
}

} // namespace lumet

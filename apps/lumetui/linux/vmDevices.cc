// The removable-device menus of the VM controller: one submenu under the Devices menu's
// "Removable" placeholder and one popup per device the policy lets the user reach, both
// with the same entries (connect, disconnect, a host device, an image file, the network
// kinds of an adapter), and the changes those entries ask for.
//
// The menus mirror the VM's device list and are rebuilt from nothing on every answer:
// entry and action names carry the device's place in the list, its popup the device's
// key. Every answer comes from the VM process, so a failure while rebuilding is logged
// and ends that rebuild; the GUI carries on.
#include "vm.h"

#include <gtkmm/stock.h>

#include "cuiCnx.h"
#include "cuiHost.h"
#include "cuiPolicyState.h"
#include "cuiRemoteDeviceMgr.h"
#include "cuiText.h"
#include "cuiVMRemDev.h"
#include "log.h"
#include "luiDlgFileBrowser.h"
#include "luiUtils.h"
#include "vm_assert.h"

namespace lumet {

bool
VM::IsLocal() const
{
   // Everything below asks this to choose a route: a local VM's own settings are edited, while for
   // a VM on a server this console serves its devices through the remote-device manager.
   return local_;
}

namespace {

// Ends in a slash because item names are appended to it directly to form the path of a submenu.
const char kRemovablePath[] = "/menubar/Devices/Removable/";

// Joins the id and the English text into one tagged string at run time, so that ids can also come
// from a table, as the adapter kinds do in PopulateNICMenu.
utf::string
L(const char *id, const char *english)
{
   return cui::GetLocalString(utf::string("@&!*@*@(") + id + ")" + english);
}

// The tooltip stays empty. An underscore in label marks the mnemonic, so a device name must have
// its own underscores escaped before it gets here.
Glib::RefPtr<Gtk::Action>
MakeAction(const Glib::ustring &name, const Gtk::StockID &stock, const utf::string &label)
{
   return Gtk::Action::create(name, stock, label, "");
}

} // namespace

// Changes no menu itself: the rebuild happens when GetRemDevs hands the device list to
// OnGetRemDevsResult.
void
VM::RemDevRefresh()
{
   GetRemDevs(sigc::mem_fun(*this, &VM::OnGetRemDevsResult));
}

// Empties the first action group and its UI group, then adds a submenu and a popup for each
// accessible device and lets MakeDevMenu fill both. An empty list leaves both groups empty, and
// that is announced like any other result.
void
VM::OnGetRemDevsResult(const std::list<cui::vmdevice::RemovableDevice *> &devs)
{
   const Glib::RefPtr<Gtk::ActionGroup> &group = GetActionGroups()[0];
   VMUIGroup &ui = *uiGroups_[0];
   try {
      // The same names come back on each rebuild (RemAction0, RemAction1 and so on), so the old
      // actions and UI entries must go before new ones are added.
      lui::Utils::ClearActionGroup(group);
      ui.Clear();
      int p = 0;
      for (const cui::vmdevice::RemovableDevice *dev : devs) {
         // Counted before the access check, so that a name follows the place in the list and not
         // the place in the menu: of three devices with the second one hidden, the items are
         // RemItem0 and RemItem2.
         const int pos = p++;
         if (!GetPolicyState()->IsDeviceAccessible(*dev)) {
            continue;
         }
         Glib::ustring item = "RemItem" + std::to_string(pos);
         Glib::ustring action = "RemAction" + std::to_string(pos);
         Glib::ustring popup = "Device" + dev->GetKey() + "Popup";
         // This action only titles the submenu and has no handler. Its icon and label are fixed
         // here from the device's present state, so a later connect or disconnect shows only after
         // another rebuild.
         group->add(MakeAction(action,
                               lui::Utils::GetDeviceIcon(dev->GetDeviceType(),
                                                         !dev->GetCurrentlyConnected()),
                               lui::Utils::EscapeUnderscoresForLabel(dev->GetName())));
         ui.AddUI(kRemovablePath, item, action, Gtk::UI_MANAGER_MENU, false);
         ui.AddUI("/", popup, "", Gtk::UI_MANAGER_POPUP, false);
         // The device at place 0 with key K gets "/menubar/Devices/Removable/RemItem0" and
         // "/DeviceKPopup"; each entry made below is placed under both.
         std::vector<utf::string> paths = {kRemovablePath + item, "/" + popup};
         MakeDevMenu(dev, paths, item, action);
      }
   } catch (const cui::Error &e) {
      Warning("%s: Error in creating removable device menus: %s.\n", "OnGetRemDevsResult",
              e.what());
      return;
   } catch (const Glib::Exception &e) {
      Warning("%s: Error in creating removable device menus: %s.\n", "OnGetRemDevsResult",
              e.what().c_str());
      return;
   }
   // Reached only when the whole loop went through; both handlers above return before it, so a
   // rebuild that broke off is not announced from here.
   ui.EmitChanged();
}

// Adds the action once and a UI entry for it under each path, so the submenu and the popup share
// one handler and one sensitivity. The action must already be named actionPrefix + suffix, because
// the UI entries refer to it by that name: with "RemAction2" and "connect" that is
// "RemAction2connect", shown by the item "RemItem2connect". A separator, when asked for, comes
// after the entry.
void
VM::AddRemDevMenuItem(const Glib::RefPtr<Gtk::Action> &action,
                      const std::vector<utf::string> &paths, const Glib::ustring &itemPrefix,
                      const Glib::ustring &actionPrefix, const Glib::ustring &suffix,
                      bool separator, const sigc::slot<void> &activate)
{
   GetActionGroups()[0]->add(action, activate);
   VMUIGroup &ui = *uiGroups_[0];
   for (const utf::string &path : paths) {
      ui.AddUI(path, itemPrefix + suffix, actionPrefix + suffix, Gtk::UI_MANAGER_AUTO, false);
      if (separator) {
         // The name has no item prefix: it has to be unique only inside its own path, and each
         // device has paths of its own.
         ui.AddUISeparator(path, "separator" + suffix, Gtk::UI_MANAGER_SEPARATOR, false);
      }
   }
}

void
VM::AddRemDevMenuItem(const Glib::RefPtr<Gtk::RadioAction> &action,
                      const std::vector<utf::string> &paths, const Glib::ustring &itemPrefix,
                      const Glib::ustring &actionPrefix, const Glib::ustring &suffix,
                      bool separator, const sigc::slot<void> &activate)
{
   // The base-class pointer makes the next call pick the other overload; passing the radio action
   // itself would call this function again without end.
   Glib::RefPtr<Gtk::Action> plain = action;
   AddRemDevMenuItem(plain, paths, itemPrefix, actionPrefix, suffix, separator,
                     sigc::slot<void>(activate));
}

// Fills both paths of one device. Adapters go to PopulateNICMenu; for the others the entries
// depend on whether the VM is local, whether the device is connected, whether it is a drive and
// which backend it uses. The handlers run long after this returns, so they hold copies of the key
// and parameters and never dev itself.
void
VM::MakeDevMenu(const cui::vmdevice::RemovableDevice *dev, std::vector<utf::string> paths,
                const Glib::ustring &itemPrefix, const Glib::ustring &actionPrefix)
{
   using namespace cui::vmdevice;
   const cui::DeviceType kind = dev->GetDeviceType();
   if (kind == cui::DEVICE_NIC) {
      PopulateNICMenu(dev, paths, itemPrefix, actionPrefix);
      return;
   }
   const bool connected = dev->GetCurrentlyConnected();
   const bool local = IsLocal();
   // A null result from these casts means that this kind of device has no such backend. The three
   // InUse flags include that test, so code under a true flag may use its pointer without another
   // check.
   const ClientBackend *client = dynamic_cast<const ClientBackend *>(dev);
   const PhysicalBackend *physical = dynamic_cast<const PhysicalBackend *>(dev);
   const FileBackend *file = dynamic_cast<const FileBackend *>(dev);
   const bool fileInUse = file != nullptr && file->GetUseFileBackend();
   const bool physicalInUse = physical != nullptr && physical->GetUsePhysicalBackend();
   const bool clientInUse = client != nullptr && client->GetUseClientBackend();
   const utf::string key = dev->GetKey();

   // What the device is connected to now, for the labels.
   utf::string backend;
   // The file backend is looked at first, then the physical one, then the client one. When none
   // applies the text stays empty, and the entries for a VM on a server then use their wording for
   // an unknown device.
   if (fileInUse) {
      backend = file->GetFileBackend();
   } else if (physicalInUse) {
      backend = physical->GetPhysicalBackend();
   } else if (clientInUse && GetRemoteDeviceMgr().GetIsConnected(key)) {
      // A drive on its client backend: what this console serves it, when it does.
      backend = GetRemoteDeviceMgr().GetClientDevice(key);
   }

   // Serves the connect and the disconnect entries alike: ToggleRemDev is given the key and no
   // wanted state, so only the label and icon differ between the two.
   const sigc::slot<void> toggle = [this, key] {
      ToggleRemDev(key, [this](bool cancelled, const cui::Error &e) {
         GetActions().OnSaveAborted(cancelled, e,
                                    L("msg.lumet.linux.errorWhileModifyingPeriod",
                                      "Error while modifying device: %s."));
      });
   };
   const sigc::slot<void> nothing = [] {};
   // The suffix is always "connect", so a device's menu can hold just one such entry; each branch
   // below calls this at most once.
   auto connectItem = [&](const Gtk::StockID &stock, const utf::string &label, bool enabled,
                          const sigc::slot<void> &activate, bool separator) {
      Glib::RefPtr<Gtk::Action> a = MakeAction(actionPrefix + "connect", stock, label);
      a->set_sensitive(enabled);
      AddRemDevMenuItem(a, paths, itemPrefix, actionPrefix, "connect", separator, activate);
   };
   const bool drive = kind == cui::DEVICE_FLOPPY || kind == cui::DEVICE_CDROM;

   // Capturing by reference is fine here, as the lambda is called only while MakeDevMenu runs. The
   // slots it leaves behind in the menu capture their values by copy.
   auto hostDevicesAndImage = [&] {
      // Describes the device as it is backed now. The host entries replace the backing with their
      // own, while the image entry passes it on unchanged, so that the file chooser can open at
      // the current image.
      DevParams t;
      t.devType = kind;
      t.key = key;
      if (clientInUse) {
         t.useClient = true;
         t.fileBacking = client->GetClientFileBacking();
         t.path = client->GetClientPath();
         t.autoDetect = false;
      } else {
         t.useClient = false;
         // Without a physical backend in use the device counts as file-backed. A drive on
         // /iso/a.iso gives true and that path, and the chooser starts there; a drive on a
         // physical device gives false, and the chooser falls back to the last image folder.
         t.fileBacking = !physicalInUse;
         t.path = physicalInUse ? physical->GetPhysicalBackend()
                                : file != nullptr ? file->GetFileBackend() : utf::string();
         t.autoDetect = dev->GetAutoDetect();
      }
      // The devices come from the client host and not from the VM's: for a VM on a server the
      // entries offer the drives of the machine this console runs on.
      std::vector<cui::Host::DeviceEntry> hostDevs = cui::GetClientHost()->GetDevices(kind);
      const utf::string autoDetected = dev->GetAutoDetectedDevice();
      int n = 1;
      for (const cui::Host::DeviceEntry &hd : hostDevs) {
         DevParams r = t;
         r.fileBacking = false;
         r.autoDetect = false;
         r.path = hd.second;
         // Sends the choice down the client branch of RemDevSetBackend for a VM on a server, and
         // to an edit of the VM's settings for a local one.
         r.useClient = !local;
         utf::string name = lui::Utils::EscapeUnderscoresForLabel(hd.first);
         // The number carries the mnemonic, so the first device reads "_1. Connect to ...". The
         // name was escaped above, which keeps an underscore in it from becoming a second
         // mnemonic.
         utf::string label =
            local && hd.first == autoDetected && dev->GetAutoDetect()
               ? cui::Format(L("msg.lumet.linux.remDevice.connectToClientAutodetect",
                               "_%d. Connect to %s (Auto detect)"), n, name)
               : cui::Format(L("msg.lumet.linux.remDevice.connectToClient", "_%d. Connect to %s"),
                             n, name);
         Glib::ustring suffix = "storage" + std::to_string(n);
         AddRemDevMenuItem(MakeAction(actionPrefix + suffix, Gtk::Stock::CONNECT, label), paths,
                           itemPrefix, actionPrefix, suffix, false,
                           [this, r] { RemDevSetBackend(r, utf::string()); });
         n++;
      }
      for (const utf::string &path : paths) {
         // Added on its own and not through the separator argument of the last device entry,
         // because the host may have no devices at all; the image entry then still follows a
         // separator.
         uiGroups_[0]->AddUISeparator(path, "separatorFileBE", Gtk::UI_MANAGER_SEPARATOR, false);
      }
      // The last wording is for kinds that are no drives. Those get here only for a VM on a
      // server, since the local branch below calls this lambda for drives alone.
      utf::string label =
         kind == cui::DEVICE_CDROM
            ? L("msg.lumet.linux.remDevice.chooseImageISO", "Connect to Disk Image _File (iso)...")
         : kind == cui::DEVICE_FLOPPY
            ? L("msg.lumet.linux.remDevice.chooseImageFloppy", "Connect to Disk Image _File (flp)...")
            : L("msg.lumet.linux.remDevice.chooseImage", "Connect to Disk Image _File...");
      AddRemDevMenuItem(MakeAction(actionPrefix + "chooseImage", Gtk::Stock::CONNECT, label),
                        paths, itemPrefix, actionPrefix, "chooseImage", true,
                        [this, t] { RemDevChooseFile(t); });
   };

   if (local) {
      // A connected local drive offers only its disconnection: another device or image can be
      // chosen once it is disconnected, and that choice then connects the drive as well.
      if (drive && connected) {
         utf::string label =
            physicalInUse && dev->GetAutoDetect()
               ? cui::Format(L("msg.lumet.linux.remDevice.formatDisconnectAutoDetect",
                               "_Disconnect %s (Auto detect)"),
                             lui::Utils::EscapeUnderscoresForLabel(dev->GetAutoDetectedDevice()))
               : cui::Format(L("msg.lumet.linux.remDevice.formatDisconnect", "_Disconnect %s"),
                             backend);
         // An auto-detected physical drive is labelled with the device that was found, any other
         // with the backend worked out above.
         connectItem(Gtk::Stock::DISCONNECT, label, true, toggle, false);
      } else if (drive) {
         hostDevicesAndImage();
      } else if (connected) {
         connectItem(Gtk::Stock::DISCONNECT,
                     L("msg.lumet.linux.remDevice.disconnect", "_Disconnect"), true, toggle, false);
      } else {
         connectItem(Gtk::Stock::CONNECT, L("msg.lumet.linux.remDevice.connect", "_Connect"), true,
                     toggle, false);
      }
      return;
   }

   if (connected) {
      // The order of these tests matters. A device without a client backend can only be reported,
      // so its entry is insensitive. Then come a drive served by this very console and one on the
      // server's own backend; what is left for the last branch is a client backend in use by
      // another console.
      if (client == nullptr) {
         connectItem(Gtk::Stock::DISCONNECT,
                     backend.empty()
                        ? L("msg.lumet.linux.remDevice.remote.connectedToServerUnknownDevice",
                            "(Connected to device on Server)")
                        : cui::Format(L("msg.lumet.linux.remDevice.remote.connectedToServer",
                                        "(Connected to %s on Server)"), backend),
                     false, toggle, false);
      } else if (clientInUse && client->GetIsLocalClient()) {
         connectItem(Gtk::Stock::DISCONNECT,
                     cui::Format(L("msg.lumet.linux.remDevice.remote.disconnectThisClient",
                                   "_Disconnect %s"), backend),
                     true, toggle, false);
      } else if (!clientInUse) {
         connectItem(Gtk::Stock::DISCONNECT,
                     backend.empty()
                        ? L("msg.lumet.linux.remDevice.remote.disconnectServerUnknownDevice",
                            "_Disconnect device on Server")
                        : cui::Format(L("msg.lumet.linux.remDevice.remote.disconnectServerDevice",
                                        "_Disconnect %s on Server"), backend),
                     true, toggle, false);
      } else {
         connectItem(Gtk::Stock::DISCONNECT,
                     backend.empty()
                        ? L("msg.lumet.linux.remDevice.remote.disconnectUnknownDevOnOtherClient",
                            "_Disconnect device in Another Console")
                        : cui::Format(L("msg.lumet.linux.remDevice.remote.disconnectDevOnOtherClient",
                                        "_Disconnect %s in Another Console"), backend),
                     true, toggle, false);
      }
   } else if (client == nullptr) {
      // Neither the server nor this console can be offered for such a device, so the entry only
      // states that it is disconnected.
      connectItem(Gtk::Stock::CONNECT,
                  L("msg.lumet.linux.remDevice.remote.disconnectFromHost", "(Disconnected)"), false,
                  nothing, false);
   } else if (!clientInUse) {
      // The drive is still set to a backend on the server, so that one is offered first, and a
      // separator parts it from the devices of this console's host.
      connectItem(Gtk::Stock::CONNECT,
                  backend.empty()
                     ? L("msg.lumet.linux.remDevice.remote.connectToServerUnknownDevice",
                         "_Connect to device on Server")
                     : cui::Format(L("msg.lumet.linux.remDevice.remote.connectToServer",
                                     "_Connect to %s on Server"), backend),
                  true, toggle, true);
      hostDevicesAndImage();
   } else {
      // With the client backend already selected there is no server device to go back to from
      // here, so only this host's devices and the image entry appear.
      hostDevicesAndImage();
   }
}

// Shows an adapter of a local VM as a connect or disconnect entry followed by one radio group for
// the kind of network. For a VM on a server there is a single insensitive entry that states the
// connection.
void
VM::PopulateNICMenu(const cui::vmdevice::RemovableDevice *dev, std::vector<utf::string> paths,
                    const Glib::ustring &itemPrefix, const Glib::ustring &actionPrefix)
{
   using cui::vmdevice::NIC;
   const NIC *nic = dynamic_cast<const NIC *>(dev);
   // The caller has to pass an adapter: anything else is a programming error, and the code below
   // uses nic without checking it again.
   if (dev->GetDeviceType() != cui::DEVICE_NIC || nic == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "apps/lumetui/linux/vm", __LINE__);
   }
   const int hostIF = nic->GetHostIF();
   const bool connected = dev->GetCurrentlyConnected();
   const utf::string key = dev->GetKey();

   if (!IsLocal()) {
      Glib::RefPtr<Gtk::Action> a =
         connected
            ? MakeAction(actionPrefix + "connect", Gtk::Stock::DISCONNECT,
                         cui::Format(L("msg.lumet.linux.remDevice.nic.server.connected",
                                       "(Connected to %s network on Server)"),
                                     nic->GetConnectionText()))
            : MakeAction(actionPrefix + "connect", Gtk::Stock::CONNECT,
                         L("msg.lumet.linux.remDevice.nic.server.disconnected", "(Disconnected)"));
      a->set_sensitive(false);
      AddRemDevMenuItem(a, paths, itemPrefix, actionPrefix, "connect", false, [] {});
      return;
   }

   // The separator after this entry sets the connection apart from the radio items, which change
   // the kind of network.
   AddRemDevMenuItem(
      connected ? MakeAction(actionPrefix + "connect", Gtk::Stock::DISCONNECT,
                             L("msg.lumet.linux.disconnect.accel", "_Disconnect"))
                : MakeAction(actionPrefix + "connect", Gtk::Stock::CONNECT,
                             L("msg.lumet.linux.connect.accel", "_Connect")),
      paths, itemPrefix, actionPrefix, "connect", true, [this, key] {
         ToggleRemDev(key, [this](bool cancelled, const cui::Error &e) {
            GetActions().OnSaveAborted(cancelled, e,
                                       L("msg.lumet.linux.errorWhileModifyingPeriod",
                                         "Error while modifying device: %s."));
         });
      });

   DevParams t;
   t.devType = dev->GetDeviceType();
   t.key = key;
   t.useClient = false;
   t.hostIF = hostIF;
   // Shared by all the radio items made below, so that checking one unchecks the others. After
   // this method exactly one is checked: one of the three kinds, the custom network, or "Other".
   Gtk::RadioAction::Group group;
   const struct {
      int value;
      const char *suffix, *id, *english;
   } kinds[] = {
      {NIC::HOSTIF_BRIDGED, "nicBridged", "msg.lumet.linux.bridged.accel", "_Bridged"},
      {NIC::HOSTIF_NAT, "nicNAT", "msg.lumet.linux.nat.accel", "_NAT"},
      {NIC::HOSTIF_HOSTONLY, "nicHostOnly", "msg.lumet.linux.hostonly.accel", "_Host-only"},
   };
   bool anyActive = false;
   for (const auto &k : kinds) {
      Glib::ustring name = actionPrefix + k.suffix;
      Glib::RefPtr<Gtk::RadioAction> a = Gtk::RadioAction::create(group, name, L(k.id, k.english), "");
      // Set before the action is added and its handler connected: building the menu
      // changes nothing.
      if (hostIF == k.value) {
         a->set_active(true);
         anyActive = true;
      }
      DevParams r = t;
      r.hostIF = k.value;
      // The action's name goes along so that RemDevSetBackend can ask whether this item is the one
      // that ended up checked.
      AddRemDevMenuItem(a, paths, itemPrefix, actionPrefix, k.suffix, false,
                        [this, r, name] { RemDevSetBackend(r, name); });
   }
   // The custom kind is not in the table, so it gets an item labelled with its own network name.
   // Its handler is empty: a custom network can be left from this menu but not set up. Returning
   // here keeps "Other" from being added to the same group as well.
   if (hostIF == NIC::HOSTIF_CUSTOM) {
      Glib::RefPtr<Gtk::RadioAction> a =
         Gtk::RadioAction::create(group, actionPrefix + "nicCustom", nic->GetCustom(), "");
      a->set_active(true);
      AddRemDevMenuItem(a, paths, itemPrefix, actionPrefix, "nicCustom", false, [] {});
      return;
   }
   // A kind that is neither in the table nor custom would leave the group with nothing checked;
   // this item stands for it and does nothing when chosen.
   if (!anyActive) {
      Glib::RefPtr<Gtk::RadioAction> a = Gtk::RadioAction::create(
         group, actionPrefix + "nicOther", L("msg.lumet.linux.other.accel", "_Other"), "");
      a->set_active(true);
      AddRemDevMenuItem(a, paths, itemPrefix, actionPrefix, "nicOther", false, [] {});
   }
}

// Applies one menu choice to the device with params.key. actionName is the radio item that
// reported, or empty for entries that are no radio items. A client choice goes to the
// remote-device manager and returns early; any other is written into a fresh editable and saved.
void
VM::RemDevSetBackend(const DevParams &params, utf::string actionName)
{
   using namespace cui::vmdevice;
   // The radio item being left reports too: only the one now chosen acts.
   if (!actionName.empty()) {
      // Going from bridged to NAT on the device at place 0 calls this twice: for
      // "RemAction0nicBridged", now unchecked, it returns, and for "RemAction0nicNAT" it carries
      // on. A name that no longer finds a toggle action does not stop the change.
      Glib::RefPtr<Gtk::Action> a = GetActionGroups()[0]->get_action(actionName);
      Glib::RefPtr<Gtk::ToggleAction> t = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(a);
      if (t && !t->get_active()) {
         return;
      }
   }
   const utf::string errorFormat =
      L("msg.lumet.linux.errorWhileModifyingPeriod", "Error while modifying device: %s.");
   auto saveAborted = [this, errorFormat](bool cancelled, const cui::Error &e) {
      GetActions().OnSaveAborted(cancelled, e, errorFormat);
   };
   std::unique_ptr<cui::VMEditableRunning> editable(CreateEditable());
   editable->Load();
   // Looked up again by key, as the menu may be older than the VM's present settings. The device
   // found belongs to this editable, so the changes made to it below are what Save writes.
   RemovableDevice *dev = editable->LookupDeviceByKey(params.key);
   if (dev == nullptr) {
      // The device went since the menu was built: say so and show the devices as they are.
      cui::Error gone(cui::Format(L("msg.lumet.linux.remDevice.notFound",
                                    "The virtual machine has no device \"%s\""), params.key));
      saveAborted(false, gone);
      return;
   }
   if (params.useClient) {
      // A device or file of this console's host for a VM on a server: served to it through
      // the VM's remote-device manager, after the drive is switched to its client backend.
      const utf::string connectFormat = L("msg.lumet.linux.errorConnectingRemotePeriod",
                                          "Error connecting remote device: %s.");
      const utf::string errorFormat = L("msg.lumet.linux.remoteDeviceErrorPeriod",
                                        "Remote device error: %s.");
      // Reports a failed switch of the backend as well as a failed connection; deviceError is
      // handed to ConnectDevice separately and has its own message.
      cui::AbortSlot connectFailed = [this, connectFormat](bool cancelled, const cui::Error &e) {
         GetActions().OnSaveAborted(cancelled, e, connectFormat);
      };
      cui::AbortSlot deviceError = [this, errorFormat](bool cancelled, const cui::Error &e) {
         GetActions().OnSaveAborted(cancelled, e, errorFormat);
      };
      // Copied out of params, which is only a reference: the connect slot may run after this
      // method has returned.
      const utf::string key = params.key;
      const bool fileBacking = params.fileBacking;
      const utf::string path = params.path;
      cui::EmptySlot connect = [this, key, fileBacking, path, connectFailed, deviceError] {
         GetRemoteDeviceMgr().ConnectDevice(key, fileBacking, path, cui::EmptySlot(),
                                            connectFailed, deviceError);
      };
      const ClientBackend *client = dynamic_cast<const ClientBackend *>(dev);
      // A drive already on its client backend needs no change of settings and is connected at
      // once. Otherwise connect is passed along as the step to follow the switch, because the
      // drive cannot be served while it is set to a server backend.
      if (client != nullptr && client->GetUseClientBackend()) {
         connect();
      } else {
         RemDevSetUseClientBackend(key, connectFailed, connect, true);
      }
      return;
   }
   switch (params.devType) {
   case cui::DEVICE_NIC: {
      NIC *nic = dynamic_cast<NIC *>(dev);
      if (nic == nullptr) {
         Panic("NOT_REACHED %s:%d\n", "apps/lumetui/linux/vm", __LINE__);
      }
      // Only the kind of network changes; the adapter's other settings stay as they were loaded.
      nic->SetHostIF(static_cast<NIC::HostIF>(params.hostIF));
      break;
   }
   case cui::DEVICE_CDROM:
   case cui::DEVICE_FLOPPY: {
      FileBackend *file = dynamic_cast<FileBackend *>(dev);
      if (params.fileBacking) {
         if (file == nullptr) {
            Panic("NOT_REACHED %s:%d\n", "apps/lumetui/linux/vm", __LINE__);
         }
         // The file and physical flags are set to opposite values in both branches. If both stayed
         // on, MakeDevMenu would take the file as the backend, since it tests that one first.
         file->SetUseFileBackend(true);
         dev->SetUsePhysicalBackend(false);
         file->SetFileBackend(params.path);
      } else {
         dev->SetUsePhysicalBackend(true);
         // A physical choice needs no file backend, so a null pointer is acceptable here, unlike
         // in the branch above.
         if (file != nullptr) {
            file->SetUseFileBackend(false);
         }
         dev->SetPhysicalBackend(params.path);
         dev->SetAutoDetect(params.autoDetect);
      }
      break;
   }
   default:
      // Other kinds are offered host devices and images only for a VM on a server, and those
      // choices have returned through the client branch.
      Panic("NOT_REACHED %s:%d\n", "apps/lumetui/linux/vm", __LINE__);
   }
   // A disconnected device is connected once the change is saved; a connected one keeps
   // its connection (toggling it would disconnect a drive just given a new backend).
   const bool keep = dev->GetCurrentlyConnected();
   const utf::string key = params.key;
   // Holds values and not the editable or dev, neither of which it needs once the save is over.
   // This applies to adapters too: choosing another kind of network for a disconnected adapter
   // also connects it. A failed toggle is reported through the same slot as a failed save.
   cui::EmptySlot done = [this, keep, key, saveAborted] {
      if (!keep) {
         ToggleRemDev(key, saveAborted);
      }
   };
   editable->Save(saveAborted, done);
}

// Opens a file chooser for the device that params describes; params holds its present backing,
// which serves only to pick the starting place. The change itself is made when the dialog replies.
void
VM::RemDevChooseFile(const DevParams &params)
{
   auto *dlg = new lui::DlgFileBrowser(L("msg.lumet.linux.chooseImage", "Choose Image"),
                                       Gtk::FILE_CHOOSER_ACTION_OPEN);
   // The reply comes after this method has returned, so the handler needs parameters of its own
   // and not the caller's reference.
   DevParams copy = params;
   dlg->replied.connect([this, copy, dlg] { return OnRemDevChooseFileReplied(copy, dlg); });
   Gtk::FileChooserDialog &chooser = dlg->GetChooser();
   chooser.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
   chooser.add_button(Gtk::Stock::OPEN, Gtk::RESPONSE_ACCEPT);
   chooser.add_filter(*lui::DlgFileBrowser::ConvertFilter(cui::DlgFileBrowser::AllFiles));
   // Only drives have image filters; any other kind (an item of a VM shown from a
   // server) is offered every file.
   if (params.devType == cui::DEVICE_FLOPPY || params.devType == cui::DEVICE_CDROM) {
      Gtk::FileFilter &images = *lui::DlgFileBrowser::ConvertFilter(
         params.devType == cui::DEVICE_FLOPPY ? cui::DlgFileBrowser::FloppyImages
                                              : cui::DlgFileBrowser::ISOImages);
      chooser.add_filter(images);
      // The image filter is the one selected at first; the filter for all files, added before it,
      // remains available.
      chooser.set_filter(images);
   }
   // Starts at the image in use, if there is one, else in the folder of the last image chosen for
   // this VM. With neither, the chooser keeps its own default.
   if (params.fileBacking && !params.path.empty()) {
      chooser.set_filename(Glib::ustring(params.path));
   } else if (!lastImageFolder_.empty()) {
      chooser.set_current_folder(lastImageFolder_);
   }
   cui::DlgMgr *mgr = GetDlgMgr();
   if (mgr == nullptr) {
      Log("VM %s: no dialog manager for the image chooser\n", GetConfigPath().c_str());
      // Nobody else has taken charge of the dialog at this point, so it would leak without this.
      delete dlg;
      return;
   }
   // From here on the manager looks after the dialog, which ends when the reply handler answers
   // REPLIED_END; it must not be deleted here.
   mgr->AddManagedDlg(dlg);
}

cui::Dlg::RepliedAction
VM::OnRemDevChooseFileReplied(DevParams params, lui::DlgFileBrowser *dlg)
{
   // A cancelled dialog changes neither the device nor the remembered folder.
   if (dlg->GetCancelled()) {
      return cui::Dlg::REPLIED_END;
   }
   lastImageFolder_ = dlg->GetChooser().get_current_folder();
   // The parameters may still describe a physical drive or a backend on the server. The chosen
   // file lies on this console's host, so for a VM on a server it has to go through the client
   // backend, whatever the drive used before.
   params.fileBacking = true;
   params.path = dlg->GetPath();
   params.useClient = !IsLocal();
   // No radio item is involved, hence the empty name. The dialog ends without waiting for the
   // outcome, and a failure is reported by the slots RemDevSetBackend sets up.
   RemDevSetBackend(params, utf::string());
   return cui::Dlg::REPLIED_END;
}

} // namespace lumet

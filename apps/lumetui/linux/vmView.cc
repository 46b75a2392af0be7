// The VM as the main view and the main window see it: its console, its name, the guest's
// screen and the notices that keep both in step with the VM.
#include "vm.h"

#include <gtkmm/box.h>
#include <stdlib.h>

#include <sigc++/adaptors/track_obj.h>

#include "cuiCnx.h"
#include "cuiPolicyState.h"
#include "cuiText.h"
#include "cuiVMDevice.h"
#include "dictionary.h"
#include "log.h"
#include "msg.h"
#include "vmConsole.h"

namespace lumet {

namespace {

// The name a VM's configuration gives it ("displayName"), else its file's name without
// the extension.
utf::string
NameOf(const utf::string &cfgPath)
{
   utf::string name;
   Dictionary *dict = Dictionary_Create();
   if (dict != nullptr && Dictionary_Load(dict, cfgPath.c_str(), 0)) {
      char *v = Dict_GetString(dict, "", "displayName");
      if (v != nullptr) {
         name = v;
         free(v);
      }
   } else {
      // Unreadable here (another host's path, say): the reasons go to the log, not to a
      // later message of someone else's.
      Msg_Reset(TRUE);
   }
   if (dict != nullptr) {
      Dictionary_Free(dict);
   }
   if (name.empty()) {
      size_t slash = cfgPath.rfind('/');
      name = slash == utf::string::npos ? std::string(cfgPath) : cfgPath.substr(slash + 1);
      size_t dot = name.rfind('.');
      if (dot != utf::string::npos && dot > 0) {
         name = name.substr(0, dot);
      }
   }
   return name;
}

} // namespace

void
VM::ConnectShownNotices()
{
   name_ = NameOf(cui::VM::GetConfigPath());
   notices_ = std::make_unique<lui::NotificationMgr>(
      cui::Format(MSGID(lumet.linux.messageLog.title) "%s - Message Log", name_));
   WatchTuvex();
   GetCtx().Watch(GetVMPath() + "status",
                  sigc::track_obj([this](const utf::string &, const utf::string &, bool) {
                     OnBusyChanged();
                  }, *this));
   OnBusyChanged();
   // The device notifier of the view hears of both kinds of device.
   remDevsChanged.connect(sigc::mem_fun(removableDevicesChanged, &sigc::signal<void>::emit));
   usbDevsChanged.connect(sigc::mem_fun(removableDevicesChanged, &sigc::signal<void>::emit));
   // Whether the guest is held in the network quarantine is the VM process's finding,
   // which changes while the VM runs: the view re-reads the icon's state.
   GetCtx().Watch(GetVMPath() + "mvm/policyEffect/guestQuarantine/",
                  sigc::track_obj([this](const utf::string &, const utf::string &, bool) {
                     nqChanged.emit();
                  }, *this));
   // Power changes are what both the view's action state and the window's start state
   // read.
   powerStateChanged.connect([this]() {
      ViewVM::stateChanged.emit();
      WindowVM::stateChanged.emit();
   });
   // The window re-reads what the managed-VM policy asks of it (always full screen), and
   // tells the user, only when that changed: the policy changes for many other reasons.
   alwaysMaximized_ = AlwaysRunMaximized();
   GetPolicyState()->changed.connect(sigc::track_obj([this]() {
      bool now = AlwaysRunMaximized();
      if (now != alwaysMaximized_) {
         alwaysMaximized_ = now;
         WindowVM::policyChanged.emit();
      }
   }, *this));
}

// While the VM process's status is "busy" (an operation of its own runs, status/busy/op
// names it) the power actions that would cut into it are held back, and the view and
// window re-read their state.
void
VM::OnBusyChanged()
{
   bool busy = false;
   try {
      utf::string path = GetVMPath() + "status";
      busy = GetCtx().IsSet(path) && GetCtx().Get(path) == "busy";
   } catch (const vmdb::Error &) {
      // Not reported: not busy.
   }
   if (busy == busy_) {
      return;
   }
   busy_ = busy;
   GetActions().OnActionChanged();
   ViewVM::stateChanged.emit();
   WindowVM::stateChanged.emit();
}

ViewConsole *
VM::NewConsole()
{
   auto *console = new VMConsole(*this);
   console_ = console;
   // Bound to this object, so that the slots go with it.
   console->destroyed.connect(
      sigc::bind(sigc::mem_fun(*this, &VM::OnConsoleDestroyed), console));
   console->screenChanged.connect(sigc::mem_fun(*this, &VM::OnConsoleScreenChanged));
   console->stateChanged.connect(sigc::mem_fun(WindowVM::stateChanged, &sigc::signal<void>::emit));
   console->failed.connect(sigc::track_obj(
      [this](const utf::string &why) {
         ShowError(cui::Format(cui::GetLocalString(
                                  MSGID(lumet.linux.consoleFailed)
                                  "The console of this virtual machine cannot be shown: %s"),
                               cui::SanitizeMessage(why, true)));
      },
      *this));
   return console;
}

void
VM::OnConsoleDestroyed(VMConsole *console)
{
   if (console_ == console) {
      console_ = nullptr;
   }
}

void
VM::OnConsoleScreenChanged()
{
   ViewVM::fitChanged.emit();
   WindowVM::fitChanged.emit();
}

bool
VM::GetGuestResolution(int &width, int &height) const
{
   return console_ != nullptr && console_->GetGuestResolution(width, height);
}

utf::string
VM::GetName() const
{
   return name_;
}

utf::string
VM::GetServerHost() const
{
   const cui::Cnx *cnx = GetConnection();
   return cnx != nullptr && !cnx->IsLocal() ? cnx->GetServerKey().host : utf::string();
}

bool
VM::AlwaysRunMaximized() const
{
   return const_cast<VM *>(this)->GetPolicyState()->AlwaysRunMaximized();
}

cui::MultiMonCaps
VM::GetMultiMonCaps() const
{
   // The guest reports only whether its tools can set its screen size; it drives one
   // display.
   cui::MultiMonCaps caps;
   try {
      utf::string path = GetVMPath() + "guest/caps/resolutionSet";
      if (const_cast<VM *>(this)->GetCtx().IsSet(path)) {
         caps.known = true;
         caps.canSetResolution = const_cast<VM *>(this)->GetCtx().Get(path) == "1";
      }
   } catch (const vmdb::Error &) {
      // Not reported: unknown.
   }
   return caps;
}

// The widgets the UI library has no class for yet are empty boxes: the view places and
// deletes them as it would the real ones.
Gtk::Widget *
VM::MakeJobWidget()
{
   return new Gtk::HBox();
}

Gtk::Widget *
VM::MakeStreamSpinner()
{
   return new Gtk::HBox();
}

Gtk::Widget *
VM::MakeLedWidget(const Glib::RefPtr<Gtk::UIManager> &)
{
   // The devices' activity shows on the tool bar's spinner; the status bar's device
   // icons are the USB devices the user chose to show there.
   return MakeUsbStatusWidget();
}

Gtk::Widget *
VM::MakeApplianceView()
{
   return Gtk::manage(new Gtk::VBox());
}

Gtk::Widget *
VM::MakeTuvexPane()
{
   return Gtk::manage(new Gtk::VBox());
}

// What the device menus offer, in their order: the removable devices, then the USB ones.
void
VM::GetRemovableDeviceStates(
   const sigc::slot<void, const lui::RemovableDeviceNotifier::DeviceList &> &result)
{
   sigc::slot<void, const lui::RemovableDeviceNotifier::DeviceList &> r = result;
   GetRemDevs(sigc::track_obj(
      [this, r](const cui::VM::RemDevList &devs) {
         lui::RemovableDeviceNotifier::DeviceList out;
         try {
            for (const cui::vmdevice::RemovableDevice *dev : devs) {
               if (GetPolicyState()->IsDeviceAccessible(*dev)) {
                  out.push_back({"dev:" + dev->GetKey(), dev->GetName(),
                                 dev->GetCurrentlyConnected()});
               }
            }
            for (const cui::VM::USBDev &dev : GetUSBDevs()) {
               if (UsbAccessible(dev)) {
                  out.push_back({"usb:" + dev.id, dev.name, dev.connected != 0});
               }
            }
         } catch (const std::exception &e) {
            // The VM process's answer is unreadable: no report, so no false change.
            Warning("%s: %s\n", "GetRemovableDeviceStates", e.what());
            return;
         }
         r(out);
      },
      *this));
}

void
VM::SetNotificationPopupsVisible(bool visible)
{
   notices_->SetPopupsVisible(visible);
}

void
VM::ShowMessageLog()
{
   notices_->ShowMessageLog();
}

void
VM::AddNotification(int type, const utf::string &title, const utf::string &text)
{
   notices_->Add(type, title, text, 0, true);
   Log("VM %s: notice %d: %s: %s\n", cui::VM::GetConfigPath().c_str(), type,
       cui::SanitizeMessage(title, true).c_str(), cui::SanitizeMessage(text, true).c_str());
}

void
VM::GetGQInfo(bool &enabled, bool &active) const
{
   // The guest quarantine as the VM's policy has it: whether it applies, and whether the
   // guest is held in it now (out of compliance). The policy file holds the settings
   // only; the compliance is what the VM process found, among the effects it publishes
   // in the VM's tree.
   VM *self = const_cast<VM *>(this);
   cui::policy::PolicyState *state = self->GetPolicyState();
   cui::policy::GQInfo info;
   if (state != nullptr) {
      info = state->GetGQInfo();
   }
   utf::string held;
   try {
      held = self->GetCtx().Get(GetVMPath() + "mvm/policyEffect/guestQuarantine/outOfCompliance");
   } catch (const cui::Error &) {
   }
   enabled = info.enabled;
   active = info.enabled && (info.outOfCompliance || held == "1" || held == "TRUE" ||
                             held == "true");
}

} // namespace lumet

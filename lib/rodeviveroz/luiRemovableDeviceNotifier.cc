#include "luiRemovableDeviceNotifier.h"

#include <map>

#include "cuiText.h"
#include "msg.h"

namespace lui {

namespace {

// Long enough to read a device's name, short enough not to cover the status bar for long.
const unsigned int kShownMs = 4000;

} // namespace

RemovableDeviceNotifier::RemovableDeviceNotifier(VMDevices &vm, Gtk::Widget &led)
   : vm_(vm), led_(led), balloon_(Balloon::Look{"removableDeviceNotice", 4, false, false}, kShownMs)
{
   changed_ = vm_.removableDevicesChanged.connect(sigc::mem_fun(*this, &RemovableDeviceNotifier::Ask));
   Ask();
}

RemovableDeviceNotifier::~RemovableDeviceNotifier()
{
   changed_.disconnect();
}

void
RemovableDeviceNotifier::Ask()
{
   // Bound to this object: an answer after the notifier went reaches nobody.
   vm_.GetRemovableDeviceStates(sigc::mem_fun(*this, &RemovableDeviceNotifier::OnStates));
}

void
RemovableDeviceNotifier::OnStates(const DeviceList &states)
{
   if (!known_) {
      known_ = true;
      last_ = states;
      return;
   }
   utf::string text = Describe(last_, states);
   last_ = states;
   if (!text.empty()) {
      Show(text);
   }
}

utf::string
RemovableDeviceNotifier::Describe(const DeviceList &before, const DeviceList &after)
{
   // Only devices in both reports: the lists fill and empty as the VM powers on and off,
   // which is no connection the user made or lost.
   std::map<utf::string, bool> was;
   for (const DeviceState &d : before) {
      was[d.id] = d.connected;
   }
   utf::string text;
   for (const DeviceState &d : after) {
      auto it = was.find(d.id);
      if (it == was.end() || it->second == d.connected) {
         continue;
      }
      if (!text.empty()) {
         text += "\n";
      }
      text += d.connected
                 ? cui::Format(MSGID(lui.removableDevice.connected) "%s is connected", d.name)
                 : cui::Format(MSGID(lui.removableDevice.disconnected) "%s is disconnected", d.name);
   }
   return text;
}

void
RemovableDeviceNotifier::Show(const utf::string &text)
{
   // Nobody would see it: the LEDs are not on screen (a hidden status bar, say).
   if (!led_.get_mapped()) {
      return;
   }
   balloon_.Show(led_, Glib::ustring(text));
}

utf::string
RemovableDeviceNotifier::GetShownText() const
{
   return utf::string(balloon_.GetShownText());
}

} // namespace lui

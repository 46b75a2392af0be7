#include "luiRemovableDeviceNotifier.h"

#include <glibmm/main.h>

#include <map>

#include "cuiText.h"
#include "msg.h"

namespace lui {

namespace {

// Long enough to read a device's name, short enough not to cover the status bar for long.
const unsigned int kShownMs = 4000;

} // namespace

RemovableDeviceNotifier::RemovableDeviceNotifier(VMDevices &vm, Gtk::Widget &led)
   : vm_(vm), led_(led)
{
   changed_ = vm_.removableDevicesChanged.connect(sigc::mem_fun(*this, &RemovableDeviceNotifier::Ask));
   Ask();
}

RemovableDeviceNotifier::~RemovableDeviceNotifier()
{
   changed_.disconnect();
   timeout_.disconnect();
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
   if (!balloon_) {
      balloon_ = std::make_unique<Gtk::Window>(Gtk::WINDOW_POPUP);
      balloon_->set_name("removableDeviceNotice");
      balloon_->set_border_width(4);
      label_ = Gtk::manage(new Gtk::Label());
      label_->show();
      balloon_->add(*label_);
   }
   label_->set_text(Glib::ustring(text));
   if (auto *top = dynamic_cast<Gtk::Window *>(led_.get_toplevel())) {
      balloon_->set_transient_for(*top);
   }
   // Above the LEDs, its right edge on theirs: the status bar sits at the window's foot.
   int x = 0, y = 0;
   Glib::RefPtr<Gdk::Window> win = led_.get_window();
   if (win) {
      win->get_origin(x, y);
   }
   Gtk::Allocation a = led_.get_allocation();
   Gtk::Requisition r = balloon_->size_request();
   balloon_->move(x + a.get_x() + a.get_width() - r.width, y + a.get_y() - r.height - 2);
   balloon_->show();
   timeout_.disconnect();
   timeout_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &RemovableDeviceNotifier::OnTimeout),
                                             kShownMs);
}

bool
RemovableDeviceNotifier::OnTimeout()
{
   if (balloon_) {
      balloon_->hide();
   }
   return false;
}

utf::string
RemovableDeviceNotifier::GetShownText() const
{
   return balloon_ && balloon_->is_visible() ? utf::string(label_->get_text()) : utf::string();
}

} // namespace lui

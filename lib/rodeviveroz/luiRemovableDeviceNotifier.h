/*
 * Tells the user, next to a VM's device LEDs, which of the VM's removable devices (drives,
 * floppies, adapters, USB devices) was connected or disconnected: a short-lived balloon
 * above the LED widget, gone by itself after a few seconds. It compares what the VM
 * reports after each device notice with what it reported before; the first report is
 * the starting point and says nothing. Only devices the VM reports both times count:
 * devices that appear or go (the VM powering on or off, a USB device plugged into the
 * host) are no connection made or lost.
 *
 * The notifier keeps references to the VM and the LED widget: the owner deletes it
 * before either goes.
 */
#ifndef RODEVIVEROZ_LUI_REMOVABLE_DEVICE_NOTIFIER_H
#define RODEVIVEROZ_LUI_REMOVABLE_DEVICE_NOTIFIER_H

#include <gtkmm/widget.h>
#include <sigc++/sigc++.h>

#include <vector>

#include "luiBalloon.h"
#include "utfString.h"

namespace lui {

class RemovableDeviceNotifier : public sigc::trackable {
public:
   struct DeviceState {
      utf::string id;     // unique among the VM's devices
      utf::string name;   // as the user reads it
      bool connected = false;
   };
   using DeviceList = std::vector<DeviceState>;

   // What a notifier needs of its VM.
   class VMDevices {
   public:
      virtual ~VMDevices() = default;
      // The VM's removable devices, USB ones included, to result: at once or later from
      // the main loop.
      virtual void GetRemovableDeviceStates(const sigc::slot<void, const DeviceList &> &result) = 0;
      // Once per change of those devices or their connections.
      sigc::signal<void> removableDevicesChanged;
   };

   RemovableDeviceNotifier(VMDevices &vm, Gtk::Widget &led);
   ~RemovableDeviceNotifier();
   RemovableDeviceNotifier(const RemovableDeviceNotifier &) = delete;
   RemovableDeviceNotifier &operator=(const RemovableDeviceNotifier &) = delete;

   // The text shown last, empty while nothing is shown.
   utf::string GetShownText() const;

   // The message for the changes between two reports; empty when none.
   static utf::string Describe(const DeviceList &before, const DeviceList &after);

private:
   void Ask();
   void OnStates(const DeviceList &states);
   void Show(const utf::string &text);

   VMDevices &vm_;
   Gtk::Widget &led_;
   bool known_ = false;
   DeviceList last_;
   Balloon balloon_;
   sigc::connection changed_;
};

} // namespace lui

#endif

/*
 * Device activity LEDs of a VM. The VM process publishes one entry per device under its
 * tree's "led/dev/#/state" ("on" while the device is busy, "off" when idle, "disconnected"
 * when the device is gone); cui::VMLedMgr keeps one cui::VMLed per device it has heard
 * of, made through its NewLed so that a GUI gets LEDs of its own kind, and tells each LED
 * the state of its device from the main loop. The values come from the VM process, so
 * anything but the three known words is taken as idle (and logged): the LEDs only ever
 * see states 0, 1 and 2.
 */
#ifndef RODEVIVEROZ_CUI_VM_LED_MGR_H
#define RODEVIVEROZ_CUI_VM_LED_MGR_H

#include <sigc++/sigc++.h>

#include <memory>
#include <vector>

#include "utfString.h"

namespace vmdb {
class Ctx;
}

namespace cui {

class VM;

namespace vmdevice {
// A device of the VM as the LED manager knows it: its entry in the tree, ending "/".
// Its own inline namespace keeps it apart from the device model's Device (cuiVMDevice.h)
// in the library's symbols.
inline namespace led {
class Device {
public:
   explicit Device(const utf::string &path) : path_(path) {}
   const utf::string &GetPath() const { return path_; }

private:
   utf::string path_;
};
} // namespace led
} // namespace vmdevice

class VMLed {
public:
   enum VMLedState { LED_ON = 0, LED_OFF = 1, LED_DISCONNECTED = 2 };

   explicit VMLed(vmdevice::Device *device) : device_(device) {}
   virtual ~VMLed();
   virtual void SetState(VMLedState state) { state_ = state; }
   virtual void SetInfo(const utf::string &info) { info_ = info; }

   vmdevice::Device *GetDevice() const { return device_; }

private:
   vmdevice::Device *device_;
   VMLedState state_ = LED_OFF;
   utf::string info_;
};

class VMLedMgr : public virtual sigc::trackable {
public:
   // vm may be null: the manager then has no LEDs. watch: follow the VM's tree.
   VMLedMgr(VM *vm, bool watch);
   // The same on a tree given directly: the VM's entry, ending "/".
   VMLedMgr(vmdb::Ctx *ctx, const utf::string &vmPath, bool watch);
   virtual ~VMLedMgr();
   VMLedMgr(const VMLedMgr &) = delete;
   VMLedMgr &operator=(const VMLedMgr &) = delete;

   // Makes the LED of a device; the manager owns what it returns.
   virtual VMLed *NewLed(vmdevice::Device *device);
   // Tells every LED its device's state again, from the tree.
   virtual void Reset();

   // Starts following the tree; a derived manager calls it once it can make LEDs.
   void Init();
   const std::vector<VMLed *> &GetLeds() const { return leds_; }

   // The LED state of a value of "led/dev/#/state".
   static VMLed::VMLedState StateOf(const utf::string &value);

private:
   struct Entry {
      std::unique_ptr<vmdevice::Device> device;
      std::unique_ptr<VMLed> led;
   };
   void OnState(const utf::string &path, const utf::string &value, bool set);
   Entry *Find(const utf::string &devPath, bool make);

   vmdb::Ctx *ctx_;
   utf::string vmPath_;
   bool watch_;
   std::vector<Entry> entries_;
   std::vector<VMLed *> leds_;
   sigc::connection watchCnx_;
};

} // namespace cui

#endif

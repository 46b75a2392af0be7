// The LED list is kept in the order the devices were first heard of, so that a GUI
// walking it sees a stable order while devices come and go.
#include "cuiVMLedMgr.h"

#include "cuiVM.h"
#include "log.h"
#include "vmdbCtx.h"

namespace cui {

namespace {
const char kLedArray[] = "led/dev/";
const char kStateLeaf[] = "/state";
}

VMLed::~VMLed() = default;

VMLedMgr::VMLedMgr(VM *vm, bool watch)
   : ctx_(vm != nullptr ? &vm->GetCtx() : nullptr),
     vmPath_(vm != nullptr ? vm->GetVMPath() : utf::string()),
     watch_(watch)
{
}

VMLedMgr::VMLedMgr(vmdb::Ctx *ctx, const utf::string &vmPath, bool watch)
   : ctx_(ctx), vmPath_(vmPath), watch_(watch)
{
}

VMLedMgr::~VMLedMgr()
{
   watchCnx_.disconnect();
}

VMLed *
VMLedMgr::NewLed(vmdevice::Device *device)
{
   return new VMLed(device);
}

VMLed::VMLedState
VMLedMgr::StateOf(const utf::string &value)
{
   if (value == "on") {
      return VMLed::LED_ON;
   }
   if (value == "off") {
      return VMLed::LED_OFF;
   }
   if (value == "disconnected") {
      return VMLed::LED_DISCONNECTED;
   }
   // The value is the VM process's: never let it reach the LEDs as a state they do not
   // know. The text is cut short and kept printable so that the log stays readable.
   std::string shown;
   for (size_t i = 0; i < value.size() && shown.size() < 32; i++) {
      unsigned char c = static_cast<unsigned char>(value[i]);
      shown += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
   }
   Log("VMLedMgr: unknown device state \"%s\", taken as idle.\n", shown.c_str());
   return VMLed::LED_OFF;
}

void
VMLedMgr::Init()
{
   if (ctx_ == nullptr || !watch_ || watchCnx_.connected()) {
      return;
   }
   watchCnx_ = ctx_->Watch(vmPath_ + kLedArray + "#" + kStateLeaf,
                           sigc::mem_fun(*this, &VMLedMgr::OnState));
}

VMLedMgr::Entry *
VMLedMgr::Find(const utf::string &devPath, bool make)
{
   for (Entry &e : entries_) {
      if (e.device->GetPath() == devPath) {
         return &e;
      }
   }
   if (!make) {
      return nullptr;
   }
   Entry e;
   e.device = std::make_unique<vmdevice::Device>(devPath);
   e.led.reset(NewLed(e.device.get()));
   if (!e.led) {
      return nullptr;
   }
   entries_.push_back(std::move(e));
   leds_.push_back(entries_.back().led.get());
   return &entries_.back();
}

void
VMLedMgr::OnState(const utf::string &reported, const utf::string &value, bool set)
{
   // The tree reports leaves with a closing "/".
   utf::string path = reported;
   if (!path.empty() && path.back() == '/') {
      path.pop_back();
   }
   // Only "<vm>led/dev/#N/state" itself: deeper entries are not states.
   const utf::string prefix = vmPath_ + kLedArray;
   const size_t leaf = sizeof kStateLeaf - 1;
   if (path.size() <= prefix.size() + leaf || path.compare(0, prefix.size(), prefix) != 0 ||
       path.compare(path.size() - leaf, leaf, kStateLeaf) != 0) {
      return;
   }
   utf::string devPath = path.substr(0, path.size() - leaf + 1);
   if (devPath.find('/', prefix.size()) != devPath.size() - 1) {
      return;
   }
   // An unset state is a device that went away: its LED goes dark.
   Entry *e = Find(devPath, set);
   if (e != nullptr) {
      e->led->SetState(set ? StateOf(value) : VMLed::LED_DISCONNECTED);
   }
}

void
VMLedMgr::Reset()
{
   if (ctx_ == nullptr) {
      return;
   }
   for (Entry &e : entries_) {
      utf::string path = e.device->GetPath() + "state";
      utf::string value;
      bool set = false;
      try {
         set = ctx_->IsSet(path);
         value = set ? ctx_->Get(path) : utf::string();
      } catch (const Error &) {
         set = false;
      }
      e.led->SetState(set ? StateOf(value) : VMLed::LED_DISCONNECTED);
   }
}

} // namespace cui

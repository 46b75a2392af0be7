// The devices of an editable configuration and the entries they write.
#include "cuiVMDevice.h"

#include <string>

#include "dictionary.h"

namespace cui {
namespace vmdevice {

namespace {

void
SetBool(Dictionary *dict, const utf::string &key, const char *name, bool value)
{
   Dict_SetString(dict, value ? "TRUE" : "FALSE", "%s.%s", key.c_str(), name);
}

void
SetText(Dictionary *dict, const utf::string &key, const char *name, const char *value)
{
   Dict_SetString(dict, value, "%s.%s", key.c_str(), name);
}

} // namespace

void
Device::Write(Dictionary *dict) const
{
   SetBool(dict, key_, "present", true);
   if (autoDetect_) {
      SetBool(dict, key_, "autodetect", true);
   }
}

void
Floppy::Write(Dictionary *dict) const
{
   Device::Write(dict);
   SetBool(dict, key_, "startConnected", startConnected_);
   SetText(dict, key_, "fileType", physical_ ? "device" : "file");
}

Controller::~Controller() = default;

void
Controller::Add(ControlledDevice *dev)
{
   dev->key_ = key_ + ":" + std::to_string(attached_.size());
   attached_.emplace_back(dev);
}

void
Controller::Write(Dictionary *dict) const
{
   Device::Write(dict);
   for (const auto &d : attached_) {
      d->Write(dict);
   }
}

void
SCSICtlr::Write(Dictionary *dict) const
{
   Controller::Write(dict);
   SetText(dict, key_, "virtualDev", type_ == TYPE_BUSLOGIC ? "buslogic" : "lsilogic");
}

void
HardDisk::Write(Dictionary *dict) const
{
   Device::Write(dict);
   SetText(dict, key_, "deviceType", physical_ ? "rawDisk" : "disk");
   SetText(dict, key_, "fileName", fileName_.c_str());
}

void
CDROM::Write(Dictionary *dict) const
{
   Device::Write(dict);
   SetText(dict, key_, "deviceType", physical_ ? "cdrom-raw" : "cdrom-image");
   SetBool(dict, key_, "startConnected", startConnected_);
}

void
Memory::Write(Dictionary *dict) const
{
   Dict_SetString(dict, std::to_string(sizeMB_).c_str(), "memsize");
}

void
SVGA::Write(Dictionary *dict) const
{
   Device::Write(dict);
   SetText(dict, key_, "colorDepth", std::to_string(depth_).c_str());
}

namespace {

const char *const kHostIFWords[] = {"bridged", "nat", "hostonly", "custom"};
const char *const kHostIFTexts[] = {"Bridged", "NAT", "Host-only", "Custom"};

} // namespace

utf::string
NIC::GetName() const
{
   // ethernet0 is "Network Adapter", ethernet1 "Network Adapter 2" ...
   std::string n = key_.size() > 8 ? key_.substr(8) : "0";
   int i = atoi(n.c_str());
   return i == 0 ? utf::string("Network Adapter")
                 : utf::string("Network Adapter " + std::to_string(i + 1));
}

utf::string
NIC::GetConnectionText() const
{
   return hostIF_ >= 0 && hostIF_ < 4 ? utf::string(kHostIFTexts[hostIF_]) : utf::string("Other");
}

void
NIC::Write(Dictionary *dict) const
{
   Device::Write(dict);
   // A connection none of the four words names is left as the file has it.
   if (hostIF_ >= 0 && hostIF_ < 4) {
      SetText(dict, key_, "connectionType", kHostIFWords[hostIF_]);
   }
   if (hostIF_ == HOSTIF_CUSTOM) {
      SetText(dict, key_, "vnet", custom_.c_str());
   }
   SetText(dict, key_, "virtualDev", emulated_ == EMULATED_E1000 ? "e1000" : "vlance");
}

void
NIC::Read(Dictionary *dict)
{
   char *t = Dict_GetString(dict, "bridged", "%s.connectionType", key_.c_str());
   std::string word = t != nullptr ? t : "";
   free(t);
   hostIF_ = word.empty() ? HOSTIF_BRIDGED : HOSTIF_OTHER;
   for (int i = 0; i < 4; i++) {
      if (word == kHostIFWords[i]) {
         hostIF_ = static_cast<HostIF>(i);
      }
   }
   t = Dict_GetString(dict, "", "%s.vnet", key_.c_str());
   custom_ = t != nullptr ? t : "";
   free(t);
   t = Dict_GetString(dict, "vlance", "%s.virtualDev", key_.c_str());
   emulated_ = t != nullptr && std::string(t) == "e1000" ? EMULATED_E1000 : EMULATED_PCNET;
   free(t);
}

void
Serial::Write(Dictionary *dict) const
{
   Device::Write(dict);
   SetText(dict, key_, "fileType", "device");
   SetBool(dict, key_, "startConnected", false);
}

Device *
DeviceListBase::Add()
{
   Device *d = Make();
   d->key_ = numbered_ ? prefix_ + std::to_string(next_) : prefix_;
   next_++;
   devices_.emplace_back(d);
   return d;
}

} // namespace vmdevice
} // namespace cui

/*
 * The devices of an editable VM configuration (cui::vmdevice). Each device has a key, the
 * prefix of its entries in the configuration file ("ethernet0", "ide1:0"), and a name for
 * the user. Devices that are not on a controller are made by their kind's list
 * (DeviceListBase::Add appends one with default settings); a disk or CD-ROM drive is
 * built on its controller and then attached with Controller::Add, which gives it the
 * controller's next unit. Lists own their devices; a controller owns its attached devices.
 */
#ifndef RODEVIVEROZ_CUI_VM_DEVICE_H
#define RODEVIVEROZ_CUI_VM_DEVICE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "utfString.h"

struct Dictionary;

namespace cui {

// The kind a device reports (Device::GetDeviceType).
enum DeviceType {
   DEVICE_UNKNOWN = 0,
   DEVICE_SOUND = 3,
   DEVICE_SERIAL = 6,
   DEVICE_FLOPPY = 7,
   DEVICE_NIC = 8,
   DEVICE_CDROM = 17,
};

namespace vmdevice {

class Device {
public:
   virtual ~Device() = default;
   const utf::string &GetKey() const { return key_; }
   virtual utf::string GetName() const = 0;
   virtual DeviceType GetDeviceType() const { return DEVICE_UNKNOWN; }
   // The host device an auto-detecting drive would take now; empty when none.
   virtual utf::string GetAutoDetectedDevice() const { return utf::string(); }
   void SetAutoDetect(bool on) { autoDetect_ = on; }
   bool GetAutoDetect() const { return autoDetect_; }
   void SetStartConnected(bool on) { startConnected_ = on; }
   bool GetStartConnected() const { return startConnected_; }
   // Writes the device's entries under its key.
   virtual void Write(Dictionary *dict) const;

protected:
   friend class DeviceListBase;
   friend class Controller;
   utf::string key_;
   bool autoDetect_ = false;
   bool startConnected_ = true;
};

// A device that reaches a host device (a floppy or CD-ROM drive) instead of an image.
class PhysicalBackend {
public:
   virtual ~PhysicalBackend() = default;
   void SetUsePhysicalBackend(bool on) { physical_ = on; }
   bool GetUsePhysicalBackend() const { return physical_; }
   // The host device the drive uses while its physical backend is in use.
   void SetPhysicalBackend(const utf::string &path) { physicalPath_ = path; }
   const utf::string &GetPhysicalBackend() const { return physicalPath_; }

protected:
   bool physical_ = false;
   utf::string physicalPath_;
};

// A device the running VM can connect and disconnect.
class RemovableDevice : public Device, public PhysicalBackend {
public:
   bool GetCurrentlyConnected() const { return connected_; }
   void SetCurrentlyConnected(bool on) { connected_ = on; }

protected:
   bool connected_ = false;
};

class Floppy : public RemovableDevice {
public:
   utf::string GetName() const override { return "Floppy"; }
   DeviceType GetDeviceType() const override { return DEVICE_FLOPPY; }
   void Write(Dictionary *dict) const override;
};

class ControlledDevice;

class Controller : public Device {
public:
   ~Controller() override;
   // Attaches a device built on this controller; the controller owns it from here on.
   void Add(ControlledDevice *dev);
   const std::vector<std::unique_ptr<ControlledDevice>> &GetAttached() const { return attached_; }
   void Write(Dictionary *dict) const override;

private:
   std::vector<std::unique_ptr<ControlledDevice>> attached_;
};

class IDECtlr : public Controller {
public:
   utf::string GetName() const override { return "IDE Controller"; }
};

class SCSICtlr : public Controller {
public:
   enum Type { TYPE_BUSLOGIC = 0, TYPE_LSILOGIC = 1 };
   utf::string GetName() const override { return "SCSI Controller"; }
   void SetType(Type t) { type_ = t; }
   Type GetType() const { return type_; }
   void Write(Dictionary *dict) const override;

private:
   Type type_ = TYPE_LSILOGIC;
};

class ControlledDevice : public Device {
public:
   explicit ControlledDevice(Controller &ctlr) : ctlr_(&ctlr) {}
   Controller *GetController() const { return ctlr_; }

private:
   Controller *ctlr_;
};

class HardDisk : public ControlledDevice {
public:
   using ControlledDevice::ControlledDevice;
   utf::string GetName() const override { return "Hard Disk"; }
   void SetFileName(const utf::string &f) { fileName_ = f; }
   const utf::string &GetFileName() const { return fileName_; }
   void SetUsePhysicalDisk(bool on) { physical_ = on; }
   void SetSplit(bool on) { split_ = on; }
   void SetPreAllocated(bool on) { preAllocated_ = on; }
   bool GetUsePhysicalDisk() const { return physical_; }
   bool GetSplit() const { return split_; }
   bool GetPreAllocated() const { return preAllocated_; }
   void SetSize(int64_t bytes) { size_ = bytes; }
   int64_t GetSize() const { return size_; }
   void Write(Dictionary *dict) const override;

private:
   utf::string fileName_;
   bool physical_ = false, split_ = false, preAllocated_ = false;
   int64_t size_ = 0;
};

class CDROM : public ControlledDevice, public PhysicalBackend {
public:
   using ControlledDevice::ControlledDevice;
   utf::string GetName() const override { return "CD-ROM"; }
   DeviceType GetDeviceType() const override { return DEVICE_CDROM; }
   void Write(Dictionary *dict) const override;
};

class Audio : public Device {
public:
   utf::string GetName() const override { return "Sound"; }
};

class Memory : public Device {
public:
   utf::string GetName() const override { return "Memory"; }
   void SetSizeMB(unsigned int mb) { sizeMB_ = mb; }
   unsigned int GetSizeMB() const { return sizeMB_; }
   void Write(Dictionary *dict) const override;

private:
   unsigned int sizeMB_ = 256;
};

class SVGA : public Device {
public:
   utf::string GetName() const override { return "Display"; }
   void SetColorDepth(int depth) { depth_ = depth; }
   int GetColorDepth() const { return depth_; }
   void Write(Dictionary *dict) const override;

private:
   int depth_ = 24;
};

class NIC : public RemovableDevice {
public:
   // A value outside 0..3 is a connection none of the four names (HOSTIF_OTHER).
   enum HostIF {
      HOSTIF_BRIDGED = 0,
      HOSTIF_NAT = 1,
      HOSTIF_HOSTONLY = 2,
      HOSTIF_CUSTOM = 3,
      HOSTIF_OTHER = 9
   };
   enum EmulatedDevice { EMULATED_PCNET = 0, EMULATED_E1000 = 1 };
   utf::string GetName() const override;
   DeviceType GetDeviceType() const override { return DEVICE_NIC; }
   void SetHostIF(HostIF h) { hostIF_ = h; }
   HostIF GetHostIF() const { return hostIF_; }
   // The custom network (host interface 3), as its "vnet" entry names it.
   void SetCustom(const utf::string &net) { custom_ = net; }
   const utf::string &GetCustom() const { return custom_; }
   void SetEmulatedDevice(EmulatedDevice e) { emulated_ = e; }
   EmulatedDevice GetEmulatedDevice() const { return emulated_; }
   // The adapter's connection as the network menu words it ("NAT", "Bridged" ...).
   utf::string GetConnectionText() const;
   void Write(Dictionary *dict) const override;
   void Read(Dictionary *dict);

private:
   HostIF hostIF_ = HOSTIF_BRIDGED;
   utf::string custom_;
   EmulatedDevice emulated_ = EMULATED_PCNET;
};

// The two kinds a new VM gets with their defaults: a USB controller always, a serial
// port where the guest asks for its optional device.
class USBCtlr : public Device {
public:
   utf::string GetName() const override { return "USB Controller"; }
};

class Serial : public Device {
public:
   utf::string GetName() const override { return "Serial Port"; }
   void Write(Dictionary *dict) const override;
};

class DeviceListBase {
public:
   // prefix: the key of the devices ("ethernet" gives ethernet0, ethernet1 ...); with
   // numbered false the one device of the kind has the prefix as its key.
   DeviceListBase(const char *prefix, bool numbered) : prefix_(prefix), numbered_(numbered) {}
   virtual ~DeviceListBase() = default;
   // Appends a device of the list's kind with default settings.
   Device *Add();
   // The next device added takes the number after the next one.
   void SkipIndex() { next_++; }
   size_t Size() const { return devices_.size(); }
   void Clear()
   {
      devices_.clear();
      next_ = 0;
   }
   const std::vector<std::unique_ptr<Device>> &GetAll() const { return devices_; }

protected:
   virtual Device *Make() const = 0;
   std::vector<std::unique_ptr<Device>> devices_;

private:
   utf::string prefix_;
   bool numbered_;
   int next_ = 0;
};

template <typename T>
class DeviceList : public DeviceListBase {
public:
   using DeviceListBase::DeviceListBase;
   std::vector<T *> GetDevices() const
   {
      std::vector<T *> out;
      for (const auto &d : devices_) {
         out.push_back(static_cast<T *>(d.get()));
      }
      return out;
   }

protected:
   Device *Make() const override { return new T(); }
};

} // namespace vmdevice
} // namespace cui

#endif

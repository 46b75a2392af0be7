/*
 * Editable VM configurations: a cui::VMEditable holds a VM's settings and devices while a
 * dialog changes them, and Save writes them out, ending in exactly one of its two slots,
 * later, from the main loop. cui::VMEditableCreate is a VM that does not exist yet: its
 * Save writes the new configuration file itself, in a new folder named after the VM
 * directly inside the location (LOCATION/NAME/NAME.kyrn), and never over a file that is
 * there. cui::VMEditableVM edits an open VM: Load reads its configuration file, and Save
 * hands the whole configuration with this editable's changes (memory, shared folders)
 * to the VM process with its "setRawCfgState" command, which takes and writes it
 * (comments and the order of untouched lines stay the file's); GetSaveWillFail says that the
 * file or the VM's power state changed since Load, so that a save would not be what the
 * user saw. The editable owns its devices; the host and the VM are not owned.
 */
#ifndef RODEVIVEROZ_CUI_VM_EDITABLE_H
#define RODEVIVEROZ_CUI_VM_EDITABLE_H

#include <sigc++/sigc++.h>

#include <map>
#include <vector>

#include "cuiGuestOS.h"
#include "cuiSlots.h"
#include "cuiVM.h"
#include "cuiVMDevice.h"
#include "utfString.h"

struct Dictionary;

namespace cui {

class Host;

enum HardwareVersion : int {};

struct SharedFolder {
   utf::string name;      // as the guest sees it
   utf::string hostPath;
   bool enabled = true;
   bool writable = true;
};

class VMEditable : public sigc::trackable {
public:
   explicit VMEditable(Host *host) : host_(host) {}
   virtual ~VMEditable() = default;
   VMEditable(const VMEditable &) = delete;
   VMEditable &operator=(const VMEditable &) = delete;

   // Empties the editable: no settings, no devices.
   virtual void Init();

   virtual void SetDisplayName(const utf::string &name) { displayName_ = name; }
   virtual utf::string GetDisplayName() const { return displayName_; }
   virtual void SetFilename(const utf::string &path) { filename_ = path; }
   virtual utf::string GetFilename() const { return filename_; }
   virtual void SetConfigVersion(int v) { cfgVersion_ = v; }
   virtual int GetConfigVersion() const { return cfgVersion_; }
   virtual void SetHardwareVersion(int v) { hwVersion_ = v; }
   virtual HardwareVersion GetHardwareVersion() const { return HardwareVersion(hwVersion_); }
   virtual void SetGuestOS(const GuestOSInfo &gos) { guestOS_ = gos; }
   virtual const GuestOSInfo &GetGuestOS() const { return guestOS_; }
   virtual Host *GetHost() const { return host_; }
   virtual void SetPowerOption(power::State state, power::Option option);
   // The option of a power operation; -1 when none is set.
   int GetPowerOption(power::State state) const;

   vmdevice::DeviceList<vmdevice::Audio> &GetAudioList() { return audio_; }
   vmdevice::DeviceList<vmdevice::Floppy> &GetFloppyList() { return floppy_; }
   vmdevice::DeviceList<vmdevice::IDECtlr> &GetIDECtlrList() { return ide_; }
   vmdevice::DeviceList<vmdevice::Memory> &GetMemoryList() { return memory_; }
   vmdevice::DeviceList<vmdevice::NIC> &GetNICList() { return nic_; }
   vmdevice::DeviceList<vmdevice::SCSICtlr> &GetSCSICtlrList() { return scsi_; }
   vmdevice::DeviceList<vmdevice::SVGA> &GetSVGAList() { return svga_; }
   vmdevice::DeviceList<vmdevice::USBCtlr> &GetUSBCtlrList() { return usb_; }
   vmdevice::DeviceList<vmdevice::Serial> &GetSerialList() { return serial_; }
   std::vector<SharedFolder> &GetSharedFolders() { return folders_; }

   virtual void Save(const AbortSlot &aborted, const EmptySlot &done) = 0;

   // Writes every setting as configuration entries (what Save writes).
   void WriteTo(Dictionary *dict) const;

protected:
   // Takes the settings this editable edits from configuration entries.
   void ReadFrom(Dictionary *dict);

private:
   Host *host_;
   utf::string displayName_, filename_;
   int cfgVersion_ = 0, hwVersion_ = 0;
   GuestOSInfo guestOS_;
   std::map<int, int> powerOptions_;
   vmdevice::DeviceList<vmdevice::Audio> audio_{"sound", false};
   vmdevice::DeviceList<vmdevice::Floppy> floppy_{"floppy", true};
   vmdevice::DeviceList<vmdevice::IDECtlr> ide_{"ide", true};
   vmdevice::DeviceList<vmdevice::Memory> memory_{"memory", false};
   vmdevice::DeviceList<vmdevice::NIC> nic_{"ethernet", true};
   vmdevice::DeviceList<vmdevice::SCSICtlr> scsi_{"scsi", true};
   vmdevice::DeviceList<vmdevice::SVGA> svga_{"svga", false};
   vmdevice::DeviceList<vmdevice::USBCtlr> usb_{"usb", false};
   vmdevice::DeviceList<vmdevice::Serial> serial_{"serial", true};
   std::vector<SharedFolder> folders_;
};

class VMEditableCreate : public VMEditable {
public:
   explicit VMEditableCreate(Host *host) : VMEditable(host) {}
   void Save(const AbortSlot &aborted, const EmptySlot &done) override;
   // The same write, at once: an empty text on success, else why it failed.
   utf::string SaveNow() const;
};

class VMEditableVM : public VMEditable {
public:
   // vm may be null: Load then reads nothing and Save fails.
   explicit VMEditableVM(VM *vm);
   void Load();
   bool GetSaveWillFail() const;
   void Save(const AbortSlot &aborted, const EmptySlot &done) override;
   VM *GetVM() const { return vm_; }

   // The roaming-VM settings (cuiVMEditableRoaming.cc): whether the VM runs from the
   // roaming cache ("roamingVM.enabled") and commits in the background
   // ("roamingVM.useBackgroundSync", on when unset), as loaded until set.
   bool GetRoamingVMEnabled() const;
   void SetRoamingVMEnabled(bool on);
   bool GetRoamingVMBackgroundSync() const;
   void SetRoamingVMBackgroundSync(bool on);

private:
   // A loaded boolean entry; absent when the file has none.
   bool LoadedBool(const char *lowerKey, bool absent) const;
   // Puts the roaming settings that were set into the configuration Save hands over.
   void WriteRoaming(Dictionary *dict) const;
   int roamingEnabled_ = -1, roamingBackgroundSync_ = -1;   // -1: as loaded

   struct Stamp {
      long long sec = -1, nsec = -1, size = -1;
      bool operator!=(const Stamp &o) const
      {
         return sec != o.sec || nsec != o.nsec || size != o.size;
      }
   };
   static Stamp StampOf(const utf::string &path);
   void OnSaved(const vmdbLayout::rpc::Cmd &cmd, EmptySlot done);
   void OnSaveFailed(const vmdb::Error &error, AbortSlot aborted);

   VM *vm_;
   // The file's entries at Load (lower-case name: original name and text).
   std::map<std::string, std::pair<std::string, std::string>> loaded_, saving_;
   Stamp stamp_;
   int powerState_ = -1;
};

} // namespace cui

#endif

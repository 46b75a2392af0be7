/*
 * cui::Host: the machine VMs are made on. It lists the host's devices of a kind, creates
 * a VM's virtual disk (a hosted sparse disk of the disk library) and deletes a VM with
 * its files (the snapshot library's VM deletion); both operations end in exactly one of
 * their two slots, later, from the main loop. Its settings give the folder new VMs go
 * into: the preference "prefvmx.defaultVMPath", else "vms" in the user's home.
 * GetClientHost is the host this program runs on; it lives as long as the process.
 */
#ifndef RODEVIVEROZ_CUI_HOST_H
#define RODEVIVEROZ_CUI_HOST_H

#include <sigc++/sigc++.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "cuiSlots.h"
#include "cuiVMDevice.h"
#include "utfString.h"

namespace cui {

class DlgMgr;
class ProgressMgr;
class VM;

class HostSettings {
public:
   utf::string GetDefaultVmPath() const;
};

class Host : public sigc::trackable {
public:
   using DeviceEntry = std::pair<utf::string, utf::string>;   // name, device path

   virtual ~Host() = default;
   HostSettings &GetSettings() { return settings_; }
   // The host's devices of a kind (floppy drives are /dev/fd0 ... /dev/fd7).
   virtual std::vector<DeviceEntry> GetDevices(DeviceType type) const;

   // bus: 0 IDE, 1 SCSI (the adapter then follows the controller type); the two flags
   // are split and preallocated, which a hosted sparse disk of one file is not.
   virtual void CreateVirtualDisk(const utf::string &path, VM *vm, int bus,
                                  vmdevice::SCSICtlr::Type scsiType, int64_t bytes,
                                  bool split, bool sparse, int hwVersion, DlgMgr *dlgMgr,
                                  const EmptySlot &done, const AbortSlot &aborted,
                                  ProgressMgr *progress);
   // Deletes the VM of a configuration file with the files it leaves in its folder, and
   // the folder once it is empty; keepDisks false also deletes its disks.
   virtual void DeleteVM(const utf::string &cfgPath, DlgMgr *dlgMgr, bool keepDisks,
                         const AbortSlot &aborted, const EmptySlot &done);

private:
   HostSettings settings_;
};

Host *GetClientHost();

} // namespace cui

#endif

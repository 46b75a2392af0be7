/*
 * The removable devices of a running VM as its process publishes them in the VM's tree:
 * the configuration entries ("kyrn/rawCfgState/val/all/#": key, value) and the devices
 * the VM can connect ("kyrn/remDev/#": key, connectState/val). Floppy drives (7), CD/DVD
 * drives (17) and network adapters (8) are made from their configuration entries; other
 * connectable devices (sound, serial ports) are plain removable devices.
 *
 * The backend interfaces a drive has besides its physical one: FileBackend (an image
 * file) and ClientBackend (a device or file of the console's own host, for a VM shown
 * from a server). A drive's entries: "<key>.fileName" (image or host device),
 * "<key>.fileType" "file"/"device" (floppy) or "<key>.deviceType" "cdrom-image"/
 * "cdrom-raw" (CD/DVD), "<key>.autodetect"; an adapter's "<key>.connectionType" and
 * "<key>.vnet"; the name a device shows is "<key>.displayName" when set, else its kind's.
 *
 * VMEditableRunning is an editable copy of a running VM's configuration: Load takes the
 * tree's entries, LookupDeviceByKey finds a removable device in it, and Save sends the
 * entries its devices changed as the VM's "setRawCfgState" command (nothing changed: done
 * at once, later). The copy owns its devices; the VM's own list (cui::VM::GetRemDevs)
 * belongs to the VM and lives until the next list is asked for.
 */
#ifndef RODEVIVEROZ_CUI_VM_REM_DEV_H
#define RODEVIVEROZ_CUI_VM_REM_DEV_H

#include <map>
#include <memory>
#include <vector>

#include "cuiVMDevice.h"
#include "cuiVMEditable.h"
#include "utfString.h"

namespace vmdb {
class Ctx;
}

namespace cui {

class VM;

namespace vmdevice {

class FileBackend {
public:
   virtual ~FileBackend() = default;
   void SetUseFileBackend(bool on) { file_ = on; }
   bool GetUseFileBackend() const { return file_; }
   void SetFileBackend(const utf::string &path) { filePath_ = path; }
   const utf::string &GetFileBackend() const { return filePath_; }

protected:
   bool file_ = false;
   utf::string filePath_;
};

class ClientBackend {
public:
   virtual ~ClientBackend() = default;
   bool GetUseClientBackend() const { return useClient_; }
   bool GetIsLocalClient() const { return localClient_; }
   bool GetClientFileBacking() const { return clientFile_; }
   const utf::string &GetClientPath() const { return clientPath_; }
   void SetUseClientBackend(bool on) { useClient_ = on; }
   void SetClient(bool local, bool fileBacking, const utf::string &path)
   {
      localClient_ = local;
      clientFile_ = fileBacking;
      clientPath_ = path;
   }

protected:
   bool useClient_ = false, localClient_ = false, clientFile_ = false;
   utf::string clientPath_;
};

// The configuration entries a running VM's devices are read from: name → value.
using CfgEntries = std::map<utf::string, utf::string>;

// The removable device of a key, made from the entries with its connection; null when
// the key names no device the VM can connect.
std::unique_ptr<RemovableDevice> MakeRemovableDevice(const utf::string &key,
                                                     const CfgEntries &cfg, bool connected);
// The entries that say the device's backend and network as it is now.
void WriteRemovableDevice(const RemovableDevice &dev, CfgEntries &out);

} // namespace vmdevice

// The entries of the VM's tree (kyrn/rawCfgState); keys as the file has them.
vmdevice::CfgEntries ReadCfgEntries(vmdb::Ctx &ctx, const utf::string &vmPath);

class VMEditableRunning : public VMEditable {
public:
   explicit VMEditableRunning(VM &vm);
   // Takes the VM's configuration as its tree has it now.
   void Load();
   // The removable device of the key in this copy; null when none.
   vmdevice::RemovableDevice *LookupDeviceByKey(const utf::string &key);
   void Save(const AbortSlot &aborted, const EmptySlot &done) override;

private:
   VM &vm_;
   vmdevice::CfgEntries loaded_;
   std::vector<std::unique_ptr<vmdevice::RemovableDevice>> devices_;
};

} // namespace cui

#endif

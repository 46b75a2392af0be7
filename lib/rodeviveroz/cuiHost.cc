// The client host: its devices, its disks and the deletion of VMs.
#include "cuiHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <glibmm/miscutils.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cuiText.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "msg.h"
#include "preference.h"
#include "snapshot.h"
#include "snapshotError.h"

namespace cui {

// Answers where new VMs go and which drives the machine has, and makes virtual disks or deletes
// VMs on it. The lookups return their result directly, while disk creation and VM deletion do
// their library work inside the call and only then queue the outcome. Both carry that outcome in
// one string: empty leads to the done slot, text to the abort slot.
utf::string
HostSettings::GetDefaultVmPath() const
{
   char *p = Preference_GetString(nullptr, "prefvmx.defaultVMPath");
   // A preference that is set but blank counts as unset. The text is copied into path before the C
   // string is freed.
   utf::string path = p != nullptr && *p != '\0' ? utf::string(p)
                                               : utf::string(Glib::build_filename(
                                                    Glib::get_home_dir(), "vms"));
   free(p);
   return path;
}

// Probes device nodes first and reads the preference's list only when none is found, so the two
// sources are never mixed. A type other than floppy or CD-ROM gives an empty list.
std::vector<Host::DeviceEntry>
Host::GetDevices(DeviceType type) const
{
   std::vector<DeviceEntry> out;
   const char *pattern = type == DEVICE_FLOPPY ? "/dev/fd%d" : type == DEVICE_CDROM ? "/dev/sr%d" : nullptr;
   if (pattern == nullptr) {
      return out;
   }
   for (int i = 0; i < 8; i++) {
      char dev[32];
      snprintf(dev, sizeof dev, pattern, i);
      struct stat st;
      // A gap in the numbering does not end the search: with sr1 missing, sr0 and sr2 are still
      // listed, as 0 and 2.
      if (stat(dev, &st) == 0 && S_ISBLK(st.st_mode)) {
         out.emplace_back((type == DEVICE_FLOPPY ? "Floppy " : "CD/DVD ") + std::to_string(i),
                          dev);
      }
   }
   if (!out.empty()) {
      return out;
   }
   // A host without such drives may name a list of its own: lines "<kind> <path> <name>"
   // with the kind "floppy" or "cdrom"; other lines are skipped.
   char *fixture = Preference_GetString(nullptr, "hostDeviceInfo.fixture");
   std::string path = fixture != nullptr ? fixture : "";
   free(fixture);
   if (path.empty()) {
      return out;
   }
   std::ifstream in(path);
   std::string line;
   // The limit of 256 counts skipped lines too.
   for (int n = 0; n < 256 && std::getline(in, line); n++) {
      std::istringstream words(line);
      std::string kind, dev, name;
      if (!(words >> kind >> dev)) {
         continue;
      }
      // The rest of the line is the name, so it may hold spaces; when nothing is left, the device
      // path stands in for it.
      std::getline(words >> std::ws, name);
      if ((kind == "floppy" && type == DEVICE_FLOPPY) || (kind == "cdrom" && type == DEVICE_CDROM)) {
         out.emplace_back(name.empty() ? dev : name, dev);
      }
   }
   return out;
}

void
Host::CreateVirtualDisk(const utf::string &path, VM *, int bus,
                        vmdevice::SCSICtlr::Type scsiType, int64_t bytes, bool, bool, int,
                        DlgMgr *, const EmptySlot &done, const AbortSlot &aborted,
                        ProgressMgr *)
{
   utf::string error;
   // The library takes the size in 512-byte sectors, so a part sector is refused: 1048576 bytes
   // become 2048 sectors, 1048577 are an error.
   if (bytes <= 0 || bytes % 512 != 0) {
      error = Format(GetLocalString(MSGID(cui.host.diskSize) "A disk of %lld bytes cannot be made"),
                     static_cast<long long>(bytes));
   } else {
      // The static local runs the initialisation once, at the first disk with an acceptable size.
      static bool inited = DiskLib_Init();
      (void)inited;
      DiskLibCreateParams cp = {};
      cp.adapterType = bus == 0 ? ADAPTER_IDE
                       : scsiType == vmdevice::SCSICtlr::TYPE_BUSLOGIC ? ADAPTER_BUSLOGIC
                                                                       : ADAPTER_LSILOGIC;
      cp.createType = CREATETYPE_MONOLITHIC_SPARSE;
      cp.genLink = FALSE;
      cp.changeTracking = DISKLIB_CTK_NONE;
      // fileName points into this copy, which must live until DiskLib_Create returns.
      std::string file = path;
      cp.fileName = file.data();
      cp.size.capacity = static_cast<SectorType>(bytes / 512);
      cp.u.sparse.grainSize = 128;
      cp.u.sparse.compression = 0;
      DiskLibError de = DiskLib_Create(&cp, nullptr, nullptr);
      if (!DiskLib_IsSuccess(de)) {
         error = Format(GetLocalString(MSGID(cui.host.diskCreate)
                                       "Cannot create the virtual disk %s: %s"),
                        path, std::string(DiskLib_Err2String(de)));
      }
   }
   // Slots and text are captured by value, because the caller's references may be gone when the
   // main loop runs this.
   PostToMainLoop([done, aborted, error]() {
      if (error.empty()) {
         done();
      } else {
         aborted(false, Error(error));
      }
   });
}

// rmdir removes only an empty folder and its result is ignored, so a folder holding other files
// stays and the deletion still counts as done.
void
Host::DeleteVM(const utf::string &cfgPath, DlgMgr *, bool keepDisks, const AbortSlot &aborted,
               const EmptySlot &done)
{
   char *parent = nullptr;
   SnapshotError err = Snapshot_DeleteVM(cfgPath.c_str(), keepDisks, nullptr, nullptr, &parent);
   free(parent);
   utf::string error;
   if (!Snapshot_IsSuccess(err)) {
      error = Format(GetLocalString(MSGID(cui.host.deleteVM) "Cannot delete %s: %s"), cfgPath,
                     std::string(Snapshot_Err2String(err)));
   } else {
      // The VM's own folder goes with its last file.
      rmdir(Glib::path_get_dirname(cfgPath).c_str());
   }
   PostToMainLoop([done, aborted, error]() {
      if (error.empty()) {
         done();
      } else {
         aborted(false, Error(error));
      }
   });
}

Host *
GetClientHost()
{
   // Built at the first call; callers share this object and must not delete it.
   static Host host;
   return &host;
}

} // namespace cui

// request-vm: the sample VM of the main job's request, made by the system's own code, and
// the snapshot work a person would otherwise wait for through the GUI, done directly.
//
//   request-vm make DIR NAME COMMANDS   DIR/NAME.kyrn (a dictionary: the VM's name, one
//                                       SCSI disk, the stand-in's key echo, command
//                                       socket COMMANDS and powered-off start),
//                                       DIR/NAME.vmdk (monolithicSparse,
//                                       64 MB) and an empty snapshot record DIR/NAME.vmsd
//   request-vm revert CFG UID           Snapshot_Revert of the VM to the snapshot UID
//
// Exit status 0 when done; 1 with the library's text on standard error otherwise; 2 for a
// wrong command line. A make that fails removes what it made.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dictionary.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "snapshot.h"

namespace {

const SectorType kSectors = 64 * 2048;   // 64 MB

int Make(const std::string &dir, const std::string &name, const std::string &commands)
{
   std::string cfg = dir + "/" + name + ".kyrn", disk = dir + "/" + name + ".vmdk",
               vmsd = dir + "/" + name + ".vmsd";
   if (access(cfg.c_str(), F_OK) == 0 || access(disk.c_str(), F_OK) == 0 ||
       access(vmsd.c_str(), F_OK) == 0) {
      fprintf(stderr, "request-vm: %s already holds a VM named %s\n", dir.c_str(), name.c_str());
      return 1;
   }
   DiskLibCreateParams p;
   memset(&p, 0, sizeof p);
   p.adapterType = ADAPTER_LSILOGIC;
   p.createType = CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = const_cast<char *>(disk.c_str());
   p.size.capacity = kSectors;
   p.u.sparse.grainSize = 128;
   DiskLibError e = DiskLib_Create(&p, nullptr, nullptr);
   if (!DiskLib_IsSuccess(e)) {
      fprintf(stderr, "request-vm: cannot make %s: %s\n", disk.c_str(), DiskLib_Err2String(e));
      return 1;
   }
   Dictionary *d = Dictionary_Create();
   Dict_SetString(d, "8", "config.version");
   Dict_SetString(d, name.c_str(), "displayName");
   Dict_SetString(d, "other", "guestOS");
   Dict_SetString(d, "256", "memsize");
   Dict_SetString(d, "TRUE", "scsi0.present");
   Dict_SetString(d, "lsilogic", "scsi0.virtualDev");
   Dict_SetString(d, "TRUE", "scsi0:0.present");
   Dict_SetString(d, (name + ".vmdk").c_str(), "scsi0:0.fileName");
   // The stand-in's guest answers each key with a square on its screen; its command
   // socket lets the job read the screen it served.
   Dict_SetString(d, "TRUE", "standin.echoKeys");
   Dict_SetString(d, commands.c_str(), "standin.commands");
   // A VM as it lies on disk is off: the GUI's start gate powers it on.
   Dict_SetString(d, "poweredOff", "standin.execState");
   Dictionary *record = Dictionary_Create();
   Bool ok = Dictionary_Write(d, cfg.c_str()) && Dictionary_Write(record, vmsd.c_str());
   Dictionary_Free(d);
   Dictionary_Free(record);
   if (!ok) {
      fprintf(stderr, "request-vm: cannot write %s or %s\n", cfg.c_str(), vmsd.c_str());
      unlink(cfg.c_str());
      unlink(vmsd.c_str());
      DiskLib_Unlink(disk.c_str(), nullptr);
      return 1;
   }
   printf("%s\n%s\n%s\n", cfg.c_str(), disk.c_str(), vmsd.c_str());
   return 0;
}

int Revert(const std::string &cfg, const char *uidText)
{
   char *end = nullptr;
   unsigned long uid = strtoul(uidText, &end, 10);
   if (end == uidText || *end != '\0') {
      fprintf(stderr, "request-vm: bad snapshot uid '%s'\n", uidText);
      return 2;
   }
   int32 type = -1;
   SnapshotError e = Snapshot_Revert(cfg.c_str(), nullptr, nullptr, (uint32)uid, &type);
   if (!Snapshot_IsSuccess(e)) {
      fprintf(stderr, "request-vm: revert of %s to %lu: %s\n", cfg.c_str(), uid,
              Snapshot_Err2String(e));
      return 1;
   }
   printf("reverted %lu type %d\n", uid, type);
   return 0;
}

} // namespace

int main(int argc, char **argv)
{
   if (!(argc == 5 && strcmp(argv[1], "make") == 0) &&
       !(argc == 4 && strcmp(argv[1], "revert") == 0)) {
      fprintf(stderr, "usage: request-vm make DIR NAME COMMANDS | revert CFG UID\n");
      return 2;
   }
   if (!DiskLib_Init()) {
      fprintf(stderr, "request-vm: the disk library failed to start\n");
      return 1;
   }
   int rc = strcmp(argv[1], "make") == 0 ? Make(argv[2], argv[3], argv[4])
                                         : Revert(argv[2], argv[3]);
   DiskLib_Exit();
   return rc;
}

/*
 * The disk modification check and the snapshot printout.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "file.h"
#include "growBuf.h"
#include "log.h"
#include "snapshotCheck.h"
#include "snapshotInt.h"
#include "snapshotWholeVM.h"
#include "str.h"

/* Every device a configuration can attach a disk to, in the order they are looked at. */
static std::vector<std::string> DiskDevices()
{
   // The list holds the 4 IDE names plus 4 * 16 = 64 SCSI names, from scsi0:0 to scsi3:15. The
   // order matters to SnapshotConfigUsesDisk, which stops at the first device that names the disk.
   std::vector<std::string> devices = {"ide0:0", "ide0:1", "ide1:0", "ide1:1"};
   for (int c = 0; c < 4; c++) {
      for (int u = 0; u < 16; u++) {
         devices.push_back("scsi" + std::to_string(c) + ":" + std::to_string(u));
      }
   }
   return devices;
}

// Walks the devices in DiskDevices order and reports on the first present one whose file name
// matches. The outs describe that one device alone, even if a later device names the same disk.
Bool SnapshotConfigUsesDisk(const char *cfgPath, const char *diskPath, Bool *inUse,
                            Bool *hasRedo, char **mode, Bool *suspended)
{
   *inUse = FALSE;
   // The outs are reset before the file is loaded, so a caller that gets FALSE, or a disk that is
   // not found, still reads defined values.
   if (hasRedo != NULL) {
      *hasRedo = FALSE;
   }
   if (mode != NULL) {
      *mode = NULL;
   }
   if (suspended != NULL) {
      *suspended = FALSE;
   }
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, cfgPath, DICT_LEVEL_FILE)) {
      Log("Could not load the dictionary file '%s'.\n", cfgPath);
      Dictionary_Free(dict);
      return FALSE;
   }
   const char *slash = strrchr(diskPath, '/');
   // A configuration may hold a bare file name, so both forms are tried. For /vms/a/a.vmdk the
   // device matches on "/vms/a/a.vmdk" or on "a.vmdk", but not on "/other/a.vmdk".
   const char *base = slash != NULL ? slash + 1 : diskPath;

   for (const std::string &dev : DiskDevices()) {
      const char *d = dev.c_str();
      // A device without a present entry counts as absent, so a leftover fileName on a removed
      // device does not match.
      if (!Dict_GetBool(dict, FALSE, "%s.present", d)) {
         continue;
      }
      char *file = Dict_GetString(dict, NULL, "%s.fileName", d);
      if (file == NULL) {
         Log("fileName for %s is missing in the config file %s.\nThis probably means that "
             "either the config file was wrongly modified or the device has a physical "
             "cdrom backend.\n",
             d, cfgPath);
         continue;
      }
      bool match = strcasecmp(file, diskPath) == 0 || strcasecmp(file, base) == 0;
      free(file);
      if (!match) {
         continue;
      }
      *inUse = TRUE;
      // A device without a mode entry counts as persistent. The string is owned here until it is
      // either handed to the caller through mode or freed below.
      char *m = Dict_GetString(dict, "persistent", "%s.mode", d);
      // A redo entry is looked at only in these three modes. For a disk in any other mode hasRedo
      // stays FALSE, whatever the redo entry says.
      if (hasRedo != NULL && m != NULL &&
          (strcasecmp(m, "undoable") == 0 || strcasecmp(m, "independent-nonpersistent") == 0 ||
           strcasecmp(m, "dependent-nonpersistent") == 0)) {
         char *redo = Dict_GetString(dict, NULL, "%s.redo", d);
         *hasRedo = redo != NULL && *redo != '\0';
         free(redo);
      }
      if (mode != NULL) {
         *mode = m;
      } else {
         free(m);
      }
      // checkpoint.vmState belongs to the whole configuration, not to a device. It is read only
      // once the disk has matched, so suspended cannot be TRUE for a VM that does not use the
      // disk.
      if (suspended != NULL) {
         char *state = Dict_GetString(dict, NULL, "checkpoint.vmState");
         *suspended = state != NULL && *state != '\0';
         free(state);
      }
      break;
   }
   Dictionary_Free(dict);
   return TRUE;
}

static const char *Mark(Bool b)
{
   return b ? "X" : " ";
}

// Accepts names ending in .kyrn or .cfg, in lower case only. The length tests demand at least one
// character before the extension: "a.cfg" passes, while a file named just ".cfg" does not.
static bool IsConfigName(const char *name)
{
   size_t n = strlen(name);
   if (n <= 3) {
      return false;
   }
   return (n > 5 && strcmp(name + n - 5, ".kyrn") == 0) ||
          (n > 4 && strcmp(name + n - 4, ".cfg") == 0);
}

/* Tells the user which disks of the VM may still be changed. */
static void WarnCurrentDisks(const char *cfgPath)
{
   SnapshotStringList *devices = NULL;
   SnapshotStringList *files = NULL;
   int32 count = 0;
   SnapshotError e = Snapshot_GetCurrentDisks(cfgPath, NULL, NULL, &devices, &files, &count);
   // The list is only extra advice after a refusal, so a failed lookup prints nothing and does not
   // change the caller's answer.
   if (Snapshot_IsSuccess(e) && files != NULL) {
      Warning("In this chain you may only modify the following disk(s):\n");
      for (SnapshotStringList *f = files; f != NULL; f = f->next) {
         Warning("   - %s\n", f->text);
      }
   }
   Snapshot_FreeStringList(devices);
   Snapshot_FreeStringList(files);
}

// The answer starts as TRUE and can only turn to FALSE. The loop does not stop at the first
// refusal, so the user sees the reasons from every configuration in the directory and the count of
// sharers is complete.
Bool IsDiskModifySafe(const char *diskPath, Bool baseDiskOnly, Bool checkSuspended)
{
   char *full = File_FullPath(diskPath);
   if (full == NULL) {
      Log("SNAPSHOT: %s: File_FullPath failed on %s\n", "IsDiskModifySafe", diskPath);
      return FALSE;
   }
   std::string dir(full);
   // Cuts just behind the last slash, so the directory keeps its slash and file names can be
   // appended directly: "/vms/a/a.vmdk" becomes "/vms/a/".
   dir.erase(dir.rfind('/') + 1);

   Log("Scanning directory of file %s for kyrn files.\n", diskPath);
   char **names = NULL;
   int numNames = File_ListDirectory(dir.c_str(), &names);
   if (numNames < 0) {
      Log("Could not read the directory '%s'.\n", dir.c_str());
      free(full);
      return TRUE;
   }
   Bool result = TRUE;
   int sharers = 0;
   for (int i = 0; i < numNames; i++) {
      if (!IsConfigName(names[i])) {
         continue;
      }
      std::string cfg = dir + names[i];
      const char *cfgPath = cfg.c_str();
      Log("baseDir = '%s', kyrn file = '%s'\n", dir.c_str(), names[i]);

      // The suspended test stands apart from the tree search and can refuse even the current disk
      // of a VM. A configuration that cannot be loaded is passed over here and left to the search
      // below.
      if (checkSuspended) {
         Bool inUse = FALSE;
         Bool suspended = FALSE;
         if (SnapshotConfigUsesDisk(cfgPath, full, &inUse, NULL, NULL, &suspended) && inUse &&
             suspended) {
            Warning("The disk %s is attached to a suspended virtual machine.\n", diskPath);
            result = FALSE;
         }
      }
      Log("Search start:      '%s', baseDiskOnly [%s]\n", cfgPath, Mark(baseDiskOnly));

      Bool inTree = FALSE;
      Bool isCurrent = FALSE;
      int32 numStates = 0;
      Bool isLegacy = FALSE;
      Bool legacySuccess = TRUE;
      SnapshotError e =
         Snapshot_FindDiskUser(cfgPath, NULL, NULL, full, &inTree, &isCurrent, &numStates);
      // A version error means that the snapshot code cannot read this configuration as a tree, not
      // that the check has failed. The plain dictionary is asked instead, and its answer is put
      // into the same variables so that one decision below serves both cases.
      if (e.type == SNAPSHOT_ERROR_VERSION) {
         Log("Search note:       potential legacy kyrn file detected.\n");
         isLegacy = TRUE;
         Bool inUse = FALSE;
         Bool hasRedo = FALSE;
         legacySuccess = SnapshotConfigUsesDisk(cfgPath, full, &inUse, &hasRedo, NULL, NULL);
         if (legacySuccess) {
            inTree = inUse;
            isCurrent = inUse && !hasRedo;
            // A redo log counts as a second state on top of the disk. Unused gives 0, in use
            // without redo gives 1 and is current, in use with redo gives 2 and is not current, so
            // the disk below the redo log goes to the stricter branch.
            numStates = !inUse ? 0 : hasRedo ? 2 : 1;
         }
      }
      bool treeFailed = !isLegacy && !Snapshot_IsSuccess(e);
      // A disk that is in the tree with no state using it is a contradiction, so it is handled
      // like a failed analysis. Each of these cases refuses, because an unknown chain might depend
      // on the disk.
      if (treeFailed || !legacySuccess || (inTree && numStates == 0)) {
         Warning("Failed to analyze snapshot chain '%s'. \nWill not be able to make an "
                 "informed decision based on partial information.\n",
                 cfgPath);
         Log("Error analyzing '%s'. Snapshot error: %d, legacySuccess: %d, numStates: %d\n",
             cfgPath, e.type, legacySuccess, numStates);
         result = FALSE;
      } else {
         Log("Search result:     inTree [%s], isCurrent [%s], isLegacy [%s], states: %d\n",
             Mark(inTree), Mark(isCurrent), Mark(isLegacy), numStates);
         // Being current is enough for an ordinary change. With baseDiskOnly the disk must also be
         // used by exactly one state: a current disk with numStates 2 falls through to the next
         // branch and is refused there unless it is independent.
         if (isCurrent && (!baseDiskOnly || numStates == 1)) {
            Log("Search analysis:   disk file found as part of current state.\n");
         } else if (inTree) {
            Log("Search analysis:   disk file found in snapshot tree, not current state.\n");
            Bool inUse = FALSE;
            char *mode = NULL;
            // The mode is read from the configuration itself, as the tree search does not return
            // it. Being independent lifts the refusal, but only if this configuration attaches the
            // disk now; a disk known just from older snapshots has inUse FALSE and is refused.
            bool independent =
               SnapshotConfigUsesDisk(cfgPath, full, &inUse, NULL, &mode, NULL) && inUse &&
               mode != NULL &&
               (strcasecmp(mode, "independent-nonpersistent") == 0 ||
                strcasecmp(mode, "independent-persistent") == 0);
            free(mode);
            if (!independent) {
               if (baseDiskOnly) {
                  Warning("This disk is part of a snapshot chain in '%s'.\nThe selected "
                          "operation can only be executed on a disk with no snapshots.\n",
                          cfgPath);
               } else {
                  Warning("This disk is read-only in the snapshot chain in '%s'.\n", cfgPath);
                  WarnCurrentDisks(cfgPath);
               }
               result = FALSE;
            }
         } else {
            Log("Search analysis:   disk file not part of snapshot tree.\n");
         }
      }
      // Counts the configurations whose tree holds the disk, including those whose analysis failed
      // afterwards. More than one leads to a warning at the end but does not change the result.
      if (inTree) {
         sharers++;
      }
   }
   for (int i = 0; i < numNames; i++) {
      free(names[i]);
   }
   free(names);
   if (sharers > 1) {
      Warning("It appears that the disk '%s' may be shared by more than \none VM with "
              "different snapshot information.\n",
              diskPath);
   }
   free(full);
   return result;
}

Bool Snapshot_IsBaseDiskModifySafe(const char *diskPath)
{
   return IsDiskModifySafe(diskPath, TRUE, FALSE);
}

Bool Snapshot_IsDiskModifySafe(const char *diskPath)
{
   return IsDiskModifySafe(diskPath, FALSE, FALSE);
}

Bool Snapshot_IsDiskModifySafeNotSuspended(const char *diskPath)
{
   return IsDiskModifySafe(diskPath, FALSE, TRUE);
}

/* ---------------------------------------------------------------------------------- */
/* The printout */

static void Cell(GrowBuf *buf, const char *text)
{
   // Each cell is exactly 8 characters wide, padded or cut, which keeps the columns of the drawing
   // in line: "42" is followed by six blanks.
   char cell[16];
   snprintf(cell, sizeof cell, "%-8.8s", text);
   GrowBuf_Append(buf, cell, strlen(cell));
}

static void UidCell(GrowBuf *buf, uint32 uid)
{
   char text[16];
   snprintf(text, sizeof text, "%u", uid);
   Cell(buf, text);
}

// Draws the node and its chain of first children on one line, then calls itself for the siblings
// branching off that chain. Siblings of the node itself are left to the caller, so no node is
// drawn twice.
void SnapshotPrintTree(SnapshotTreeNode *node, GrowBuf *buf, int depth)
{
   // The indent is depth cells, the last of them an arrow. A sibling at depth 2 gets one blank
   // cell, then the arrow, then its uid in the third column, right under the sibling it belongs
   // to.
   for (int i = 0; i < depth; i++) {
      Cell(buf, i == depth - 1 ? "+------>" : "");
   }
   // A node without a file name gets no cell. With depth -1 for such a root, its first child has
   // depth 0 and starts in the first column.
   if (node->fileName != NULL) {
      UidCell(buf, node->uid);
   }
   struct ChainEntry {
      SnapshotTreeNode *node;
      int depth;
   };
   std::vector<ChainEntry> chain;
   int d = depth;
   for (SnapshotTreeNode *n = node->firstChild; n != NULL; n = n->firstChild) {
      d++;
      UidCell(buf, n->uid);
      chain.push_back({n, d});
   }
   GrowBuf_Append(buf, "\n", 1);
   // Goes from the deepest entry back to the top, so a branch is printed beneath the part of the
   // line it leaves before the branches nearer the root follow.
   for (size_t k = chain.size(); k-- > 0;) {
      for (SnapshotTreeNode *s = chain[k].node->nextSibling; s != NULL; s = s->nextSibling) {
         SnapshotPrintTree(s, buf, chain[k].depth);
      }
   }
}

static const char *OrNull(const char *s)
{
   return s != NULL ? s : "(null)";
}

// Any value other than the two tested is shown as ind-nonpersistent.
static const char *ModeText(int32 mode)
{
   return mode == SNAPSHOT_DISK_PERSISTENT       ? "persistent"
          : mode == SNAPSHOT_DISK_INDEP_PERSISTENT ? "ind-persistent"
                                                   : "ind-nonpersistent";
}

SnapshotError Snapshot_PrintInfo(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing)
{
   if (cfgPath == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_SHARED, &info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: Snapshot_PrintInfo: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   SnapshotTreeNode *cur = info->currentState;
   int32 numDisks = cur != NULL ? cur->numDisks : 0;
   Warning("Info for %s\n", cfgPath);
   Warning("    cfgFilename      = '%s'\n", OrNull(info->cfgFilename));
   Warning("    vmName           = '%s'\n", OrNull(info->vmName));
   Warning("    vmPath           = '%s'\n", OrNull(info->vmPath));
   Warning("    nvramFile        = '%s'\n", OrNull(info->nvramFile));
   Warning("    currentSnapshot  = '%s'\n",
           OrNull(info->current != NULL ? info->current->fileName : NULL));
   Warning("    fileSearchPath   = '%s'\n", OrNull(info->fileSearchPath));
   Warning("    workingDir       = '%s'\n", OrNull(info->workingDir));
   Warning("    vmState          = %s\n", OrNull(info->vmState));
   Warning("    vmState.readOnly = %d\n", info->vmStateReadOnly);
   Warning("    needConsolidate  = %d\n", info->needConsolidate);
   Warning("    cfgDict          = %p\n", (void *)info->cfgDict.dict);
   Warning("    vmsdDict         = %p\n", (void *)info->vmsdDict.dict);
   Warning("    numDisks         = %d\n", numDisks);
   for (int32 i = 0; i < numDisks; i++) {
      const SnapshotDisk *disk = &cur->disks[i];
      Warning(" Disk #%d\n", i);
      Warning("          node     = %s\n", OrNull(disk->node));
      Warning("          filename = '%s'\n", OrNull(disk->fileName));
      Warning("          mode     = %s\n", ModeText(disk->mode));
   }

   GrowBuf buf;
   GrowBuf_Init(&buf);
   if (info->root != NULL) {
      SnapshotPrintTree(info->root, &buf, -1);
   }
   // Appends the one zero byte that ends the buffer as a C string; the cells are added without
   // terminators, and the %s below needs one.
   GrowBuf_Append(&buf, "", 1);
   Warning("Tree\n%s\n", (const char *)GrowBuf_Get(&buf));
   GrowBuf_Destroy(&buf);

   SnapshotDiskTreeOptions options = {};
   SnapshotDiskTreeNode *diskTree = NULL;
   // The disk tree comes last, so when it cannot be built everything else has been printed
   // already. Its error is still what the caller gets back.
   e = SnapshotDiskTreeBuild(info, &options, &diskTree);
   if (Snapshot_IsSuccess(e)) {
      SnapshotDiskTreePrint(diskTree);
      SnapshotDiskTreeFree(diskTree);
      Warning("\n");
   } else {
      Log("SNAPSHOT: Snapshot_PrintInfo: %s (%d)\n", Snapshot_Err2String(e), e.type);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

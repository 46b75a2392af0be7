/*
 * Taking snapshots: UIDs and new tree nodes, the rule against stateful snapshots of
 * roaming VMs and VMs with independent disks, disk branching, the "Snapshot" group of
 * a checkpoint file, the host-side take of a VM that is not running, the VM process's
 * take in two steps, and reading and rewriting a stored configuration.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "cryptoKey.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "dumper.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "snapshotInt.h"
#include "str.h"
#include "vm_assert.h"

// A take adds a tree node that copies the current state's disk list, saves the VM's state or
// configuration under the node's file name, then branches the disks so that the current state
// moves on to new child files while the node keeps naming the parents. The order matters: a node
// made after branching would list the children instead. Snapshot_Create does this in one call,
// while Snapshot_TakeBegin and Snapshot_TakeEnd split it around work done by the caller and carry
// the shared SnapshotConfigInfo in a context. Failure paths undo the steps and put back
// info->current and info->lastUID. SnapshotDumperData serves both directions, saving the
// configuration for a take and restoring it for Snapshot_GetConfig.
static bool IsIndependent(int32 mode)
{
   return mode == SNAPSHOT_DISK_INDEP_PERSISTENT || mode == SNAPSHOT_DISK_INDEP_NONPERSISTENT;
}

/* ---------------------------------------------------------------------------------- */
/* UIDs and nodes */

SnapshotError SnapshotAllocUID(SnapshotConfigInfo *info, int32 type, uint32 *uid)
{
   // The candidate is counted in 64 bits, so a lastUID near the 32-bit limit runs into the bound
   // below instead of wrapping to 0. With lastUID 4 and a state file already present for 5, the
   // loop goes on to 6 and, if that is free, stores 6 in both lastUID and *uid. Since counting
   // starts at lastUID + 1, a UID of 0 is not handed out, and the lookups by UID further down
   // reject 0.
   for (uint64 cand = (uint64)info->lastUID + 1;; cand++) {
      // The bound also keeps the cast to int for SnapshotMakeFileNames within the positive range.
      if (cand > 2147483645ULL) {
         Log("SNAPSHOT: AllocUID: Couldn't get a non-clashing filename for checkpoint "
             "file.\n");
         return Err(SNAPSHOT_ERROR_EXISTS);
      }
      char *state = NULL, *shot = NULL, *log = NULL;
      SnapshotMakeFileNames(info, (int)cand, &state, &shot, &log);
      if (state == NULL || shot == NULL || log == NULL) {
         free(state);
         free(shot);
         free(log);
         return Err(SNAPSHOT_ERROR_MEM);
      }
      bool free_;
      // A screenshot clashes only with an existing image file. Other types need both the state and
      // the log name to be unused, as a leftover of either would be mixed up with the new
      // snapshot.
      if (type == SNAPSHOT_TYPE_SCREENSHOT) {
         free_ = !SnapshotFindFile(info, shot, NULL);
      } else {
         free_ = !SnapshotFindFile(info, state, NULL) && !SnapshotFindFile(info, log, NULL);
      }
      free(state);
      free(shot);
      free(log);
      if (free_) {
         // Advancing lastUID here means the next call starts after this UID even if no file has
         // been created for it yet. A caller that abandons the node has to restore the old value
         // itself.
         info->lastUID = (uint32)cand;
         *uid = (uint32)cand;
         return Ok();
      }
   }
}

// Stores the time as microseconds since the Unix epoch, split into two 32-bit halves. For example,
// 5000 seconds is 5000000000 microseconds, which gives createTimeHigh 1 and createTimeLow
// 705032704.
static void SetCreateTime(SnapshotTreeNode *n)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   uint64 us = (uint64)tv.tv_sec * 1000000ULL + (uint64)tv.tv_usec;
   n->createTimeLow = (uint32)us;
   n->createTimeHigh = (uint32)(us >> 32);
}

// Builds a node under the current snapshot, or under the root if there is none, and picks its UID
// and file name. The node joins the tree before it is complete, so each error return after that
// must remove it again. On success *out points into the tree: the tree owns the node, not the
// caller.
static SnapshotError NewNodeInt(SnapshotConfigInfo *info, const char *displayName,
                                const char *description, int32 type, uint32 clientFlags,
                                SnapshotTreeNode **out)
{
   bool shot = type == SNAPSHOT_TYPE_SCREENSHOT;
   SnapshotTreeNode *parent = info->current != NULL ? info->current : info->root;
   SnapshotTreeNode *n = SnapshotTreeNodeAddChild(parent);
   // The node gets its own copies of the disk names. SnapshotBranch later frees and replaces the
   // names in the current state, and these copies are what still lead to the frozen parents. A
   // screenshot records no disks.
   if (!shot && info->currentState != NULL && info->currentState->numDisks > 0) {
      int count = info->currentState->numDisks;
      n->disks = static_cast<SnapshotDisk *>(calloc((size_t)count, sizeof(SnapshotDisk)));
      VERIFY(n->disks != NULL);
      for (int i = 0; i < count; i++) {
         const SnapshotDisk *src = &info->currentState->disks[i];
         n->disks[i].node = Dup(src->node);
         n->disks[i].fileName = Dup(src->fileName);
         n->disks[i].mode = src->mode;
      }
      n->numDisks = count;
   }
   uint32 uid = 0;
   SnapshotError e = SnapshotAllocUID(info, type, &uid);
   if (!Snapshot_IsSuccess(e)) {
      SnapshotTreeNodeRemove(n);
      return e;
   }
   n->uid = uid;
   char *state = NULL, *image = NULL;
   // Passing NULL for the unwanted names leaves just one string to own, which becomes the node's
   // fileName.
   SnapshotMakeFileNames(info, (int)uid, shot ? NULL : &state, shot ? &image : NULL, NULL);
   n->fileName = shot ? image : state;
   if (n->fileName == NULL) {
      SnapshotTreeNodeRemove(n);
      return Err(SNAPSHOT_ERROR_MEM);
   }
   n->displayName = Dup(displayName);
   n->description = Dup(description);
   SetCreateTime(n);
   n->type = type;
   n->clientFlags = clientFlags;
   // A screenshot hangs below the current snapshot but does not become the current one, so the
   // next snapshot is its sibling and not its child.
   if (!shot) {
      info->current = n;
   }
   *out = n;
   return Ok();
}

// On success info->current is the new node unless the type is a screenshot. A caller that may have
// to back out must save info->current and info->lastUID before this call.
SnapshotError SnapshotNewNode(SnapshotConfigInfo *info, const char *displayName,
                              const char *description, int32 type, uint32 clientFlags,
                              SnapshotTreeNode **out)
{
   return NewNodeInt(info, displayName, description, type, clientFlags, out);
}

SnapshotError SnapshotNewScreenshotNode(SnapshotConfigInfo *info, const char *displayName,
                                        const char *description, uint32 clientFlags,
                                        SnapshotTreeNode **out)
{
   return NewNodeInt(info, displayName, description, SNAPSHOT_TYPE_SCREENSHOT, clientFlags,
                     out);
}

// The roaming test applies to every type. The disk test applies to types 1 and 2, the ones treated
// as stateful here, so a type 0 snapshot is allowed with independent disks, which SnapshotBranch
// then skips.
SnapshotError SnapshotAllowTakeWithState(SnapshotConfigInfo *info, int32 type)
{
   if (info->roamingVM) {
      Log("SNAPSHOT: Cannot snapshot a roaming VM.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   if ((type == 1 || type == 2) && info->currentState != NULL) {
      for (int i = 0; i < info->currentState->numDisks; i++) {
         const SnapshotDisk *d = &info->currentState->disks[i];
         if (IsIndependent(d->mode)) {
            Log("SNAPSHOT: SnapshotAllowTakeWithState: No stateful snapshot with independent "
                "disks (%s)\n", d->fileName);
            return Err(SNAPSHOT_ERROR_INDEPDISK);
         }
      }
   }
   return Ok();
}

/* ---------------------------------------------------------------------------------- */
/* Branching */

static SnapshotError DiskErr(DiskLibError e)
{
   return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, e);
}

// Creates one child disk on top of disk->fileName and returns its name in *childOut, which the
// caller then owns. It leaves the SnapshotDisk itself unchanged. On failure *childOut is not
// written, and a child that was created but could not be finished is unlinked.
static SnapshotError BranchDisk(SnapshotConfigInfo *info, SnapshotDisk *disk, uint32 flags,
                                Bool linked, SnapshotCloneParams *params, char **childOut)
{
   DiskHandle h = NULL;
   // The parent is opened read only and without I/O, because just its info and the creation
   // parameters for the child are taken from it.
   DiskLibError de = DiskLib_Open(disk->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                  info->allDataKeysRing, &h);
   if (DiskLib_IsFailure(de)) {
      Log("SNAPSHOT: Failed to open disk '%s' : %s (%d).\n", disk->fileName,
          DiskLib_Err2String(de), (int)de);
      return DiskErr(de);
   }
   DiskLibInfo *dinfo = NULL;
   de = DiskLib_GetInfo(h, &dinfo);
   if (DiskLib_IsFailure(de)) {
      Log("SNAPSHOT: Failed to get info for disk '%s' : %s (%d).\n", disk->fileName,
          DiskLib_Err2String(de), (int)de);
      DiskLib_Close(h);
      return DiskErr(de);
   }
   SnapshotError result = Ok();
   char *child = NULL;
   // A clash can still appear between choosing a name and creating the file, so up to five names
   // are tried. Running out of attempts leaves the last creation error in result and child as
   // NULL.
   for (int attempt = 0; attempt < 5; attempt++) {
      SnapshotError ne = SnapshotMakeChildDiskName(info, disk, h, flags, linked, &child);
      if (!Snapshot_IsSuccess(ne) || child == NULL) {
         Log("SNAPSHOT: BranchDisk: Failed to generate new non-clashing disk name.\n");
         result = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
         break;
      }
      // With this flag the name generator may return a name that is already in use by a file,
      // which has to go before the child can be created under it.
      if ((flags & SNAPSHOT_CHILD_REUSE_STALE) && File_Exists(child)) {
         DiskLib_Unlink(child, info->allDataKeysRing);
      }
      DiskLibCreateParams cp;
      memset(&cp, 0, sizeof cp);
      de = DiskLib_GetCloneCreateParams(h, child, &cp);
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT: BranchDisk: Failed to get createParam for '%s' : %s (%d).", child,
             DiskLib_Err2String(de), (int)de);
         result = DiskErr(de);
         break;
      }
      cp.fileName = child;
      DiskLibEncryptionParams *enc = NULL;
      // Data encryption has to be set up at creation, with the ring holding the current data key.
      // The parameters are released straight after DiskLib_CreateChild whatever it returned, so
      // each attempt allocates its own.
      if (SnapshotChildDataEncrypted(dinfo, params)) {
         enc = DiskLib_AllocEncryptionParams(1);
         DiskLib_SetEncryptionParamsRing(enc, info->dataKeyRing);
         cp.encParams = enc;
      }
      de = DiskLib_CreateChild(h, &cp, NULL, NULL);
      if (enc != NULL) {
         DiskLib_FreeEncryptionParams(enc);
      }
      if (DiskLib_IsSuccess(de)) {
         result = Ok();
         break;
      }
      result = DiskErr(de);
      // The test looks at the low byte of the error alone: 0x127 has the low byte 0x27, which is
      // 39, so it would lead to another attempt. Any other code ends the loop at once, as a new
      // name would not help.
      if ((de & 0xff) != 39) {
         Log("SNAPSHOT: BranchDisk: Failed to create child disk '%s' : %s (%d)\n", child,
             DiskLib_Err2String(de), (int)de);
         break;
      }
      free(child);
      child = NULL;
   }
   // The descriptor is encrypted in a second step, after the child exists. The child is opened
   // with the ring of all data keys but re-encrypted with the current one. If either step fails
   // the child is deleted, so that no disk remains whose descriptor lacks the encryption asked
   // for. The handle is closed before that unlink.
   if (Snapshot_IsSuccess(result) && SnapshotChildDescriptorEncrypted(dinfo, params)) {
      DiskHandle ch = NULL;
      de = DiskLib_Open(child, DISKLIB_OPEN_BUFFERED, info->allDataKeysRing, &ch);
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT: BranchDisk: Failed to open child disk for descriptor encryption "
             "'%s' : %s (%d)\n", child, DiskLib_Err2String(de), (int)de);
      } else {
         de = DiskLib_ReencryptDescriptor(ch, info->dataKeyRing);
         if (DiskLib_IsFailure(de)) {
            Log("SNAPSHOT: BranchDisk: Failed to encrypt descriptor on child disk '%s' : %s "
                "(%d)\n", child, DiskLib_Err2String(de), (int)de);
         }
         DiskLib_Close(ch);
      }
      if (DiskLib_IsFailure(de)) {
         DiskLib_Unlink(child, info->allDataKeysRing);
         result = DiskErr(de);
      }
   }
   // The info is kept until here because the descriptor check above still reads it.
   DiskLib_FreeInfo(dinfo);
   DiskLib_Close(h);
   if (!Snapshot_IsSuccess(result)) {
      free(child);
      return result;
   }
   *childOut = child;
   return result;
}

// Branches the disks of the current state in order and stops at the first failure. Each branched
// entry of the current state is switched to its child's name, in memory only: the caller must
// write the configuration afterwards for the VM to use the children. A missing current state or an
// empty disk list counts as success.
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, uint32 flags, Bool linked,
                             SnapshotCloneParams *params)
{
   SnapshotTreeNode *cs = info->currentState;
   int count = cs != NULL ? cs->numDisks : 0;
   /* The children made so far, so that a failure leaves no new file behind. */
   bool *made = static_cast<bool *>(calloc((size_t)count + 1, sizeof(bool)));
   // The one extra element keeps the allocation from having size zero, for which calloc may return
   // NULL and trip this check although nothing is wrong.
   VERIFY(made != NULL);
   SnapshotError e = Ok();
   int i = 0;
   for (; i < count; i++) {
      SnapshotDisk *d = &cs->disks[i];
      // Independent disks take no part in snapshots and keep their file. A linked clone cannot
      // leave them out, so there the whole branch fails.
      if (IsIndependent(d->mode)) {
         if (linked) {
            Log("SNAPSHOT: SnapshotBranch: No linked clone of VMs with independent disks\n");
            e = Err(SNAPSHOT_ERROR_INVAL);
            break;
         }
         continue;
      }
      char *child = NULL;
      e = BranchDisk(info, d, flags, linked, params, &child);
      if (!Snapshot_IsSuccess(e)) {
         if (e.type != SNAPSHOT_ERROR_DISKLIB) {
            Log("SNAPSHOT: SnapshotBranchDisk failed for '%s' : %s (%d).\n", d->fileName,
                Snapshot_Err2String(e), e.type);
         }
         break;
      }
      // The old name can be freed because the snapshot node holds its own copy. From here on the
      // entry owns the string returned by BranchDisk.
      free(d->fileName);
      d->fileName = child;
      made[i] = true;
      // For a linked clone the child's file name without its directory is added to the sentinel
      // list, and the metadata is marked dirty because that list has changed.
      if (linked) {
         char *base = NULL;
         File_GetPathName(child, NULL, &base);
         SnapshotListPrepend(&info->sentinels, base);
         free(base);
         info->vmsdDict.dirty = TRUE;
      }
   }
   // Only entries flagged in made may be unlinked, since a skipped independent disk still names
   // the VM's own file. If disk 0 is independent, disk 1 was branched and disk 2 fails, i is 2 and
   // just disk 1's child is removed. The failing disk needs nothing, as BranchDisk returned no
   // child for it.
   if (!Snapshot_IsSuccess(e)) {
      for (int j = 0; j < i; j++) {
         if (made[j]) {
            Log("SNAPSHOT: SnapshotBranch: Unlinking '%s'.\n", cs->disks[j].fileName);
            DiskLib_Unlink(cs->disks[j].fileName, info->allDataKeysRing);
         }
      }
      Log("SNAPSHOT: SnapshotBranch failed: %s (%d).\n", Snapshot_Err2String(e), e.type);
   }
   free(made);
   return e;
}

// Branches for an ordinary snapshot, not a linked clone. *uid is set once the branch succeeds,
// which is before the callers write the configuration, so a UID seen there counts only if the
// whole take returns success.
SnapshotError SnapshotBranchForNode(SnapshotConfigInfo *info, SnapshotTreeNode *node,
                                    uint32 *uid)
{
   SnapshotError e = SnapshotBranch(info, 0, FALSE, NULL);
   if (Snapshot_IsSuccess(e) && uid != NULL) {
      *uid = node->uid;
   }
   return e;
}

// Takes the place of SnapshotBranchForNode for a screenshot, which has no disks to branch and just
// reports its UID.
SnapshotError SnapshotScreenshotDone(SnapshotTreeNode *node, uint32 *uid)
{
   if (uid != NULL) {
      *uid = node->uid;
   }
   return Ok();
}

/* Removes the children a branch made (the current state names them) and names the
   frozen parents again, which the new node still lists. */
static void UnbranchCurrentState(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   SnapshotTreeNode *cs = info->currentState;
   // Entries are paired by index, which works because the node's list was copied from this same
   // current state in the same order. It must run before the node is removed from the tree.
   for (int i = 0; cs != NULL && i < cs->numDisks && i < node->numDisks; i++) {
      SnapshotDisk *d = &cs->disks[i];
      // Equal names mean that the disk was not branched. Without this test the unlink below would
      // delete the parent, and with it the VM's data.
      if (IsIndependent(d->mode) || d->fileName == NULL || node->disks[i].fileName == NULL ||
          strcmp(d->fileName, node->disks[i].fileName) == 0) {
         continue;
      }
      Log("SNAPSHOT: SnapshotBranch: Unlinking '%s'.\n", d->fileName);
      DiskLib_Unlink(d->fileName, info->allDataKeysRing);
      free(d->fileName);
      d->fileName = Dup(node->disks[i].fileName);
   }
}

/* ---------------------------------------------------------------------------------- */
/* Configuration data and the "Snapshot" group */

enum { CFG = 0, EXT = 1, NVRAM = 2 };
// Passed when the two configuration texts are saved. The nvram block and the restore calls pass 0
// instead.
#define SNAPSHOT_CFG_PADDING 8192

// Shortens a text's length to the first zero byte: 4 bytes holding "abc" and a zero become length
// 3. The buffer stays as it is. Lengths of 0 and -1 are left alone, so the mark for an absent part
// survives.
static void CutAtZero(SnapshotConfigData *data, int which)
{
   if (data->length[which] > 0) {
      data->length[which] = (int64)strnlen(static_cast<char *>(data->data[which]),
                                           (size_t)data->length[which]);
   }
}

// Reads the configuration text, the nvram file and the extended configuration into one
// SnapshotConfigData, which the caller frees with SnapshotConfigDataFree. A length of -1 means
// that the part is absent, which differs from a present but empty part of length 0. On failure
// *out stays NULL.
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **out)
{
   *out = NULL;
   SnapshotConfigData *data = static_cast<SnapshotConfigData *>(calloc(1, sizeof *data));
   VERIFY(data != NULL);
   for (int64 &l : data->length) {
      l = -1;
   }
   char *text = NULL;
   SnapshotError e =
      SnapshotGetDictData(info->cfgFilename, info->keyLocator, info->userRing, &text,
                          &data->length[CFG]);
   // The pointer is stored before the result is looked at, so that the cleanup below covers
   // whatever was returned.
   data->data[CFG] = text;
   if (Snapshot_IsSuccess(e)) {
      /* The text without a terminator the dictionary writer may count. */
      CutAtZero(data, CFG);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetFileData(info->nvramFile, info->dataFileKey, &data->data[NVRAM],
                              &data->length[NVRAM]);
      // A VM without an nvram file is normal, so this one error is turned into an absent part. The
      // extended configuration gets no such leniency: once a path is configured, failing to read
      // it fails the call.
      if (e.type == SNAPSHOT_ERROR_NOTFOUND) {
         e = Ok();
         data->length[NVRAM] = -1;
      }
   }
   if (Snapshot_IsSuccess(e)) {
      if (info->extendedConfigPath != NULL) {
         e = SnapshotGetFileData(info->extendedConfigPath, NULL, &data->data[EXT],
                                 &data->length[EXT]);
      } else {
         Log("SNAPSHOT: Current VM has no extended configuration file.\n");
      }
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotConfigDataGet failed: %s (%d)\n", Snapshot_Err2String(e),
          e.type);
      SnapshotConfigDataFree(data);
      return e;
   }
   *out = data;
   return e;
}

// Saves data into the "Snapshot" group, or restores it from there, depending on dump. With a
// dumper passed in, the caller must already have opened the group and must also close it, and key
// is not used. With NULL, this function opens path with key, handles the group and frees the
// dumper itself.
SnapshotError SnapshotDumperData(struct Dumper *dumper, struct CryptoKey *key,
                                 const char *path, SnapshotConfigData *data, Bool dump)
{
   Dumper *d = dumper;
   bool ok = true;
   if (dump) {
      if (d == NULL) {
         d = Dumper_Create();
         if (d == NULL || !Dumper_BeginSave(d, 1, path, FALSE, 0, key) ||
             !Dumper_BeginGroup(d, "Snapshot")) {
            Log("SNAPSHOT: DumperData: Failed to initiate checkpoint save to '%s'.\n", path);
            if (d != NULL) {
               Dumper_Free(d);
            }
            return Err(SNAPSHOT_ERROR_DUMPER);
         }
      }
      if (!SnapshotDumperBlock(d, TRUE, "cfgFile", &data->data[CFG], &data->length[CFG],
                               SNAPSHOT_CFG_PADDING)) {
         Log("SNAPSHOT: SnapshotDumperData: Failed to %s config file.\n", "dump");
         ok = false;
      }
      // Absent parts are not written at all, which lets a restore tell them apart by asking
      // whether the item exists. The configuration text is always written.
      if (ok && data->length[NVRAM] != -1 &&
          !SnapshotDumperBlock(d, TRUE, "nvramFile", &data->data[NVRAM], &data->length[NVRAM],
                               0)) {
         Log("SNAPSHOT: SnapshotDumperData: Failed to dump nvram file.\n");
         ok = false;
      }
      if (ok && data->length[EXT] != -1 &&
          !SnapshotDumperBlock(d, TRUE, "extendedConfigFile", &data->data[EXT],
                               &data->length[EXT], SNAPSHOT_CFG_PADDING)) {
         Log("SNAPSHOT: SnapshotDumperData: Failed to dump extended config.\n");
         ok = false;
      }
      if (dumper == NULL) {
         // The end calls stand to the left of && so that they run even after a block has failed. A
         // failure while closing also fails the save.
         ok = Dumper_EndGroup(d) && ok;
         ok = Dumper_EndSave(d, 1) && ok;
         Dumper_Free(d);
      }
      return ok ? Ok() : Err(SNAPSHOT_ERROR_DUMPER);
   }

   if (d == NULL) {
      d = Dumper_Create();
      DumperError de = Dumper_BeginRestore(d, path, FALSE, key);
      if (!Dumper_IsSuccess(de)) {
         Log("SNAPSHOT: DumperData: Failed to initiate checkpoint restore to '%s': %s.\n",
             path, Dumper_ErrorString(de));
         Dumper_Free(d);
         return Err(SNAPSHOT_ERROR_DUMPER);
      }
      if (!Dumper_BeginRestoreGroup(d, "Snapshot")) {
         Log("SNAPSHOT: DumperData: Failed to checkpoint restore Snapshot group.\n");
         Dumper_EndRestore(d, FALSE);
         Dumper_Free(d);
         return Err(SNAPSHOT_ERROR_DUMPER);
      }
   }
   // Buffers from an earlier use are freed first, so data must be zeroed or hold heap pointers on
   // entry. Parts not found in the file then keep length -1 and a NULL pointer.
   for (int i = 0; i < 3; i++) {
      free(data->data[i]);
      data->data[i] = NULL;
      data->length[i] = -1;
   }
   if (!SnapshotDumperBlock(d, FALSE, "cfgFile", &data->data[CFG], &data->length[CFG], 0)) {
      Log("SNAPSHOT: SnapshotDumperData: Failed to %s config file.\n", "restore");
      ok = false;
   } else {
      CutAtZero(data, CFG);
      // Only cfgFile is mandatory. The other two are read if the group contains them, and a read
      // that fails on an existing item fails the restore.
      if (Dumper_ItemExists(d, "nvramFile", -1, -1) &&
          !SnapshotDumperBlock(d, FALSE, "nvramFile", &data->data[NVRAM],
                               &data->length[NVRAM], 0)) {
         ok = false;
      }
      if (Dumper_ItemExists(d, "extendedConfigFile", -1, -1)) {
         if (!SnapshotDumperBlock(d, FALSE, "extendedConfigFile", &data->data[EXT],
                                  &data->length[EXT], 0)) {
            ok = false;
         } else {
            CutAtZero(data, EXT);
         }
      }
   }
   if (dumper == NULL) {
      Dumper_EndRestoreGroup(d, "Snapshot");
      Dumper_EndRestore(d, FALSE);
      Dumper_Free(d);
   }
   return ok ? Ok() : Err(SNAPSHOT_ERROR_DUMPER);
}

/* ---------------------------------------------------------------------------------- */
/* Taking a snapshot of a VM that is not running */

SnapshotError Snapshot_Create(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, const char *displayName,
                              const char *description, uint32 clientFlags, uint32 *uidOut)
{
   if (cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   bool newVmsd = info->vmsdCreated;
   // A suspended VM gives a type 2 snapshot, whose state file is the suspend file itself.
   // Otherwise the type is 0 and the state file is newly written with just the configuration data.
   int32 type = info->vmState != NULL ? 2 : 0;
   SnapshotTreeNode *node = NULL;
   // Saved before the node is created, because creating it changes both values and the undo path
   // needs the old ones.
   SnapshotTreeNode *previous = info->current;
   uint32 previousLast = info->lastUID;
   char *statePath = NULL, *oldSuspend = NULL, *oldMem = NULL, *newMem = NULL;
   bool dumped = false, moved = false, memMoved = false, branched = false;

   e = SnapshotAllowTakeWithState(info, type);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotNewNode(info, displayName, description, type, clientFlags, &node);
   }
   if (!Snapshot_IsSuccess(e)) {
      node = NULL;
      goto done;
   }
   statePath = Snapshot_MakeFullPath(info->workingDir, info->vmPath, node->fileName);
   if (statePath == NULL) {
      e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   } else if (type == 2) {
      // After a successful take the VM's suspend file is the snapshot's own state file and is
      // marked read only. Moving it again would rob that snapshot, so a second take from the same
      // state reports that nothing has changed.
      if (info->vmStateReadOnly) {
         e = Err(SNAPSHOT_ERROR_NOCHANGE);
      } else if (!File_Move(info->vmState, statePath)) {
         Log("SNAPSHOT: SnapshotCreate: Failed to rename suspend file '%s' to '%s'.\n",
             info->vmState, statePath);
         e = Err(SNAPSHOT_ERROR_NOTFOUND);
      } else {
         moved = true;
         // oldSuspend takes over the old string here, and info->vmState gets a new one once the
         // moves are complete. If the memory file cannot be moved, info->vmState still owns the
         // string, so oldSuspend is cleared below to avoid freeing it twice.
         oldSuspend = info->vmState;
         oldMem = SnapshotGetMainMemFileName(oldSuspend);
         newMem = SnapshotGetMainMemFileName(statePath);
         // The memory file is optional, but if it exists it must move along with the suspend file,
         // since its name is derived from that file's name. If its move fails, the suspend file is
         // moved back at once.
         if (oldMem != NULL && File_Exists(oldMem)) {
            if (newMem == NULL || !File_Move(oldMem, newMem)) {
               Log("SNAPSHOT: SnapshotCreate: Failed to rename MainMem file '%s' to '%s'.\n",
                   oldMem, newMem ? newMem : "");
               File_Move(statePath, oldSuspend);
               moved = false;
               e = Err(SNAPSHOT_ERROR_NOPERM);
            } else {
               memMoved = true;
            }
         }
         if (moved) {
            info->vmState = Dup(statePath);
            info->vmStateReadOnly = TRUE;
         } else {
            oldSuspend = NULL;
         }
      }
   } else {
      SnapshotConfigData *data = NULL;
      e = SnapshotConfigDataGet(info, &data);
      if (Snapshot_IsSuccess(e)) {
         e = SnapshotDumperData(NULL, info->dataFileKey, statePath, data, TRUE);
         // Set even if the dump failed, so that the undo path also removes a partly written file.
         dumped = true;
      }
      SnapshotConfigDataFree(data);
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotCreate failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      goto undo;
   }
   // Branching comes after the state is saved, so a failure up to this point has no child disks to
   // remove.
   e = SnapshotBranchForNode(info, node, uidOut);
   if (!Snapshot_IsSuccess(e)) {
      goto undo;
   }
   branched = true;
   e = SnapshotConfigInfoWrite(info);
   if (Snapshot_IsSuccess(e)) {
      goto done;
   }
   Log("SNAPSHOT: SnapshotCreate failed: %s (%d)\n", Snapshot_Err2String(e), e.type);

undo:
   /*
    * Nothing of the take may remain: the configuration still names the suspend file and
    * the parents, so move the one back and drop the children made for the other.
    */
   if (branched) {
      // This needs node->disks for the parents' names and therefore comes before
      // SnapshotTreeNodeRemove. If SnapshotBranch itself failed, branched is false, as that
      // function has already unlinked its children.
      UnbranchCurrentState(info, node);
   }
   if (dumped && statePath != NULL) {
      File_UnlinkIfExists(statePath);
   }
   if (moved) {
      if (memMoved) {
         File_Move(newMem, oldMem);
      }
      File_Move(statePath, oldSuspend);
      free(info->vmState);
      // Ownership of the string returns to info, so the local pointer is cleared before the frees
      // at the end.
      info->vmState = oldSuspend;
      oldSuspend = NULL;
      info->vmStateReadOnly = FALSE;
   }
   if (node != NULL) {
      SnapshotTreeNodeRemove(node);
      // info->current pointed at the node just removed, so it must be put back before the record
      // is written again.
      info->current = previous;
      info->lastUID = previousLast;
   }
   if (branched) {
      /*
       * The write may have stored the configuration before the metadata file failed:
       * store the restored record again so neither names what was just removed.
       */
      SnapshotConfigInfoWrite(info);
   }

done:
   if (!Snapshot_IsSuccess(e) && newVmsd && info->vmsdFilename != NULL) {
      /* The VM had no metadata file: a failed take leaves none, even a restored one. */
      unlink(info->vmsdFilename);
   }
   free(statePath);
   free(oldSuspend);
   free(oldMem);
   free(newMem);
   SnapshotConfigInfoFree(info);
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* Taking a snapshot inside the VM process */

SnapshotError Snapshot_TakeBegin(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing, const char *displayName,
                                 const char *description, int32 type, uint32 clientFlags,
                                 char **statePath, SnapshotTakeContext **ctxOut)
{
   SnapshotTakeContext *ctx = static_cast<SnapshotTakeContext *>(calloc(1, sizeof *ctx));
   VERIFY(ctx != NULL);
   // The context is allocated before the arguments are checked, so this return has to free it.
   if (cfgPath == NULL || statePath == NULL || ctxOut == NULL || !isKYRN) {
      free(ctx);
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotError e = SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing,
                                            SNAPSHOT_LOCK_EXCLUSIVE, &ctx->info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotAllowTakeWithState(ctx->info, type);
   }
   if (Snapshot_IsSuccess(e)) {
      // Kept in the context and not in locals, because the decision to abandon the take may come
      // later, in Snapshot_TakeEnd.
      ctx->previous = ctx->info->current;
      ctx->previousLastUID = ctx->info->lastUID;
      e = type == SNAPSHOT_TYPE_SCREENSHOT
             ? SnapshotNewScreenshotNode(ctx->info, displayName, description, clientFlags,
                                         &ctx->node)
             : SnapshotNewNode(ctx->info, displayName, description, type, clientFlags,
                               &ctx->node);
   }
   char *path = NULL;
   if (Snapshot_IsSuccess(e)) {
      path = Snapshot_MakeFullPath(ctx->info->workingDir, ctx->info->vmPath,
                                   ctx->node->fileName);
      if (path == NULL) {
         e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
         SnapshotTreeNodeRemove(ctx->node);
         ctx->info->current = ctx->previous;
         ctx->info->lastUID = ctx->previousLastUID;
      }
   }
   if (!Snapshot_IsSuccess(e)) {
      SnapshotFreeInfoHolder(ctx);
      return e;
   }
   *statePath = path;
   *ctxOut = ctx;
   return e;
}

// Finishes a take started by Snapshot_TakeBegin. With keep set, the disks are branched and the
// configuration is written; without it, the node is dropped and the earlier current snapshot and
// last UID return. The context is freed on success. If a kept take fails it is not freed, so the
// caller still holds it and can call again with keep false.
SnapshotError Snapshot_TakeEnd(SnapshotTakeContext *ctx, Bool keep, uint32 *uid)
{
   if (ctx == NULL || ctx->info == NULL || !isKYRN) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   if (keep) {
      SnapshotError e = ctx->node->type == SNAPSHOT_TYPE_SCREENSHOT
                           ? SnapshotScreenshotDone(ctx->node, uid)
                           : SnapshotBranchForNode(ctx->info, ctx->node, uid);
      if (Snapshot_IsSuccess(e)) {
         e = SnapshotConfigInfoWrite(ctx->info);
         // The children exist but the stored configuration was not written successfully, so they
         // are removed and the current state names the parents again. A screenshot made no
         // children.
         if (!Snapshot_IsSuccess(e) && ctx->node->type != SNAPSHOT_TYPE_SCREENSHOT) {
            UnbranchCurrentState(ctx->info, ctx->node);
         }
      }
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
   } else if (ctx->node != NULL) {
      /*
       * The process-wide record outlives this take: an abandoned node left in it would
       * be written by the next change, naming a state file that may never have been
       * finished.
       */
      SnapshotTreeNodeRemove(ctx->node);
      ctx->info->current = ctx->previous;
      ctx->info->lastUID = ctx->previousLastUID;
   }
   SnapshotFreeInfoHolder(ctx);
   return Ok();
}

// Adds the VM's configuration data to a checkpoint that the caller is already saving. The path is
// NULL because SnapshotDumperData opens no file when it is given a dumper, and the caller has to
// have the "Snapshot" group open.
SnapshotError Snapshot_DumpConfigData(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, struct Dumper *dumper)
{
   if (!isKYRN || cfgPath == NULL || dumper == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadExpanded(cfgPath, keyLocator, userRing, TRUE, TRUE,
                                                    SNAPSHOT_LOCK_NONE, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   SnapshotConfigData *data = NULL;
   e = SnapshotConfigDataGet(info, &data);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotDumperData(dumper, info->dataFileKey, NULL, data, TRUE);
   }
   SnapshotConfigDataFree(data);
   SnapshotConfigInfoFree(info);
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* A snapshot's stored configuration */

SnapshotError Snapshot_GetConfig(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing, uint32 uid, char **text)
{
   // Cleared before any check, so the caller finds NULL after every failure as long as it passed a
   // pointer.
   if (text != NULL) {
      *text = NULL;
   }
   if (cfgPath == NULL || uid == 0 || text == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadExpanded(cfgPath, keyLocator, userRing, isKYRN,
                                                    TRUE, SNAPSHOT_LOCK_SHARED, &info);
   if (Snapshot_IsSuccess(e)) {
      SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
      char *path = NULL;
      if (n == NULL) {
         Log("SNAPSHOT: GetConfig: Couldn't find snapshot with UID %d.\n", (int)uid);
         e = Err(SNAPSHOT_ERROR_NOTFOUND);
      } else if (!SnapshotFindFile(info, n->fileName, &path)) {
         Log("SNAPSHOT: GetConfig: Couldn't find snapshot file '%s'.\n",
             n->fileName ? n->fileName : "");
         e = Err(SNAPSHOT_ERROR_NOTFOUND);
      } else {
         SnapshotConfigData data;
         // The zeroed pointers matter twice: the restore frees the old buffers before reading, and
         // the loop below frees them even if the restore ended before reaching that step.
         memset(&data, 0, sizeof data);
         e = SnapshotDumperData(NULL, info->dataFileKey, path, &data, FALSE);
         if (Snapshot_IsSuccess(e)) {
            // The restored length excludes any terminator, so one byte is added for it: a text of
            // 120 bytes takes 121, and an empty one becomes an empty string. The caller owns the
            // copy.
            char *copy = static_cast<char *>(malloc((size_t)data.length[CFG] + 1));
            VERIFY(copy != NULL);
            memcpy(copy, data.data[CFG], (size_t)data.length[CFG]);
            copy[data.length[CFG]] = '\0';
            *text = copy;
         }
         for (void *p : data.data) {
            free(p);
         }
      }
      free(path);
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: GetConfig failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

// Replaces the configuration text inside a snapshot's existing state file without touching the
// VM's own configuration or the snapshot tree. It loads with an exclusive lock because it writes,
// where Snapshot_GetConfig asks for a shared one.
SnapshotError Snapshot_SetConfig(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing, uint32 uid,
                                 const char *text)
{
   if (cfgPath == NULL || uid == 0 || text == NULL) {
      SnapshotError e = Err(SNAPSHOT_ERROR_INVAL);
      Log("SNAPSHOT: SetConfig failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   char *path = NULL;
   if (Snapshot_IsSuccess(e)) {
      SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
      if (n == NULL || !SnapshotFindFile(info, n->fileName, &path)) {
         e = Err(SNAPSHOT_ERROR_NOTFOUND);
      }
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SetConfig failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      SnapshotConfigInfoFree(info);
      return e;
   }
   Dumper *d = Dumper_Create();
   // The file is opened through the restore interface, but with TRUE where the plain restores pass
   // FALSE, since a block in it is about to be overwritten.
   DumperError de = Dumper_BeginRestore(d, path, TRUE, info->dataFileKey);
   if (!Dumper_IsSuccess(de)) {
      Log("SNAPSHOT: SetConfig: Failed to initiate checkpoint restore to '%s': %s.\n", path,
          Dumper_ErrorString(de));
      e = Err(SNAPSHOT_ERROR_DUMPER);
   } else {
      if (!Dumper_BeginRestoreGroup(d, "Snapshot")) {
         Log("SNAPSHOT: SetConfig: Failed to checkpoint restore Snapshot group.\n");
         e = Err(SNAPSHOT_ERROR_DUMPER);
      } else {
         // The length passed is that of the text without its terminator. The group and the restore
         // are ended whether or not the overwrite succeeds, and its failure is what the caller
         // gets back.
         if (!SnapshotDumperOverwriteBlock(d, "cfgFile", text, (int64)strlen(text))) {
            e = Err(SNAPSHOT_ERROR_DUMPER);
         }
         Dumper_EndRestoreGroup(d, "Snapshot");
      }
      Dumper_EndRestore(d, FALSE);
   }
   Dumper_Free(d);
   free(path);
   SnapshotConfigInfoFree(info);
   return e;
}

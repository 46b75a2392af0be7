/*
 * Rewriting the protection of a VM that is not running: a new data-file key for the same
 * state (ReencryptVM), or another crypto state (SetVMCryptoState). Every file is first
 * copied beside itself under the new protection; only when every copy exists are they
 * renamed in, so a failure before the commit leaves the VM as it was, and each rename
 * keeps a complete file under one of the two keys.
 */
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <strings.h>

#include <vector>

#include "cryptoKey.h"
#include "dictionary.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "diskLibConvert.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "encFile.h"
#include "file.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "snapshot.h"
#include "snapshotWholeVM.h"
#include "util.h"
#include "vmEncryptor.h"
#include "vmEncryptorInt.h"

namespace {

// Changes a VM's keys or crypto state while it is powered off, or moves a first-format VM to a
// data-file key. Each entry point finishes any interrupted commit, loads the configuration into a
// Work and fixes the current and target states. Start or MigrateStart then settles the keys,
// collects the files and makes copies under the new protection, whose pending handles sit in
// DataFile and Disk. Commit turns those into an ordered step list for VMEncryptorCommitRun. Copies
// still pending when the Work is destroyed are aborted, unless KeepPending let go of them first.
struct DataFile {
   char *path = NULL;
   EncFileRekey *rekey = NULL;
};

// Copied member by member into vectors and without a destructor, so Work::Release frees it once at
// the end. The device is a configuration prefix such as "scsi0:0", or an empty string when none is
// known. A null conv after DiskStart means that no converted copy was needed.
struct Disk {
   char *path = NULL;
   char *device = NULL;
   DiskLibConversion *conv = NULL;
   /* A first-format disk's own key (none otherwise) and its exported form. */
   KeySafeUserRing *ring = NULL;
   std::string keyText;
};

// One snapshot with the data files and disks that belong to it. The uid is how the commit step
// finds its stored configuration again.
struct Snap {
   uint32 uid = 0;
   Dictionary *config = NULL;
   std::vector<DataFile> files;
   std::vector<Disk> disks;
};

// Everything one operation needs, filled in stages and shared by the functions below. It borrows
// configPath, kl, unlockRing and userRing, and the entry points free config themselves; the other
// pointers are released by the destructor. It must not be copied, since both copies would free the
// same things.
struct Work {
   Dictionary *config = NULL;
   const char *configPath = NULL;
   KeyLocatorState *kl = NULL;
   /* Opens the configuration as it is on disk until the last commit step. */
   KeySafeUserRing *unlockRing = NULL;
   KeySafeUserRing *userRing = NULL;
   VMEncryptorCryptoState current = 0, target = 0;
   // 0 asks for no conversion, 1 for a flat disk, 2 for a sparse one and 3 for a compressed sparse
   // one; DiskStart translates it.
   int32 diskOp = 0;
   // Derived from current and target by FillStates.
   bool targetProtected = false, currentProtected = false;
   bool targetEncrypted = false, currentEncrypted = false;
   // rekey asks for a new data-file key even if the state stays the same. reencryptData
   // additionally has the data of encrypted disks rewritten, where otherwise their data keys are
   // just wrapped anew.
   bool rekey = false, reencryptData = false, keepIndependentUncompressed = false;
   Bool (*progressFn)(void *, int) = NULL;
   void *progressData = NULL;
   CryptoKey *oldKey = NULL;
   // oldWithAncestors is the ring that opens the disks as they are before the change, unless a
   // disk brings a ring of its own.
   KeySafeUserRing *oldRing = NULL, *ancestors = NULL, *oldWithAncestors = NULL;
   KeySafeUserRing *newWithAncestors = NULL;
   CryptoKey *newKey = NULL;
   KeySafeUserRing *newRing = NULL;
   DataFile nvram;
   char *vmsdPath = NULL;
   /* A migration: the backup configuration, the legacy data files and their key. */
   Dictionary *backup = NULL;
   std::vector<DataFile> legacy;
   CryptoKey *ancillaryKey = NULL;
   std::vector<DataFile> suspend;
   std::vector<Disk> disks;
   std::vector<Snap> snaps;

   // Runs on success and failure alike. Committed handles are NULL by then, so Release removes
   // just the copies that were never moved in.
   ~Work()
   {
      Release(nvram);
      for (auto &f : suspend) Release(f);
      for (auto &d : disks) Release(d);
      for (auto &s : snaps) {
         for (auto &f : s.files) Release(f);
         for (auto &d : s.disks) Release(d);
         Dictionary_Free(s.config);
      }
      free(vmsdPath);
      for (auto &f : legacy) Release(f);
      Dictionary_Free(backup);
      CryptoKey_Free(ancillaryKey);
      CryptoKey_Free(oldKey);
      CryptoKey_Free(newKey);
      KeySafeUserRing_Destroy(oldRing);
      KeySafeUserRing_Destroy(ancestors);
      KeySafeUserRing_Destroy(oldWithAncestors);
      KeySafeUserRing_Destroy(newWithAncestors);
      KeySafeUserRing_Destroy(newRing);
   }
   // Forgets the pending handles and leaves the copies on disk, so that the destructor does not
   // delete files which a remaining commit record still names.
   void KeepPending()
   {
      auto keepFile = [](DataFile &f) {
         EncFile_RekeyRelease(f.rekey);
         f.rekey = NULL;
      };
      auto keepDisk = [](Disk &d) {
         DiskLib_ReencryptRelease(d.conv);
         d.conv = NULL;
      };
      keepFile(nvram);
      for (auto &f : legacy) keepFile(f);
      for (auto &f : suspend) keepFile(f);
      for (auto &d : disks) keepDisk(d);
      for (auto &s : snaps) {
         for (auto &f : s.files) keepFile(f);
         for (auto &d : s.disks) keepDisk(d);
      }
   }
   /* A copy still pending here was never committed: it is removed. */
   static void Release(DataFile &f)
   {
      // Cleared by RunSteps after a commit and by KeepPending, so a handle found here belongs to a
      // copy nobody will use.
      if (f.rekey != NULL) {
         EncFile_RekeyAbort(f.rekey);
      }
      free(f.path);
   }
   static void Release(Disk &d)
   {
      if (d.conv != NULL) {
         DiskLib_ReencryptAbort(d.conv);
      }
      free(d.path);
      free(d.device);
      KeySafeUserRing_Destroy(d.ring);
      // The exported key is overwritten before the string goes away.
      if (!d.keyText.empty()) {
         memset(&d.keyText[0], 0, d.keyText.size());
      }
   }

   // Whether suspend, nvram and snapshot files need a new copy. False when both states are in the
   // clear, and when both are protected and the key is kept; going from protected to clear is
   // true, since the files must be decrypted.
   bool DataFilesChange() const
   {
      return (targetProtected || currentProtected) &&
             !(targetProtected && currentProtected && !rekey);
   }
   // The same question for disk contents, asked of the encrypted states. A change between two
   // states that are not encrypted leaves the data alone, and two encrypted states need a rewrite
   // just when the caller asked for reencryptData.
   bool DiskDataChanges() const
   {
      return (targetEncrypted || currentEncrypted) &&
             !(targetEncrypted && currentEncrypted && !reencryptData);
   }
};

// Passed to DiskLib_ReencryptStart with the Work as its data. The caller's answer goes back to the
// conversion unchanged; without a callback the answer is to go on. The percentage covers the
// current conversion and so starts over with each disk.
Bool Progress(void *data, uint64 done, uint64 total)
{
   Work *w = (Work *)data;
   if (w->progressFn == NULL) {
      return TRUE;
   }
   // Both numbers are halved before the division: 500 of 1000 becomes 250 / 500, or 50. A total of
   // 0 or 1 halves to 0 and is reported as 100, which avoids dividing by zero.
   double t = (double)(total / 2);
   int percent = t > 0 ? (int)((double)(done / 2) / t * 100.0) : 100;
   return w->progressFn(w->progressData, percent);
}

// Copies the names, because the caller frees the list right afterwards. With dropDisks, names
// ending in ".vmdk" in any case are left out, since a snapshot's disks come in through AddDisks
// and must be converted as disks. The length test wants at least one character before the suffix.
void AddFiles(SnapshotStringList *list, std::vector<DataFile> &out, bool dropDisks)
{
   for (SnapshotStringList *l = list; l != NULL; l = l->next) {
      size_t n = strlen(l->text);
      if (dropDisks && n >= 6 && strcasecmp(l->text + n - 5, ".vmdk") == 0) {
         continue;
      }
      DataFile f;
      f.path = strdup(l->text);
      out.push_back(f);
   }
}

// Pairs the two lists by position. If the device list is shorter, the remaining disks get an empty
// device: with three files and one device, the second and third have none, and DiskStart then
// skips the mode lookup for them.
void AddDisks(SnapshotStringList *devices, SnapshotStringList *files, std::vector<Disk> &out)
{
   for (SnapshotStringList *f = files, *d = devices; f != NULL; f = f->next) {
      Disk disk;
      disk.path = strdup(f->text);
      disk.device = strdup(d != NULL ? d->text : "");
      out.push_back(disk);
      if (d != NULL) {
         d = d->next;
      }
   }
}

// Reads the old key from the configuration, settles the new one and stores it in the dictionary in
// memory. The file on disk is unchanged until the commit. When the target is in the clear, newKey
// and newRing stay NULL.
VMEncryptorError BuildKeys(Work *w)
{
   if (VMEncryptorGetDataFileKey(w->config, &w->oldKey, &w->oldRing) != 0) {
      Log("VEBVRS: VEGDFK failed\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   VMEncryptorError r =
      VMEncryptorGetAncestorDataFileRing(w->config, &w->ancestors, &w->oldWithAncestors);
   if (r != 0) {
      Log("VEBVRS: VEGADFR failed\n");
      return r;
   }
   if (w->targetProtected) {
      // A fresh key is made if the VM was in the clear, if a new key was asked for, or if a
      // protected VM holds no key yet. Otherwise the old key is cloned, so that Work can free both
      // pointers independently.
      if (!w->currentProtected || w->rekey || w->oldKey == NULL) {
         r = VMEncryptorCreateDataFileKey(&w->newKey, &w->newRing);
         if (r != 0) {
            Log("VEBVRS: VE_CDFK failed\n");
            return r;
         }
         KeySafeError ke = KEYSAFE_SUCCESS;
         if (w->ancestors != NULL) {
            ke = KeySafeUserRing_Clone(w->ancestors, &w->newWithAncestors);
            if (ke == KEYSAFE_SUCCESS) {
               ke = KeySafeUserRing_AddRing(w->newWithAncestors, w->newRing);
            }
         } else {
            ke = KeySafeUserRing_Clone(w->newRing, &w->newWithAncestors);
         }
         if (ke != KEYSAFE_SUCCESS) {
            Log("VEBVRS: KSUR_Clone failed\n");
            return VMENCRYPTOR_ERROR_KEYSAFE;
         }
      } else {
         w->newKey = CryptoKey_Clone(w->oldKey);
         if (w->newKey == NULL ||
             KeySafeUserRing_Clone(w->oldRing, &w->newRing) != KEYSAFE_SUCCESS) {
            Log("VEBVRS: KSUR_Clone 1 failed\n");
            return VMENCRYPTOR_ERROR_KEYSAFE;
         }
         /*
          * The key is unchanged, so the ring that opened the disks before also opens a
          * disk converted between obfuscated and encrypted at commit.
          */
         if (KeySafeUserRing_Clone(w->oldWithAncestors, &w->newWithAncestors) !=
             KEYSAFE_SUCCESS) {
            return VMENCRYPTOR_ERROR_KEYSAFE;
         }
      }
   }
   // Reached with a null key when the target is not protected.
   if (VMEncryptorSetDataFileKey(w->config, w->newKey) != 0) {
      Log("VEBVRS: VESDFK failed\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   return VMENCRYPTOR_SUCCESS;
}

// Collects the files to be rewritten and makes no copies itself. The snapshot calls read the
// configuration from disk through unlockRing, so they are not affected by the key that BuildKeys
// has already put into w->config.
VMEncryptorError BuildLists(Work *w)
{
   char *nv = Dictionary_DeriveFileName(w->config, w->configPath, "nvram", NULL);
   // A missing nvram file is no error: the path stays NULL and RekeyStart passes over it.
   if (nv != NULL && File_Exists(nv)) {
      w->nvram.path = nv;
   } else {
      free(nv);
   }
   SnapshotStringList *list = NULL, *devices = NULL;
   int32 count = 0;
   if (!Snapshot_IsSuccess(
          Snapshot_GetSuspendFiles(w->configPath, w->kl, w->unlockRing, &list, &count))) {
      Log("VEBVRS: S_GSF failed\n");
      return VMENCRYPTOR_ERROR_SNAPSHOT;
   }
   AddFiles(list, w->suspend, false);
   Snapshot_FreeStringList(list);
   list = NULL;
   if (!Snapshot_IsSuccess(Snapshot_GetCurrentDisks(w->configPath, w->kl, w->unlockRing,
                                                    &devices, &list, &count))) {
      Log("VEBVRS: S_GCD failed.\n");
      return VMENCRYPTOR_ERROR_SNAPSHOT;
   }
   AddDisks(devices, list, w->disks);
   Snapshot_FreeStringList(list);
   Snapshot_FreeStringList(devices);

   SnapshotTree *tree = NULL;
   if (!Snapshot_IsSuccess(Snapshot_GetTree(w->configPath, w->kl, w->unlockRing, &tree))) {
      Log("VECSRA: Snapshot_GetTree failed.\n");
      return VMENCRYPTOR_ERROR_SNAPSHOT;
   }
   VMEncryptorError r = VMENCRYPTOR_SUCCESS;
   // Without a file name vmsdPath stays NULL, and Commit then leaves out the metadata step.
   if (tree->vmsdFilename != NULL) {
      w->vmsdPath = strdup(tree->vmsdFilename);
   }
   // Errors inside the loop use break and not return, so that the tree is freed below in every
   // case.
   for (int32 i = 0; r == 0 && i < tree->numEntries; i++) {
      SnapshotTreeEntry *e = &tree->entries[i];
      // Entries of type 3 are passed over and get no files, disks or commit step.
      if (e->type == 3) {
         continue;
      }
      // An entry with linked clones refuses the whole operation. At this point nothing has been
      // copied, because Start makes its copies after the lists are complete.
      if (e->clones != NULL) {
         Log("VECSRA: VM has linked clones, can't reencrypt.\n");
         r = VMENCRYPTOR_ERROR_LINKED_CLONES;
         break;
      }
      // Added to the vector before it is filled, so that the Work destructor also cleans up an
      // entry abandoned half way. The reference is good until the next emplace_back and is taken
      // anew in each round.
      w->snaps.emplace_back();
      Snap &s = w->snaps.back();
      s.uid = e->uid;
      char *text = NULL;
      if (!Snapshot_IsSuccess(
             Snapshot_GetConfig(w->configPath, w->kl, w->unlockRing, s.uid, &text))) {
         Log("VECSRA: Snapshot_GetConfig failed.\n");
         r = VMENCRYPTOR_ERROR_SNAPSHOT;
         break;
      }
      s.config = Dictionary_Create();
      bool ok = Dictionary_LoadFromBuffer(s.config, text, DICT_LEVEL_FILE, FALSE);
      free(text);
      if (!ok) {
         Log("VECSRA: Dictionary_LoadFromBuffer failed.\n");
         r = VMENCRYPTOR_ERROR_DICTIONARY;
         break;
      }
      list = NULL;
      if (!Snapshot_IsSuccess(Snapshot_GetSnapshotFiles(w->configPath, w->kl, w->unlockRing,
                                                        s.uid, &list, &count))) {
         Log("VECSRA: S_GSF failed.\n");
         r = VMENCRYPTOR_ERROR_SNAPSHOT;
         break;
      }
      AddFiles(list, s.files, true);
      Snapshot_FreeStringList(list);
      list = devices = NULL;
      if (!Snapshot_IsSuccess(Snapshot_GetDisks(w->configPath, w->kl, w->unlockRing, s.uid,
                                                &devices, &list, &count))) {
         Log("VECSRA: Snapshot_GetDisks failed.\n");
         r = VMENCRYPTOR_ERROR_SNAPSHOT;
         break;
      }
      AddDisks(devices, list, s.disks);
      Snapshot_FreeStringList(list);
      Snapshot_FreeStringList(devices);
   }
   Snapshot_FreeTree(tree);
   if (r != 0) {
      Log("VEBVRS: VECSRA failed\n");
   }
   return r;
}

// Makes the re-keyed copy of one file beside the original and leaves its handle in f.rekey. If
// there is no path or nothing changes, the handle stays NULL and AddFileSteps later adds no step
// for the file.
VMEncryptorError RekeyStart(Work *w, DataFile &f)
{
   if (f.path == NULL || !w->DataFilesChange()) {
      return VMENCRYPTOR_SUCCESS;
   }
   // ancillaryKey is set just in a migration, where the data files are under that key and oldKey
   // is never loaded.
   CryptoKey *from = w->ancillaryKey != NULL ? w->ancillaryKey : w->oldKey;
   if (EncFile_RekeyStart(f.path, from, w->newKey, &f.rekey) != 0) {
      // Reset so that Release does not abort a re-key that never started.
      f.rekey = NULL;
      Log("VERAFS: EF_RS failed\n");
      return VMENCRYPTOR_ERROR_FILEIO;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* Whether a disk's data is compressed now, read through the ring that opens it. */
VMEncryptorError DiskIsCompressed(const char *path, KeySafeUserRing *ring, bool *compressed)
{
   DiskLibInfo *info = NULL;
   DiskLibError de = VMEncryptorGetDiskInfo(path, ring, &info);
   if (DiskLib_IsFailure(de)) {
      Log("VEGDCP: Could not get disk information.\n");
      return VMENCRYPTOR_ERROR_DISKLIB;
   }
   *compressed = info->compression != 0;
   DiskLib_FreeInfo(info);
   return VMENCRYPTOR_SUCCESS;
}

// Decides whether a disk needs a converted copy and makes it. The reasons are a requested disk
// type, a compressed independent disk that must not stay so, or a change in how its data is
// encrypted. Without one of them d.conv stays NULL, and the commit just handles the disk's keys
// and descriptor.
VMEncryptorError DiskStart(Work *w, Disk &d)
{
   // A first-format disk opens with its own key, other disks with the VM's ring as it was before
   // the change.
   KeySafeUserRing *source = d.ring != NULL ? d.ring : w->oldWithAncestors;
   DiskLibCreateParams over;
   memset(&over, 0, sizeof over);
   bool hasOverride = w->diskOp >= 1 && w->diskOp <= 3;
   // Filled in whatever the operation is, but passed on just when hasOverride is set. Operation 1
   // gives a flat disk, 2 a sparse one and 3 a sparse one with compression.
   over.createType = w->diskOp == 1 ? CREATETYPE_TWOGBMAX_FLAT : CREATETYPE_TWOGBMAX_SPARSE;
   over.u.sparse.compression = w->diskOp == 3 ? 1 : 0;
   /* An independent disk is never left compressed when the caller asks so. */
   if (w->keepIndependentUncompressed && (w->diskOp == 0 || w->diskOp == 3) &&
       d.device[0] != '\0') {
      // Looks up an entry such as "scsi0:0.mode" in the VM's own configuration, for the disks of
      // snapshots as well.
      char *mode = Dict_GetString(w->config, "", "%s.mode", d.device);
      bool independent = mode != NULL && strcasecmp(mode, "independent-persistent") == 0;
      free(mode);
      if (independent) {
         // With operation 3 the override is already on, so clearing compression turns "compressed
         // sparse" into plain sparse. With operation 0 there is no override yet, and one is added
         // below if the disk is compressed now; an uncompressed disk is not converted for this
         // reason.
         over.u.sparse.compression = 0;
         bool compressed = false;
         VMEncryptorError r = DiskIsCompressed(d.path, source, &compressed);
         if (r != 0) {
            Log("VERDS: Could not get disk overrides.\n");
            return r;
         }
         if (compressed) {
            over.createType = CREATETYPE_TWOGBMAX_SPARSE;
            hasOverride = true;
         }
      }
   }
   // The usual way out when, for example, an encrypted VM gets a new key without reencryptData:
   // AddDiskSteps then flags the disk for a re-key in place.
   if (!hasOverride && !w->DiskDataChanges()) {
      return VMENCRYPTOR_SUCCESS;
   }
   DiskLibEncryptionParams *ep = DiskLib_AllocEncryptionParams(w->targetEncrypted ? 1 : 0);
   if (ep == NULL) {
      Log("VERDS: DLCCP_C failed\n");
      return VMENCRYPTOR_ERROR_MEM;
   }
   // newRing is NULL when the target is in the clear.
   DiskLib_SetEncryptionParamsRing(ep, w->newRing);
   // A null override leaves the choice of disk type to the conversion. The handle in d.conv is the
   // uncommitted copy, and the original is replaced just in the commit.
   DiskLibError de = DiskLib_ReencryptStart(d.path, source, ep,
                                            hasOverride ? &over : NULL, Progress, w, &d.conv);
   DiskLib_FreeEncryptionParams(ep);
   if (DiskLib_IsFailure(de)) {
      d.conv = NULL;
      // Cancellation and lack of space get codes of their own, so the caller can tell them from a
      // broken disk.
      switch (DISKLIB_ERROR_CLASS(de)) {
      case DISKLIBERR_CANCELLED:
         Log("VERDS: DiskLib_ReencryptStart cancelled\n");
         return VMENCRYPTOR_ERROR_CANCELLED;
      case DISKLIBERR_NOSPACE:
         Log("VERDS: DiskLib_ReencryptStart not enough space\n");
         return VMENCRYPTOR_ERROR_NOSPACE;
      default:
         Log("VERDS: DiskLib_ReencryptStart failed\n");
         return VMENCRYPTOR_ERROR_DISKLIB;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

// Everything up to the commit. Keys come first because the copies are made under newKey and
// newRing, and lists come before copies so that a VM which cannot be handled is refused early.
// After a failure the caller just lets the Work go, which aborts the copies already made.
VMEncryptorError Start(Work *w)
{
   VMEncryptorError r = BuildKeys(w);
   if (r == 0) {
      r = BuildLists(w);
   }
   if (r != 0) {
      Log("VERVS: VEBVRS failed\n");
      return r;
   }
   if ((r = RekeyStart(w, w->nvram)) != 0) {
      Log("VERVS: VERDFS of nvram failed\n");
      return r;
   }
   for (auto &f : w->suspend) {
      if ((r = RekeyStart(w, f)) != 0) {
         Log("VERVS: VERDFS of suspend file failed\n");
         return r;
      }
   }
   for (auto &d : w->disks) {
      if ((r = DiskStart(w, d)) != 0) {
         Log("VERVS: VERDS failed\n");
         return r;
      }
   }
   for (auto &s : w->snaps) {
      for (auto &f : s.files) {
         if ((r = RekeyStart(w, f)) != 0) {
            Log("VERSS: VERDFS failed\nVERVS: VERSS failed\n");
            return r;
         }
      }
      for (auto &d : s.disks) {
         if ((r = DiskStart(w, d)) != 0) {
            Log("VERSS: VERDS failed\nVERVS: VERSS failed\n");
            return r;
         }
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

// Turns pending copies into commit steps; files without one are left out. Each step keeps a
// pointer to the handle inside the vector, so the vector must not grow or move until the commit
// has returned.
void AddFileSteps(std::vector<DataFile> &files, VMEncryptorCommitRecord &rec)
{
   for (auto &f : files) {
      if (f.rekey == NULL) {
         continue;
      }
      VMEncryptorCommitStep s;
      s.kind = VMENCRYPTOR_COMMIT_FILE;
      s.path = f.path;
      // Stored in the record, where TmpNamedFor later insists on the original name plus ".tmp" and
      // eight hex digits.
      s.tmp = EncFile_RekeyGetTempPath(f.rekey);
      s.liveRekey = &f.rekey;
      rec.steps.push_back(s);
   }
}

// Unlike the file steps, a step is added for each disk, even one without a converted copy, because
// its descriptor still has to be sealed for the target.
void AddDiskSteps(Work *w, std::vector<Disk> &disks, VMEncryptorCommitRecord &rec)
{
   bool bothEncrypted = w->currentEncrypted && w->targetEncrypted;
   // For a VM that was protected and whose disk contents stay as they are: either neither state is
   // encrypted, or both are and no rewrite was asked for. Together with bothEncrypted this leaves
   // the case where just the data keys are re-keyed.
   bool noDataChange = w->currentProtected &&
                       ((!w->currentEncrypted && !w->targetEncrypted) ||
                        (bothEncrypted && !w->reencryptData));
   bool rekeyDisk = noDataChange && bothEncrypted;
   for (auto &d : disks) {
      VMEncryptorCommitStep s;
      s.kind = VMENCRYPTOR_COMMIT_DISK;
      s.path = d.path;
      if (d.conv != NULL) {
         s.tmp = d.conv->tmpPath;
         s.liveConv = &d.conv;
      }
      /* A converted disk already carries the new keys. */
      s.flag = rekeyDisk && d.conv == NULL;
      // Empty except for first-format disks. It is recorded because a replay must open such a disk
      // before it has been re-keyed.
      s.key = d.keyText;
      rec.steps.push_back(s);
   }
}

/*
 * The commit, in the order that keeps every file whole: data files and disks of the
 * current state, the configuration with the new key, the .vmsd, the snapshots' files
 * and disks, their stored configurations, and the configuration in its new state.
 */
VMEncryptorError Commit(Work *w)
{
   VMEncryptorCommitRecord rec;
   rec.current = w->current;
   rec.target = w->target;
   // The single nvram entry is swapped into a vector so that AddFileSteps can take it. The vector
   // has to live until the commit returns, since the step points at the handle inside it.
   std::vector<DataFile> nvram(1);
   std::swap(nvram[0], w->nvram);
   AddFileSteps(w->legacy, rec);
   AddFileSteps(nvram, rec);
   AddFileSteps(w->suspend, rec);
   AddDiskSteps(w, w->disks, rec);
   // Placed after the VM's own files and before the .vmsd and snapshots. From this step on, the
   // configuration on disk holds the new key and opens with the seal ring.
   VMEncryptorCommitStep s;
   s.kind = VMENCRYPTOR_COMMIT_CONFIG;
   rec.steps.push_back(s);
   /* A VM that never had a snapshot has no metadata file to re-key. */
   if (w->vmsdPath != NULL) {
      s.kind = VMENCRYPTOR_COMMIT_VMSD;
      s.path = w->vmsdPath;
      rec.steps.push_back(s);
   }
   for (auto &snap : w->snaps) {
      AddFileSteps(snap.files, rec);
      AddDiskSteps(w, snap.disks, rec);
   }
   // False just when a protected VM stays protected under the same key; the snapshot
   // configurations then need the new state but no new key.
   bool storeKey = !(w->currentProtected && w->targetProtected && !w->rekey);
   for (auto &snap : w->snaps) {
      // These come after the files and disks of all snapshots, so a stored configuration does not
      // announce a new state before its files have it.
      VMEncryptorCommitStep c;
      c.kind = VMENCRYPTOR_COMMIT_SNAPCONFIG;
      c.uid = snap.uid;
      c.flag = storeKey;
      rec.steps.push_back(c);
   }
   // Starts from a blank step, or the .vmsd path set above would be carried into the backup and
   // final steps.
   s = VMEncryptorCommitStep();
   if (w->backup != NULL) {
      s.kind = VMENCRYPTOR_COMMIT_BACKUP;
      rec.steps.push_back(s);
   }
   s.kind = VMENCRYPTOR_COMMIT_FINAL;
   rec.steps.push_back(s);

   /*
    * Sealed for the ring the VM ends with (the one it had when it ends in the clear): the
    * caller that retries holds it, and the key never lies in the clear in between.
    */
   KeySafeUserRing *seal = w->userRing != NULL ? w->userRing : w->unlockRing;
   VMEncryptorError r = VMEncryptorCommitRun(w->configPath, w->kl, &rec, w->config,
                                             w->oldKey, seal, w->userRing, w->backup);
   // Swapped back before anything else looks at it: DataFile has no destructor, so the path would
   // leak with the local vector, and KeepPending works on w->nvram.
   std::swap(nvram[0], w->nvram);
   // If the record could not be written, VMEncryptorCommitRun has removed it again and the
   // destructor may delete the copies. If the record exists, they are needed to finish the job.
   if (r != 0 && File_Exists(VMEncryptorCommitPath(w->configPath, "-commit").c_str())) {
      /* The record names the copies still to move in: they stay for the next operation. */
      w->KeepPending();
   }
   return r;
}

// Protected covers states 1 to 3; encrypted is the narrower question that decides about disk
// contents. State 0 is the clear.
void FillStates(Work *w, VMEncryptorCryptoState current, VMEncryptorCryptoState target)
{
   w->current = current;
   w->target = target;
   w->currentProtected = current >= 1 && current <= 3;
   w->targetProtected = target >= 1 && target <= 3;
   w->currentEncrypted = VMEncryptor_IsEncryptedState(current);
   w->targetEncrypted = VMEncryptor_IsEncryptedState(target);
}

/* The caller's state, or one of our own freed by the destructor. */
struct LocatorState {
   KeyLocatorState *state = NULL;
   bool own = false;
   // A state passed in is borrowed and left as it is. One allocated here gets the key cache
   // switched on, because a single operation opens several files through it.
   bool Init(KeyLocatorState *given)
   {
      if (given != NULL) {
         state = given;
         return true;
      }
      if (!KeyLocator_AllocState(NULL, NULL, &state)) {
         state = NULL;
         return false;
      }
      KeyLocator_EnableKeyCache(state);
      own = true;
      return true;
   }
   ~LocatorState()
   {
      if (own) {
         KeyLocator_FreeState(state);
      }
   }
};

// Loading and unlocking are separate calls so that an unreadable file and a missing key return
// different errors. The caller creates dict and frees it in either case.
VMEncryptorError LoadConfig(const char *tag, Dictionary *dict, const char *path,
                            KeyLocatorState *kl, KeySafeUserRing *ring)
{
   if (!Dictionary_Load(dict, path, DICT_LEVEL_FILE)) {
      Log("%s: Dictionary_Load failed, path \"%s\"\n", tag, path);
      return VMENCRYPTOR_ERROR_DICTIONARY;
   }
   if (!Dictionary_Unlock(dict, kl, ring, DICT_LEVEL_FILE)) {
      Log("%s: Dictionary_Unlock failed, path \"%s\"\n", tag, path);
      return VMENCRYPTOR_ERROR_UNLOCK;
   }
   return VMENCRYPTOR_SUCCESS;
}

} // namespace

// Moves the VM to another crypto state, or converts its disks within the same state. w.rekey stays
// false, so a change between two protected states keeps the data-file key it already has.
VMEncryptorError VMEncryptor_SetVMCryptoState(const char *configPath,
                                              VMEncryptorCryptoState targetState,
                                              const VMEncryptorDiskOps *diskOps,
                                              KeyLocatorState *keyLocatorState,
                                              KeySafeUserRing *unlockRing,
                                              KeySafeUserRing *newRing,
                                              Bool (*progressFn)(void *data, int percent),
                                              void *progressData)
{
   // State 0 is the one target that needs no ring; the protected ones must have something to seal
   // the configuration with.
   if (configPath == NULL || targetState < 0 || targetState > 3 ||
       (targetState != 0 && newRing == NULL)) {
      Log("VE_SVCS: Bad parameter\n");
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   LocatorState kl;
   if (!kl.Init(keyLocatorState)) {
      Log("VE_SVCS: KL_AS failed\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   // Has to come before the configuration is read, because an interrupted commit may have left the
   // middle version in place. Both rings are offered: the record is sealed for the new ring, or
   // for the old one when the VM was to end in the clear.
   if (VMEncryptorError fr = VMEncryptorFinishCommit(configPath, kl.state, unlockRing, newRing)) {
      Log("VE_SVCS: an interrupted commit could not be finished\n");
      return fr;
   }
   Work w;
   w.config = Dictionary_Create();
   VMEncryptorError r = LoadConfig("VE_SVCS", w.config, configPath, kl.state, unlockRing);
   if (r == 0) {
      VMEncryptorCryptoState current = VMEncryptor_GetCryptoState(w.config);
      // keepIndependentUncompressed alone counts as a disk operation, since it can cause a
      // compressed disk to be converted.
      bool noDiskOps = diskOps == NULL ||
                       (diskOps->operation == 0 && !diskOps->keepIndependentUncompressed);
      if (current == targetState && noDiskOps) {
         Log("VE_SVCS: VM already in desired state and no disk ops, nothing to do.\n");
      } else {
         w.configPath = configPath;
         w.kl = kl.state;
         w.unlockRing = unlockRing;
         w.userRing = newRing;
         FillStates(&w, current, targetState);
         w.diskOp = diskOps != NULL ? diskOps->operation : 0;
         w.keepIndependentUncompressed = diskOps != NULL && diskOps->keepIndependentUncompressed;
         w.progressFn = progressFn;
         w.progressData = progressData;
         if ((r = Start(&w)) != 0) {
            Log("VE_SVCS: VERVS failed\n");
         } else if ((r = Commit(&w)) != 0) {
            Log("VE_SVCS: VERVC failed\n");
         }
      }
   }
   // Freed here because the Work destructor does not touch config; the remaining members go when w
   // leaves scope.
   Dictionary_Free(w.config);
   w.config = NULL;
   return r;
}

// Gives the VM a new data-file key and keeps its crypto state. An unencrypted configuration, or
// one whose state is 0, is reported as success without any change.
VMEncryptorError VMEncryptor_ReencryptVM(const char *configPath, Bool reencryptData,
                                         const VMEncryptorDiskOps *diskOps,
                                         KeyLocatorState *keyLocatorState,
                                         KeySafeUserRing *ring,
                                         Bool (*progressFn)(void *data, int percent),
                                         void *progressData)
{
   if (configPath == NULL) {
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   LocatorState kl;
   if (!kl.Init(keyLocatorState)) {
      Log("VE_RV: KL_AS failed\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   // There is just one ring to offer, as the VM begins and ends under the same one.
   if (VMEncryptorError fr = VMEncryptorFinishCommit(configPath, kl.state, ring, NULL)) {
      Log("VE_RV: an interrupted commit could not be finished\n");
      return fr;
   }
   Work w;
   w.config = Dictionary_Create();
   KeySafeUserRing *ownRing = NULL;
   VMEncryptorError r = LoadConfig("VE_RV", w.config, configPath, kl.state, ring);
   VMEncryptorCryptoState state = 0;
   if (r == 0) {
      state = VMEncryptor_GetCryptoState(w.config);
      if (!Dictionary_IsEncrypted(w.config)) {
         Log("VE_RV: VM not encrypted, nothing to do\n");
      } else if (state == 0) {
         Log("VE_RV: VM data not encrypted, nothing to do\n");
      } else {
         // Without a ring from the caller, the configuration was unlocked through the locator
         // state. A ring is then made from its key safe, since the commit needs one to seal the
         // record and the rewritten configuration.
         if (ring == NULL &&
             KeySafe_CreateUserRing(Dictionary_GetKeySafe(w.config), kl.state, &ownRing) !=
                KEYSAFE_SUCCESS) {
            Log("VE_RV: KS_RUR failed\n");
            ownRing = NULL;
            r = VMENCRYPTOR_ERROR_KEYSAFE;
         }
         if (r == 0) {
            w.configPath = configPath;
            w.kl = kl.state;
            w.unlockRing = ring != NULL ? ring : ownRing;
            w.userRing = w.unlockRing;
            // Both states are equal, so rekey is what makes DataFilesChange true and has BuildKeys
            // create a new key.
            FillStates(&w, state, state);
            w.rekey = true;
            w.reencryptData = !!reencryptData;
            w.diskOp = diskOps != NULL ? diskOps->operation : 0;
            w.keepIndependentUncompressed =
               diskOps != NULL && diskOps->keepIndependentUncompressed;
            w.progressFn = progressFn;
            w.progressData = progressData;
            if ((r = Start(&w)) != 0) {
               Log("VE_RV: VERVS failed\n");
            } else if ((r = Commit(&w)) != 0) {
               Log("VE_RV: VERVC failed\n");
            }
         }
      }
   }
   Dictionary_Free(w.config);
   w.config = NULL;
   // Destroyed after the commit has finished with it. The Work still points to it but merely
   // borrows it, so its destructor does not free it again.
   KeySafeUserRing_Destroy(ownRing);
   return r;
}

/*
 * Migration of the first managed-VM format: disks with keys of their own ("%s.key"),
 * data files under the ancillary-files key, and no data-file key.
 */
namespace {

/* A first-format disk's key: none when the configuration holds no "%s.key" for it. */
VMEncryptorError LegacyDiskKey(Dictionary *config, const char *device, CryptoKey **key,
                               KeySafeUserRing **ring, std::string *text)
{
   *key = NULL;
   *ring = NULL;
   // Looks up an entry such as "ide0:0.key". A missing one is a success with key and ring left
   // NULL, which the callers read as "this disk has no key of its own".
   char *t = Dict_GetString(config, NULL, "%s.key", device);
   if (t == NULL) {
      return VMENCRYPTOR_SUCCESS;
   }
   CryptoError ce = CryptoKey_Import(t, strlen(t), NULL, key);
   if (text != NULL) {
      *text = t;
   }
   // The text is overwritten before the import result is checked, so both outcomes leave the same
   // way.
   memset(t, 0, strlen(t));
   free(t);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      Log("VELGDK: Could not get import key for legacy disk\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   if (KeySafeUserRing_Create(ring) != KEYSAFE_SUCCESS) {
      *ring = NULL;
      Log("VELGDK: Creating keyring failed\n");
      return VMENCRYPTOR_ERROR_KEYSAFE;
   }
   // On a failure from here on, key and ring may already be set, and it is up to the caller to
   // release them.
   if (KeySafeUserRing_AddKey(*ring, *key) != KEYSAFE_SUCCESS) {
      Log("VELGDK: Could not add key to ring\n");
      return VMENCRYPTOR_ERROR_KEYSAFE;
   }
   return VMENCRYPTOR_SUCCESS;
}

// The first format has a fixed set of data files, so they are found by derived names and not
// through the snapshot code. Names that do not exist are skipped, and the path of one that does
// passes to the Work.
VMEncryptorError LegacyDataFiles(Work *w)
{
   struct {
      const char *name, *ext, *what;
   } const files[] = {
      {"nvram", NULL, "nvram"},
      {"nvram", "sav", "backup nvram"},
      {NULL, "vmss", "suspend file"},
      {NULL, "vmsn", "vmsn file"},
   };
   for (const auto &f : files) {
      char *p = Util_DeriveFileName(w->configPath, f.name, f.ext);
      if (p == NULL) {
         Log("VELCDRA: Could not derive filename for %s.\n", f.what);
         Log("VEBVMS: Creating legacy data files reencrypt array failed.\n");
         return VMENCRYPTOR_ERROR_MEM;
      }
      if (File_Exists(p)) {
         DataFile d;
         d.path = p;
         w->legacy.push_back(d);
      } else {
         free(p);
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

/* The present disk devices of the first format, in its order. */
std::vector<std::string> LegacyDiskDevices(Dictionary *config)
{
   // Tries ide0:0 to ide1:1 and then scsi0:0 to scsi3:15. The order matters, because
   // BuildMigration takes the VM's key from the first disk that has one.
   std::vector<std::string> out;
   // def is both the default and one of the accepted types, so a device without a deviceType entry
   // counts as a disk; a type outside the three names does not.
   auto isDisk = [&](const char *dev, const char *def) {
      char *type = Dict_GetString(config, def, "%s.deviceType", dev);
      bool disk = type != NULL && (strcasecmp(type, def) == 0 ||
                                   strcasecmp(type, "plainDisk") == 0 ||
                                   strcasecmp(type, "rawDisk") == 0);
      free(type);
      return disk;
   };
   char dev[16];
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         snprintf(dev, sizeof dev, "ide%d:%d", c, u);
         if (Dict_GetBool(config, FALSE, "%s.present", dev) && isDisk(dev, "ata-hardDisk")) {
            out.push_back(dev);
         }
      }
   }
   for (int c = 0; c < 4; c++) {
      // A SCSI controller must itself be marked present before its 16 units are looked at; the IDE
      // loop has no such test.
      if (!Dict_GetBool(config, FALSE, "scsi%d.present", c)) {
         continue;
      }
      for (int u = 0; u < 16; u++) {
         snprintf(dev, sizeof dev, "scsi%d:%d", c, u);
         if (Dict_GetBool(config, FALSE, "%s.present", dev) && isDisk(dev, "scsi-hardDisk")) {
            out.push_back(dev);
         }
      }
   }
   return out;
}

// Adds the disk of one device and, if it exists, its redo file, both with the same key. A missing
// main disk fails the migration, a missing redo file does not.
VMEncryptorError AddLegacyDisk(Work *w, const std::string &dev)
{
   CryptoKey *key = NULL;
   KeySafeUserRing *ring = NULL;
   std::string text;
   VMEncryptorError r = LegacyDiskKey(w->config, dev.c_str(), &key, &ring, &text);
   // The key object itself is not needed further, as the ring and the exported text both carry it.
   // It is freed before the error check so that a partial failure does not leak it.
   CryptoKey_Free(key);
   if (r != 0) {
      KeySafeUserRing_Destroy(ring);
      return r;
   }
   char *file = Dictionary_DeriveFileName(w->config, w->configPath, dev.c_str(), "fileName");
   if (file == NULL || !File_Exists(file)) {
      free(file);
      KeySafeUserRing_Destroy(ring);
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   char *redo = Dictionary_DeriveFileName(w->config, w->configPath, dev.c_str(), "redo");
   // Each path either passes to a Disk in w->disks or is freed in this loop.
   for (char *path : {file, redo}) {
      if (path == NULL) {
         continue;
      }
      if (path == redo && !File_Exists(redo)) {
         free(redo);
         continue;
      }
      Disk d;
      d.path = path;
      d.device = strdup(dev.c_str());
      d.keyText = text;
      // Each Disk gets a clone, because Work::Release destroys the ring of each one separately.
      if (ring != NULL && KeySafeUserRing_Clone(ring, &d.ring) != KEYSAFE_SUCCESS) {
         Log("VELCDRE: Could not clone key ring.\n");
         d.ring = NULL;
         // Added even though the clone failed, so that the Work frees its path and device. The
         // loop goes on to deal with the redo path too, and r carries the error out.
         w->disks.push_back(d);
         r = VMENCRYPTOR_ERROR_KEYSAFE;
         continue;
      }
      w->disks.push_back(d);
   }
   KeySafeUserRing_Destroy(ring);
   if (!text.empty()) {
      memset(&text[0], 0, text.size());
   }
   return r;
}

// Takes the place of BuildKeys and BuildLists for the first format: finds the old keys, lists
// files and disks, settles the new data-file key and puts it into the configurations in memory.
VMEncryptorError BuildMigration(Work *w)
{
   // A missing or unusable key is logged and does not stop the migration; RekeyStart then falls
   // back to oldKey, which is NULL here.
   char *anc = Dict_GetString(w->config, NULL, "ancillaryFiles.key");
   if (anc == NULL) {
      Log("VELGAK: Could not get ancillary files key\n");
   } else {
      if (CryptoKey_Import(anc, strlen(anc), NULL, &w->ancillaryKey) != CRYPTO_ERROR_SUCCESS) {
         w->ancillaryKey = NULL;
         Log("VELGAK: Could not import ancillary files key\n");
      }
      memset(anc, 0, strlen(anc));
      free(anc);
   }
   VMEncryptorError r = LegacyDataFiles(w);
   if (r != 0) {
      return r;
   }
   // When the protection stays of the same kind, one disk can keep its key and that key becomes
   // the data-file key, which spares converting that disk.
   bool alike = w->targetProtected == w->currentProtected &&
                w->targetEncrypted == w->currentEncrypted;
   bool taken = false;
   for (const std::string &dev : LegacyDiskDevices(w->config)) {
      // Disks before the first one with a key are passed over as well. If ide0:0 has no key while
      // ide0:1 and scsi0:0 do, the key comes from ide0:1, ide0:0 is left as it is, and just
      // scsi0:0 goes on the list.
      if (alike && !taken) {
         /* The first disk with a key of its own lends it to the VM and stays as it is. */
         r = LegacyDiskKey(w->config, dev.c_str(), &w->newKey, &w->newRing, NULL);
         if (r != 0) {
            Log("VEBVMS: Creating legacy disks reencrypt struct failed\n");
            return r;
         }
         taken = w->newKey != NULL;
         continue;
      }
      if ((r = AddLegacyDisk(w, dev)) != 0) {
         Log("VEBVMS: Creating legacy disks reencrypt struct failed\n");
         return r;
      }
   }
   // Needed when no disk lent its key, either because the kind of protection changes or because
   // none of the disks had one.
   if (w->targetProtected && !taken &&
       (r = VMEncryptorCreateDataFileKey(&w->newKey, &w->newRing)) != 0) {
      Log("VEBVMS: Create datafile key failed\n");
      return r;
   }
   if (VMEncryptorSetDataFileKey(w->config, w->newKey) != 0) {
      Log("VEBVMS: Set datafile key failed on config file\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   if (w->backup != NULL && VMEncryptorSetDataFileKey(w->backup, w->newKey) != 0) {
      Log("VEBVMS: Set datafile key failed on bkp config file\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   // The old entries are dropped from the dictionary in memory once they have been copied: disk
   // keys into each Disk's ring and text, the ancillary key into w->ancillaryKey. DiskStart and
   // the commit record use those copies.
   if (w->currentProtected) {
      for (const Disk &d : w->disks) {
         if (d.ring != NULL) {
            Dictionary_UnsetFormat(w->config, "%s.key", d.device);
         }
      }
      Dictionary_Unset(w->config, "ancillaryFiles.key");
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError MigrateStart(Work *w)
{
   VMEncryptorError r = BuildMigration(w);
   if (r != 0) {
      Log("VEMVS: building of migrate struct failed\n");
      return r;
   }
   for (auto &f : w->legacy) {
      if ((r = RekeyStart(w, f)) != 0) {
         return r;
      }
   }
   for (auto &d : w->disks) {
      if ((r = DiskStart(w, d)) != 0) {
         Log("VEMVS: reencrypt disk start failed\n");
         return r;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

} // namespace

// Brings a first-format VM to the target state with a data-file key, together with its backup
// configuration if there is one. After the preparation it shares Commit with the other operations.
VMEncryptorError VMEncryptor_MigrateVM(const char *configPath, VMEncryptorCryptoState targetState,
                                       KeyLocatorState *keyLocatorState,
                                       KeySafeUserRing *unlockRing, KeySafeUserRing *newRing,
                                       Bool (*progressFn)(void *data, int percent),
                                       void *progressData)
{
   if (configPath == NULL || targetState < 0 || targetState > 3 ||
       (targetState != 0 && newRing == NULL)) {
      Log("VE_MV: Bad parameter.\n");
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   LocatorState kl;
   if (!kl.Init(keyLocatorState)) {
      Log("VE_MV: KeyLocator_AllocState failed\n");
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   if (VMEncryptorError fr = VMEncryptorFinishCommit(configPath, kl.state, unlockRing, newRing)) {
      Log("VE_MV: an interrupted commit could not be finished\n");
      return fr;
   }
   Work w;
   w.config = Dictionary_Create();
   VMEncryptorError r = LoadConfig("VE_MV", w.config, configPath, kl.state, unlockRing);
   char *bak = r == 0 ? Util_DeriveFileName(configPath, NULL, "kyrn.sav") : NULL;
   if (r == 0 && bak == NULL) {
      Log("VE_MV: Could not derive backup config file name.\n");
      r = VMENCRYPTOR_ERROR_MEM;
   }
   // The backup is optional, but one that exists must open with the same ring as the
   // configuration, or the migration stops before any copy is made.
   if (r == 0 && File_Exists(bak)) {
      w.backup = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(w.backup, bak, kl.state, unlockRing, DICT_LEVEL_FILE)) {
         Log("VE_MV: Dictionary_LoadAndUnlock failed, path \"%s\"\n", bak);
         r = VMENCRYPTOR_ERROR_UNLOCK;
      }
   }
   free(bak);
   // The default of 1 matches neither number, so a configuration that lacks either entry is
   // refused as well.
   if (r == 0 && (Dict_GetLong(w.config, 1, "config.version") != 7 ||
                  Dict_GetLong(w.config, 1, "virtualHW.version") != 3)) {
      Log("VE_MV: Called on non Quv 1 VM!\n");
      r = VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   VMEncryptorCryptoState current = r == 0 ? VMEncryptor_GetCryptoState(w.config) : 0;
   // A VM in the clear that is to stay so has nothing to migrate and returns success.
   if (r == 0 && !(current == 0 && targetState == 0)) {
      w.configPath = configPath;
      w.kl = kl.state;
      w.unlockRing = unlockRing;
      w.userRing = newRing;
      FillStates(&w, current, targetState);
      // Needed when both states are protected: without it DataFilesChange would be false and the
      // data files would stay under the ancillary key, which the migrated configuration no longer
      // holds.
      w.rekey = true;
      w.progressFn = progressFn;
      w.progressData = progressData;
      if ((r = MigrateStart(&w)) != 0) {
         Log("VE_MV: VEMVS failed\n");
      } else if ((r = Commit(&w)) != 0) {
         Log("VE_MV: VEMVC failed\n");
      }
   }
   Dictionary_Free(w.config);
   w.config = NULL;
   return r;
}

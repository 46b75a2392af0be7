/*
 * Roaming VMs between master and shadow: building the shadow level by level (the
 * configuration, the disks pointed at the master, a session with caches on every disk,
 * the run-time state files), committing a session back (configuration and policy files,
 * and with a full commit the disks, as pending links or combined at once), discarding
 * it, and the file copies these steps make.
 *
 * A full commit marks its session syncing in the master before it touches a disk and
 * clears the mark only when the merge is through, so that an interrupted commit keeps
 * other machines away until this one finishes it as a recovery sync.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "file.h"
#include "fileIO.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "quv.h"
#include "snapshotRoamingInt.h"
#include "str.h"
#include "util.h"
#include "uuid.h"
#include "vm_assert.h"

// One read or write of RoamingVMCopyFiles, 128 KiB. SYNC_EVERY has to stay a multiple of it: the
// copy flushes when its running count divides evenly by SYNC_EVERY, which with full chunks happens
// after 512 of them (512 * 131072 = 64 MiB).
#define COPY_CHUNK 131072
#define SYNC_EVERY (64ULL << 20)
// Added to the bytes a full commit brings over when that amount is compared with the free space on
// the master's device.
#define FREE_SPACE_SLACK 65536

namespace {

// Frees the dictionary on whichever return a function takes. The pointer may stay NULL, which is
// the normal state for an in-process cache, whose helpers then work on the process configuration.
// Not to be copied: two holders of one dictionary would free it twice.
struct DictHolder {
   Dictionary *d = NULL;
   ~DictHolder()
   {
      if (d != NULL) {
         Dictionary_Free(d);
      }
   }
};

// The same for a list of file names; the list functions fill it through the address of l.
struct ListHolder {
   SnapshotStringList *l = NULL;
   ~ListHolder() { SnapshotListFree(l); }
};

// The cast turns -1 into the largest uint64, so a commit goes ahead as if there were room instead
// of falling back to combining because the measurement failed.
uint64 FreeSpace(const char *path)
{
   int64 f = File_GetFreeSpace(path);
   return (uint64)f; /* a failed measurement is all ones: plenty */
}

/* A state-file name from the configuration must stay inside the VM's directory. */
bool SafeRelative(const char *name)
{
   if (name == NULL || *name == '\0' || name[0] == '/') {
      return false;
   }
   // The added slashes let one search find \"..\" as a whole component at the start, in the middle
   // or at the end: \"../x\" becomes \"/../x/\" and \"a/..\" becomes \"/a/../\", both refused,
   // while \"a..b\" becomes \"/a..b/\" and passes.
   std::string s = std::string("/") + name + "/";
   return s.find("/../") == std::string::npos;
}

// Undoes the registration CreateSession made and takes ownership of previousId: it either becomes
// the cache's session id again or is freed. The session is unregistered while the cache still
// carries the new id, so the swap has to come second.
void UnregisterOrRestore(RoamingVMCache *cache, bool registered, char *previousId)
{
   if (registered) {
      RoamingVMRegisterSession(cache, FALSE);
      free(cache->sessionId);
      cache->sessionId = previousId;
   } else {
      free(previousId);
   }
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* State files and copies */

SnapshotError RoamingVMGetStateFiles(RoamingVMCache *cache, Dictionary *dict,
                                     Bool runtimeFiles, Bool policyFiles,
                                     SnapshotStringList **list)
{
   *list = NULL;
   // Builds the names, relative to the VM's directory, that the copy, size and delete helpers
   // below take. With both flags off, or with policy files asked for on a VM that is not managed,
   // the list stays NULL, which those helpers treat as nothing to do.
   if (runtimeFiles) {
      // This name comes from the configuration and could point anywhere, so it is checked; the
      // others are derived from the cache's configuration name or fixed. A refused name is left
      // out and logged, and the rest of the list is still built.
      char *nvram = RoamingVMGetString(cache, dict, 0, "nvram", "nvram");
      if (SafeRelative(nvram)) {
         SnapshotListPrepend(list, nvram);
      } else {
         Log("RoamingVM: not copying nvram file '%s' from outside the VM directory.\n",
             nvram != NULL ? nvram : "");
      }
      free(nvram);
      // The 2 is the number of extensions that follow it.
      char *vmem = File_ReplaceExtension(cache->configName, ".vmem", 2, ".kyrn", ".cfg");
      char *vmss = File_ReplaceExtension(cache->configName, ".vmss", 2, ".kyrn", ".cfg");
      SnapshotListPrepend(list, vmem);
      SnapshotListPrepend(list, vmss);
      free(vmem);
      free(vmss);
   }
   // The dictionary is not used on this path, so callers that want just the policy files may pass
   // NULL for it.
   if (policyFiles && Quv_IsManagedVM(cache->masterConfig)) {
      char *vmpl = File_ReplaceExtension(cache->configName, ".vmpl", 2, ".kyrn", ".cfg");
      SnapshotListPrepend(list, vmpl);
      SnapshotListPrepend(list, "quv.dat");
      free(vmpl);
   }
   // No path here fails, which is why callers ignore the result and look at the list alone.
   return Ok();
}

// Copies the listed files one after another and stops at the first failure, leaving the files
// already copied and a partly written one in place; the shadowing steps delete them from the
// shadow themselves. Callers that show no progress pass NULL for it.
SnapshotError RoamingVMCopyFiles(const char *srcDir, const char *dstDir,
                                 const SnapshotStringList *files, Bool sync,
                                 RoamingVMProgress *progress)
{
   void *buf = NULL;
   for (const SnapshotStringList *l = files; l != NULL; l = l->next) {
      std::string src = std::string(srcDir) + "/" + l->text;
      std::string dst = std::string(dstDir) + "/" + l->text;
      // A listed file need not exist, so a missing source is passed over without an error. The
      // target is not touched in that case: a caller that wants an old copy gone must delete it
      // first, as RoamingVMMergeShadow does.
      if (!File_Exists(src.c_str())) {
         continue;
      }
      // Allocated at the first file that exists and reused for the rest, so a list without
      // existing files costs no buffer. It is freed on both ways out of the function.
      if (buf == NULL && posix_memalign(&buf, 4096, COPY_CHUNK) != 0) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      int64 size = File_GetSize(src.c_str());
      // A failed size query comes back negative and is reported as an empty part; the copy itself
      // reads until end of file and does not depend on this size.
      RoamingVMProgressSetPart(progress, size > 0 ? size : 0);
      FileIODescriptor in, out;
      // Both are reset before either is opened, so that the validity checks at the end can tell
      // which ones to close, for example when the source does not open and the target is never
      // created.
      FileIO_ResetDescriptor(&in);
      FileIO_ResetDescriptor(&out);
      FileIOResult r = FileIO_Open(&in, src.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
      SnapshotError e = Ok();
      if (r != FILEIO_SUCCESS) {
         Log("Unable to read-open %s: file err %d\n", src.c_str(), (int)r);
         e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, r);
      } else {
         /* Synchronous copies flush every SYNC_EVERY bytes and once more at the end,
          * so the file is on the device when the copy returns; writing each chunk
          * through O_SYNC would also commit the file's times for every chunk. */
         r = FileIO_Create(&out, dst.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                           FILEIO_OPEN_CREATE_EMPTY, 0600);
         if (r != FILEIO_SUCCESS) {
            Log("Unable to write-open %s: file err %d\n", dst.c_str(), (int)r);
            e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, r);
         }
      }
      uint64 copied = 0;
      // Skipped altogether when an open failed, since e then already holds the error.
      while (Snapshot_IsSuccess(e)) {
         size_t got = 0;
         r = FileIO_Read(&in, buf, COPY_CHUNK, &got);
         // End of file may arrive together with data, so it is no error here and the bytes are
         // written before the loop ends. A file of 300000 bytes gives two chunks of 131072 and a
         // last one of 37856.
         if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
            Log("Unable to read from %s: file err %d\n", src.c_str(), (int)r);
            e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, r);
            break;
         }
         if (got > 0) {
            FileIOResult w = FileIO_Write(&out, buf, got, NULL);
            if (w != FILEIO_SUCCESS) {
               Log("Unable to write to %s: file err %d\n", dst.c_str(), (int)w);
               e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, w);
               break;
            }
            copied += got;
            RoamingVMProgressUpdate(progress, copied);
            // True just when the count hits a multiple of SYNC_EVERY exactly. After a short read
            // the count may no longer do so, and the flush after the loop then covers the rest.
            if (sync && copied % SYNC_EVERY == 0 && FileIO_Sync(&out) != 0) {
               Log("Unable to write to %s: file err %d\n", dst.c_str(), (int)FILEIO_ERROR);
               e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
               break;
            }
         }
         // The test for zero bytes also ends the loop when a read succeeds without delivering
         // anything, which would otherwise repeat forever.
         if (r == FILEIO_READ_ERROR_EOF || got == 0) {
            break;
         }
      }
      // Covers what was written since the last flush, and for files under 64 MiB the whole file.
      // The commit relies on it: the shadow's runtime files are deleted after this copy returns.
      if (Snapshot_IsSuccess(e) && sync && FileIO_Sync(&out) != 0) {
         Log("Unable to write to %s: file err %d\n", dst.c_str(), (int)FILEIO_ERROR);
         e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
      }
      if (FileIO_IsValid(&in)) {
         FileIO_Close(&in);
      }
      if (FileIO_IsValid(&out)) {
         FileIO_Close(&out);
      }
      // Runs after a failure too, so each part that was set is also ended.
      RoamingVMProgressEndPart(progress);
      if (!Snapshot_IsSuccess(e)) {
         Warning("RoamingVM: could not copy to %s: %d\n", dst.c_str(), e.type);
         free(buf);
         return e;
      }
   }
   free(buf);
   return Ok();
}

// Raises the expected total by the sizes RoamingVMCopyFiles will meet. It passes over missing
// files just as the copy does, so both count the same set. Called before the copy starts, or the
// progress would run past its total.
void RoamingVMAddFileSizes(const char *dir, const SnapshotStringList *files,
                           RoamingVMProgress *progress)
{
   for (const SnapshotStringList *l = files; l != NULL; l = l->next) {
      std::string p = std::string(dir) + "/" + l->text;
      if (File_Exists(p.c_str())) {
         int64 size = File_GetSize(p.c_str());
         if (size > 0 && progress != NULL) {
            progress->total += (uint64)size;
         }
      }
   }
}

// The sum alone, taken through a scratch record. Zeroing is enough to set it up because nothing
// but its total is touched.
static uint64 FileSizes(const char *dir, const SnapshotStringList *files)
{
   RoamingVMProgress p;
   memset(&p, 0, sizeof p);
   RoamingVMAddFileSizes(dir, files, &p);
   return p.total;
}

// Goes through the whole list even after a failure and returns FALSE if a file is left behind. A
// file that does not exist counts as deleted, so the call can be repeated.
Bool RoamingVMDeleteFiles(const char *dir, const SnapshotStringList *files)
{
   Bool ok = TRUE;
   for (const SnapshotStringList *l = files; l != NULL; l = l->next) {
      std::string p = std::string(dir) + "/" + l->text;
      if (File_Exists(p.c_str()) && File_Unlink(p.c_str()) != 0) {
         Warning("RoamingVM: could not delete %s\n", p.c_str());
         ok = FALSE;
      }
   }
   return ok;
}

/* ---------------------------------------------------------------------------------- */
/* Where the master lies */

SnapshotError RoamingVMFixMountPoint(RoamingVMCache *cache)
{
   // Compares the master path stored in the shadow with the one the cache was opened with, and
   // repoints the shadow when the master now lies elsewhere. Level 0 has no shadow to compare, and
   // a check that passed once holds for the life of the cache until a demotion clears it.
   if (cache->shadowLevel == 0 || cache->mountChecked) {
      return Ok();
   }
   DictHolder shadow;
   char *parent, *oldParent;
   if (cache->inProcess) {
      parent = RoamingVMGetString(cache, NULL, ROAMINGVM_CFG_PROCESS | ROAMINGVM_CFG_PLAIN, "",
                                  "roamingVM.parent");
      oldParent = RoamingVMGetString(cache, NULL, ROAMINGVM_CFG_PROCESS | ROAMINGVM_CFG_PLAIN,
                                     "", "roamingVM.oldParent");
   } else {
      shadow.d = RoamingVMLoad(cache->shadowConfig);
      if (shadow.d == NULL) {
         return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
      }
      parent = RoamingVMGetString(cache, shadow.d, ROAMINGVM_CFG_PLAIN, "", "roamingVM.parent");
      oldParent = RoamingVMGetString(cache, shadow.d, ROAMINGVM_CFG_PLAIN, "",
                                     "roamingVM.oldParent");
   }
   std::string parentS = parent != NULL ? parent : "", oldS = oldParent != NULL ? oldParent : "";
   free(parent);
   free(oldParent);
   // A matching parent is not enough: a stored oldParent means an earlier call updated the path
   // while the VM was locked and the disks still await repointing.
   if (oldS.empty() && parentS == cache->masterConfig) {
      cache->mountChecked = TRUE;
      return Ok();
   }
   // The process configuration is not rewritten here, so a mismatch in a running VM is reported as
   // an error instead of being repaired.
   if (cache->inProcess) {
      Log("RoamingVM: Master mount point mismatch\n");
      return Err(SNAPSHOT_ERROR_SHADOWCORRUPT);
   }
   // Stored as a plain value, so the path can be corrected even while the rest of the
   // configuration is locked.
   RoamingVMSetString(cache, shadow.d, ROAMINGVM_CFG_PLAIN, cache->masterConfig,
                      "roamingVM.parent");
   bool deferred = false;
   if (RoamingVMUnlock(cache, shadow.d)) {
      // With the configuration unlocked the disks can be repointed at once, so the marker for
      // unfinished work goes. Nothing reaches the file until the write below: if a disk fails, the
      // shadow on disk keeps its old state and the next call tries again.
      Dictionary_Unset(shadow.d, "roamingVM.oldParent");
      if (!RoamingVMForEachDisk(cache, RoamingVMRepointDiskToMaster, shadow.d, NULL, FALSE,
                                FALSE, FALSE)) {
         Log("RoamingVM: Failed to repoint disks to parent\n");
         return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
      }
   } else {
      Log("Deferring mount point fix on locked VM\n");
      // The nonempty oldParent keeps the early return above from being taken next time, although
      // the parent already matches by then.
      RoamingVMSetString(cache, shadow.d, ROAMINGVM_CFG_PLAIN, parentS.c_str(),
                         "roamingVM.oldParent");
      deferred = true;
   }
   if (!Dictionary_WriteFileIO(shadow.d, cache->shadowConfig)) {
      Log("RoamingVM: Unable to update shadow config file\n");
      return Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   // After a deferral the flag stays off, so that UnlockRoamingVM, which ends by calling this
   // function, gets past the first test and can finish the work with the keys at hand.
   if (!deferred) {
      cache->mountChecked = TRUE;
   }
   return Ok();
}

/* ---------------------------------------------------------------------------------- */
/* Shadowing */

/* Stores the cache id made at opening, unless another machine stored one meanwhile: then
 * that one is adopted, so that both use the shadow directory the master names. */
static SnapshotError StoreNewCacheId(RoamingVMCache *cache, Dictionary *masterDict)
{
   // The caller read masterDict before this lock was held, so the file is loaded again under it;
   // just this fresh copy can show an id stored in between and be written back without losing
   // other changes.
   FileLockToken *t = RoamingVMLockMaster(cache->masterConfig);
   if (t == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERWRITE);
   }
   SnapshotError e = Ok();
   Dictionary *now = RoamingVMLoad(cache->masterConfig);
   char *present = now != NULL ? Dict_GetStringPlain(now, NULL, "roamingVM.cacheId") : NULL;
   if (now == NULL) {
      e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   } else if (present != NULL && *present != '\0') {
      char *name = NULL;
      // The stored text becomes a directory name, so it has to pass the id check before a path is
      // built from it.
      if (!RoamingVMCacheIdToDirName(present, &name)) {
         e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
      } else {
         free(cache->shadowDir);
         free(cache->shadowConfig);
         // shadowConfig is derived from shadowDir and must follow it. The id also goes into
         // masterDict, because CreateShadow turns that dictionary into the shadow's configuration
         // and both files have to name the same id.
         cache->shadowDir = Str_SafeAsprintf(NULL, "%s/%s", cache->cacheDir, name);
         cache->shadowConfig = RoamingVMShadowConfigPath(cache->masterConfig, cache->shadowDir);
         Dict_SetStringPlain(masterDict, present, "roamingVM.cacheId");
      }
      free(name);
   } else {
      // Both dictionaries get the id, but the fresh one is what goes to the master; masterDict
      // ends up in the shadow.
      Dict_SetStringPlain(now, cache->newCacheId, "roamingVM.cacheId");
      Dict_SetStringPlain(masterDict, cache->newCacheId, "roamingVM.cacheId");
      if (!Dictionary_WriteFileIO(now, cache->masterConfig)) {
         e = Err(SNAPSHOT_ERROR_MASTERWRITE);
      }
   }
   free(present);
   if (now != NULL) {
      Dictionary_Free(now);
   }
   RoamingVMUnlockMaster(cache->masterConfig, t);
   // The id made at opening is dropped once the master names one. After a failure it is kept, so
   // that a later CreateShadow tries to store it again.
   if (Snapshot_IsSuccess(e)) {
      free(cache->newCacheId);
      cache->newCacheId = NULL;
   }
   return e;
}

// Raises the level from 0 to 1 or 2. The master's configuration is loaded, changed in memory and
// written out under the shadow's path; the master's file itself changes just where StoreNewCacheId
// adds an id.
static SnapshotError CreateShadow(RoamingVMCache *cache, RoamingVMProgress *progress)
{
   DictHolder d;
   d.d = RoamingVMLoad(cache->masterConfig);
   if (d.d == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   bool unlocked = RoamingVMUnlock(cache, d.d);
   // A locked configuration gives no access to the disk entries, so the shadow stops at level 1
   // and PointDisksLater brings it to 2 once the keys are there.
   uint32 newLevel = unlocked ? 2 : 1;
   // Has to come before the shadow directory is used: the call may replace cache->shadowDir and
   // cache->shadowConfig with those of another id.
   if (cache->newCacheId != NULL) {
      SnapshotError e = StoreNewCacheId(cache, d.d);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
   }
   ListHolder files;
   RoamingVMGetStateFiles(cache, d.d, FALSE, TRUE, &files.l);
   SnapshotError e = Ok();
   if (!File_IsDirectory(cache->shadowDir) && !File_CreateDirectoryHierarchy(cache->shadowDir)) {
      Log("RoamingVM: failed to create shadow directory %s\n", cache->shadowDir);
      e = Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   if (Snapshot_IsSuccess(e)) {
      // Sessions are listed in the master and not in its shadows, so the inherited entries are
      // removed. The count is read before its key is unset.
      int32 count = Dictionary_IsDefined(d.d, "roamingVM.session.count")
                       ? Dict_GetLongPlain(d.d, 0, "roamingVM.session.count")
                       : 0;
      Dict_SetBoolPlain(d.d, TRUE, "roamingVM.shadow");
      Dict_SetLongPlain(d.d, (int32)newLevel, "roamingVM.shadowLevel");
      Dict_SetStringPlain(d.d, cache->masterConfig, "roamingVM.parent");
      Dictionary_Unset(d.d, "roamingVM.session.count");
      // The stored count could be far larger than the list it describes. Capping it at the number
      // of dictionary entries bounds the loop: a count of 2000000000 in a dictionary of 40 entries
      // gives 40 rounds at most.
      int32 bound = Dictionary_GetNumEntries(d.d);
      for (int32 i = 0; i < count && i < bound; i++) {
         Dictionary_UnsetFormat(d.d, "roamingVM.session.%d.id", i);
         Dictionary_UnsetFormat(d.d, "roamingVM.session.%d.host", i);
         Dictionary_UnsetFormat(d.d, "roamingVM.session.%d.syncing", i);
      }
      if (unlocked && !RoamingVMForEachDisk(cache, RoamingVMPointDiskToParent, d.d, progress,
                                            TRUE, TRUE, FALSE)) {
         Log("RoamingVM: Failed to point disks to parent\n");
         e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
      }
   }
   if (Snapshot_IsSuccess(e) && !Dictionary_WriteFileIO(d.d, cache->shadowConfig)) {
      Log("RoamingVM: Unable to create shadow config file\n");
      e = Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   // The sizes join the total just before the copy. The copy is made without flushing, unlike the
   // commits into the master, which pass TRUE.
   if (Snapshot_IsSuccess(e)) {
      RoamingVMAddFileSizes(cache->masterDir, files.l, progress);
      e = RoamingVMCopyFiles(cache->masterDir, cache->shadowDir, files.l, FALSE, progress);
      if (!Snapshot_IsSuccess(e)) {
         Log("RoamingVM: unable to copy files during VM shadow create\n");
      }
   }
   // Removes the configuration together with the copied files, so that a half-built shadow is not
   // taken for a usable one. The directory stays, and the level in the cache is still 0, so the
   // next call starts over.
   if (!Snapshot_IsSuccess(e)) {
      SnapshotStringList *all = NULL;
      SnapshotListAppendCopy(files.l, &all);
      SnapshotListPrepend(&all, cache->configName);
      RoamingVMDeleteFiles(cache->shadowDir, all);
      SnapshotListFree(all);
      return e;
   }
   cache->shadowLevel = newLevel;
   /* The shadow just written names this master as its parent: nothing to check. */
   cache->mountChecked = TRUE;
   return Ok();
}

// Raises a shadow made from a locked master from level 1 to 2, with the disk step CreateShadow had
// to leave out. Here a configuration that is still locked is an error, since there is nothing else
// to do.
static SnapshotError PointDisksLater(RoamingVMCache *cache)
{
   DictHolder d;
   d.d = RoamingVMLoad(cache->shadowConfig);
   if (d.d == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   if (!RoamingVMUnlock(cache, d.d)) {
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   if (!RoamingVMForEachDisk(cache, RoamingVMPointDiskToParent, d.d, NULL, TRUE, TRUE, FALSE)) {
      Log("RoamingVM: Failed to point disks to parent\n");
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   // Set after the disks were pointed, and the cache follows after the file was written, so a
   // failure in between leaves level 1 on both sides and the call can be repeated.
   Dict_SetLongPlain(d.d, 2, "roamingVM.shadowLevel");
   if (!Dictionary_WriteFileIO(d.d, cache->shadowConfig)) {
      Log("RoamingVM: Unable to create shadow config file\n");
      return Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   cache->shadowLevel = 2;
   return Ok();
}

// Raises the level from 2 to 3: a session registered in the master, then unlocked disks with
// caches, then the session id in the shadow. A failure after the registration takes it back, so
// that no session stays listed for a shadow that never got one.
static SnapshotError CreateSession(RoamingVMCache *cache)
{
   char *newId = UUID_CreateRandom();
   if (newId == NULL) {
      Log("RoamingVM: unable to create a session id.\n");
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   char *previous = Dup(cache->sessionId);
   bool registered = false;
   // A negative index means the master lists no session of ours yet. Otherwise the cache goes on
   // with the id it has, and the new one is thrown away.
   if (cache->sessionIndex < 0) {
      free(cache->sessionId);
      // The cache owns newId from here on. It has to be in place before the registration, and if
      // that fails it is freed and the previous id moves back.
      cache->sessionId = newId;
      SnapshotError e = RoamingVMRegisterSession(cache, TRUE);
      if (!Snapshot_IsSuccess(e)) {
         free(cache->sessionId);
         cache->sessionId = previous;
         return e;
      }
      registered = true;
   } else {
      free(newId);
   }
   DictHolder d;
   SnapshotError e = Ok();
   // For an in-process cache d.d stays NULL, and the calls below then act on the process
   // configuration; the file is neither loaded nor written here.
   if (!cache->inProcess) {
      d.d = RoamingVMLoad(cache->shadowConfig);
      if (d.d == NULL) {
         e = Err(SNAPSHOT_ERROR_SHADOWCORRUPT);
      } else if (!RoamingVMUnlock(cache, d.d)) {
         e = Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   // Unlocking the disks comes first, as the caches are created on top of them in the next step.
   if (Snapshot_IsSuccess(e) &&
       !RoamingVMForEachDisk(cache, RoamingVMUnlockDisk, d.d, NULL, TRUE, TRUE, FALSE)) {
      Log("RoamingVM: Failed to unlock disks.\n");
      e = Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   if (Snapshot_IsSuccess(e) &&
       !RoamingVMForEachDisk(cache, RoamingVMCreateDiskCaches, d.d, NULL, TRUE, TRUE, FALSE)) {
      Log("RoamingVM: Failed to create disk caches\n");
      e = Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   if (Snapshot_IsSuccess(e)) {
      // The level and the id go in together after every disk has its cache, so a stored level of 3
      // stands for a finished session setup.
      RoamingVMSetLong(cache, d.d, ROAMINGVM_CFG_PLAIN, 3, "roamingVM.shadowLevel");
      RoamingVMSetString(cache, d.d, ROAMINGVM_CFG_PLAIN, cache->sessionId,
                         "roamingVM.sessionID");
      if (!cache->inProcess && !Dictionary_WriteFileIO(d.d, cache->shadowConfig)) {
         Log("RoamingVM: Unable to update shadow config file\n");
         e = Err(SNAPSHOT_ERROR_SHADOWWRITE);
      }
   }
   // Takes the session out of the master again if this call put it there. Caches already created
   // on some disks are not removed here.
   if (!Snapshot_IsSuccess(e)) {
      UnregisterOrRestore(cache, registered, previous);
      return e;
   }
   free(previous);
   cache->shadowLevel = 3;
   return Ok();
}

// Raises the level from 3 to 4 by copying the nvram, memory and suspend files from master to
// shadow. These are the files a full commit later copies back and a demotion deletes from the
// shadow.
static SnapshotError CopyRuntimeState(RoamingVMCache *cache, RoamingVMProgress *progress)
{
   DictHolder d;
   if (!cache->inProcess) {
      d.d = RoamingVMLoad(cache->shadowConfig);
      if (d.d == NULL) {
         return Err(SNAPSHOT_ERROR_SHADOWCORRUPT);
      }
      if (!RoamingVMUnlock(cache, d.d)) {
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   ListHolder files;
   RoamingVMGetStateFiles(cache, d.d, TRUE, FALSE, &files.l);
   RoamingVMAddFileSizes(cache->masterDir, files.l, progress);
   SnapshotError e = RoamingVMCopyFiles(cache->masterDir, cache->shadowDir, files.l, FALSE,
                                        progress);
   if (!Snapshot_IsSuccess(e)) {
      Log("RoamingVM: unable to copy files during VM shadow update\n");
   } else {
      RoamingVMSetLong(cache, d.d, ROAMINGVM_CFG_PLAIN, 4, "roamingVM.shadowLevel");
      if (!cache->inProcess && !Dictionary_WriteFileIO(d.d, cache->shadowConfig)) {
         Log("RoamingVM: Unable to update shadow config file\n");
         e = Err(SNAPSHOT_ERROR_SHADOWWRITE);
      }
   }
   // Also reached when the files were copied but the new level could not be written: they are
   // deleted again, since the shadow still says level 3 and the next call copies them afresh.
   if (!Snapshot_IsSuccess(e)) {
      RoamingVMDeleteFiles(cache->shadowDir, files.l);
      return e;
   }
   cache->shadowLevel = 4;
   return Ok();
}

// Makes the Quv library read its configuration from the shadow while its resources come from the
// master's directory. Where Quv reports no managed VM there is nothing to do.
static SnapshotError Reprime(RoamingVMCache *cache)
{
   if (!Quv_IsManagedVM(NULL)) {
      return Ok();
   }
   char *primed = NULL;
   if (!Quv_GetPrimedPath(QUV_PATH_CONFIG, &primed) || primed == NULL) {
      Log("Snapshot_SessionShadow: unable to get primed config file.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   // Switches just when another configuration is in use, so repeated calls of
   // Snapshot_SessionShadow do not load the same VM again.
   bool differs = strcmp(primed, cache->shadowConfig) != 0;
   free(primed);
   if (differs && !Quv_UseVM(cache->shadowConfig)) {
      Log("Snapshot_SessionShadow: unable to reprime Quv library.\n");
      return Err(SNAPSHOT_ERROR_SHADOWCORRUPT);
   }
   char *res = NULL;
   // Asked after the possible switch above, so the test below sees the directory that belongs to
   // the configuration now in use.
   if (!Quv_GetPrimedPath(QUV_PATH_RESOURCES, &res) || res == NULL) {
      Log("Snapshot_SessionShadow: unable to get primed resources directory.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   if (strncmp(res, cache->masterDir, strlen(cache->masterDir)) != 0) {
      Quv_SetResourcesBaseDir(cache->masterDir);
   }
   free(res);
   return Ok();
}

// Climbs from the current level towards targetLevel, each step starting from the level the one
// before it left in the cache. A target at or below the current level changes no level, but the
// mount point check and Reprime still run.
SnapshotError Snapshot_SessionShadow(RoamingVMCache *cache, uint32 targetLevel,
                                     SnapshotProgressFunc progressFn, void *clientData)
{
   if (cache == NULL || targetLevel > 4) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, progressFn, clientData);
   SnapshotError e = RoamingVMFixMountPoint(cache);
   // Taken before the steps below, so the disks are pointed later just for a shadow that was at
   // level 1 when the call began. A shadow newly made from a locked master stays at level 1: the
   // tests for levels 2 and 3 then do not match, and the call can succeed below its target.
   // Callers read the level to find out.
   uint32 startLevel = cache->shadowLevel;
   if (Snapshot_IsSuccess(e) && cache->shadowLevel == 0 && targetLevel >= 1) {
      e = CreateShadow(cache, &progress);
   } else if (Snapshot_IsSuccess(e) && startLevel == 1 && targetLevel >= 2) {
      e = PointDisksLater(cache);
   }
   if (Snapshot_IsSuccess(e) && cache->shadowLevel == 2 && targetLevel >= 3) {
      e = CreateSession(cache);
   }
   if (Snapshot_IsSuccess(e) && cache->shadowLevel == 3 && targetLevel >= 4) {
      e = CopyRuntimeState(cache, &progress);
   }
   if (Snapshot_IsSuccess(e)) {
      e = Reprime(cache);
   }
   RoamingVMProgressDestroy(&progress);
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* Merging */

/* The bytes a combination of pending links frees, depth by depth from the master up. */
static uint64 PendingToCombine(RoamingVMProgress *progress, Bool bg, uint64 freeSpace,
                               uint64 margin)
{
   // The buffer holds whole records back to back, one for each disk that was collected, so its
   // size in bytes gives their number.
   size_t n = GrowBuf_GetSize(&progress->pending) / sizeof(RoamingVMPendingEntry);
   const RoamingVMPendingEntry *e =
      static_cast<const RoamingVMPendingEntry *>(GrowBuf_Get(&progress->pending));
   uint64 running = 0;
   // Sizes are stored newest first, so depth 0 is the last element, the link next to the master.
   // For disks {10, 20, 30} and {5, 7} the depths give 30 + 7 = 37, 20 + 5 = 25 and 10, together
   // 72.
   for (uint32 depth = 0;; depth++) {
      uint64 sum = 0;
      bool any = false;
      for (size_t i = 0; i < n; i++) {
         if (e[i].count > depth) {
            sum += e[i].sizes[e[i].count - 1 - depth];
            any = true;
         }
      }
      // Ends past the longest chain, or at a depth that adds no bytes.
      if (!any || sum == 0) {
         break;
      }
      running += sum;
      // With background sync it is enough to make room. In the example above, with 50 free and a
      // margin of 100, depth 0 gives 87 and depth 1 gives 112, so the result is 62. Without
      // background sync the whole chains count.
      if (bg && freeSpace + running >= margin) {
         break;
      }
   }
   return running;
}

// Does the work behind committing and discarding. The flags come in four forms: merge alone
// commits configuration and policy files, merge with full also commits the disks and keeps the
// session, all three commit and end it, and demote with full but no merge discards it.
SnapshotError RoamingVMMergeShadow(RoamingVMCache *cache, Bool merge, Bool demote, Bool full,
                                   RoamingVMProgress *progress)
{
   bool recovery = false;
   // The mark tells of a full commit that did not finish, so the master may hold part of the
   // session's data. Just another full merge may follow; a discard or a partial commit is refused.
   if (cache->syncing) {
      if (merge && full) {
         Warning("RoamingVM: recovery sync beginning.\n");
         recovery = true;
      } else {
         return Err(SNAPSHOT_ERROR_INVAL);
      }
   }
   // After this test full can be off just for a merge without demote, which the branches below
   // rely on.
   if ((!merge && !demote) || (demote && !full)) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotError first = Ok();
   /* A failure ends the merge, except in recovery mode, where it is noted and the
    * following steps still run. */
#define MERGE_FAIL(err, ...)                     \
   do {                                          \
      Log(__VA_ARGS__);                          \
      if (!recovery) {                           \
         return (err);                           \
      }                                          \
      if (Snapshot_IsSuccess(first)) {           \
         first = (err);                          \
      }                                          \
   } while (0)
// For steps the rest cannot do without, such as the shadow's own dictionary: these end the merge
// in recovery mode as well.
#define MERGE_END(err)                                     \
   do {                                                    \
      if (recovery) {                                      \
         Warning("RoamingVM: recovery sync failed.\n");    \
      }                                                    \
      return (err);                                        \
   } while (0)

   DictHolder d;
   d.d = RoamingVMLoad(cache->shadowConfig);
   if (d.d == NULL) {
      MERGE_END(Err(SNAPSHOT_ERROR_SHADOWCORRUPT));
   }
   // A partial commit goes through without the keys, as it does not touch the disks.
   if (full && !RoamingVMUnlock(cache, d.d)) {
      MERGE_END(Err(SNAPSHOT_ERROR_CRYPTO));
   }

   ListHolder files;
   if (merge) {
      RoamingVMGetStateFiles(cache, d.d, full, TRUE, &files.l);
      if (full) {
         // The total may already contain other work, so the bytes this commit brings over are
         // measured as the difference from here.
         uint64 before = progress->total;
         RoamingVMForEachDisk(cache, RoamingVMAddWriteCacheSize, d.d, progress, FALSE, TRUE,
                              FALSE);
         Log("Roaming VM commit: disk cache size %llu bytes\n",
             (unsigned long long)(progress->total - before));
         uint64 other = FileSizes(cache->shadowDir, files.l);
         progress->total += other;
         Log("Roaming VM commit: other state size %llu bytes\n", (unsigned long long)other);
         uint64 needed = progress->total - before;
         // An absent key means background sync is on. Snapshot_CombineRoamingVMPendingDisks stores
         // FALSE here for the length of one commit.
         Bool bg = Dictionary_IsDefined(d.d, "roamingVM.useBackgroundSync")
                      ? Dict_GetBoolPlain(d.d, TRUE, "roamingVM.useBackgroundSync")
                      : TRUE;
         // Copying the disks as pending links needs room for the write caches and state files
         // beside what the master already holds. With 1000000 bytes to bring over, the margin is
         // 1065536.
         uint64 margin = needed + FREE_SPACE_SLACK;
         uint64 freeSpace = FreeSpace(cache->masterConfig);
         // Combining pending links first is extra work, so its estimated bytes are added to the
         // total before it starts. Whether it really frees enough is decided by the loop below,
         // which measures again.
         if (!bg || freeSpace < margin) {
            RoamingVMForEachDisk(cache, RoamingVMCollectPendingSizes, d.d, progress, FALSE,
                                 TRUE, TRUE);
            uint64 running = PendingToCombine(progress, bg, freeSpace, margin);
            progress->total += running;
            char *sz = Msg_FormatSizeInBytes(running);
            Log("ROAMINGVM: Starting sync combine to free %s of space on device\n",
                sz != NULL ? sz : "");
            free(sz);
         }
         /* Every round combines at least one link or ends; the bound only guards
          * against a disk library that reports success without shortening a chain. */
         for (int round = 0; round < 100000; round++) {
            // Measured anew in each round, so background sync combines no more links than it
            // needs. With it off, this test never ends the loop and the chains are combined until
            // no link is left.
            if (bg && FreeSpace(cache->masterConfig) >= margin) {
               break;
            }
            // FALSE is the normal end here and no error: there is nothing pending to combine any
            // more.
            if (!RoamingVMForEachDisk(cache, RoamingVMDiskHasPendingLinks, d.d, progress,
                                      FALSE, TRUE, TRUE)) {
               break;
            }
            if (!RoamingVMForEachDisk(cache, RoamingVMCombinePendingLink, d.d, progress, FALSE,
                                      TRUE, TRUE)) {
               Log("RoamingVM: Failed to combine at least one pending link.\n");
               // Recovery goes on with the disks even so. This failure is just logged and does not
               // count as the first failure reported at the end.
               if (!recovery) {
                  return Err(SNAPSHOT_ERROR_MASTERWRITE);
               }
               break;
            }
         }
         // The space is measured once more, since the rounds above may have ended for lack of
         // links and not because there was room. With room the write caches are copied beside the
         // master's disks and combined some later time; without it they are combined now, which
         // takes longer but needs no second copy.
         if (bg && FreeSpace(cache->masterConfig) > margin) {
            if (!RoamingVMForEachDisk(cache, RoamingVMCopyDiskAsPending, d.d, progress, FALSE,
                                      TRUE, FALSE)) {
               MERGE_FAIL(Err(SNAPSHOT_ERROR_MASTERWRITE),
                          "RoamingVM: unable to copy disks during shadow merge\n");
            }
         } else {
            if (bg) {
               Warning("Not enough space on device. Falling back to slow sync.\nThis may take "
                       "awhile . . . \n");
            }
            if (!RoamingVMForEachDisk(cache, RoamingVMCombineDisk, d.d, progress, FALSE, TRUE,
                                      FALSE)) {
               MERGE_FAIL(Err(SNAPSHOT_ERROR_MASTERWRITE),
                          "RoamingVM: unable to combine disks during shadow merge\n");
            }
         }
         // Comes after the disks' data has reached the master. If the session goes on, new caches
         // are created further down.
         if (!RoamingVMForEachDisk(cache, RoamingVMDeleteReadCache, d.d, progress, FALSE, TRUE,
                                   FALSE)) {
            MERGE_FAIL(Err(SNAPSHOT_ERROR_SHADOWWRITE),
                       "RoamingVM: unable to delete read cache\n");
         }
      } else {
         uint64 other = FileSizes(cache->shadowDir, files.l);
         progress->total += other;
         Log("Roaming VM commit: other state size %llu bytes\n", (unsigned long long)other);
      }
      // The copy passes over files the shadow does not have, so without this step the master would
      // keep a file the session has removed, such as an old suspend image. What cannot be deleted
      // is still overwritten if the shadow has a copy.
      if (!RoamingVMDeleteFiles(cache->masterDir, files.l)) {
         Warning("RoamingVM: failed to delete master files\n");
      }
      // Flushed to the device, because a demotion deletes the shadow's runtime files right after
      // this.
      SnapshotError ce = RoamingVMCopyFiles(cache->shadowDir, cache->masterDir, files.l, TRUE,
                                            progress);
      if (!Snapshot_IsSuccess(ce)) {
         MERGE_FAIL(ce, "RoamingVM: unable to copy files during shadow merge\n");
      }
      Log("Roaming VM commit: cache merge complete\n");
   }

   // Ends the session on the shadow's side. After a merge the master has these files already; in a
   // discard they are dropped here. The stored level goes to 0 before the discard removes the
   // caches further down.
   if (demote) {
      ListHolder runtime;
      RoamingVMGetStateFiles(cache, d.d, TRUE, FALSE, &runtime.l);
      if (!RoamingVMDeleteFiles(cache->shadowDir, runtime.l)) {
         Warning("RoamingVM: failed to delete shadow files\n");
      }
      Dict_SetLongPlain(d.d, 0, "roamingVM.shadowLevel");
      if (!RoamingVMWriteShadow(cache, d.d)) {
         MERGE_FAIL(Err(SNAPSHOT_ERROR_SHADOWWRITE),
                    "RoamingVM: unable to demote shadow config file\n");
      }
   } else if (full) {
      // A full commit that keeps the session has used up its caches, so each disk gets new ones
      // before the shadow is written. Without them the session could not go on, hence the end even
      // in recovery mode.
      if (!RoamingVMForEachDisk(cache, RoamingVMCreateDiskCaches, d.d, NULL, FALSE, TRUE,
                                FALSE)) {
         Log("RoamingVM: Failed to recreate disk caches\n");
         MERGE_END(Err(SNAPSHOT_ERROR_SHADOWWRITE));
      }
      if (!RoamingVMWriteShadow(cache, d.d)) {
         MERGE_FAIL(Err(SNAPSHOT_ERROR_SHADOWWRITE),
                    "RoamingVM: unable to update shadow config file\n");
      }
   }

   if (merge) {
      // The shadow has been written by now, so the same dictionary can be turned into the master's
      // configuration. Done any earlier, these removals would end up in the shadow's file too.
      Dictionary_Unset(d.d, "roamingVM.shadow");
      Dictionary_Unset(d.d, "roamingVM.shadowLevel");
      Dictionary_Unset(d.d, "roamingVM.parent");
      Dictionary_Unset(d.d, "roamingVM.sessionID");
      bool ok = true;
      if (full && !RoamingVMForEachDisk(cache, RoamingVMUnshadowDisk, d.d, NULL, FALSE, TRUE,
                                        FALSE)) {
         // The master must not be written with disk entries that were not converted, so the
         // rewrite is skipped even when recovery carries on.
         ok = false;
         MERGE_FAIL(Err(SNAPSHOT_ERROR_SHADOWWRITE),
                    "RoamingVM: unable to unshadow config file\n");
      }
      if (ok && !Dictionary_WriteFileIO(d.d, cache->masterConfig)) {
         MERGE_FAIL(Err(SNAPSHOT_ERROR_MASTERWRITE),
                    "RoamingVM: unable to rewrite master config file\n");
      }
   } else {
      // Reached in a discard: the write caches hold the session's changes, and deleting them is
      // what throws these away.
      if (!RoamingVMForEachDisk(cache, RoamingVMDeleteWriteCache, d.d, NULL, FALSE, TRUE,
                                FALSE)) {
         MERGE_FAIL(Err(SNAPSHOT_ERROR_SHADOWWRITE),
                    "RoamingVM: unable to discard write cache\n");
      }
      if (full && !RoamingVMForEachDisk(cache, RoamingVMDeleteReadCache, d.d, NULL, FALSE, TRUE,
                                        FALSE)) {
         MERGE_FAIL(Err(SNAPSHOT_ERROR_SHADOWWRITE),
                    "RoamingVM: unable to delete read cache\n");
      }
   }
   if (demote) {
      // The cache now stands where it was before CreateShadow, and a shadow made later has its
      // parent checked afresh.
      cache->shadowLevel = 0;
      cache->mountChecked = FALSE;
   }
   // A recovery that got this far returns Ok in spite of failures on the way; the first of them
   // appears in the log alone.
   if (recovery && !Snapshot_IsSuccess(first)) {
      Log("RoamingVM: recovery sync passed over a failure: %s (%d)\n",
          Snapshot_Err2String(first), first.type);
   }
   return Ok();
#undef MERGE_FAIL
#undef MERGE_END
}

// Wraps a merge in the bookkeeping of the master's session list. The list is read before the
// merge, kept in memory while the merge rewrites the master without it, and put back afterwards
// with this session's entry unmarked or removed.
SnapshotError RoamingVMMergeSession(RoamingVMCache *cache, Bool endSession, Bool complete,
                                    RoamingVMProgress *progress)
{
   // A session cannot end with just its policy files committed, since its disk data would be left
   // behind.
   if (endSession && !complete) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   // A complete merge marks our own entry in the list, so there has to be one.
   if (complete && cache->sessionIndex < 0) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   /* The master holds no session entries between the merge's rewrite and the list
    * written back below: the lock keeps other machines out of that window too. */
   FileLockToken *lock = RoamingVMLockMaster(cache->masterConfig);
   if (lock == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERWRITE);
   }
   // From here on errors are carried in e and not returned, so that each path frees the list and
   // gives the lock back.
   SnapshotError e = Ok();
   RoamingVMSessionList *list = RoamingVMReadSessionList(cache->masterConfig);
   if (list == NULL) {
      e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   // The index was found at an earlier reading, so it is checked against the list as it is now. In
   // a recovery the entry is marked already and the master needs no write.
   if (Snapshot_IsSuccess(e) && complete && cache->sessionIndex < list->count &&
       !list->entries[cache->sessionIndex].syncing) {
      RoamingVMSetSessionSyncing(list, cache, TRUE);
      if (!RoamingVMWriteSessionList(list, cache)) {
         e = Err(SNAPSHOT_ERROR_MASTERWRITE);
      }
   }
   // If the merge fails, the steps that clear the mark are passed over, and cache->syncing is left
   // as it was.
   if (Snapshot_IsSuccess(e)) {
      e = RoamingVMMergeShadow(cache, TRUE, endSession, complete, progress);
      if (!Snapshot_IsSuccess(e)) {
         Log("RoamingVM: session merge failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      }
   }
   if (Snapshot_IsSuccess(e)) {
      // These changes stay in memory until the list is written below, after the refreshed
      // dictionary is in place.
      if (complete) {
         Log("RoamingVM: marking session %sdata sync as complete\n", "");
         RoamingVMSetSessionSyncing(list, cache, FALSE);
         cache->syncing = FALSE;
      }
      if (endSession) {
         RoamingVMRemoveSession(list, cache);
      }
      // The merge has rewritten the master's file since the list was read. Writing the list back
      // over the old dictionary would undo the configuration just committed, so the new contents
      // are loaded first; the entries are kept apart from the dictionary and survive this.
      if (!Dictionary_Load(list->dict, cache->masterConfig, ROAMINGVM_DICT_LEVEL)) {
         Log("Failed to refresh master config file\n");
         e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
      }
   }
   // Whole seconds as decimal text: a clock of 5250000 microseconds is stored as \"5\". A partial
   // commit leaves the time of the last full one alone.
   if (Snapshot_IsSuccess(e) && complete) {
      VmTimeType us = 0;
      Hostinfo_WallClockUS(&us);
      char buf[32];
      Str_Snprintf(buf, sizeof buf, "%lld", (long long)(us / 1000000));
      Dict_SetStringPlain(list->dict, buf, "roamingVM.lastFullSynchTime");
   }
   if (Snapshot_IsSuccess(e) && !RoamingVMWriteSessionList(list, cache)) {
      e = Err(SNAPSHOT_ERROR_MASTERWRITE);
   }
   RoamingVMFreeSessionList(list);
   RoamingVMUnlockMaster(cache->masterConfig, lock);
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* The public commit operations */

SnapshotError Snapshot_SessionCommitPartial(RoamingVMCache *cache, Bool full,
                                            SnapshotProgressFunc progressFn, void *clientData)
{
   uint32 level = Snapshot_GetShadowLevel(cache);
   // A full commit needs the session and disk caches that come with level 3, while a partial one
   // needs just a shadow. At level 2 a partial commit is accepted and a full one refused.
   if (cache == NULL || (full ? level <= 2 : level == 0)) {
      Log("SessionCommitPartial: roaming VM not ready\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, progressFn, clientData);
   // endSession is FALSE, so the session stays registered and its level is kept.
   SnapshotError e = RoamingVMMergeSession(cache, FALSE, full, &progress);
   RoamingVMProgressDestroy(&progress);
   if (!Snapshot_IsSuccess(e)) {
      Log("SessionCommitPartial: failure: %d.\n", e.type);
   }
   return e;
}

// Both ways of ending a session pass through this check first, before a file or the master's list
// is changed.
static SnapshotError ValidateForEnd(RoamingVMCache *cache)
{
   SnapshotError e = Snapshot_ValidateRoamingVMSessions(cache);
   if (!Snapshot_IsSuccess(e)) {
      Log("RoamingVM: failed to validate current session: %s (%d)\n", Snapshot_Err2String(e),
          e.type);
   }
   return e;
}

// Commits everything and leaves the shadow at level 0 with the session gone from the master's
// list.
SnapshotError RoamingVMCommitAndEndSession(RoamingVMCache *cache,
                                           SnapshotProgressFunc progressFn, void *clientData)
{
   if (cache == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotError e = ValidateForEnd(cache);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, progressFn, clientData);
   e = RoamingVMMergeSession(cache, TRUE, TRUE, &progress);
   RoamingVMProgressDestroy(&progress);
   return e;
}

// Drops the session's changes. It goes to RoamingVMMergeShadow directly, as nothing is written to
// the master's configuration until the last step. After an interrupted full commit the merge
// refuses, and the session remains.
SnapshotError RoamingVMDiscardSession(RoamingVMCache *cache)
{
   if (cache == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotError e = ValidateForEnd(cache);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, NULL, NULL);
   e = RoamingVMMergeShadow(cache, FALSE, TRUE, TRUE, &progress);
   RoamingVMProgressDestroy(&progress);
   if (!Snapshot_IsSuccess(e)) {
      Log("RoamingVM: session merge failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   // Last, so that the master lists the session for as long as the shadow still holds its state.
   return RoamingVMRegisterSession(cache, FALSE);
}

// On success the caller owns the dictionary; on failure *out is NULL and there is nothing to free.
// missingType is the error for a shadow that does not load, since the callers report that case
// differently.
static SnapshotError LoadUnlockedShadow(RoamingVMCache *cache, Dictionary **out,
                                        int missingType)
{
   *out = RoamingVMLoad(cache->shadowConfig);
   if (*out == NULL) {
      return Err(missingType);
   }
   if (!RoamingVMUnlock(cache, *out)) {
      Dictionary_Free(*out);
      *out = NULL;
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   return Ok();
}

// Combines the pending disks by running a whole session with background sync switched off: the
// setting is stored, the shadow raised to level 4, the session committed and ended, and the
// setting put back.
SnapshotError Snapshot_CombineRoamingVMPendingDisks(RoamingVMCache *cache,
                                                    SnapshotProgressFunc progressFn,
                                                    void *clientData)
{
   if (cache == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   Dictionary *d = NULL;
   SnapshotError e = LoadUnlockedShadow(cache, &d, SNAPSHOT_ERROR_SHADOWCORRUPT);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   /* Put back exactly what was there: an absent key keeps background sync at its
    * default (on) and must stay absent. */
   bool present = Dictionary_IsDefined(d, "roamingVM.useBackgroundSync");
   Bool saved = present ? Dict_GetBoolPlain(d, FALSE, "roamingVM.useBackgroundSync") : FALSE;
   // RoamingVMMergeShadow loads the shadow from its file and reads the setting there, so it has to
   // be written out; a change in this dictionary alone would have no effect.
   Dict_SetBoolPlain(d, FALSE, "roamingVM.useBackgroundSync");
   Bool ok = Dictionary_WriteFileIO(d, cache->shadowConfig);
   // The steps below rewrite the shadow's file themselves, so this copy is out of date after them
   // and must not be written again.
   Dictionary_Free(d);
   if (!ok) {
      Log("RoamingVM: Unable to update background sync while combining pending disks.\n");
      return Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   // The commit needs a registered session with caches, even though the session has no changes of
   // its own to bring back.
   e = Snapshot_SessionShadow(cache, 4, progressFn, clientData);
   if (!Snapshot_IsSuccess(e)) {
      Log("RoamingVM: Unable to increase shadow level while combining pending disks.\n");
      return e;
   }
   e = RoamingVMCommitAndEndSession(cache, progressFn, clientData);
   if (!Snapshot_IsSuccess(e)) {
      Log("RoamingVM: Unable to commit disks while combining pending disks.\n");
      return e;
   }
   // Loaded afresh to pick up what the commit wrote, including the level of 0; just the one
   // setting is changed in it.
   e = LoadUnlockedShadow(cache, &d, SNAPSHOT_ERROR_SHADOWCORRUPT);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   if (present) {
      Dict_SetBoolPlain(d, saved, "roamingVM.useBackgroundSync");
   } else {
      Dictionary_Unset(d, "roamingVM.useBackgroundSync");
   }
   ok = Dictionary_WriteFileIO(d, cache->shadowConfig);
   Dictionary_Free(d);
   if (!ok) {
      Log("RoamingVM: Unable to restore background sync in shadow config file while "
          "combining pending disks.\n");
      return Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   return Ok();
}

// Copies the policy files from shadow to master without a merge, a session or the configuration.
// Opening may succeed without giving a cache, and then there is nothing to copy.
SnapshotError Snapshot_SessionCommitPolicyFiles(const char *cfgPath)
{
   RoamingVMCache *cache = NULL;
   SnapshotError e = Snapshot_InitRoamingVMCache(cfgPath, FALSE, &cache);
   if (!Snapshot_IsSuccess(e)) {
      Log("SessionCommitPolicyFiles: error opening roaming VM: %d.\n", e.type);
      return e;
   }
   if (cache != NULL) {
      SnapshotStringList *files = NULL;
      // NULL is enough for the dictionary because the runtime files, which need it, are not asked
      // for.
      RoamingVMGetStateFiles(cache, NULL, FALSE, TRUE, &files);
      e = RoamingVMCopyFiles(cache->shadowDir, cache->masterDir, files, TRUE, NULL);
      if (!Snapshot_IsSuccess(e)) {
         Log("SessionCommitPolicyFiles: error copying files: %d.\n", e.type);
      }
      SnapshotListFree(files);
      Snapshot_FreeRoamingVMCache(cache);
   }
   return e;
}

// Carries policy files to the other side after one side was written. The path tells the direction:
// a written master updates the shadow, anything else updates the master.
SnapshotError Snapshot_SessionSyncPolicyFiles(const char *writtenCfgPath)
{
   RoamingVMCache *cache = NULL;
   SnapshotError e = Snapshot_InitRoamingVMCache(writtenCfgPath, FALSE, &cache);
   if (!Snapshot_IsSuccess(e) || cache == NULL) {
      return e;
   }
   // Compared in canonical form, so that two spellings of the same path are recognised as one
   // file.
   char *written = Util_GetCanonicalPath(writtenCfgPath);
   char *master = Util_GetCanonicalPath(cache->masterConfig);
   bool masterWritten = written != NULL && master != NULL && strcmp(written, master) == 0;
   free(written);
   free(master);
   if (masterWritten) {
      /* A user interface writes the master's files: a shadow that holds copies gets the
       * new ones, or the session's next commit would bring the old ones back. */
      if (cache->shadowDir != NULL && File_IsDirectory(cache->shadowDir)) {
         SnapshotStringList *files = NULL;
         RoamingVMGetStateFiles(cache, NULL, FALSE, TRUE, &files);
         e = RoamingVMCopyFiles(cache->masterDir, cache->shadowDir, files, TRUE, NULL);
         if (!Snapshot_IsSuccess(e)) {
            Log("SessionSyncPolicyFiles: error copying files to the shadow: %d.\n", e.type);
         }
         SnapshotListFree(files);
      }
      Snapshot_FreeRoamingVMCache(cache);
      return e;
   }
   // Snapshot_SessionCommitPolicyFiles opens a cache of its own from the same path, so this one is
   // closed first.
   Snapshot_FreeRoamingVMCache(cache);
   return Snapshot_SessionCommitPolicyFiles(writtenCfgPath);
}

// Gives each disk new, unused caches in place of the old ones, which discards the changes not yet
// committed. The session, the level and the configuration file are left as they are.
SnapshotError Snapshot_ResetRoamingVMCaches(RoamingVMCache *cache)
{
   if (cache == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   DictHolder d;
   if (!cache->inProcess) {
      SnapshotError e = LoadUnlockedShadow(cache, &d.d, SNAPSHOT_ERROR_MASTERCORRUPT);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
   }
   // Each step must succeed for all disks before the next begins. After a failure the earlier
   // deletions stand, so the caches may be partly gone.
   if (!RoamingVMForEachDisk(cache, RoamingVMDeleteWriteCache, d.d, NULL, FALSE, TRUE, FALSE)) {
      Log("RoamingVM: unable to discard write cache,\n");
      return Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   if (!RoamingVMForEachDisk(cache, RoamingVMDeleteReadCache, d.d, NULL, FALSE, TRUE, FALSE)) {
      Log("RoamingVM: unable to delete read cache.\n");
      return Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   if (!RoamingVMForEachDisk(cache, RoamingVMCreateDiskCaches, d.d, NULL, FALSE, TRUE, FALSE)) {
      Log("RoamingVM: Failed to create disk caches.\n");
      return Err(SNAPSHOT_ERROR_SHADOWWRITE);
   }
   return Ok();
}

// Hands the keys to an open cache and then does the work that had to wait for them. A NULL
// keyLocator leaves the cache's key state as it is, whereas a NULL userRing removes the ring it
// has.
SnapshotError UnlockRoamingVM(RoamingVMCache *cache, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing)
{
   if (cache == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   if (keyLocator != NULL) {
      char *text = NULL;
      size_t len = 0;
      // The keys travel from one locator state to the other as exported text, which this function
      // owns and frees before it looks at the result of the import.
      if (KeyLocator_ExportCache(keyLocator, &text, &len) != KEYLOCATOR_SUCCESS) {
         Log("UnlockRoamingVM: unable to export keys\n");
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
      KeyLocatorError ke = KeyLocator_ImportCache(cache->keyLocatorState, text, len);
      if (text != NULL) {
         memset(text, 0, len);
         free(text);
      }
      if (ke != KEYLOCATOR_SUCCESS) {
         Log("UnlockRoamingVM: unable to import keys\n");
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   // The old ring goes before the new one is cloned, so userRing must not be the cache's own ring.
   if (cache->userRing != NULL) {
      KeySafeUserRing_Destroy(cache->userRing);
      cache->userRing = NULL;
   }
   // The cache gets its own clone and the caller keeps userRing. If cloning fails, the cache is
   // left without a ring.
   if (userRing != NULL && KeySafeUserRing_Clone(userRing, &cache->userRing) != KEYSAFE_SUCCESS) {
      cache->userRing = NULL;
      Log("UnlockRoamingVM: unable to clone keyring\n");
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   // A mount point fix put off while the VM was locked can now reach the disks.
   return RoamingVMFixMountPoint(cache);
}

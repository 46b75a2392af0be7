/*
 * Deleting snapshots and consolidating the disk runs they leave behind: a deletion
 * removes the node and what nothing else needs at once (the metadata is written before
 * any file goes); a consolidation combines each run of disks that no snapshot owns into
 * the oldest disk of the run and repoints what referred to the run, either here for a VM
 * that is not running or, one run at a time, by the VM process on its own open chain.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "diskLib.h"
#include "diskLibCombine.h"
#include "diskLibCreate.h"
#include "file.h"
#include "fileLock.h"
#include "keySafe.h"
#include "log.h"
#include "snapshotInt.h"
#include "str.h"
#include "vm_assert.h"

/* ---------------------------------------------------------------------------------- */
/* Deleting */

SnapshotError SnapshotDeleteNode(SnapshotTreeNode *node, void *deleteData)
{
   SnapshotDeleteData *dd = static_cast<SnapshotDeleteData *>(deleteData);
   SnapshotConfigInfo *info = dd->info;
   if (node->clones != NULL) {
      Warning("SNAPSHOT: Deleting a snapshot with these depending clones:\n");
      for (SnapshotStringList *c = node->clones; c != NULL; c = c->next) {
         Warning("SNAPSHOT: '%s'\n", c->text);
      }
   }
   char *state = NULL, *mem = NULL;
   FileLockToken *lock = NULL;
   bool keepState = false;
   if (SnapshotFindFile(info, node->fileName, &state)) {
      bool suspend = info->vmState != NULL && File_IsSameFile(state, info->vmState);
      if ((!dd->deleteState && suspend) || !SnapshotMayRemoveFile(info, state)) {
         /*
          * It stays the VM's suspend state and no longer belongs to a snapshot; a file
          * named outside the VM directory stays too, untouched and unlocked.
          */
         keepState = true;
         if (suspend) {
            info->vmStateReadOnly = FALSE;
         }
      } else {
         if (info->vmState != NULL && File_IsSameFile(state, info->vmState)) {
            /*
             * The suspend state goes with the snapshot: the VM must not keep naming a
             * file that is about to be deleted, so it is powered off from now on.
             */
            free(info->vmState);
            info->vmState = NULL;
            info->vmStateReadOnly = FALSE;
         }
         mem = SnapshotGetMainMemFileName(state);
         int err = 0;
         lock = mem != NULL ? FileLock_Lock(mem, FALSE, 2500, &err) : NULL;
         if (lock == NULL) {
            SnapshotError e = err == EPERM          ? Err(SNAPSHOT_ERROR_NOPERM)
                              : err == ENAMETOOLONG ? SnapshotError_Make(SNAPSHOT_ERROR_FILEIO,
                                                                         FILEIO_FILE_NAME_TOO_LONG)
                              : err != 0 ? SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR)
                                         : Err(SNAPSHOT_ERROR_LOCKED);
            Log("SNAPSHOT: SnapshotDeleteNode failed: %s (%d)\n", Snapshot_Err2String(e),
                e.type);
            free(state);
            free(mem);
            return e;
         }
      }
   }
   SnapshotStringList *disks = NULL, *replo = NULL;
   if (node->firstChild == NULL && node != info->current) {
      disks = SnapshotGetDeletableDisks(info, node);
   }
   if (node->type < SNAPSHOT_TYPE_SCREENSHOT) {
      replo = SnapshotGetDeletableReploFiles(info, node);
   }
   if (info->current == node) {
      info->current = node->parent != info->root ? node->parent : NULL;
   }
   SnapshotTreeNodeRemove(node);
   SnapshotError e = SnapshotConfigInfoWrite(info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotDeleteNode failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   } else {
      if (state != NULL && !keepState) {
         if (File_UnlinkIfExists(state) != 0) {
            Log("SNAPSHOT: Failed to delete file '%s'\n", state);
         }
         if (mem != NULL && SnapshotMayRemoveFile(info, mem) &&
             File_UnlinkIfExists(mem) != 0) {
            Log("SNAPSHOT: Failed to delete mainMem file '%s'\n", mem);
         }
      }
      for (SnapshotStringList *r = replo; r != NULL; r = r->next) {
         if (SnapshotMayRemoveFile(info, r->text) && File_UnlinkIfExists(r->text) != 0) {
            Log("SNAPSHOT: Failed to delete replo log '%s'\n", r->text);
         }
      }
      for (SnapshotStringList *d = disks; d != NULL; d = d->next) {
         if (SnapshotMayRemoveDisk(info, d->text, FALSE, TRUE, NULL)) {
            Log("SNAPSHOT: Deleting '%s'.\n", d->text);
            DiskLib_Unlink(d->text, NULL);
         }
      }
   }
   if (lock != NULL) {
      FileLock_Unlock(mem, lock);
   }
   SnapshotListFree(disks);
   SnapshotListFree(replo);
   free(state);
   free(mem);
   return e;
}

static SnapshotError CollectUID(SnapshotTreeNode *node, void *data)
{
   static_cast<std::vector<uint32> *>(data)->push_back(node->uid);
   return Ok();
}

static bool ReploOrphaned(SnapshotConfigInfo *info, const SnapshotReplo *r)
{
   SnapshotReploRef *start = info->reploRefs;
   SnapshotReploRef *ref = start;
   if (ref != NULL) {
      do {
         if (ref->fileName != NULL && strcmp(ref->fileName, r->fileName) == 0) {
            return ref->count == 0;
         }
         ref = ref->next;
      } while (ref != NULL && ref != start);
   }
   return true;
}

SnapshotError SnapshotDelete(SnapshotConfigInfo *info, const uint32 *uids, int32 count,
                             Bool deleteDescendants, Bool deleteState)
{
   if (info->templateVM) {
      return Err(SNAPSHOT_ERROR_TEMPLATE);
   }
   for (int32 i = 0; i < count; i++) {
      Log("SNAPSHOT: SnapshotDelete '%s' : %d\n", info->cfgFilename ? info->cfgFilename : "",
          (int)uids[i]);
      if (uids[i] == 0) {
         return Err(SNAPSHOT_ERROR_INVAL);
      }
      if (SnapshotFindNode(info->root, uids[i]) == NULL) {
         return Err(SNAPSHOT_ERROR_NOTFOUND);
      }
   }
   SnapshotDeleteData dd = {info, deleteState};
   SnapshotError e = Ok();
   for (int32 i = 0; i < count && Snapshot_IsSuccess(e); i++) {
      SnapshotTreeNode *n = SnapshotFindNode(info->root, uids[i]);
      if (n == NULL) {
         continue;
      }
      if (n->type == SNAPSHOT_TYPE_SCREENSHOT) {
         SnapshotRemoveNodeFile(info, n);
         continue;
      }
      if (deleteDescendants && n->firstChild != NULL) {
         std::vector<uint32> below;
         SnapshotTreeIterate(n->firstChild, CollectUID, &below);
         /* Deepest first: each then goes as a leaf and takes the disks only it used. */
         for (auto it = below.rbegin(); it != below.rend() && Snapshot_IsSuccess(e); ++it) {
            SnapshotTreeNode *d = SnapshotFindNode(info->root, *it);
            if (d == NULL) {
               continue;
            }
            e = d->type == SNAPSHOT_TYPE_SCREENSHOT ? (SnapshotRemoveNodeFile(info, d), Ok())
                                                    : SnapshotDeleteNode(d, &dd);
         }
      }
      if (Snapshot_IsSuccess(e)) {
         e = SnapshotDeleteNode(n, &dd);
      }
   }
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   std::vector<SnapshotTreeNode *> orphans;
   std::vector<SnapshotTreeNode *> stack;
   if (info->root != NULL) {
      stack.push_back(info->root);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      if (n->type == SNAPSHOT_TYPE_SCREENSHOT) {
         for (int r = 0; r < n->numReplo; r++) {
            if (n->replo[r].fileName != NULL && ReploOrphaned(info, &n->replo[r])) {
               orphans.push_back(n);
               break;
            }
         }
      }
      for (SnapshotTreeNode *c = n->firstChild; c != NULL; c = c->nextSibling) {
         stack.push_back(c);
      }
   }
   for (SnapshotTreeNode *o : orphans) {
      SnapshotRemoveNodeFile(info, o);
   }
   info->needConsolidate = TRUE;
   return Ok();
}

SnapshotError Snapshot_Delete(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, const uint32 *uids,
                              int32 count, Bool deleteDescendants, Bool deleteState)
{
   if (cfgPath == NULL || uids == NULL || count <= 0) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadExpanded(cfgPath, keyLocator, userRing, isKYRN,
                                                    TRUE, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotDelete(info, uids, count, deleteDescendants, deleteState);
      if (Snapshot_IsSuccess(e)) {
         e = SnapshotConfigInfoWrite(info);
      }
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: Delete failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* Finding the runs */

static bool IsBoundary(const SnapshotDiskTreeNode *n)
{
   const SnapshotDiskTreeNode *c = n->firstChild;
   return n->fileName == NULL || n->owner != NULL || n->isCache || c == NULL ||
          c->nextSibling != NULL || (c->owner != NULL && c->owner->clones != NULL);
}

static void FillArray(SnapshotDiskTreeNode *disk, SnapshotDiskTreeNode *pendingTo,
                      std::vector<SnapshotConsolidatePair> *pairs)
{
   for (SnapshotDiskTreeNode *n = disk; n != NULL; n = n->nextSibling, pendingTo = NULL) {
      if (IsBoundary(n)) {
         if (pendingTo != NULL) {
            pairs->push_back({n, pendingTo});
         }
         FillArray(n->firstChild, NULL, pairs);
      } else {
         FillArray(n->firstChild, pendingTo != NULL ? pendingTo : n, pairs);
      }
   }
}

static SnapshotError CollectPairs(SnapshotConfigInfo *info, SnapshotDiskTreeNode **root,
                                  std::vector<SnapshotConsolidatePair> *pairs)
{
   SnapshotError e = SnapshotDiskTreeBuildDefault(info, root);
   if (Snapshot_IsSuccess(e)) {
      FillArray(*root, NULL, pairs);
   }
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* After a combine */

SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info,
                                           SnapshotDiskTreeNode *from,
                                           SnapshotDiskTreeNode *to)
{
   if (from->owner != NULL) {
      SnapshotTreeNode *o = from->owner;
      for (int i = 0; i < o->numDisks; i++) {
         if (o->disks[i].fileName != NULL &&
             (strcmp(o->disks[i].fileName, from->fileName) == 0 ||
              File_IsSameFile(o->disks[i].fileName, from->fileName))) {
            free(o->disks[i].fileName);
            o->disks[i].fileName = Dup(to->fileName);
         }
      }
   }
   for (SnapshotDiskTreeNode *c = from->firstChild; c != NULL; c = c->nextSibling) {
      DiskLibError de = DiskLib_Reparent(c->fileName, to->fileName, info->allDataKeysRing);
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT:SnapshotFixDisksAfterCombine: Failed to reparent '%s' with '%s': %s "
             "(%d)", c->fileName, to->fileName, DiskLib_Err2String(de), (int)de);
         return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
      }
   }
   SnapshotError e = SnapshotConfigInfoWrite(info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   for (SnapshotDiskTreeNode *n = to->firstChild; n != NULL; n = n->firstChild) {
      DiskLib_Unlink(n->fileName, info->allDataKeysRing);
      if (n == from) {
         break;
      }
   }
   return Ok();
}

/* ---------------------------------------------------------------------------------- */
/* Consolidating a VM that is not running */

static SnapshotError OpenFailed(const char *path, DiskLibError de)
{
   Log("SNAPSHOT: SnapshotCombineDisks: Failed to open disk '%s': %s (%d).\n", path,
       DiskLib_Err2String(de), (int)de);
   if ((de & 0xff) == 8 && (de & 0xF000) == 0x4000) {
      return Err(SNAPSHOT_ERROR_DISKLOCKED);
   }
   return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
}

static SnapshotError CombinePair(SnapshotConfigInfo *info, const SnapshotConsolidatePair &pair,
                                 SnapshotProgressData *progress)
{
   uint32 flags = info->ftRole != 0 ? 88 : 24;
   DiskHandle chain = NULL;
   uint32 links = 0;
   SnapshotError e = Ok();
   for (SnapshotDiskTreeNode *n = pair.to; n != NULL; n = n->firstChild) {
      DiskHandle h = NULL;
      DiskLibError de = DiskLib_Open(n->fileName, flags, info->allDataKeysRing, &h);
      if (DiskLib_IsFailure(de)) {
         e = OpenFailed(n->fileName, de);
         break;
      }
      if (chain != NULL) {
         de = DiskLib_Attach(chain, h);
         if (DiskLib_IsFailure(de)) {
            Log("SNAPSHOT: SnapshotCombineDisks: Failed to attach disks: %s (%d).\n",
                DiskLib_Err2String(de), (int)de);
            DiskLib_Close(h);
            e = SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
            break;
         }
      }
      chain = h;
      links++;
      if (n == pair.from) {
         break;
      }
   }
   if (Snapshot_IsSuccess(e)) {
      DiskLibError de = DiskLib_Combine(chain, 0, links,
                                        progress != NULL ? SnapshotDiskProgress : NULL,
                                        progress);
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT: SnapshotCombineDisks: Failed to combine: %s (%d).\n",
             DiskLib_Err2String(de), (int)de);
         e = SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
      }
   }
   if (!Snapshot_IsSuccess(e) && e.type != SNAPSHOT_ERROR_DISKLIB) {
      Log("SNAPSHOT: SnapshotCombineDisks failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   }
   if (chain != NULL) {
      DiskLib_Close(chain);
   }
   return e;
}

SnapshotError Snapshot_Consolidate(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                   struct KeySafeUserRing *userRing,
                                   SnapshotProgressFunc progressFn, void *clientData)
{
   if (cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: Consolidate failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   SnapshotDiskTreeNode *root = NULL;
   std::vector<SnapshotConsolidatePair> pairs;
   e = CollectPairs(info, &root, &pairs);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotConsolidate failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   }
   SnapshotProgressData progress = {progressFn, clientData, (int32)pairs.size(), 0};
   for (size_t i = 0; Snapshot_IsSuccess(e) && i < pairs.size(); i++) {
      Log("SNAPSHOT: Consolidating from '%s' to '%s'.\n", pairs[i].from->fileName,
          pairs[i].to->fileName);
      e = CombinePair(info, pairs[i], progressFn != NULL ? &progress : NULL);
      if (Snapshot_IsSuccess(e)) {
         e = SnapshotFixDisksAfterCombine(info, pairs[i].from, pairs[i].to);
         progress.diskIndex++;
      }
      if (!Snapshot_IsSuccess(e)) {
         Log("SNAPSHOT: SnapshotConsolidate failed: %s (%d)\n", Snapshot_Err2String(e),
             e.type);
      }
   }
   if (Snapshot_IsSuccess(e)) {
      info->needConsolidate = FALSE;
      e = SnapshotConfigInfoWrite(info);
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: Consolidate failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   }
   SnapshotDiskTreeFree(root);
   SnapshotConfigInfoFree(info);
   return e;
}

int32 Snapshot_CountConsolidateItems(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                     struct KeySafeUserRing *userRing)
{
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL ||
       !Snapshot_IsSuccess(
          SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_SHARED, &info))) {
      return -1;
   }
   SnapshotDiskTreeNode *root = NULL;
   std::vector<SnapshotConsolidatePair> pairs;
   SnapshotError e = CollectPairs(info, &root, &pairs);
   SnapshotDiskTreeFree(root);
   SnapshotConfigInfoFree(info);
   return Snapshot_IsSuccess(e) ? (int32)pairs.size() : -1;
}

/* ---------------------------------------------------------------------------------- */
/* Consolidating inside the VM process */

void Snapshot_FreeConsolidateWorkItem(SnapshotConsolidateWorkItem *item)
{
   if (item == NULL) {
      return;
   }
   free(item->cfgPath);
   if (item->dataKeys != NULL) {
      KeySafeUserRing_Destroy(item->dataKeys);
   }
   for (int32 i = 0; i < item->numChain; i++) {
      free(item->chain[i]);
   }
   free(item->chain);
   free(item->deviceName);
   free(item);
}

SnapshotError Snapshot_GetConsolidateList(const char *cfgPath,
                                          struct KeyLocatorState *keyLocator,
                                          struct KeySafeUserRing *userRing,
                                          SnapshotConsolidateWorkItem **out)
{
   if (cfgPath == NULL || out == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *out = NULL;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: GetConsolidateList failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   SnapshotConsolidateWorkItem *item =
      static_cast<SnapshotConsolidateWorkItem *>(calloc(1, sizeof *item));
   VERIFY(item != NULL);
   item->keyLocator = keyLocator;
   item->userRing = userRing;
   SnapshotDiskTreeNode *root = NULL;
   std::vector<SnapshotConsolidatePair> pairs;
   e = CollectPairs(info, &root, &pairs);
   if (Snapshot_IsSuccess(e) && info->allDataKeysRing != NULL) {
      KeySafeError ke = KeySafeUserRing_Clone(info->allDataKeysRing, &item->dataKeys);
      if (ke != KEYSAFE_SUCCESS) {
         Log("SNAPSHOT: ConsolidateWorkItemGet: Failed to clone data keys: %s.\n",
             KeySafe_Err2String(ke));
         e = Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   if (Snapshot_IsSuccess(e) && !pairs.empty()) {
      const SnapshotConsolidatePair &pair = pairs[0];
      SnapshotDiskTreeNode *start = pair.from;
      SnapshotTreeNode *cs = info->currentState;
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         uint32 steps = 0;
         SnapshotDiskTreeNode *a = cs->disks[i].diskTreeNode;
         for (; a != NULL && a != pair.from; a = a->parent) {
            steps++;
         }
         if (a == pair.from && steps > 0) {
            start = cs->disks[i].diskTreeNode;
            item->currentChain = TRUE;
            item->fromIndex = steps;
            item->deviceName = Dup(cs->disks[i].node);
            break;
         }
      }
      std::vector<char *> chain;
      for (SnapshotDiskTreeNode *n = start; n != NULL; n = n->parent) {
         chain.push_back(Dup(n->fileName));
         if (n == pair.to) {
            break;
         }
      }
      int32 links = 0;
      for (SnapshotDiskTreeNode *n = pair.from; n != NULL; n = n->parent) {
         links++;
         if (n == pair.to) {
            break;
         }
      }
      item->chain = static_cast<char **>(calloc(chain.size(), sizeof(char *)));
      VERIFY(item->chain != NULL);
      memcpy(item->chain, chain.data(), chain.size() * sizeof(char *));
      item->numChain = (int32)chain.size();
      item->linkCount = links;
      item->hasWork = TRUE;
      item->cfgPath = Dup(cfgPath);
   }
   SnapshotDiskTreeFree(root);
   SnapshotConfigInfoFree(info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: GetConsolidateList failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      Snapshot_FreeConsolidateWorkItem(item);
      return e;
   }
   *out = item;
   return e;
}

uint32 SnapshotConsolidateOpenDisks(SnapshotConsolidateWorkItem *item, uint32 openFlags,
                                    DiskHandle *handle)
{
   *handle = NULL;
   DiskLibError de = DiskLib_MakeError(1, 0);
   if (item == NULL || item->cfgPath == NULL || (openFlags & 2) != 0) {
      if (item != NULL) {
         item->lastResult = de;
      }
      return de;
   }
   DiskHandle chain = NULL;
   de = DiskLib_MakeError(0, 0);
   for (int32 i = 0; i < item->numChain; i++) {
      uint32 flags = openFlags;
      if (i > 0) {
         flags |= DISKLIB_OPEN_RDONLY;
      }
      if (i > 0 && i == item->numChain - 2) {
         flags &= ~(uint32)DISKLIB_OPEN_RDONLY;
      }
      if (i > 0 && i == item->numChain - 1) {
         flags = (flags & ~(uint32)DISKLIB_OPEN_RDONLY) | DISKLIB_OPEN_FOLLOW_PARENT;
      }
      DiskHandle h = NULL;
      de = DiskLib_Open(item->chain[i], flags, item->dataKeys, &h);
      if (DiskLib_IsSuccess(de) && chain != NULL) {
         de = DiskLib_Attach(h, chain);
         if (DiskLib_IsFailure(de)) {
            DiskLib_Close(h);
         }
      }
      if (DiskLib_IsFailure(de)) {
         break;
      }
      if (chain == NULL) {
         chain = h;
      }
   }
   if (DiskLib_IsFailure(de)) {
      Log("SNAPSHOT: SnapshotConsolidateOpenDisks failed: %s.\n", DiskLib_Err2String(de));
      if (chain != NULL) {
         DiskLib_Close(chain);
      }
   } else {
      *handle = chain;
   }
   item->lastResult = de;
   return de;
}

SnapshotError Snapshot_ConsolidateWorkItemDone(SnapshotConsolidateWorkItem *item)
{
   if (item == NULL || item->cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoLoad(item->cfgPath, item->keyLocator, item->userRing,
                                            SNAPSHOT_LOCK_EXCLUSIVE, &info);
   SnapshotDiskTreeNode *root = NULL;
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotDiskTreeBuildDefault(info, &root);
   }
   if (Snapshot_IsSuccess(e)) {
      const char *fromName = item->chain[item->currentChain ? item->fromIndex : 0];
      SnapshotDiskTreeNode *from = SnapshotDiskTreeFind(root, fromName);
      SnapshotDiskTreeNode *to = SnapshotDiskTreeFind(root, item->chain[item->numChain - 1]);
      e = from == NULL || to == NULL ? Err(SNAPSHOT_ERROR_NOTFOUND)
                                     : SnapshotFixDisksAfterCombine(info, from, to);
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: ConsolidateWorkItemDone failed: %s (%d)\n", Snapshot_Err2String(e),
          e.type);
   }
   SnapshotDiskTreeFree(root);
   SnapshotConfigInfoFree(info);
   return e;
}

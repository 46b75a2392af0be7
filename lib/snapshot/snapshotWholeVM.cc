/*
 * Smaller operations on a VM as a whole: listing a snapshot's disks, finding which state
 * uses a disk, exporting the metadata texts, finding and repointing a file the VM cannot
 * use, setting the suspend file and defragmenting one disk's chain.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCombine.h"
#include "diskLibDB.h"
#include "file.h"
#include "log.h"
#include "snapshotInt.h"
#include "snapshotWholeVM.h"
#include "vm_assert.h"


void Snapshot_FreeFailedFile(SnapshotFailedFile *failed)
{
   SnapshotFreeFailedFile(failed);
   free(failed);
}

SnapshotError SnapshotGetDisks(SnapshotConfigInfo *info, uint32 uid,
                               SnapshotStringList **devices, SnapshotStringList **files,
                               int32 *count)
{
   SnapshotTreeNode *node = uid == 0 ? info->currentState : SnapshotFindNode(info->root, uid);
   if (node == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   for (int i = 0; i < node->numDisks; i++) {
      if (devices != NULL) {
         SnapshotListPrepend(devices, node->disks[i].node ? node->disks[i].node : "");
      }
      char *full = File_FullPath(node->disks[i].fileName ? node->disks[i].fileName : "");
      SnapshotListPrepend(files, full != NULL ? full : node->disks[i].fileName);
      free(full);
   }
   if (count != NULL) {
      *count = node->numDisks;
   }
   return Ok();
}

SnapshotError Snapshot_GetDisks(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, uint32 uid,
                                SnapshotStringList **devices, SnapshotStringList **files,
                                int32 *count)
{
   if (cfgPath == NULL || files == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadExpanded(cfgPath, keyLocator, userRing, FALSE, TRUE,
                                                    SNAPSHOT_LOCK_SHARED, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetDisks(info, uid, devices, files, count);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_GetDisksFromBuffers(const char *cfgText, const char *vmsdText,
                                           uint32 uid, SnapshotStringList **devices,
                                           SnapshotStringList **files, int32 *count)
{
   if (cfgText == NULL || vmsdText == NULL || files == NULL || uid == 0) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadFromBuffers(cfgText, vmsdText, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetDisks(info, uid, devices, files, count);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_FindDiskUser(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                    struct KeySafeUserRing *userRing, const char *diskPath,
                                    Bool *used, Bool *usedByCurrent, int32 *count)
{
   if (cfgPath == NULL || diskPath == NULL || used == NULL || usedByCurrent == NULL ||
       count == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadExpanded(cfgPath, keyLocator, userRing, FALSE, TRUE,
                                                    SNAPSHOT_LOCK_NONE, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   struct Find {
      const char *path;
      SnapshotTreeNode *found;
      int32 nodes;
   } f = {diskPath, NULL, 0};
   auto visit = [](SnapshotTreeNode *n, void *d) -> SnapshotError {
      Find *f = static_cast<Find *>(d);
      f->nodes++;
      for (int i = 0; i < n->numDisks; i++) {
         if (n->disks[i].fileName != NULL && File_IsSameFile(n->disks[i].fileName, f->path)) {
            f->found = n;
         }
      }
      return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
   };
   SnapshotTreeIterate(info->root, visit, &f);
   if (info->currentState != NULL) {
      visit(info->currentState, &f);
   }
   *used = f.found != NULL;
   *usedByCurrent = f.found != NULL && f.found == info->currentState;
   *count = f.nodes - 1;
   SnapshotConfigInfoFree(info);
   return Ok();
}

SnapshotError Snapshot_GetConfigBuffers(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                        struct KeySafeUserRing *userRing, char **cfgText,
                                        size_t *cfgLength, char **vmsdText, size_t *vmsdLength)
{
   if (cfgPath == NULL || cfgText == NULL || cfgLength == NULL || vmsdText == NULL ||
       vmsdLength == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoRead(cfgPath, keyLocator, userRing, FALSE,
                                            SNAPSHOT_LOCK_SHARED, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoWriteToBuffers(info, cfgText, cfgLength, vmsdText, vmsdLength);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_SetSuspendFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, const char *suspendPath,
                                      Bool readOnly)
{
   if (cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoRead(cfgPath, keyLocator, userRing, FALSE,
                                            SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoResolvePaths(info);
   }
   if (Snapshot_IsSuccess(e)) {
      free(info->vmState);
      info->vmState = Dup(suspendPath);
      info->vmStateReadOnly = readOnly;
      info->cfgDict.dirty = TRUE;
      e = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_Defragment(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                  struct KeySafeUserRing *userRing, const char *device,
                                  uint32 threshold, SnapshotProgressFunc progress,
                                  void *clientData)
{
   if (cfgPath == NULL || device == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotDiskTreeNode *tree = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_SHARED, &info);
   if (Snapshot_IsSuccess(e)) {
      SnapshotDiskTreeOptions o;
      memset(&o, 0, sizeof o);
      o.stopAtSentinels = TRUE;
      o.stopAtHttp = TRUE;
      o.openCurrentWritable = TRUE;
      e = SnapshotDiskTreeBuild(info, &o, &tree);
   }
   SnapshotDiskTreeNode *start = NULL;
   if (Snapshot_IsSuccess(e)) {
      SnapshotTreeNode *cs = info->currentState;
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         if (cs->disks[i].node != NULL && strcasecmp(cs->disks[i].node, device) == 0) {
            start = SnapshotDiskTreeFind(tree, cs->disks[i].fileName);
            break;
         }
      }
      if (start == NULL) {
         e = Err(SNAPSHOT_ERROR_NOTFOUND);
      }
   }
   std::vector<DiskHandle> kept;
   for (SnapshotDiskTreeNode *n = start; Snapshot_IsSuccess(e) && n != NULL; n = n->parent) {
      if (n->fileName == NULL) {
         continue;
      }
      DiskHandle h = NULL;
      DiskLibError de = DiskLib_Open(n->fileName, 24, info->allDataKeysRing, &h);
      uint32 frag = 0;
      if (DiskLib_IsSuccess(de)) {
         de = DiskLib_GetFragmentation(h, &frag);
      }
      if (DiskLib_IsFailure(de)) {
         if (h != NULL) {
            DiskLib_Close(h);
         }
         e = SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
         break;
      }
      if (frag > threshold) {
         kept.push_back(h);
      } else {
         DiskLib_Close(h);
      }
   }
   SnapshotProgressData pd = {progress, clientData, (int32)kept.size(), 0};
   const char *oldTmp = diskLibMiscOptions.tmpDir;
   diskLibMiscOptions.tmpDir = info != NULL ? info->workingDir : NULL;
   for (size_t i = 0; Snapshot_IsSuccess(e) && i < kept.size(); i++) {
      pd.diskIndex = (int32)i;
      DiskLibError de =
         DiskLib_Defragment(kept[i], progress != NULL ? SnapshotDiskProgress : NULL, &pd);
      if (DiskLib_IsFailure(de)) {
         Log("Defragment error: %s (%d).\n", DiskLib_Err2String(de), (int)de);
         e = SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
      }
   }
   diskLibMiscOptions.tmpDir = oldTmp;
   for (DiskHandle h : kept) {
      DiskLib_Close(h);
   }
   SnapshotDiskTreeFree(tree);
   SnapshotConfigInfoFree(info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: Defragment failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   }
   return e;
}

SnapshotError Snapshot_FindMissingFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                       struct KeySafeUserRing *userRing, Bool openWritable,
                                       SnapshotFailedFile **out)
{
   if (cfgPath == NULL || out == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *out = NULL;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoRead(cfgPath, keyLocator, userRing, FALSE,
                                            SNAPSHOT_LOCK_SHARED, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   SnapshotFailedFile *rec = static_cast<SnapshotFailedFile *>(calloc(1, sizeof *rec));
   VERIFY(rec != NULL);
   for (SnapshotStringList *c = info->cloneOf; c != NULL; c = c->next) {
      if (c->text != NULL && !File_Exists(c->text)) {
         rec->kind = 2;
         rec->fileName = Dup(c->text);
         e = Err(SNAPSHOT_ERROR_NOTFOUND);
         break;
      }
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoExpandDisks(info, FALSE, rec);
      if (!Snapshot_IsSuccess(e)) {
         rec->kind = 0;
      }
   }
   if (Snapshot_IsSuccess(e)) {
      struct Check {
         SnapshotConfigInfo *info;
         SnapshotFailedFile *rec;
      } c = {info, rec};
      e = SnapshotTreeIterate(
         info->root,
         [](SnapshotTreeNode *n, void *d) -> SnapshotError {
            Check *c = static_cast<Check *>(d);
            if (n->fileName == NULL) {
               return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
            }
            char *full = NULL;
            bool found = SnapshotFindFile(c->info, n->fileName, &full);
            free(full);
            if (found) {
               return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
            }
            if (n->type <= 2) {
               c->rec->kind = 1;
               free(c->rec->fileName);
               c->rec->fileName = Dup(n->fileName);
               return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
            }
            Log("SNAPSHOT: Cannot find screenshot image '%s'.\n", n->fileName);
            return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
         },
         &c);
   }
   if (Snapshot_IsSuccess(e)) {
      SnapshotDiskTreeOptions o;
      memset(&o, 0, sizeof o);
      o.stopAtHttp = TRUE;
      o.openCurrentWritable = openWritable;
      o.failedFile = rec;
      SnapshotDiskTreeNode *tree = NULL;
      e = SnapshotDiskTreeBuild(info, &o, &tree);
      SnapshotDiskTreeFree(tree);
   }
   SnapshotConfigInfoFree(info);
   uint32 cls = e.detail & 0xff;
   bool keep = e.type == SNAPSHOT_ERROR_NOTFOUND || e.type == SNAPSHOT_ERROR_NOPERM ||
               e.type == SNAPSHOT_ERROR_DUPLICATEDISK ||
               (e.type == SNAPSHOT_ERROR_DISKLIB && (cls == 25 || cls == 38));
   if (keep) {
      *out = rec;
   } else {
      SnapshotFreeFailedFile(rec);
      free(rec);
   }
   return e;
}

SnapshotError Snapshot_RelocateFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                    struct KeySafeUserRing *userRing,
                                    const SnapshotFailedFile *record, const char *newPath)
{
   if (cfgPath == NULL || record == NULL || newPath == NULL || record->fileName == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   if (!File_IsFullPath(newPath) || !File_Exists(newPath)) {
      return Err(SNAPSHOT_ERROR_NOTPATH);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoRead(cfgPath, keyLocator, userRing, FALSE,
                                            SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   if (record->kind == 2) {
      for (SnapshotStringList *c = info->cloneOf; c != NULL; c = c->next) {
         if (c->text != NULL && strcmp(c->text, record->fileName) == 0) {
            free(c->text);
            c->text = Dup(newPath);
         }
      }
   } else {
      struct Repl {
         const char *from, *to;
      } r = {record->fileName, newPath};
      auto visit = [](SnapshotTreeNode *n, void *d) -> SnapshotError {
         Repl *r = static_cast<Repl *>(d);
         for (int i = 0; i < n->numDisks; i++) {
            if (n->disks[i].fileName != NULL && strcmp(n->disks[i].fileName, r->from) == 0) {
               free(n->disks[i].fileName);
               n->disks[i].fileName = Dup(r->to);
            }
         }
         return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
      };
      SnapshotTreeIterate(info->root, visit, &r);
      if (info->currentState != NULL) {
         visit(info->currentState, &r);
      }
   }
   char *dir = NULL;
   File_GetPathName(newPath, &dir, NULL);
   char *search = File_PrependToSearchPath(info->fileSearchPath, dir);
   free(dir);
   free(info->fileSearchPath);
   info->fileSearchPath = search;
   info->cfgDict.dirty = TRUE;
   info->vmsdDict.dirty = TRUE;
   e = SnapshotConfigInfoWrite(info);
   SnapshotConfigInfoFree(info);
   return e;
}

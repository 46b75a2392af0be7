/*
 * Roaming VMs, one disk at a time: the read and write caches a session stacks on each
 * master disk, bringing a write cache back (combined into the master's disk, or cloned
 * beside it as a pending link), combining pending links oldest first, and the disk
 * entries of a shadow written back as the master's. Each callback works on one disk and
 * records names in the dictionary of the configuration being changed; the walk over a
 * VM's disks is here too.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "diskLibCombine.h"
#include "diskLibCreate.h"
#include "file.h"
#include "fileLock.h"
#include "log.h"
#include "snapshotRoamingInt.h"
#include "str.h"
#include "vm_assert.h"

/* Open flags of the disk library as the roaming code uses them. */
enum {
   OPEN_SIZE = 5,          /* information only, read-only: sizing one link */
   OPEN_CREATE_CACHES = 11, /* information, the chain, locked: a parent of a new cache */
   OPEN_SET_ROOT = 42,     /* the chain, locked, synchronous: a disk set's root */
   OPEN_SET_RC = 152,      /* a read-cache link (needs write access), locked, buffered */
   OPEN_SET_WC = 24,       /* locked, buffered: a disk set's write cache */
   OPEN_CLONE_WC = 26,     /* the chain, locked, buffered: a write cache to clone */
   OPEN_PENDING_PAIR = 40, /* locked, synchronous: the two links of a pending combine */
};
static_assert(OPEN_SET_ROOT == (DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_SYNC),
              "root flags");
static_assert(OPEN_SET_RC == (DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READCACHE),
              "read-cache flags");

namespace {

struct DiskSet {
   char *fileName = NULL;
   char *rcPath = NULL;
   char *wcPath = NULL;
   DiskHandle root = NULL;
   DiskHandle rc = NULL;
   DiskHandle wc = NULL;
   DiskLibInfo *rootInfo = NULL;
};

void FreeDiskSet(DiskSet *s)
{
   if (s->rootInfo != NULL) {
      DiskLib_FreeInfo(s->rootInfo);
   }
   if (s->wc != NULL) {
      DiskLib_Close(s->wc);
   }
   if (s->rc != NULL) {
      DiskLib_Close(s->rc);
   }
   if (s->root != NULL) {
      DiskLib_Close(s->root);
   }
   free(s->fileName);
   free(s->rcPath);
   free(s->wcPath);
   *s = DiskSet();
}

Bool OpenDiskSet(RoamingVMCache *cache, Dictionary *dict, const char *device, DiskSet *s)
{
   s->fileName = RoamingVMGetString(cache, dict, 0, NULL, "%s.fileName", device);
   s->rcPath = RoamingVMGetString(cache, dict, 0, NULL, "%s.rcFileName", device);
   s->wcPath = RoamingVMGetString(cache, dict, 0, NULL, "%s.wcFileName", device);
   if (s->fileName == NULL || s->rcPath == NULL || s->wcPath == NULL) {
      Log("Failed to read file names from shadow config file.\n");
      FreeDiskSet(s);
      return FALSE;
   }
   DiskLibError de = DiskLib_Open(s->fileName, OPEN_SET_ROOT, cache->userRing, &s->root);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open root disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      s->root = NULL;
      FreeDiskSet(s);
      return FALSE;
   }
   de = DiskLib_GetInfo(s->root, &s->rootInfo);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to get info for root disk: %s (%d)\n", DiskLib_Err2String(de),
          (int)de);
      s->rootInfo = NULL;
      FreeDiskSet(s);
      return FALSE;
   }
   RoamingVMMakeShadowPath(cache, &s->rcPath);
   RoamingVMMakeShadowPath(cache, &s->wcPath);
   de = DiskLib_Open(s->rcPath, OPEN_SET_RC, cache->userRing, &s->rc);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open RC disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      s->rc = NULL;
      FreeDiskSet(s);
      return FALSE;
   }
   de = DiskLib_Open(s->wcPath, OPEN_SET_WC, cache->userRing, &s->wc);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open WC disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      s->wc = NULL;
      FreeDiskSet(s);
      return FALSE;
   }
   return TRUE;
}

Bool RoamingVMDiskLibProgress(void *data, uint64 done, uint64 total)
{
   RoamingVMProgress *p = static_cast<RoamingVMProgress *>(data);
   if (p == NULL || p->part <= 0 || total == 0) {
      return TRUE;
   }
   RoamingVMProgressUpdate(p, (uint64)((double)done / (double)total * (double)p->part));
   return TRUE;
}

std::string BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != NULL ? slash + 1 : path;
}

/* name with its ".vmdk" replaced (or, without one, with the suffix appended). */
std::string WithSuffix(const std::string &name, const char *suffix)
{
   if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vmdk") == 0) {
      return name.substr(0, name.size() - 5) + suffix;
   }
   return name + suffix;
}

Bool WriteShadowNow(RoamingVMCache *cache, Dictionary *dict)
{
   if (!RoamingVMWriteShadow(cache, dict)) {
      Log("RoamingVM: unable to demote shadow config file\n");
      return FALSE;
   }
   return TRUE;
}

Bool CreateChildOf(DiskHandle parent, const std::string &path, const char *what,
                   struct KeySafeUserRing *)
{
   DiskLibCreateParams cp;
   memset(&cp, 0, sizeof cp);
   DiskLibError de = DiskLib_GetCloneCreateParams(parent, path.c_str(), &cp);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to create create params: %s (%d)\n", DiskLib_Err2String(de),
          (int)de);
      return FALSE;
   }
   de = DiskLib_CreateChild(parent, &cp, NULL, NULL);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to create %s: %s (%d)\n", what, DiskLib_Err2String(de), (int)de);
      return FALSE;
   }
   return TRUE;
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* The walk */

Bool RoamingVMForEachDisk(RoamingVMCache *cache, RoamingVMDiskFunc callback, Dictionary *dict,
                          RoamingVMProgress *progress, Bool useMaster, Bool expand,
                          Bool anyMode)
{
   const char *cfg = useMaster ? cache->masterConfig : cache->shadowConfig;
   Bool useProcess = useMaster ? FALSE : cache->inProcess;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoRead(cfg, cache->keyLocatorState, cache->userRing,
                                            useProcess, SNAPSHOT_LOCK_NONE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Warning("ConfigInfoRead failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return FALSE;
   }
   bool global = info == snapshotConfigInfo;
   if (expand) {
      e = SnapshotConfigInfoExpand(info, FALSE);
      if (!Snapshot_IsSuccess(e)) {
         Warning("ConfigInfoExpand failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
         if (!global) {
            SnapshotConfigInfoFree(info);
         }
         return FALSE;
      }
   }
   bool allOk = true, anyOk = false;
   SnapshotTreeNode *cur = info->currentState;
   for (int i = 0; cur != NULL && i < cur->numDisks; i++) {
      if (callback(cache, dict, cur->disks[i].node, cur->disks[i].fileName, progress)) {
         anyOk = true;
      } else {
         allOk = false;
      }
   }
   if (!global) {
      SnapshotConfigInfoFree(info);
   }
   return anyMode ? anyOk : allOk;
}

/* ---------------------------------------------------------------------------------- */
/* Pointing disks */

Bool RoamingVMPointDiskToParent(RoamingVMCache *cache, Dictionary *dict, const char *device,
                                const char *diskFile, RoamingVMProgress *)
{
   char *old = RoamingVMGetString(cache, dict, 0, NULL, "%s.fileName", device);
   if (old != NULL) {
      RoamingVMSetString(cache, dict, 0, old, "%s.masterFileName", device);
      free(old);
   }
   RoamingVMSetString(cache, dict, 0, diskFile, "%s.fileName", device);
   return TRUE;
}

Bool RoamingVMRepointDiskToMaster(RoamingVMCache *cache, Dictionary *dict, const char *device,
                                  const char *diskFile, RoamingVMProgress *)
{
   std::string p = std::string(cache->masterDir) + "/" + BaseName(diskFile);
   RoamingVMSetString(cache, dict, 0, p.c_str(), "%s.fileName", device);
   return TRUE;
}

Bool RoamingVMUnlockDisk(RoamingVMCache *, Dictionary *, const char *, const char *diskFile,
                         RoamingVMProgress *)
{
   /* Only what dead processes of this host left goes: a live holder keeps its lock, and
    * the session is not started on a disk someone still writes. */
   int err = FileLock_CleanStaleLocks(diskFile);
   if (err != 0) {
      Log("RoamingVM: disk '%s' is locked by a running process (%d).\n", diskFile, err);
      return FALSE;
   }
   return TRUE;
}

/* ---------------------------------------------------------------------------------- */
/* Caches */

Bool RoamingVMCreateDiskCaches(RoamingVMCache *cache, Dictionary *dict, const char *device,
                               const char *diskFile, RoamingVMProgress *)
{
   std::string base = BaseName(diskFile);
   std::string rcName = WithSuffix(base, ".cache.vmdk");
   std::string wcName = WithSuffix(base, ".change.vmdk");
   std::string rcPath = std::string(cache->shadowDir) + "/" + rcName;
   std::string wcPath = std::string(cache->shadowDir) + "/" + wcName;

   DiskHandle h = NULL;
   DiskLibError de = DiskLib_Open(diskFile, OPEN_CREATE_CACHES, cache->userRing, &h);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open root disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      return FALSE;
   }
   if (!File_Exists(rcPath.c_str()) && !CreateChildOf(h, rcPath, "read cache", cache->userRing)) {
      DiskLib_Close(h);
      return FALSE;
   }
   DiskLib_Close(h);
   h = NULL;
   de = DiskLib_Open(rcPath.c_str(), OPEN_CREATE_CACHES, cache->userRing, &h);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open read cache: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      return FALSE;
   }
   if (!CreateChildOf(h, wcPath, "write cache", cache->userRing)) {
      DiskLib_Close(h);
      return FALSE;
   }
   RoamingVMSetString(cache, dict, 0, rcName.c_str(), "%s.rcFileName", device);
   RoamingVMSetString(cache, dict, 0, wcName.c_str(), "%s.wcFileName", device);
   DiskLib_Close(h);
   return TRUE;
}

static Bool DeleteCache(RoamingVMCache *cache, Dictionary *dict, const char *device,
                        const char *key)
{
   char *p = RoamingVMGetString(cache, dict, 0, NULL, "%s.%s", device, key);
   if (p != NULL) {
      RoamingVMMakeShadowPath(cache, &p);
      DiskLib_Unlink(p, cache->userRing);
      free(p);
   }
   return TRUE;
}

Bool RoamingVMDeleteReadCache(RoamingVMCache *cache, Dictionary *dict, const char *device,
                              const char *, RoamingVMProgress *)
{
   return DeleteCache(cache, dict, device, "rcFileName");
}

Bool RoamingVMDeleteWriteCache(RoamingVMCache *cache, Dictionary *dict, const char *device,
                               const char *, RoamingVMProgress *)
{
   return DeleteCache(cache, dict, device, "wcFileName");
}

uint64 RoamingVMGetDiskSize(const char *path, struct KeySafeUserRing *ring)
{
   DiskHandle h = NULL;
   if (DiskLib_IsFailure(DiskLib_Open(path, OPEN_SIZE, ring, &h))) {
      return 0;
   }
   DiskLibInfo *info = NULL;
   uint64 size = 0;
   if (DiskLib_IsSuccess(DiskLib_GetInfo(h, &info))) {
      size = info->allocatedBytes;
      DiskLib_FreeInfo(info);
   }
   DiskLib_Close(h);
   return size;
}

Bool RoamingVMAddWriteCacheSize(RoamingVMCache *cache, Dictionary *dict, const char *device,
                                const char *, RoamingVMProgress *progress)
{
   char *p = RoamingVMGetString(cache, dict, 0, NULL, "%s.wcFileName", device);
   if (p != NULL) {
      RoamingVMMakeShadowPath(cache, &p);
      if (progress != NULL) {
         progress->total += RoamingVMGetDiskSize(p, cache->userRing);
      }
      free(p);
   }
   return TRUE;
}

/* ---------------------------------------------------------------------------------- */
/* Bringing a write cache back */

Bool RoamingVMCombineDisk(RoamingVMCache *cache, Dictionary *dict, const char *device,
                          const char *, RoamingVMProgress *progress)
{
   DiskSet s;
   if (!OpenDiskSet(cache, dict, device, &s)) {
      return FALSE;
   }
   if (s.rootInfo->numLinks != 1) {
      Log("Sync combine failed because disk has pending links: %s", s.fileName);
      FreeDiskSet(&s);
      return FALSE;
   }
   /* The write cache goes straight onto the master's disk: the read cache only holds
    * copies of what the master already has. */
   DiskLibError de = DiskLib_Attach(s.root, s.wc);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to attach disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      FreeDiskSet(&s);
      return FALSE;
   }
   DiskHandle chain = s.wc;
   s.root = NULL; /* consumed by the attach: the chain is closed through the write cache */
   RoamingVMProgressSetPart(progress, (int64)RoamingVMGetDiskSize(s.wcPath, cache->userRing));
   de = DiskLib_Combine(chain, 0, 2, RoamingVMDiskLibProgress, progress);
   RoamingVMProgressEndPart(progress);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to combine disks: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      FreeDiskSet(&s);
      return FALSE;
   }
   DiskLib_Close(chain);
   s.wc = NULL;
   std::string wcPath = s.wcPath;
   FreeDiskSet(&s);
   de = DiskLib_Unlink(wcPath.c_str(), cache->userRing);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to unlink WC: %s (%d)\n", DiskLib_Err2String(de), (int)de);
   }
   return TRUE;
}

char *RoamingVMPendingName(const char *fileName)
{
   std::string f = fileName;
   size_t slash = f.rfind('/');
   size_t dot = f.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return NULL;
   }
   std::string stem = f.substr(0, dot), ext = f.substr(dot + 1);
   /* A pending link of a pending link is still named after the master's disk. */
   if (stem.size() > 10) {
      std::string tail = stem.substr(stem.size() - 10);
      if (tail.compare(0, 7, "pending") == 0 && isdigit((unsigned char)tail[7]) &&
          isdigit((unsigned char)tail[8]) && isdigit((unsigned char)tail[9]) &&
          stem[stem.size() - 11] == '-') {
         stem.erase(stem.size() - 11);
      }
   }
   for (int n = 0; n < 100; n++) {
      char *cand = Str_SafeAsprintf(NULL, "%s-pending%03d.%s", stem.c_str(), n, ext.c_str());
      if (!File_Exists(cand)) {
         return cand;
      }
      free(cand);
   }
   return NULL;
}

Bool RoamingVMCopyDiskAsPending(RoamingVMCache *cache, Dictionary *dict, const char *device,
                                const char *, RoamingVMProgress *progress)
{
   char *fileName = RoamingVMGetString(cache, dict, 0, NULL, "%s.fileName", device);
   char *rc = RoamingVMGetString(cache, dict, 0, NULL, "%s.rcFileName", device);
   char *wc = RoamingVMGetString(cache, dict, 0, NULL, "%s.wcFileName", device);
   Bool ok = FALSE;
   char *pending = NULL;
   DiskHandle h = NULL;
   DiskLibError de;
   DiskLibCreateParams cp;
   memset(&cp, 0, sizeof cp);
   if (fileName == NULL || rc == NULL || wc == NULL) {
      Log("Failed to read file names from shadow config file.\n");
      goto out;
   }
   RoamingVMMakeShadowPath(cache, &rc);
   RoamingVMMakeShadowPath(cache, &wc);
   pending = RoamingVMPendingName(fileName);
   if (pending == NULL) {
      Log("Couldn't get pending file name.\n");
      goto out;
   }
   de = DiskLib_Open(wc, OPEN_CLONE_WC, cache->userRing, &h);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open WC disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      h = NULL;
      goto out;
   }
   {
      de = DiskLib_GetCloneCreateParams(h, pending, &cp);
      if (DiskLib_IsFailure(de)) {
         Log("Disklib failed to create create params: %s (%d)\n", DiskLib_Err2String(de),
             (int)de);
         DiskLib_Close(h);
         h = NULL;
         goto out;
      }
      cp.createType = CREATETYPE_TWOGBMAX_SPARSE;
      cp.fileName = pending;
      cp.u.sparse.compression = 1;
      if (cache->userRing != NULL) {
         cp.encParams = DiskLib_AllocEncryptionParams(1);
         DiskLib_SetEncryptionParamsRing(cp.encParams, cache->userRing);
      }
      RoamingVMProgressSetPart(progress, (int64)RoamingVMGetDiskSize(wc, cache->userRing));
      de = DiskLib_CloneChild(h, &cp, RoamingVMDiskLibProgress, progress);
      RoamingVMProgressEndPart(progress);
      if (cp.encParams != NULL) {
         DiskLib_FreeEncryptionParams(cp.encParams);
      }
      DiskLib_Close(h);
      h = NULL;
      if (DiskLib_IsFailure(de)) {
         Log("Disklib failed to create pending disk: %s (%d)\n", DiskLib_Err2String(de),
             (int)de);
         goto out;
      }
   }
   de = DiskLib_Reparent(pending, fileName, cache->userRing);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to reparent disks: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      DiskLib_Unlink(pending, cache->userRing);
      goto out;
   }
   RoamingVMSetString(cache, dict, 0, pending, "%s.fileName", device);
   if (!WriteShadowNow(cache, dict)) {
      goto out;
   }
   de = DiskLib_Unlink(wc, cache->userRing);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to unlink WC: %s (%d)\n", DiskLib_Err2String(de), (int)de);
   }
   ok = TRUE;
out:
   free(pending);
   free(fileName);
   free(rc);
   free(wc);
   return ok;
}

/* ---------------------------------------------------------------------------------- */
/* Pending links */

Bool RoamingVMDiskHasPendingLinks(RoamingVMCache *cache, Dictionary *dict, const char *device,
                                  const char *, RoamingVMProgress *)
{
   DiskSet s;
   if (!OpenDiskSet(cache, dict, device, &s)) {
      return FALSE;
   }
   Bool r = s.rootInfo->numLinks > 1;
   FreeDiskSet(&s);
   return r;
}

Bool RoamingVMCombinePendingLink(RoamingVMCache *cache, Dictionary *dict, const char *device,
                                 const char *, RoamingVMProgress *progress)
{
   DiskSet s;
   if (!OpenDiskSet(cache, dict, device, &s)) {
      return FALSE;
   }
   uint32 n = s.rootInfo->numLinks;
   if (n <= 1) {
      Log("Pending sync combine failed because disk has no pending links: %s", s.fileName);
      FreeDiskSet(&s);
      return FALSE;
   }
   std::string parent = s.rootInfo->linkFileNames[n - 1];
   std::string pending = s.rootInfo->linkFileNames[n - 2];
   std::string child = n == 2 ? std::string(s.rcPath)
                              : std::string(s.rootInfo->linkFileNames[n - 3]);
   FreeDiskSet(&s);

   DiskHandle ph = NULL, pe = NULL;
   DiskLibError de = DiskLib_Open(parent.c_str(), OPEN_PENDING_PAIR, cache->userRing, &ph);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open parent disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      return FALSE;
   }
   de = DiskLib_Open(pending.c_str(), OPEN_PENDING_PAIR, cache->userRing, &pe);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to open pending disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      DiskLib_Close(ph);
      return FALSE;
   }
   de = DiskLib_Attach(ph, pe);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to attach disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      DiskLib_Close(pe);
      DiskLib_Close(ph);
      return FALSE;
   }
   RoamingVMProgressSetPart(progress, (int64)RoamingVMGetDiskSize(pending.c_str(),
                                                                  cache->userRing));
   de = DiskLib_CombineEx(pe, 0, 2, RoamingVMDiskLibProgress, progress, NULL, NULL, NULL, NULL);
   RoamingVMProgressEndPart(progress);
   DiskLib_Close(pe);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to combine disks: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      return FALSE;
   }
   de = DiskLib_Reparent(child.c_str(), parent.c_str(), cache->userRing);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to reparent disk: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      return FALSE;
   }
   if (n == 2) {
      RoamingVMSetString(cache, dict, 0, parent.c_str(), "%s.filename", device);
      if (!WriteShadowNow(cache, dict)) {
         return FALSE;
      }
   }
   de = DiskLib_Unlink(pending.c_str(), cache->userRing);
   if (DiskLib_IsFailure(de)) {
      Log("Disklib failed to unlink disks: %s (%d)\n", DiskLib_Err2String(de), (int)de);
      return FALSE;
   }
   return TRUE;
}

Bool RoamingVMCollectPendingSizes(RoamingVMCache *cache, Dictionary *dict, const char *device,
                                  const char *, RoamingVMProgress *progress)
{
   char *file = RoamingVMGetString(cache, dict, 0, NULL, "%s.fileName", device);
   std::vector<uint64> sizes;
   std::string cur = file != NULL ? file : "";
   free(file);
   /* A chain of links cannot be longer than the names the collector could ever hold;
    * a loop of parents in damaged descriptors ends there too. */
   for (int depth = 0; !cur.empty() && depth < 4096; depth++) {
      DiskHandle h = NULL;
      if (DiskLib_IsFailure(DiskLib_Open(cur.c_str(), OPEN_SIZE, cache->userRing, &h))) {
         break;
      }
      DiskLibInfo *info = NULL;
      if (DiskLib_IsFailure(DiskLib_GetInfo(h, &info))) {
         DiskLib_Close(h);
         break;
      }
      std::string parent = info->parentFileNameHint != NULL && info->parentCID != 0xFFFFFFFFu
                              ? info->parentFileNameHint
                              : "";
      uint64 size = info->allocatedBytes;
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      if (parent.empty()) {
         break;
      }
      sizes.push_back(size);
      if (parent[0] != '/') {
         size_t slash = cur.rfind('/');
         parent = (slash != std::string::npos ? cur.substr(0, slash + 1) : "") + parent;
      }
      cur = parent;
   }
   if (progress != NULL) {
      RoamingVMPendingEntry e;
      e.count = (uint32)sizes.size();
      e.sizes = static_cast<uint64 *>(calloc(sizes.size() + 1, sizeof(uint64)));
      VERIFY(e.sizes != NULL);
      for (size_t i = 0; i < sizes.size(); i++) {
         e.sizes[i] = sizes[i];
      }
      VERIFY(GrowBuf_Append(&progress->pending, &e, sizeof e));
   }
   return TRUE;
}

/* ---------------------------------------------------------------------------------- */
/* Back to the master's names */

Bool RoamingVMUnshadowDisk(RoamingVMCache *cache, Dictionary *dict, const char *device,
                           const char *, RoamingVMProgress *)
{
   (void)cache;
   Dictionary_UnsetFormat(dict, "%s.rcFileName", device);
   Dictionary_UnsetFormat(dict, "%s.wcFileName", device);
   char *master = Dict_GetString(dict, NULL, "%s.masterFileName", device);
   char *current = Dict_GetString(dict, NULL, "%s.fileName", device);
   Bool ok = FALSE;
   char *mv = NULL, *md = NULL, *mb = NULL, *cv = NULL, *cd = NULL, *cb = NULL;
   if (master == NULL || current == NULL) {
      goto out;
   }
   File_SplitName(master, &mv, &md, &mb);
   if (mv != NULL && *mv != '\0') {
      ok = TRUE;
      goto out;
   }
   File_SplitName(current, &cv, &cd, &cb);
   if (cv == NULL || cd == NULL || cb == NULL || *cb == '\0') {
      goto out;
   }
   if (md == NULL || *md == '\0') {
      Dict_SetString(dict, cb, "%s.fileName", device);
      Dictionary_UnsetFormat(dict, "%s.masterFileName", device);
      ok = TRUE;
      goto out;
   }
   {
      std::string curDir = std::string(cv) + cd;
      if (File_IsSameFile(curDir.c_str(), md)) {
         std::string name = std::string(md) + cb;
         Dict_SetString(dict, name.c_str(), "%s.fileName", device);
         Dictionary_UnsetFormat(dict, "%s.masterFileName", device);
         ok = TRUE;
      }
   }
out:
   free(mv);
   free(md);
   free(mb);
   free(cv);
   free(cd);
   free(cb);
   free(master);
   free(current);
   return ok;
}

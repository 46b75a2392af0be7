/*
 * Cloning a VM from its current state or from one of its snapshots: a full clone copies
 * every disk, a linked clone makes child disks on top of the source snapshot's disks and
 * is named in that snapshot's clone list. A failed clone leaves no file behind: the
 * destination files, the disk copies or children, the copied logo and the entry in the
 * source's clone list all go again.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cryptoKey.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "diskLibDB.h"
#include "diskLibCombine.h"
#include "diskLibCreate.h"
#include "dictionary.h"
#include "encFile.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "posix.h"
#include "snapshotInt.h"
#include "str.h"
#include "vm_assert.h"

namespace {

// Wraps a disk library code, keeping it as the detail of the snapshot error so that callers can
// still see the cause.
SnapshotError DiskErr(DiskLibError e)
{
   return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, e);
}

// The new string is made before the old one is freed, so value may point into the field being
// replaced. The field owns its copy; the caller keeps value.
void Replace(char **field, const char *value)
{
   char *copy = Dup(value);
   free(*field);
   *field = copy;
}

// Uid 0 stands for the current state, which is not looked up in the tree. Any other uid that is
// not in the tree gives a null result, which callers must test.
SnapshotTreeNode *FindNode(SnapshotConfigInfo *info, uint32 uid)
{
   return uid == 0 ? info->currentState : SnapshotFindNode(info->root, uid);
}

/* The create type a clone disk type asks for, or NULL for the source's own. */
const DiskLibCreateType *TargetType(const SnapshotCloneParams *params, DiskLibCreateType *t)
{
   if (params == NULL) {
      return NULL;
   }
   switch (params->cloneDiskType) {
   case 1:
      *t = (DiskLibCreateType)8;
      return t;
   case 2:
   case 3:
      *t = (DiskLibCreateType)7;
      return t;
   default:
      return NULL;
   }
}

// The destination paths, all derived from the name of the new configuration. nvramName is the bare
// name that goes into the configuration, nvram the full path used for file work.
struct Dest {
   std::string dir, base, cfg, nvramName, nvram, vmsd;
};

Dest MakeDest(const char *dstCfg)
{
   Dest d;
   char *dir = NULL, *base = NULL;
   File_GetPathName(dstCfg, &dir, &base);
   // A destination without a directory part, such as "b.kyrn", goes to the current directory. The
   // "." keeps the joins below from producing a path at the file system root.
   d.dir = dir != NULL && *dir != '\0' ? dir : ".";
   SnapshotStripConfigExtension(base);
   d.base = base != NULL ? base : "";
   free(dir);
   free(base);
   d.cfg = dstCfg;
   d.nvramName = d.base + ".nvram";
   d.nvram = d.dir + "/" + d.nvramName;
   d.vmsd = d.dir + "/" + d.base + ".vmsd";
   return d;
}

std::string FileNameOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* "." then the source's search path made absolute against the source directory. */
char *AbsoluteSearchPath(const SnapshotConfigInfo *src)
{
   std::string out = ".";
   std::string list = src->fileSearchPath != NULL ? src->fileSearchPath : "";
   size_t pos = 0;
   // The test is <= so that an empty list and an empty last entry end the loop through the same
   // path; such entries are skipped. With vmPath /vms/a, the list ".;snap;/x" gives
   // ".;/vms/a;/vms/a/snap;/x".
   while (pos <= list.size()) {
      size_t semi = list.find(';', pos);
      std::string e = list.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
      pos = semi == std::string::npos ? list.size() + 1 : semi + 1;
      if (e.empty()) {
         continue;
      }
      // A "." in the source's list means the source's own directory. Copied unchanged it would
      // mean the clone's directory, which the leading "." already covers.
      std::string abs = e == "." ? std::string(src->vmPath)
                        : e[0] == '/' ? e
                                      : std::string(src->vmPath) + "/" + e;
      out += ";" + abs;
   }
   return Dup(out.c_str());
}

/* Source disks opened (and locked) once, by their expanded file names. */
typedef std::vector<std::pair<std::string, DiskHandle>> OpenDisks;

// Hands the open disk over to the caller and drops it from the list, so that CloseOpenDisks cannot
// close it a second time. NULL means the disk is not open and the caller has to open it.
DiskHandle TakeOpenDisk(OpenDisks *open, const char *fileName)
{
   for (auto it = open->begin(); fileName != NULL && it != open->end(); ++it) {
      if (it->first == fileName) {
         DiskHandle h = it->second;
         open->erase(it);
         return h;
      }
   }
   return NULL;
}

void CloseOpenDisks(OpenDisks *open)
{
   for (auto &d : *open) {
      DiskLib_Close(d.second);
   }
   open->clear();
}

// What a clone has made so far. CloneInt records each step here as it goes, and
// Snapshot_CloneWithFlags uses the record to undo a failed clone and to release what is left in
// either case.
struct CloneState {
   SnapshotConfigInfo *src = nullptr;
   SnapshotConfigInfo *dst = nullptr;
   Dest dest;
   // While this is false Undo does not touch the three destination files. A clone refused because
   // one of them existed beforehand therefore leaves that file in place.
   bool wrote = false;             /* destination files were begun */
   std::vector<std::string> disks; /* copies or children made */
   std::string logoCopy;           /* copied appliance logo */
   uint32 listedUid = 0;           /* the source node whose clone list names the clone */
   bool listed = false;
   OpenDisks sourceDisks;          /* opened for the space check, kept for the copy */
};

// Takes back the recorded steps. It needs s.src to be loaded, for the key ring and for the clone
// list, and the caller tests that first.
void Undo(CloneState &s)
{
   // The destination's ring is preferred because the copies are opened with it elsewhere too. It
   // belongs to s.dst, so the disks must be unlinked before s.dst is freed below.
   KeySafeUserRing *ring = s.dst != NULL ? s.dst->allDataKeysRing : s.src->allDataKeysRing;
   for (auto it = s.disks.rbegin(); it != s.disks.rend(); ++it) {
      Log("SNAPSHOT: SnapshotClone: Unlinking '%s'.\n", it->c_str());
      DiskLib_Unlink(it->c_str(), ring);
   }
   s.disks.clear();
   if (!s.logoCopy.empty()) {
      File_UnlinkIfExists(s.logoCopy.c_str());
   }
   if (s.listed) {
      SnapshotTreeNode *n = SnapshotFindNode(s.src->root, s.listedUid);
      // The source is written again only if the entry was really there to remove.
      if (n != NULL && SnapshotListRemove(&n->clones, s.dest.cfg.c_str())) {
         s.src->vmsdDict.dirty = TRUE;
         SnapshotConfigInfoWrite(s.src);
      }
   }
   if (s.dst != NULL) {
      SnapshotConfigInfoFree(s.dst);
      // Cleared because Snapshot_CloneWithFlags frees s.dst once more after this returns.
      s.dst = nullptr;
   }
   if (s.wrote) {
      File_UnlinkIfExists(s.dest.cfg.c_str());
      File_UnlinkIfExists(s.dest.nvram.c_str());
      File_UnlinkIfExists(s.dest.vmsd.c_str());
   }
}

/* h: the source disk when it is open already (it is closed here in any case), or NULL. */
SnapshotError CloneOneDisk(SnapshotConfigInfo *dst, SnapshotDisk *disk,
                           SnapshotCloneParams *params, SnapshotProgressData *progress,
                           DiskHandle h, std::string *made)
{
   DiskLibError de = DISKLIBERR_SUCCESS;
   // The disk is not open yet when the space check was skipped, or when that check did not open a
   // disk under this name.
   if (h == NULL) {
      de = DiskLib_Open(disk->fileName, 30, dst->allDataKeysRing, &h);
   }
   if (DiskLib_IsFailure(de)) {
      Log("SNAPSHOT: Failed to open disk '%s': %s (%d).\n", disk->fileName,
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
   SnapshotError e = Ok();
   char *copy = NULL;
   // The name is chosen before anything is created. A failure here, or a success without a name,
   // is reported as a general file error.
   e = SnapshotMakeChildDiskName(dst, disk, h, 0, TRUE, &copy);
   if (!Snapshot_IsSuccess(e) || copy == NULL) {
      e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   DiskLibCreateParams cp;
   // Zeroed so that whatever SnapshotClone does not fill in is zero, including encParams when the
   // copy is not encrypted.
   memset(&cp, 0, sizeof cp);
   if (Snapshot_IsSuccess(e)) {
      de = SnapshotClone(h, copy, params, &cp);
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT: Failed to get createParam for '%s': %s (%d).", copy,
             DiskLib_Err2String(de), (int)de);
         e = DiskErr(de);
      }
   }
   if (Snapshot_IsSuccess(e)) {
      // The parameters only borrow this string, so copy has to stay allocated until the clone call
      // is done. It is freed at the end on every path.
      cp.fileName = copy;
      DiskLibEncryptionParams *enc = NULL;
      if (SnapshotChildDataEncrypted(dinfo, params)) {
         // The new data is encrypted with the destination's own ring, whereas the source disk was
         // opened with allDataKeysRing. The encryption parameters must outlive DiskLib_Clone and
         // are freed right after it.
         enc = DiskLib_AllocEncryptionParams(1);
         DiskLib_SetEncryptionParamsRing(enc, dst->dataKeyRing);
         cp.encParams = enc;
      }
      de = DiskLib_Clone(h, &cp, SnapshotDiskProgress, progress);
      if (enc != NULL) {
         DiskLib_FreeEncryptionParams(enc);
      }
      if (DiskLib_IsFailure(de)) {
         // The half-made copy has to go here: the caller learns its name only on success, so Undo
         // would not know of it. The plain unlink then removes the file itself if the disk library
         // has left it behind.
         DiskLib_Unlink(copy, NULL);
         File_UnlinkIfExists(copy);
         e = DiskErr(de);
      }
   }
   // Encrypting the descriptor is a separate step on the finished copy, which has to be opened
   // again for it. If it fails the copy is closed first and then unlinked, as it is not yet known
   // to the caller.
   if (Snapshot_IsSuccess(e) && SnapshotChildDescriptorEncrypted(dinfo, params)) {
      DiskHandle ch = NULL;
      de = DiskLib_Open(copy, DISKLIB_OPEN_BUFFERED, dst->allDataKeysRing, &ch);
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT: Failed to open clone disk for descriptor encryption '%s' : %s (%d)\n",
             copy, DiskLib_Err2String(de), (int)de);
      } else {
         de = DiskLib_ReencryptDescriptor(ch, dst->dataKeyRing);
         if (DiskLib_IsFailure(de)) {
            Log("SNAPSHOT: Failed to encrypt descriptor on clone disk '%s' : %s (%d)\n", copy,
                DiskLib_Err2String(de), (int)de);
         }
         DiskLib_Close(ch);
      }
      if (DiskLib_IsFailure(de)) {
         DiskLib_Unlink(copy, dst->allDataKeysRing);
         e = DiskErr(de);
      }
   }
   DiskLib_FreeInfo(dinfo);
   DiskLib_Close(h);
   // Both the name for Undo and the name in the clone's configuration change only on success.
   // After a failure the disk entry still names the source disk.
   if (Snapshot_IsSuccess(e)) {
      *made = copy;
      Replace(&disk->fileName, copy);
   } else {
      Log("SNAPSHOT: SnapshotCloneDisk failed: %s.\n", Snapshot_Err2String(e));
   }
   free(copy);
   return e;
}

} // namespace

namespace {

/* As below; with keep, the disks stay open there for the copy that follows. */
SnapshotError SpaceRequiredForClone(SnapshotConfigInfo *info, uint32 uid,
                                    const SnapshotCloneParams *params, uint64 *bytes,
                                    OpenDisks *keep)
{
   // Errors are carried in e instead of returned at once, so each later step tests it. The sum
   // covers the disks of the chosen node, and *bytes is written only if every disk could be
   // measured.
   SnapshotError e = Ok();
   if (info == NULL || bytes == NULL) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else if (params != NULL && params->cloneDiskType > 3) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotTreeNode *node = Snapshot_IsSuccess(e) ? FindNode(info, uid) : NULL;
   if (Snapshot_IsSuccess(e) && node == NULL) {
      e = Err(SNAPSHOT_ERROR_NOTFOUND);
   }
   uint64 total = 0;
   // The loop condition also tests e, so the first disk that fails ends the loop. It protects node
   // as well, which is NULL after an error above.
   for (int i = 0; Snapshot_IsSuccess(e) && i < node->numDisks; i++) {
      const char *name = node->disks[i].fileName;
      DiskHandle h = NULL;
      DiskLibError de = DiskLib_Open(name, 30, info->allDataKeysRing, &h);
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT: Failed to open disk '%s': %s (%d).\n", name, DiskLib_Err2String(de),
             (int)de);
      } else {
         DiskLibCreateType t;
         uint64 n = 0;
         de = DiskLib_SpaceNeededForClone(h, TargetType(params, &t), &n);
         if (DiskLib_IsFailure(de)) {
            Log("SNAPSHOT: Failed to get clonedSize for '%s': %s (%d).", name,
                DiskLib_Err2String(de), (int)de);
         }
         total += n;
         // With keep, the handle now belongs to the list, and the disk stays open between the
         // check and the copy. Handles kept before a later disk fails remain in the list for the
         // caller to close.
         if (keep != NULL && DiskLib_IsSuccess(de)) {
            keep->emplace_back(name, h);
         } else {
            DiskLib_Close(h);
         }
      }
      if (DiskLib_IsFailure(de)) {
         Log("SNAPSHOT: SnapshotGetSpaceNeededForDisk failed: %s (%d).\n",
             DiskLib_Err2String(de), (int)de);
         e = DiskErr(de);
      }
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotGetSpaceRequiredForClone failed: %s (%d)\n",
          Snapshot_Err2String(e), e.type);
      return e;
   }
   *bytes = total;
   return e;
}

} // namespace

SnapshotError SnapshotGetSpaceRequiredForClone(SnapshotConfigInfo *info, uint32 uid,
                                               const SnapshotCloneParams *params,
                                               uint64 *bytes)
{
   return SpaceRequiredForClone(info, uid, params, bytes, NULL);
}

SnapshotError Snapshot_GetSpaceRequiredForClone(const char *cfgPath,
                                                struct KeyLocatorState *keyLocator,
                                                struct KeySafeUserRing *userRing, uint32 uid,
                                                const SnapshotCloneParams *params,
                                                uint64 *bytes)
{
   if (cfgPath == NULL) {
      SnapshotError e = Err(SNAPSHOT_ERROR_INVAL);
      Log("SNAPSHOT: Snapshot_GetSpaceRequiredForClone failed: %s (%d)\n",
          Snapshot_Err2String(e), e.type);
      return e;
   }
   SnapshotConfigInfo *info = NULL;
   // Only reads, so no lock is taken. The figure holds for the configuration as it was loaded.
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_NONE, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetSpaceRequiredForClone(info, uid, params, bytes);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

// Runs in a fixed order: check the arguments, load the source, check the destination and the
// space, write the new configuration, read it back, adjust it, make the disks, save. It returns at
// the first error without cleaning up, which is why each thing made has to be recorded in s for
// Undo.
static SnapshotError CloneInt(CloneState &s, const char *srcCfg,
                              struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, uint32 uid, int32 kind,
                              uint32 flags, const char *dstCfg, const char *displayName,
                              SnapshotCloneParams *params, SnapshotProgressFunc progress,
                              void *clientData)
{
   // Kind 0 is a full clone and kind 1 a linked one. A linked clone needs a snapshot to stand on,
   // so kind 1 with uid 0 is refused.
   bool linked = kind != 0;
   if (srcCfg == NULL || dstCfg == NULL || progress == NULL || kind < 0 || kind > 2 ||
       (kind == 1 && uid == 0)) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   /* A second kind of linked clone has no defined behaviour: refuse it plainly. */
   if (kind == 2 || (params != NULL && params->cloneDiskType > 3)) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   bool noLock = params != NULL && params->flags[1];
   /* A clone of the current state always holds the source exclusively: take that at once. */
   int first = noLock     ? SNAPSHOT_LOCK_NONE
               : uid == 0 ? SNAPSHOT_LOCK_EXCLUSIVE
                          : SNAPSHOT_LOCK_SHARED;
   SnapshotError e = SnapshotConfigInfoLoad(srcCfg, keyLocator, userRing, first, &s.src);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   // A linked clone of an ordinary VM is entered in the source's clone list, so the source will be
   // written and must be held exclusively. A template is not given an entry below, and the shared
   // lock is enough for it.
   if (first == SNAPSHOT_LOCK_SHARED && linked && !s.src->templateVM) {
      SnapshotConfigInfoFree(s.src);
      // Cleared before the second load, so that a failure there does not leave the caller a
      // pointer that has been freed.
      s.src = nullptr;
      e = SnapshotConfigInfoLoad(srcCfg, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &s.src);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
   }
   SnapshotConfigInfo *src = s.src;
   uint32 crypto = params != NULL ? params->cryptoChoice : 0;
   // Choice 1 drops the clone's data keys. A linked clone keeps reading the source's disks and may
   // need those keys, so only a full clone can ask for it.
   if (linked && crypto == 1) {
      Log("SNAPSHOT: Invalid crypto property for linked clone.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   if (linked && params != NULL && params->cloneDiskType != 0) {
      Log("SNAPSHOT: Cannot change disk type for a linked clone.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   // Flag 2 allows existing destination files to be replaced, and only for a linked clone. Flag 1
   // asks for the clone's origin to be recorded.
   if ((flags & 2) && !linked) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   s.dest = MakeDest(dstCfg);
   const Dest &d = s.dest;
   if (Posix_Access(d.dir.c_str(), W_OK) != 0) {
      // Saved at once, because the logging call may change errno before it is used for the result.
      int err = errno;
      Log("SNAPSHOT: SnapshotClone: can't write to directory '%s': %s\n", d.dir.c_str(),
          strerror(err));
      return SnapshotErrorFromErrno(err);
   }
   // Files to be replaced are only collected here. They are deleted once the other destination
   // checks have passed, so a refusal in between leaves them all in place.
   std::vector<std::string> toRemove;
   for (const std::string *p : {&d.cfg, &d.nvram, &d.vmsd}) {
      if (access(p->c_str(), F_OK) == 0) {
         if (!(flags & 2)) {
            Log("SNAPSHOT: SnapshotClone: won't overwrite existing file '%s'.\n", p->c_str());
            return Err(SNAPSHOT_ERROR_EXISTS);
         }
         toRemove.push_back(*p);
      } else if (errno != ENOENT) {
         return SnapshotErrorFromErrno(errno);
      }
   }
   std::string logoDest, logoSrc;
   bool hasLogo = src->applianceViewEnabled && src->applianceLogo != NULL &&
                  *src->applianceLogo != '\0';
   if (hasLogo) {
      std::string joined = d.dir + "/" + FileNameOf(src->applianceLogo);
      char *full = File_FullPath(joined.c_str());
      if (full == NULL) {
         Log("SNAPSHOT: %s: File_FullPath failed on %s\n", "SnapshotClone", joined.c_str());
         return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
      }
      logoDest = full;
      free(full);
      // Only a full clone copies the logo into the destination. A linked clone refers to the
      // source's logo, so a file of the same name there does not matter.
      if (!linked && access(logoDest.c_str(), F_OK) == 0) {
         Log("SNAPSHOT:SnapshotClone: won't overwrite existing file '%s'.\n", logoDest.c_str());
         return Err(SNAPSHOT_ERROR_EXISTS);
      }
   }
   for (const std::string &p : toRemove) {
      File_UnlinkIfExists(p.c_str());
   }
   // Linked clones do not copy the disks and skip this check; flags[0] lets the caller skip it for
   // a full clone. The disks opened for measuring stay in s.sourceDisks for the copy loop.
   if (!linked && !(params != NULL && params->flags[0])) {
      SnapshotTreeNode *node = FindNode(src, uid);
      if (node == NULL) {
         return Err(SNAPSHOT_ERROR_NOTFOUND);
      }
      uint64 need = 0;
      e = SpaceRequiredForClone(src, uid, params, &need, &s.sourceDisks);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
      int64 avail = File_GetFreeSpace(d.cfg.c_str());
      // Must be tested before the cast below: -1 as an unsigned number would be larger than any
      // need and would pass as enough space.
      if (avail == -1) {
         return Err(SNAPSHOT_ERROR_NOTPATH);
      }
      if ((uint64)avail < need) {
         // The shortage is reported in units of 64 KB, rounded up so that a partial unit counts:
         // 0x10000 bytes give 1, 0x10001 bytes give 2. The larger unit lets more than 4 GB fit
         // into the 32 bit detail.
         uint64 units = (need + 0xffff) / 0x10000;
         return DiskErr(DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32)units));
      }
   }

   /* The configuration of the clone. */
   SnapshotTreeNode *node = NULL;
   if (uid == 0) {
      // Set before the first write, not after it, so that a copy broken off halfway is removed as
      // well.
      s.wrote = true;
      if (!File_Copy(srcCfg, d.cfg.c_str(), FALSE)) {
         Log("SNAPSHOT: SnapshotClone: couldn't copy '%s' to '%s'.\n", srcCfg, d.cfg.c_str());
         return Err(SNAPSHOT_ERROR_NOPERM);
      }
      // A source without an nvram file is normal, and the clone then starts without one. Only a
      // copy that was tried and failed is an error.
      if (src->nvramFile != NULL && access(src->nvramFile, F_OK) == 0 &&
          !File_Copy(src->nvramFile, d.nvram.c_str(), FALSE)) {
         Log("SNAPSHOT: SnapshotClone: couldn't copy '%s' to '%s'.\n", src->nvramFile,
             d.nvram.c_str());
         return Err(SNAPSHOT_ERROR_NOPERM);
      }
   } else {
      // The configuration and nvram come out of the snapshot's state file here, not from the
      // source's present files, which may have changed since the snapshot was taken.
      node = SnapshotFindNode(src->root, uid);
      if (node == NULL) {
         Log("SNAPSHOT: SnapshotClone: Couldn't find snapshot with UID %d.\n", (int)uid);
         return Err(SNAPSHOT_ERROR_NOTFOUND);
      }
      char *state = NULL;
      if (!SnapshotFindFile(src, node->fileName, &state)) {
         Log("SNAPSHOT: SnapshotClone: Couldn't find snapshot file '%s'.\n",
             node->fileName ? node->fileName : "");
         return Err(SNAPSHOT_ERROR_NOTFOUND);
      }
      SnapshotConfigData data;
      // Zeroed so that the frees below are harmless for parts that were not filled, including
      // after a failed read.
      memset(&data, 0, sizeof data);
      e = SnapshotDumperData(NULL, src->dataFileKey, state, &data, FALSE);
      free(state);
      if (Snapshot_IsSuccess(e)) {
         s.wrote = true;
         // Still written under the source's key. The key step below changes it to the clone's key,
         // just as for an nvram file copied as it is.
         e = SnapshotSetFileData(d.nvram.c_str(), src->dataFileKey, data.data[2],
                                 data.length[2]);
      }
      if (Snapshot_IsSuccess(e)) {
         e = SnapshotSetDictData(d.cfg.c_str(), src->cfgDict.dict,
                                 static_cast<char *>(data.data[0]), data.length[0],
                                 src->cfgEncoding);
      }
      // All three parts are freed whether or not the writes worked, although only parts 0 and 2
      // are used here. The error is looked at afterwards.
      for (int i = 0; i < 3; i++) {
         free(data.data[i]);
      }
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
   }
   // A failure here is only logged, and the clone goes on.
   if (!File_SetExecutableMode(d.cfg.c_str())) {
      Log("SNAPSHOT: SnapshotClone: Failed to set the mode for the new config file: %d\n",
          errno);
   }
   // The new file is read back as a configuration of its own and locked exclusively. From here on
   // the changes are made in s.dst and reach the disk with the final write.
   e = SnapshotConfigInfoRead(d.cfg.c_str(), src->keyLocator, src->userRing, FALSE,
                              SNAPSHOT_LOCK_EXCLUSIVE, &s.dst);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   SnapshotConfigInfo *dst = s.dst;

   /* Keys: the clone never shares a data key with its source. */
   if (src->dataFileKey != NULL || crypto == 2 || crypto == 3) {
      if (crypto == 1) {
         // Each field is cleared after it is freed, since dst itself is freed later.
         // allDataKeysRing is left alone because CloneOneDisk still opens the source disks with
         // it.
         CryptoKey_Free(dst->dataFileKey);
         dst->dataFileKey = NULL;
         KeySafeUserRing_Destroy(dst->parentDataKeys);
         dst->parentDataKeys = NULL;
         KeySafeUserRing_Destroy(dst->dataKeyRing);
         dst->dataKeyRing = NULL;
      } else {
         e = ConfigGenNewDataKeys(dst);
         if (!Snapshot_IsSuccess(e)) {
            return e;
         }
      }
      // The nvram file was copied or written under the source's key, so it has to follow the
      // change to the clone's key, which is NULL after choice 1. Without this step the clone's key
      // would not fit its own nvram file.
      if (access(d.nvram.c_str(), F_OK) == 0 && src->dataFileKey != dst->dataFileKey) {
         EncFileRekey *rk = NULL;
         FileIOResult fr =
            EncFile_RekeyStart(d.nvram.c_str(), src->dataFileKey, dst->dataFileKey, &rk);
         if (fr != FILEIO_SUCCESS) {
            Log("SNAPSHOT: SnapshotClone: EncFile_RekeyStart failed: Erorr %d.\n", (int)fr);
            return Err(SNAPSHOT_ERROR_ENCFILE);
         }
         int rc = EncFile_RekeyCommit(rk);
         if (rc != 0) {
            Log("SNAPSHOT: SnapshotClone: EncFile_RekeyCommit failed: Error %d.\n", rc);
            return Err(SNAPSHOT_ERROR_ENCFILE);
         }
      }
   }

   /* Settings. */
   Replace(&dst->nvram, d.nvramName.c_str());
   free(dst->nvramFile);
   dst->nvramFile = Dup(d.nvram.c_str());
   // The source's working directory must not carry over, or the clone would go on using it for its
   // own files.
   Replace(&dst->workingDir, NULL);
   free(dst->fileSearchPath);
   // The clone lives in another directory, so relative entries would no longer lead to the
   // source's files. A full clone gets a shorter path once its disks have been copied.
   dst->fileSearchPath = AbsoluteSearchPath(src);
   Replace(&dst->displayName, displayName);
   dst->templateVM = FALSE;
   if (hasLogo) {
      std::string abs = src->applianceLogo[0] == '/'
                           ? std::string(src->applianceLogo)
                           : std::string(src->vmPath) + "/" + src->applianceLogo;
      if (linked) {
         Replace(&dst->applianceLogo, abs.c_str());
      } else {
         Replace(&dst->applianceLogo, FileNameOf(abs).c_str());
         // A failed logo copy does not fail the clone: the setting is emptied instead. logoCopy is
         // set only after success, so Undo removes nothing that was not copied here.
         if (File_Copy(abs.c_str(), logoDest.c_str(), FALSE)) {
            s.logoCopy = logoDest;
         } else {
            Warning("Copy of appliance logo image %s failed.", abs.c_str());
            Replace(&dst->applianceLogo, "");
         }
      }
   }
   // A linked clone names the source as its only origin. A full clone stands alone, so whatever
   // origin came with the configuration is cleared.
   if (flags & 1) {
      if (linked) {
         SnapshotListFree(dst->cloneOf);
         dst->cloneOf = NULL;
         SnapshotListPrepend(&dst->cloneOf, srcCfg);
      } else {
         SnapshotListFree(dst->cloneOf);
         dst->cloneOf = NULL;
      }
      dst->vmsdDict.dirty = TRUE;
   }
   // A snapshot with saved state lets the clone start from that state. The file stays with the
   // source's snapshot and is used in place, hence the read-only mark.
   if (node != NULL && node->type != 0) {
      char *state = NULL;
      if (SnapshotFindFile(src, node->fileName, &state)) {
         Replace(&dst->vmState, state);
         dst->vmStateReadOnly = TRUE;
      }
      free(state);
   } else {
      Replace(&dst->vmState, NULL);
      dst->vmStateReadOnly = FALSE;
   }
   SnapshotTreeNode *cs = dst->currentState;
   // For a clone of a snapshot, the disk names are taken from that snapshot. Disks are paired by
   // device node, ignoring case, because the order of the two lists may differ; a disk without a
   // partner keeps its name.
   if (node != NULL) {
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         for (int j = 0; j < node->numDisks; j++) {
            if (cs->disks[i].node != NULL && node->disks[j].node != NULL &&
                strcasecmp(cs->disks[i].node, node->disks[j].node) == 0) {
               Replace(&cs->disks[i].fileName, node->disks[j].fileName);
               break;
            }
         }
      }
   }
   char *ownPath = dst->vmPath;
   // Relative names in the new configuration were written for the source's directory. The source's
   // path is put in for the time of the expansion so that they resolve there, and the clone's own
   // path is restored before the result is tested, so no error return leaves the wrong one behind.
   dst->vmPath = Dup(src->vmPath);
   e = SnapshotConfigInfoExpand(dst, FALSE);
   free(dst->vmPath);
   dst->vmPath = ownPath;
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   /* Written with the rest at the end: the disks are copied first. */
   SnapshotConfigCopySettingValues(src, dst);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   // These values came along with the configuration and identify the source VM, so the clone must
   // not keep them.
   SnapshotDictSetString("", &dst->cfgDict, NULL, "uuid.bios");
   SnapshotDictSetString("", &dst->cfgDict, NULL, "uuid.location");
   Replace(&dst->uuidLocation, NULL);
   // The keys were dropped from dst above. Their entries have to leave the dictionary too, or the
   // saved configuration would still carry them.
   if (crypto == 1 && dst->cfgDict.dict != NULL) {
      Dictionary_Unset(dst->cfgDict.dict, "dataFileKey");
      Dictionary_Unset(dst->cfgDict.dict, "ancestorDataFileKeys");
      dst->cfgDict.dirty = TRUE;
   }
   if (SnapshotDictGetBool(&dst->cfgDict, FALSE, "inVMTeam")) {
      SnapshotDictSetBool(FALSE, &dst->cfgDict, FALSE, "inVMTeam");
   }
   if (SnapshotDictGetBool(&dst->cfgDict, FALSE, "policy.vm.managedVMTemplate")) {
      SnapshotDictSetBool(FALSE, &dst->cfgDict, FALSE, "policy.vm.managedVMTemplate");
   }
   SnapshotDictSetString("", &dst->cfgDict, NULL, "policy.vm.mvmtid");

   /* Disks. */
   if (linked) {
      // The names are noted before branching because SnapshotBranch replaces them in place. A disk
      // whose name has changed afterwards is a new child; one whose name is the same still belongs
      // to the source and must not get into s.disks, where Undo would delete it.
      std::vector<std::string> before;
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         before.push_back(cs->disks[i].fileName ? cs->disks[i].fileName : "");
      }
      e = SnapshotBranch(dst, flags, TRUE, params);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         if (cs->disks[i].fileName != NULL && before[(size_t)i] != cs->disks[i].fileName) {
            s.disks.push_back(cs->disks[i].fileName);
         }
      }
      if ((flags & 1) && !src->templateVM) {
         SnapshotTreeNode *sn = SnapshotFindNode(src->root, uid);
         // A clone already listed is not added again. listed then stays false, so Undo does not
         // take out an entry that was there before.
         if (sn != NULL && !SnapshotListContains(sn->clones, d.cfg.c_str())) {
            SnapshotListPrepend(&sn->clones, d.cfg.c_str());
            src->vmsdDict.dirty = TRUE;
            // Recorded before the write, so that an entry is also taken back if the write fails
            // partway.
            s.listed = true;
            s.listedUid = uid;
            e = SnapshotConfigInfoWrite(src);
            if (!Snapshot_IsSuccess(e)) {
               return e;
            }
         }
      }
   } else {
      // One progress record serves all disks. It carries the number of disks and the index of the
      // present one, which is updated in each round, so progress can be reported over the whole
      // clone.
      SnapshotProgressData pd = {progress, clientData, cs != NULL ? cs->numDisks : 0, 0};
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         pd.diskIndex = i;
         std::string made;
         // The disk names were expanded above, so they can match the names under which the space
         // check opened the source disks. CloneOneDisk takes over the handle and closes it, on
         // failure too.
         e = CloneOneDisk(dst, &cs->disks[i], params, &pd,
                          TakeOpenDisk(&s.sourceDisks, cs->disks[i].fileName), &made);
         if (!Snapshot_IsSuccess(e)) {
            Log("SNAPSHOT: SnapshotCloneDisks failed: %s (%d)\n", Snapshot_Err2String(e),
                e.type);
            return e;
         }
         // Recorded after each disk, so if the third copy fails Undo removes the first two;
         // CloneOneDisk has already removed its own partial copy.
         s.disks.push_back(made);
      }
      /*
       * The copies stand alone; only a state file kept in the source (a stateful
       * snapshot's) is still looked for there.
       */
      std::string search = ".";
      // For a state file /vms/a/s1.vmsn the path becomes ".;/vms/a". If the file lies in the
      // clone's own directory, "." already finds it and nothing is added.
      if (dst->vmState != NULL && dst->vmState[0] == '/') {
         std::string st = dst->vmState;
         std::string stDir = st.substr(0, st.rfind('/'));
         if (stDir != dst->vmPath) {
            search += ";" + stDir;
         }
      }
      Replace(&dst->fileSearchPath, search.c_str());
   }
   // Both dictionaries are marked as changed so that this one write saves all the settings made
   // above.
   dst->cfgDict.dirty = TRUE;
   dst->vmsdDict.dirty = TRUE;
   return SnapshotConfigInfoWrite(dst);
}

// Owns the CloneState: CloneInt does the work, and everything it opened or loaded is released here
// on success and failure alike.
SnapshotError Snapshot_CloneWithFlags(const char *srcCfg, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, uint32 uid,
                                      int32 kind, uint32 flags, const char *dstCfg,
                                      const char *displayName, SnapshotCloneParams *params,
                                      SnapshotProgressFunc progress, void *clientData)
{
   CloneState s;
   SnapshotError e = CloneInt(s, srcCfg, keyLocator, userRing, uid, kind, flags, dstCfg,
                              displayName, params, progress, clientData);
   // Disks from the space check that were not used for a copy are still open. They are closed
   // before Undo runs and before the source is freed.
   CloseOpenDisks(&s.sourceDisks);
   if (!Snapshot_IsSuccess(e)) {
      if (s.wrote) {
         Log("SNAPSHOT: SnapshotClone failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      }
      // Without a loaded source nothing has been made yet, and Undo could not work without it.
      if (s.src != NULL) {
         Undo(s);
      }
      Log("SNAPSHOT: Snapshot_CloneWithFlags failed: %s (%d)\n", Snapshot_Err2String(e),
          e.type);
   }
   SnapshotConfigInfoFree(s.dst);
   SnapshotConfigInfoFree(s.src);
   return e;
}

SnapshotError Snapshot_Clone(const char *srcCfg, struct KeyLocatorState *keyLocator,
                             struct KeySafeUserRing *userRing, uint32 uid, int32 kind,
                             const char *dstCfg, const char *displayName,
                             SnapshotCloneParams *params, SnapshotProgressFunc progress,
                             void *clientData)
{
   if (kind < 0 || kind >= 3) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   // Kinds 0 and 1 pass flag 1, so the clone's origin is brought up to date. Flag 2 is not passed,
   // so this entry point refuses to overwrite existing files. Kind 2 gets through the range test
   // above but is turned down in CloneInt.
   return Snapshot_CloneWithFlags(srcCfg, keyLocator, userRing, uid, kind, kind == 2 ? 0 : 1,
                                  dstCfg, displayName, params, progress, clientData);
}

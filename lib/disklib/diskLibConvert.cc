/*
 * Disk conversion and re-encryption through a complete temporary copy, and the upgrade of
 * legacy sparse disks. Built from the library's public disk operations only.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibConvert"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chain.h"
#include "devCreate.h"
#include "diskLibConvert.h"
#include "diskLibCreateInt.h"
#include "diskLibDB.h"
#include "diskLibInt.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "safeAlloc.h"

namespace {

// Suffixes added to the source path, which keeps the temporary disks in the source's directory.
// Later runs look for leftovers under these same names, so after a change to a suffix the older
// leftovers would no longer be found.
const char kTmpSuffix[] = "-converttmp";
const char kParentSuffix[] = "-parenttmp";
const char kAsideSuffix[] = "-convertold";
const char kMigrateSuffix[] = "-migratetmp";
// Parent content ID of a link that has no parent; the test for a child compares with it.
const uint32 kNoParent = 0xFFFFFFFFu;

/* A handle closed on every path; a failed close is only logged. */
struct Handle {
   DiskHandle h = nullptr;
   // This and the next field serve the log message in Close. Both are borrowed, so the strings
   // must outlive the handle.
   const char *path = "";
   const char *what = "";

   ~Handle() { Close(); }
   // Clears h, so a second call, or the destructor after an explicit call, does nothing. The
   // explicit calls matter where a disk must be closed before it is opened again, renamed or
   // unlinked.
   void Close()
   {
      if (h != nullptr) {
         DiskLibError err = DiskLib_Close(h);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-MIGRATE   : \"%s\" : %s disk close failed: %s.\n", path, what,
                DiskLib_Err2String(err));
         }
         h = nullptr;
      }
   }
};

// Frees its info when the scope ends, also on the paths where nothing was fetched into it.
struct Info {
   DiskLibInfo *info = nullptr;
   ~Info() { DiskLib_FreeInfo(info); }
};

/* CopyData reports each chunk; callers of a conversion see the running total. */
struct ProgressSum {
   DiskLibProgressFunc fn;
   void *data;
   uint64 done;
};

// Adds the chunk before reporting, so chunks of 100, 100 and 50 reach the caller as 100, 200 and
// 250. Without a callback it answers TRUE; otherwise the callback's own answer is passed back to
// DiskLib_CopyData.
Bool
SumProgress(void *data, uint64 chunk, uint64 total)
{
   ProgressSum *p = static_cast<ProgressSum *>(data);
   p->done += chunk;
   return p->fn == NULL || p->fn(p->data, p->done, total);
}

// Copies the whole range from sector 0 with the target in mode 1. Mode 0 is set again whatever
// happened before, and an error of the copy goes before one of that last mode change.
DiskLibError
CopyContents(DiskHandle source, DiskHandle target, SectorType capacity,
             DiskLibProgressFunc progress, void *progressData)
{
   ProgressSum sum = {progress, progressData, 0};
   DiskLibError err = DiskLib_SetIOMode(target, 1);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_CopyData(source, target, 0, capacity, SumProgress, &sum);
   }
   DiskLibError mode = DiskLib_SetIOMode(target, 0);
   return DiskLib_IsFailure(err) ? err : mode;
}

struct FileList {
   std::vector<std::string> names;
};

// Stores each name as a string of its own, so the list stays usable after the enumeration has
// ended.
void
CollectFile(void *data, const char *fileName, uint32, uint32)
{
   static_cast<FileList *>(data)->names.push_back(fileName);
}

/*
 * DiskLib_Unlink leaves the extent files of a custom extent list alone: they may be
 * anyone's. The numbered extents that a conversion gives a disk are its own, and go with
 * it.
 */
DiskLibError
UnlinkDisk(const char *path, KeySafeUserRing *ring)
{
   // The names are collected before the unlink, because afterwards there is no descriptor left to
   // read them from. If the enumeration yields nothing, the plain unlink is all that happens.
   FileList files;
   DiskLib_EnumerateFiles(path, ring, CollectFile, &files);
   DiskLibError err = DiskLib_Unlink(path, ring);
   if (DiskLib_IsSuccess(err)) {
      for (size_t i = 0; i < files.names.size(); i++) {
         // A file goes only if it sits in the list at the place its number says. For /d/a.dsk the
         // entry at i = 0 must be /d/a-c001.dsk, the next one /d/a-c002.dsk. Full paths are
         // compared so that two spellings of one file match, and the existence test passes over a
         // file that is already gone.
         char *numbered = DiskLibConvertExtentName(path, (uint32)i + 1);
         char *a = File_FullPath(numbered);
         char *b = File_FullPath(files.names[i].c_str());
         if (a != NULL && b != NULL && strcmp(a, b) == 0 && File_Exists(b)) {
            unlink(b);
         }
         free(a);
         free(b);
         free(numbered);
      }
   }
   return err;
}

/* Deletes a disk left behind, with whichever ring opens it. */
void
RemoveLeftover(const std::string &path, KeySafeUserRing *ring, KeySafeUserRing *other)
{
   DiskLibError err = UnlinkDisk(path.c_str(), ring);
   if (DiskLib_IsFailure(err) && other != NULL) {
      err = UnlinkDisk(path.c_str(), other);
   }
   // A failed removal is logged only while the file is still there. Nothing is returned, so
   // callers go on and run into the leftover themselves if it matters.
   if (DiskLib_IsFailure(err) && File_Exists(path.c_str())) {
      Log("DISKLIB-MIGRATE   : Could not remove '%s': %s.\n", path.c_str(),
          DiskLib_Err2String(err));
   }
}

/*
 * A child is converted alone: a temporary empty parent carrying the source parent's
 * content ID takes the new child, the source chain's data is copied into it, and its
 * parent hint is then pointed at the source's real parent.
 */
DiskLibError
ConvertChild(DiskHandle source, const char *sourcePath, KeySafeUserRing *oldRing,
             DiskLibCreateParams *params, const std::string &parentTmp,
             DiskLibProgressFunc progress, void *progressData, const char **reason)
{
   Info child;
   DiskLibError err;
   {
      /*
       * The source's own link: its parent hint and parent content ID. Its descriptor may
       * be sealed, so it opens with the old ring even for information only.
       */
      Handle alone;
      alone.path = sourcePath;
      alone.what = "old";
      err = DiskLib_Open(sourcePath, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, oldRing,
                         &alone.h);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_GetInfo(alone.h, &child.info);
      }
      if (DiskLib_IsFailure(err)) {
         *reason = "Couldn't get child info";
         return err;
      }
   }

   DiskLibCreateParams pp;
   // The zeroed encParams make the temporary parent an unencrypted disk, which is why its opens
   // and unlinks pass no ring.
   memset(&pp, 0, sizeof pp);
   pp.adapterType = params->adapterType;
   // A sparse type lets the empty parent have the child's full capacity while taking little space.
   pp.createType = CREATETYPE_TWOGBMAX_SPARSE;
   pp.changeTracking = DISKLIB_CTK_NONE;
   pp.fileName = const_cast<char *>(parentTmp.c_str());
   pp.size.capacity = child.info->capacity;
   pp.u.sparse.grainSize = 128;
   Handle parent;
   parent.path = parentTmp.c_str();
   parent.what = "parent";
   err = DiskLib_Create(&pp, NULL, NULL);
   if (DiskLib_IsFailure(err)) {
      *reason = "Creation of parent failed";
   } else {
      // Names the stage for the detailed log line below, while *reason gets one broad text for all
      // of these stages.
      const char *step = "Couldn't open parent";
      err = DiskLib_Open(parentTmp.c_str(), DISKLIB_OPEN_NOIO, NULL, &parent.h);
      Info pi;
      if (DiskLib_IsSuccess(err)) {
         step = "Couldn't get info";
         err = DiskLib_GetInfo(parent.h, &pi.info);
      }
      if (DiskLib_IsSuccess(err)) {
         step = "Couldn't set info for Parent";
         // This has to happen before DiskLib_CreateChild. The new child must end up with the same
         // parent content ID as the source's own link, or it would not match the real parent once
         // the hint points there.
         pi.info->cid = child.info->parentCID;
         err = DiskLib_SetInfo(parent.h, pi.info);
      }
      // Writing the info needed an open that allows changes; for creating the child the parent is
      // opened again, read-only.
      parent.Close();
      if (DiskLib_IsSuccess(err)) {
         step = "Couldn't open parent";
         err = DiskLib_Open(parentTmp.c_str(), DISKLIB_OPEN_RDONLY, NULL, &parent.h);
      }
      // The parent already exists on disk here, so a failure closes and unlinks it. For the
      // failures further down, DiskLibReencryptStartInt removes it on its way out.
      if (DiskLib_IsFailure(err)) {
         parent.Close();
         DiskLib_Unlink(parentTmp.c_str(), NULL);
         Log("DISKLIB-MIGRATE   : Create Parent failed %s (%d) %s.\n", sourcePath, (int)err,
             step);
         *reason = "Couldn't create parent";
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_CreateChild(parent.h, params, NULL, NULL);
      if (DiskLib_IsFailure(err)) {
         *reason = "Couldn't create child";
      }
   }
   // Closed before the new disk is opened with DISKLIB_OPEN_FOLLOW_PARENT, which opens this parent
   // a second time.
   parent.Close();
   if (DiskLib_IsFailure(err)) {
      return err;
   }

   KeySafeUserRing *newRing = params->encParams != NULL ? params->encParams->userRing : NULL;
   Handle target;
   target.path = params->fileName;
   target.what = "new";
   err = DiskLib_Open(params->fileName, DISKLIB_OPEN_FOLLOW_PARENT, newRing, &target.h);
   if (DiskLib_IsFailure(err)) {
      *reason = "Couldn't open the new chain";
   }
   if (DiskLib_IsSuccess(err)) {
      err = DiskLibCopyDDB(source, target.h);
      if (DiskLib_IsFailure(err)) {
         *reason = "Couldn't DBSet";
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = CopyContents(source, target.h, child.info->capacity, progress, progressData);
      if (DiskLib_IsFailure(err)) {
         *reason = "Clone failed";
      }
   }
   target.Close();
   if (DiskLib_IsSuccess(err)) {
      // Opened without its parent and without data access, since just the descriptor is to change
      // now. Until the info is written, the hint still names the temporary parent.
      err = DiskLib_Open(params->fileName, DISKLIB_OPEN_NOIO, newRing, &target.h);
      Info ti;
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_GetInfo(target.h, &ti.info);
      }
      if (DiskLib_IsSuccess(err)) {
         // The hint belongs to ti.info and is freed along with it. The old string is therefore
         // freed and a heap copy put in; sharing the pointer with child.info would free one string
         // twice.
         free(ti.info->parentFileNameHint);
         ti.info->parentFileNameHint = child.info->parentFileNameHint != NULL
                                          ? Util_SafeStrdup(child.info->parentFileNameHint)
                                          : NULL;
         err = DiskLib_SetInfo(target.h, ti.info);
      }
      if (DiskLib_IsFailure(err)) {
         *reason = "Couldn't get info on new DiskLibHandleInt";
      }
   }
   return err;
}

// Frees memory and no files: the temporary copy stays on disk. To get rid of that too,
// DiskLib_ConvertAbort unlinks it first and then comes here.
void
FreeConversion(DiskLibConversion *c)
{
   if (c != NULL) {
      KeySafeUserRing_Destroy(c->newRing);
      KeySafeUserRing_Destroy(c->oldRing);
      free(c->sourcePath);
      free(c->tmpPath);
      free(c);
   }
}

/*
 * A commit that was interrupted: with the source gone, the copy moved aside is put back;
 * with the source there, the copy moved aside is the old disk and goes.
 */
void
RecoverAside(const char *path, KeySafeUserRing *ring)
{
   // DiskLib_ConvertCommit gives the old disk this name, so its presence alone shows that a commit
   // did not get to its end.
   std::string aside = std::string(path) + kAsideSuffix;
   if (!File_Exists(aside.c_str())) {
      return;
   }
   if (!File_Exists(path)) {
      Log("DISKLIB-MIGRATE   : Restoring '%s' from an interrupted commit.\n", path);
      // The result is not checked here; if the source did not come back, the caller's next open of
      // the path fails and reports it.
      DiskLib_Rename(aside.c_str(), path, ring);
   } else {
      Log("DISKLIB-MIGRATE   : Removing '%s' left by a finished commit.\n", aside.c_str());
      RemoveLeftover(aside, ring, NULL);
   }
}

// Finds out by a real read-only open with all parents whether a disk is complete.
// DiskLib_ConvertCommit asks this before it deletes the copy.
bool
OpensWhole(const char *path, KeySafeUserRing *ring)
{
   DiskHandle h = NULL;
   if (DiskLib_IsFailure(DiskLib_Open(path, DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_FOLLOW_PARENT,
                                      ring, &h))) {
      return false;
   }
   DiskLib_Close(h);
   return true;
}

struct ChainInfo {
   DiskChainInfo *info = nullptr;
   ~ChainInfo()
   {
      if (info != nullptr) {
         chainInterface.freeInfo(info);
      }
   }
};

/*
 * A legacy plain disk keeps its extent files: a current descriptor naming them is written
 * beside the old one and then replaces it in one rename, so that the disk has a
 * descriptor at every moment.
 */
DiskLibError
MigrateLegacyPlain(const char *path, KeySafeUserRing *ring, DiskLibProgressFunc progress,
                   void *progressData, const char **reason)
{
   std::string tmp = std::string(path) + kMigrateSuffix;
   struct stat st;
   // lstat does not follow a symbolic link, so a link that points nowhere is found too, and the
   // unlink below removes the link itself.
   if (lstat(tmp.c_str(), &st) == 0) {
      Log("DISKLIB-MIGRATE   : MigrateLegacyPlain: destination file '%s' already exists. "
          "Removing.\n", tmp.c_str());
      /* Only the descriptor: its extents are the disk's own files. */
      if (unlink(tmp.c_str()) != 0) {
         *reason = "Couldn't remove the old destination file";
         return DiskLibErrorFromErrno(errno);
      }
   }

   Handle old;
   old.path = path;
   old.what = "old";
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, ring, &old.h);
   if (DiskLib_IsFailure(err)) {
      *reason = "Couldn't open file";
      return err;
   }
   // The extent names used below are borrowed from this info, so it has to live until the new
   // descriptor has been written.
   ChainInfo ci;
   err = old.h->chain->ops->getInfo(old.h->chain, &ci.info);
   // One link is all that is handled: the new descriptor lists the extents of a single link.
   if (DiskLib_IsSuccess(err) && ci.info->numLinks != 1) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint32 adapter = 0;
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetAdapterType(old.h, &adapter);
   }
   if (DiskLib_IsFailure(err)) {
      *reason = "Couldn't get Info";
      return err;
   }
   const DiskLinkInfo *link = ci.info->linkInfo[0];
   if (link->numExtents == 0) {
      *reason = "Couldn't get Info";
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   std::vector<DiskLibExtentCreateParam> extents(link->numExtents);
   for (uint32 i = 0; i < link->numExtents; i++) {
      const DiskLibExtentInfo *e = link->extentInfo[i];
      if (e->fileName == NULL) {
         *reason = "Couldn't get Info";
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      }
      if (DevCreate_IsBlockDevice(e->fileName)) {
         *reason = "Partition based extent migration not Implemented";
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      DiskLibExtentCreateParam &p = extents[i];
      memset(&p, 0, sizeof p);
      // Borrowed, not copied: the string stays the property of ci.info.
      p.backingFile = e->fileName;
      p.perm = e->access;
      p.length = e->capacity;
      p.type = EXTENT_FLAT;
      /* Existing and not created: the file is used as it is, nothing written to it. */
      p.u.flat.create = FALSE;
      p.u.flat.allocate = FLAT_ON_DEMAND_ALLOCATE;
      p.u.flat.skipSizing = TRUE;
      p.u.flat.backingFileOffset = 0;
   }

   DiskLibCreateParams cp;
   memset(&cp, 0, sizeof cp);
   cp.adapterType = adapter;
   // The custom type is the one that takes a list of extents. It serves for creating the
   // descriptor; the lasting type is set once that exists.
   cp.createType = CREATETYPE_CUSTOM;
   cp.changeTracking = DISKLIB_CTK_NONE;
   cp.fileName = const_cast<char *>(tmp.c_str());
   cp.size.numExtents = link->numExtents;
   cp.u.custom.extents = extents.data();
   err = DiskLibCreateDescriptor(&cp, progress, progressData);
   if (DiskLib_IsFailure(err)) {
      *reason = "Couldn't create new descriptor file";
      return err;
   }

   Handle fresh;
   fresh.path = tmp.c_str();
   fresh.what = "new";
   err = DiskLib_Open(tmp.c_str(), DISKLIB_OPEN_NOIO, ring, &fresh.h);
   if (DiskLib_IsFailure(err)) {
      *reason = "Couldn't open the new chain";
   }
   if (DiskLib_IsSuccess(err)) {
      Info info;
      err = DiskLib_GetInfo(fresh.h, &info.info);
      if (DiskLib_IsSuccess(err)) {
         // Replaces the custom type: one extent makes the disk CREATETYPE_MONOLITHIC_FLAT, two or
         // more make it CREATETYPE_TWOGBMAX_FLAT.
         info.info->createType = link->numExtents == 1 ? CREATETYPE_MONOLITHIC_FLAT
                                                       : CREATETYPE_TWOGBMAX_FLAT;
         err = DiskLib_SetInfo(fresh.h, info.info);
      }
      if (DiskLib_IsFailure(err)) {
         *reason = "Couldn't set info";
      }
   }
   if (DiskLib_IsSuccess(err)) {
      // Has to come before the rename, while the old descriptor is still open and can be read.
      err = DiskLibCopyDDB(old.h, fresh.h);
      if (DiskLib_IsFailure(err)) {
         *reason = "Couldn't DBSet";
      }
   }
   // Both handles are closed first, so that none is open on either name when the one file replaces
   // the other.
   fresh.Close();
   old.Close();
   if (DiskLib_IsSuccess(err) && rename(tmp.c_str(), path) != 0) {
      // errno is read straight after the failed rename, before the unlink below can change it.
      err = DiskLibErrorFromErrno(errno);
      *reason = "Couldn't rename tmpFileName";
   }
   if (DiskLib_IsFailure(err)) {
      /* The old descriptor is still in place; only the new one goes. */
      unlink(tmp.c_str());
   }
   return err;
}

} // namespace

extern "C" {

// Puts the number in front of the extension: "/d/a.dsk" with 7 gives "/d/a-c007.dsk", and "/d.x/a"
// gives "/d.x/a-c007". The result is a heap string that the caller frees. UnlinkDisk recognizes a
// conversion's extents by this same scheme, so a change here affects what it deletes.
char *
DiskLibConvertExtentName(const char *path, uint32 n)
{
   std::string p = path;
   size_t slash = p.rfind('/');
   size_t dot = p.rfind('.');
   /* A dot in a directory name is not the file's extension. */
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      dot = p.size();
   }
   // "-c", the ten digits a 32-bit number can have and the closing zero take 13 bytes, so the text
   // is not cut.
   char num[16];
   snprintf(num, sizeof num, "-c%03u", n);
   p.insert(dot, num);
   return Util_SafeStrdup(p.c_str());
}

// Builds a complete copy beside the source, which stays in place until a commit. The stages are:
// clear leftovers, name the target, open the source, check the space, clone or ConvertChild, fill
// the record. Each stage runs only while err is still a success, and there is no return before the
// cleanup, so a new stage should set err and reason rather than leave early.
DiskLibError
DiskLibReencryptStartInt(const char *path, KeySafeUserRing *oldRing, DiskLibCreateParams *params,
                         DiskLibProgressFunc progress, void *progressData,
                         DiskLibConversion **out)
{
   *out = NULL;
   // Encryption parameters with mode 0 count as no encryption, and their ring is not used.
   KeySafeUserRing *newRing = params->encParams != NULL && params->encParams->mode != 0
                                 ? params->encParams->userRing : NULL;
   const char *reason = "";
   std::string tmp = std::string(path) + kTmpSuffix;
   std::string parentTmp = std::string(path) + kParentSuffix;
   DiskLibError err = DISKLIBERR_SUCCESS;

   if (File_Exists(tmp.c_str())) {
      Log("DISKLIB-MIGRATE   : Convert: temporary target disk '%s' already exists. Removing.\n",
          tmp.c_str());
      // The leftover may come from a start with other keys than this one, so the old ring is tried
      // when the new one does not open it.
      RemoveLeftover(tmp, newRing, oldRing);
   }
   /* A custom list gets its file names here; the caller's array is put back at the end. */
   DiskLibExtentCreateParam *callerExtents = params->u.custom.extents;
   std::vector<DiskLibExtentCreateParam> customExtents;
   std::vector<std::string> customNames;
   uint32 numCustom = 0;
   switch (params->createType) {
   case CREATETYPE_MONOLITHIC_SPARSE: case CREATETYPE_MONOLITHIC_FLAT:
   case CREATETYPE_LEGACY_SPARSE: case CREATETYPE_TWOGBMAX_SPARSE:
   case CREATETYPE_TWOGBMAX_FLAT: case CREATETYPE_STREAM_OPTIMIZED:
      params->fileName = const_cast<char *>(tmp.c_str());
      break;
   case CREATETYPE_CUSTOM:
      numCustom = params->size.numExtents;
      // The upper limit keeps the extent numbers within the three digits of names like -c001.
      if (numCustom == 0 || numCustom > 999 || callerExtents == NULL) {
         reason = "Invalid extent list";
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         break;
      }
      customExtents.assign(callerExtents, callerExtents + numCustom);
      // All names are stored before the next loop takes pointers to them. push_back can move the
      // strings, and pointers taken in this loop could then be left dangling.
      for (uint32 i = 0; i < numCustom; i++) {
         char *name = DiskLibConvertExtentName(tmp.c_str(), i + 1);
         customNames.push_back(name);
         free(name);
      }
      for (uint32 i = 0; i < numCustom; i++) {
         customExtents[i].backingFile = const_cast<char *>(customNames[i].c_str());
         /* Extent files left by an interrupted start carry names only a start gives. */
         if (File_Exists(customNames[i].c_str())) {
            Log("DISKLIB-MIGRATE   : Convert: temporary extent '%s' already exists. "
                "Removing.\n", customNames[i].c_str());
            unlink(customNames[i].c_str());
         }
      }
      params->u.custom.extents = customExtents.data();
      params->fileName = const_cast<char *>(tmp.c_str());
      break;
   default:
      /* The other types have no conversion target here. */
      reason = "Unsupported target type";
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      break;
   }
   if (DiskLib_IsSuccess(err) && File_Exists(parentTmp.c_str())) {
      Log("DISKLIB-MIGRATE   : Convert: temporary parent disk '%s' already exists. "
          "Removing.\n", parentTmp.c_str());
      RemoveLeftover(parentTmp, NULL, NULL);
   }

   Handle source;
   source.path = path;
   source.what = "old";
   Info info;
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Open(path,
                         DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_FOLLOW_PARENT,
                         oldRing, &source.h);
      uint32 adapter = 0;
      if (DiskLib_IsFailure(err)) {
         reason = "Couldn't open file and parents";
      } else if (DiskLib_IsFailure(err = DiskLib_GetAdapterType(source.h, &adapter))) {
         reason = "Couldn't read adapter type";
      } else {
         source.Close();
         // Opened again without DISKLIB_OPEN_NOIO, because this handle is the one the data is read
         // from. The first open showed that the source and its parents can be opened at all.
         err = DiskLib_Open(path, DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_FOLLOW_PARENT, oldRing,
                            &source.h);
         if (DiskLib_IsFailure(err)) {
            reason = "Couldn't open file";
         } else if (DiskLib_IsFailure(err = DiskLib_GetInfo(source.h, &info.info))) {
            reason = "Couldn't get Info";
         }
      }
   }

   if (DiskLib_IsSuccess(err)) {
      int64 freeBytes = File_GetFreeSpace(tmp.c_str());
      // allocatedBytes is already in bytes, while the reserve is in sectors and is multiplied by
      // 512. A negative free space means it could not be found out and is treated as too little;
      // it is tested before the cast, which would turn it into a huge number.
      uint64 need = info.info->allocatedBytes + diskLibMiscOptions.freeSpaceReserve * 512;
      if (freeBytes < 0 || (uint64)freeBytes < need) {
         reason = "Not enough disk space for conversion";
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOSPACE);
      }
   }

   bool hasParent = false;
   if (DiskLib_IsSuccess(err)) {
      /* With its parents open the chain is whole: ask the named link alone. */
      Handle alone;
      alone.path = path;
      alone.what = "old";
      Info own;
      err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, oldRing, &alone.h);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_GetInfo(alone.h, &own.info);
      }
      if (DiskLib_IsFailure(err)) {
         reason = "Couldn't get Info";
      } else {
         hasParent = own.info->parentCID != kNoParent;
      }
   }
   if (DiskLib_IsSuccess(err)) {
      // A disk without a parent is cloned in one call. A child takes the longer way through
      // ConvertChild so that the result is again a child of the same parent.
      if (!hasParent) {
         err = DiskLib_Clone(source.h, params, progress, progressData);
         if (DiskLib_IsFailure(err)) {
            reason = "Clone failed";
         }
      } else {
         err = ConvertChild(source.h, path, oldRing, params, parentTmp, progress,
                            progressData, &reason);
      }
   }
   source.Close();
   if (numCustom != 0) {
      params->u.custom.extents = callerExtents;
   }
   // Done after success as well as after failure, since the finished child no longer names this
   // parent. A failed unlink turns a success into a failure but does not hide an earlier error.
   if (File_Exists(parentTmp.c_str())) {
      DiskLibError uerr = DiskLib_Unlink(parentTmp.c_str(), NULL);
      if (DiskLib_IsFailure(uerr) && DiskLib_IsSuccess(err)) {
         err = uerr;
         reason = "Couldn't unlink parent";
      }
   }

   DiskLibConversion *c = NULL;
   if (DiskLib_IsSuccess(err)) {
      // The record gets its own clones of the rings and copies of the paths, so the commit or
      // abort does not depend on what the caller does with its own in the meantime. It starts
      // zeroed, so an absent ring stays NULL.
      c = static_cast<DiskLibConversion *>(Util_SafeCalloc(1, sizeof *c));
      KeySafeError kerr = KEYSAFE_SUCCESS;
      if (oldRing != NULL && (kerr = KeySafeUserRing_Clone(oldRing, &c->oldRing)) != 0) {
         reason = "Couldn't clone the old user ring";
      } else if (newRing != NULL &&
                 (kerr = KeySafeUserRing_Clone(newRing, &c->newRing)) != 0) {
         reason = "Couldn't clone the new user ring";
      }
      if (kerr != KEYSAFE_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
      c->sourcePath = Util_SafeStrdup(path);
      c->tmpPath = Util_SafeStrdup(tmp.c_str());
      c->numCustomExtents = numCustom;
   }
   if (DiskLib_IsFailure(err)) {
      // c is still NULL when the failure came before the record was made; otherwise the clones it
      // already holds go with it.
      FreeConversion(c);
      if (File_Exists(tmp.c_str())) {
         RemoveLeftover(tmp, newRing, NULL);
      }
      // Catches extent files that the removal above did not reach, for instance when the
      // descriptor was not yet written and nothing lists them.
      for (const std::string &n : customNames) {
         if (File_Exists(n.c_str())) {
            unlink(n.c_str());
         }
      }
      Log("DISKLIB-MIGRATE   : \"%s\" : failed to convert (%d) %s.\n", path, (int)err, reason);
      return err;
   }
   *out = c;
   return DISKLIBERR_SUCCESS;
}

// Works out the parameters of the copy and hands them to DiskLibReencryptStartInt. Of
// createParams, only the type and, for the two sparse types, the compression are used; capacity
// and adapter type come from the source. On success *out holds the record to commit, abort or
// release; on failure it is NULL.
DiskLibError
DiskLib_ReencryptStart(const char *path, KeySafeUserRing *oldRing,
                       DiskLibEncryptionParams *newParams,
                       const DiskLibCreateParams *createParams, DiskLibProgressFunc progress,
                       void *progressData, DiskLibConversion **out)
{
   if (out == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   *out = NULL;
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL || newParams == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // Must come before the first open: after an interrupted commit there may be no disk under this
   // path until the old one has been put back.
   RecoverAside(path, oldRing);

   const char *reason = "";
   DiskHandle h = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, oldRing, &h);
   bool single = false, prealloc = false, hasParent = false;
   SectorType capacity = 0;
   uint32 compression = 0;
   if (DiskLib_IsFailure(err)) {
      reason = "Couldn't open file";
   } else if (DiskLib_IsFailure(err = DiskLib_GetInfo(h, &info))) {
      reason = "Couldn't get Info";
   } else {
      DiskLibCreateType type = createParams != NULL ? createParams->createType
                                                    : info->createType;
      single = DiskLibTypeIsMonolithic(type);
      prealloc = DiskLibTypeIsFlat(type);
      capacity = info->capacity;
      compression = info->compression;
      if (createParams != NULL) {
         if (type == CREATETYPE_MONOLITHIC_SPARSE || type == CREATETYPE_TWOGBMAX_SPARSE) {
            compression = createParams->u.sparse.compression;
         } else if (type == CREATETYPE_STREAM_OPTIMIZED) {
            compression = 1;
         }
      }
      hasParent = info->parentCID != kNoParent;
   }
   DiskLib_FreeInfo(info);
   if (h != NULL) {
      DiskLib_Close(h);
      h = NULL;
   }
   uint32 adapter = 0;
   if (DiskLib_IsSuccess(err)) {
      // The first open was of the named link alone, to see its own parent content ID. This one
      // includes the parents, and the adapter type is read through the whole chain.
      err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY |
                                  DISKLIB_OPEN_FOLLOW_PARENT, oldRing, &h);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_GetAdapterType(h, &adapter);
         DiskLib_Close(h);
      }
      if (DiskLib_IsFailure(err)) {
         reason = "Couldn't get adapter type";
      }
   }
   if (DiskLib_IsSuccess(err)) {
      // A child is made CREATETYPE_TWOGBMAX_SPARSE whatever was asked for: with both flags false,
      // the choice below comes out there.
      if (hasParent) {
         single = false;
         prealloc = false;
      }
      DiskLibCreateParams p;
      memset(&p, 0, sizeof p);
      p.adapterType = adapter;
      // The target is one of these four types whatever the source was. A type that is neither
      // monolithic nor flat, for example, becomes CREATETYPE_TWOGBMAX_SPARSE.
      p.createType = single ? (prealloc ? CREATETYPE_MONOLITHIC_FLAT
                                        : CREATETYPE_MONOLITHIC_SPARSE)
                            : (prealloc ? CREATETYPE_TWOGBMAX_FLAT
                                        : CREATETYPE_TWOGBMAX_SPARSE);
      p.changeTracking = DISKLIB_CTK_NONE;
      p.size.capacity = capacity;
      // Fills just the part of u that goes with the chosen type; for CREATETYPE_MONOLITHIC_FLAT
      // the zeros from memset are left as they are.
      if (!prealloc) {
         p.u.sparse.grainSize = 128;
         p.u.sparse.compression = compression;
      } else if (p.createType == CREATETYPE_TWOGBMAX_FLAT) {
         p.u.split.allocate = TRUE;
      }
      p.encParams = newParams;
      err = DiskLibReencryptStartInt(path, oldRing, &p, progress, progressData, out);
      if (DiskLib_IsFailure(err)) {
         reason = "Couldn't convert";
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-MIGRATE   : ReencryptStart failed %s (%d) %s.\n", path, (int)err, reason);
   }
   return err;
}

// Swaps the disks with two renames, the source to the aside name and the copy to the source's
// name, and deletes the old disk last, so the old data is kept until the copy is in place. Except
// when it is NULL, c is freed on every path, so the caller must not use it again, not even after
// an error.
DiskLibError
DiskLib_ConvertCommit(DiskLibConversion *c)
{
   if (c == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   std::string aside = std::string(c->sourcePath) + kAsideSuffix;
   // The aside name must be free for the rename that follows, so a disk left there by an earlier
   // commit goes first.
   if (File_Exists(aside.c_str())) {
      RemoveLeftover(aside, c->oldRing, NULL);
   }
   DiskLibError err = DiskLib_Rename(c->sourcePath, aside.c_str(), c->oldRing);
   if (DiskLib_IsFailure(err)) {
      Log("DiskLib_ConvertCommit: Failed to unlink\n");
      // A rename that covers several files can stop halfway. The copy is therefore deleted only
      // after the source has proved that it still opens with its parents.
      if (OpensWhole(c->sourcePath, c->oldRing)) {
         DiskLib_ConvertAbort(c);
      } else {
         /* Part of the source moved: both copies stay for the next start to sort out. */
         FreeConversion(c);
      }
      return err;
   }
   // The copy goes with the new ring and the disk moved aside with the old one, so each rename
   // passes the ring of the disk it moves.
   err = DiskLib_Rename(c->tmpPath, c->sourcePath, c->newRing);
   if (DiskLib_IsFailure(err)) {
      Log("DiskLib_ConvertCommit: Failed to rename temp file\n");
      /* The old disk goes back under its name; the copy stays only if it could not. */
      if (DiskLib_IsSuccess(DiskLib_Rename(aside.c_str(), c->sourcePath, c->oldRing)) &&
          OpensWhole(c->sourcePath, c->oldRing)) {
         DiskLib_ConvertAbort(c);
      } else {
         FreeConversion(c);
      }
      return err;
   }
   DiskLibError uerr = UnlinkDisk(aside.c_str(), c->oldRing);
   if (DiskLib_IsFailure(uerr)) {
      /* Committed all the same; the next start removes what is left. */
      Log("DISKLIB-MIGRATE   : Could not remove the old disk '%s': %s.\n", aside.c_str(),
          DiskLib_Err2String(uerr));
   }
   FreeConversion(c);
   return DISKLIBERR_SUCCESS;
}

// Deletes the copy and frees the record; the source is not touched. UnlinkDisk is used so that the
// numbered extents of a custom target go too. A failed removal is only logged, and the next start
// for the same path tries again.
void
DiskLib_ConvertAbort(DiskLibConversion *c)
{
   if (c == NULL) {
      return;
   }
   DiskLibError err = UnlinkDisk(c->tmpPath, c->newRing);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-MIGRATE   : Could not remove '%s': %s.\n", c->tmpPath,
          DiskLib_Err2String(err));
   }
   FreeConversion(c);
}

// Frees the record but leaves the copy on disk, unlike the abort. The next start for the same path
// treats that copy as a leftover and removes it.
void
DiskLib_ReencryptRelease(DiskLibConversion *c)
{
   if (c != NULL) {
      FreeConversion(c);
   }
}

// Same contract as DiskLib_ConvertCommit, including that c is freed whatever the result.
DiskLibError
DiskLib_ReencryptCommit(DiskLibConversion *c)
{
   return DiskLib_ConvertCommit(c);
}

void
DiskLib_ReencryptAbort(DiskLibConversion *c)
{
   DiskLib_ConvertAbort(c);
}

// Reads the disk's type and acts on it. Legacy sparse disks are converted through a full copy that
// is committed at once. Legacy plain disks keep their data files and get a new descriptor. Other
// legacy types and foreign ones are refused, and a current type is left unchanged with a success.
// singleFile matters for the sparse case alone.
DiskLibError
DiskLib_Migrate(const char *path, Bool singleFile, KeySafeUserRing *ring,
                DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   const char *reason = "";
   DiskHandle h = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, ring, &h);
   DiskLibCreateType type = CREATETYPE_NONE;
   SectorType capacity = 0;
   if (DiskLib_IsSuccess(err) && DiskLib_IsSuccess(err = DiskLib_GetInfo(h, &info))) {
      type = info->createType;
      capacity = info->capacity;
   }
   DiskLib_FreeInfo(info);
   uint32 adapter = 0;
   // Read here for the sparse case only; MigrateLegacyPlain opens the disk itself and reads its
   // own.
   if (DiskLib_IsSuccess(err) && type == CREATETYPE_LEGACY_SPARSE) {
      err = DiskLib_GetAdapterType(h, &adapter);
      if (DiskLib_IsFailure(err)) {
         reason = "Failed to get adapter type";
      }
   }
   // Closed before the switch, because both upgrade paths open the disk again by its name and then
   // replace it.
   if (h != NULL) {
      DiskLib_Close(h);
   }
   // Keeps the more exact text if the adapter step has already set one.
   if (DiskLib_IsFailure(err) && reason[0] == '\0') {
      reason = "Failed to open file";
   }

   bool migrated = false;
   if (DiskLib_IsSuccess(err)) {
      switch (type) {
      case CREATETYPE_LEGACY_SPARSE: {
         DiskLibCreateParams p;
         memset(&p, 0, sizeof p);
         p.adapterType = adapter;
         p.createType = singleFile ? CREATETYPE_MONOLITHIC_SPARSE : CREATETYPE_TWOGBMAX_SPARSE;
         p.changeTracking = DISKLIB_CTK_NONE;
         p.size.capacity = capacity;
         p.u.sparse.grainSize = 128;
         DiskLibConversion *c = NULL;
         err = DiskLibReencryptStartInt(path, NULL, &p, progress, progressData, &c);
         // Neither failure needs an abort here: the start cleans up after itself and leaves c
         // NULL, and the commit frees c whatever its result.
         if (DiskLib_IsFailure(err)) {
            reason = "Failed to convert disk";
         } else if (DiskLib_IsFailure(err = DiskLib_ConvertCommit(c))) {
            reason = "Failed to commit converted disk";
         }
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-MIGRATE   : \"%s\" : failed to migrateLegacySparse (%d) %s.\n", path,
                (int)err, reason);
            // The exact reason has just been logged; this broader one is for the closing log line.
            reason = "Couldn't MigrateLegacySparse";
         } else {
            migrated = true;
         }
         break;
      }
      case CREATETYPE_LEGACY_PLAIN:
         err = MigrateLegacyPlain(path, ring, progress, progressData, &reason);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-MIGRATE   : \"%s\" : failed to migrateLegacyPlain (%d) %s.\n", path,
                (int)err, reason);
            reason = "Couldn't MigrateLegacyPlain";
         } else {
            migrated = true;
         }
         break;
      case CREATETYPE_LEGACY_SAFE_RAW:
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         reason = "Not Implemented yet...";
         break;
      case CREATETYPE_GRELT_LEGACY:
      case CREATETYPE_GRELT_LEGACY_SPARSE:
      case CREATETYPE_UNNAMED_15:
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
         reason = "Couldn't MigrateLegacyGrelt";
         break;
      case CREATETYPE_NONE:
      case CREATETYPE_VPC_FLAT:
      case CREATETYPE_VPC_SPARSE:
      case CREATETYPE_PARALLELS:
      case CREATETYPE_UNKNOWN:
         /* Foreign and unknown disks are not ours to rewrite. */
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
         reason = "Cannot migrate this disk type";
         break;
      default:
         reason = "No need to Migrate";
         break;
      }
   }
   if (migrated) {
      Log("DISKLIB-MIGRATE   : \"%s\" : migrated successfully.\n", path);
   } else {
      Log("DISKLIB-MIGRATE   : \"%s\" : failed to migrate (%d) %s.\n", path, (int)err, reason);
   }
   return err;
}

} // extern "C"

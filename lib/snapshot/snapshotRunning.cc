// A running VM's files beside its snapshot record: the screen image its checkpoints
// carry and the screenshot entries made from it, the VM process's main-memory disk with
// its page I/O, and the record/replay records of a take.
#include <stdlib.h>
#include <string.h>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "dumper.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "snapshotInt.h"
#include "snapshotRunning.h"
#include "str.h"
#include "vm_assert.h"

namespace {

// Group and item under which the screen image is stored in a checkpoint. SnapshotReadScreenshot
// must enter the group before it can read the item.
const char kImageGroup[] = "MKSKYRN";
const char kImageItem[] = "imageData";
// Counted in 512-byte sectors. It is both the grain size of a new memory disk and the factor from
// page numbers to sectors, so a page always starts on a grain boundary and fills exactly one
// grain.
const uint32 kSectorsPerPage = 8; // a 4096-byte page

// Wraps a disk library error so that callers see one error type, with the library's own code kept
// inside it.
SnapshotError DiskErr(DiskLibError e)
{
   return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, e);
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Screen images */

SnapshotError SnapshotReadScreenshot(const char *path, struct CryptoKey *key, void **data,
                                     int64 *length)
{
   *data = NULL;
   *length = 0;
   // From here to Dumper_Free there is no early return: each step runs only if the one before it
   // worked, and what was begun is ended in reverse order.
   Dumper *d = Dumper_Create();
   if (d == NULL) {
      return Err(SNAPSHOT_ERROR_DUMPER);
   }
   // A checkpoint whose save never ended still shows the screen it had.
   bool restoring = Dumper_BeginRestoreEx(d, path, FALSE, TRUE, key) == DUMPER_ERROR_SUCCESS;
   bool ok = restoring && Dumper_BeginRestoreGroup(d, kImageGroup);
   void *image = NULL;
   int64 size = 0;
   if (ok) {
      ok = SnapshotDumperBlock(d, FALSE, kImageItem, &image, &size, 0);
      // The group is ended whether or not the block could be read, because it was entered. The
      // outcome of the read stays in ok.
      Dumper_EndRestoreGroup(d, kImageGroup);
   }
   if (restoring) {
      // Dumper_EndRestore stands left of the && so that it runs even when ok is already false.
      // With the operands swapped, a failed read would leave the restore open.
      ok = Dumper_EndRestore(d, FALSE) && ok;
   }
   Dumper_Free(d);
   // A negative size counts as a failed read. The image is freed here and the outputs stay NULL
   // and 0, so the caller has nothing to release after an error.
   if (!ok || size < 0) {
      free(image);
      return Err(SNAPSHOT_ERROR_DUMPER);
   }
   *data = image;
   *length = size;
   return Ok();
}

// Loads the VM's record under a shared lock and reads the image from the state file it names. A VM
// without a suspended state is no error: the call succeeds with NULL data and length 0, so callers
// must test the data as well as the result.
SnapshotError Snapshot_GetSuspendedScreenshot(const char *cfgPath,
                                              struct KeyLocatorState *keyLocator,
                                              struct KeySafeUserRing *userRing, void **data,
                                              int64 *length)
{
   if (cfgPath == NULL || data == NULL || length == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *data = NULL;
   *length = 0;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_SHARED, &info);
   if (Snapshot_IsSuccess(e) && info->vmState != NULL) {
      e = SnapshotReadScreenshot(info->vmState, info->dataFileKey, data, length);
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: GetSuspendedScreenshot failed: %s (%d)\n", Snapshot_Err2String(e),
          (int)e.type);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

// Chooses the reader by the type of the tree node. Both public callers set data and length to NULL
// and 0 first, and the path for type 0 relies on that because it returns without touching them.
SnapshotError SnapshotGetSnapshotScreenshot(SnapshotConfigInfo *info, uint32 uid, void **data,
                                            int64 *length)
{
   SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
   SnapshotError e = Ok();
   char *path = NULL;
   if (n == NULL) {
      e = Err(SNAPSHOT_ERROR_NOTFOUND);
   } else if (n->type == 0) {
      // Success without an image. Nothing has been allocated yet, so leaving before the free below
      // loses nothing.
      return Ok();
   } else if (!SnapshotFindFile(info, n->fileName, &path)) {
      e = Err(SNAPSHOT_ERROR_NOTFOUND);
   } else if (n->type == SNAPSHOT_TYPE_SCREENSHOT) {
      // A screenshot entry's file is the image itself, not a checkpoint.
      e = SnapshotGetFileData(path, NULL, data, length);
      if (!Snapshot_IsSuccess(e)) {
         *data = NULL;
         *length = 0;
      }
   } else {
      // The other types keep their image inside a checkpoint file, which is read with the key of
      // the VM's data files.
      e = SnapshotReadScreenshot(path, info->dataFileKey, data, length);
   }
   free(path);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: GetSnapshotScreenshot failed: %s (%d)\n", Snapshot_Err2String(e),
          (int)e.type);
   }
   return e;
}

SnapshotError Snapshot_GetSnapshotScreenshot(const char *cfgPath,
                                             struct KeyLocatorState *keyLocator,
                                             struct KeySafeUserRing *userRing, uint32 uid,
                                             void **data, int64 *length)
{
   // Uid 0 is refused before anything is loaded.
   if (cfgPath == NULL || uid == 0 || data == NULL || length == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *data = NULL;
   *length = 0;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_SHARED, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetSnapshotScreenshot(info, uid, data, length);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

// Does the same as Snapshot_GetSnapshotScreenshot, but builds the record from the two texts in
// memory instead of loading it from a configuration path. The image itself is still read from the
// file that the record names.
SnapshotError Snapshot_GetSnapshotScreenshotFromBuffers(const char *cfgText,
                                                        const char *vmsdText, uint32 uid,
                                                        void **data, int64 *length)
{
   if (cfgText == NULL || vmsdText == NULL || uid == 0 || data == NULL || length == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *data = NULL;
   *length = 0;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadFromBuffers(cfgText, vmsdText, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetSnapshotScreenshot(info, uid, data, length);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

// Copies the screen of the suspended state into a file of its own and adds a tree entry for it.
// The order matters: the entry is made first because it supplies the file name, the image is
// written next, and the record is saved only once the file is complete. The lock is exclusive
// because the record is changed.
SnapshotError Snapshot_CreateScreenshot(const char *cfgPath,
                                        struct KeyLocatorState *keyLocator,
                                        struct KeySafeUserRing *userRing,
                                        const char *displayName, const char *description,
                                        uint32 clientFlags, uint32 *uid)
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
   SnapshotTreeNode *node = NULL;
   // Taken before the new node is made, so that a failure can put the counter back along with
   // removing the node.
   uint32 previousLastUID = info->lastUID;
   e = SnapshotNewScreenshotNode(info, displayName, description, clientFlags, &node);
   void *image = NULL;
   int64 length = 0;
   if (Snapshot_IsSuccess(e)) {
      if (info->vmState == NULL) {
         e = Err(SNAPSHOT_ERROR_INVAL);
      } else {
         e = SnapshotReadScreenshot(info->vmState, info->dataFileKey, &image, &length);
         // A checkpoint can be read without error and still yield no image. For a screenshot entry
         // that is a failure, since there would be nothing to write.
         if (Snapshot_IsSuccess(e) && image == NULL) {
            e = Err(SNAPSHOT_ERROR_INVAL);
         }
      }
      char *path = NULL;
      if (Snapshot_IsSuccess(e)) {
         path = Snapshot_MakeFullPath(info->workingDir, info->vmPath, node->fileName);
         if (path == NULL) {
            e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
         }
      }
      if (Snapshot_IsSuccess(e)) {
         FileIODescriptor fd;
         memset(&fd, 0, sizeof fd);
         fd.posix = -1;
         FileIOResult r = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_WRITE,
                                      FILEIO_OPEN_CREATE_EMPTY);
         if (r == FILEIO_SUCCESS) {
            size_t written = 0;
            size_t want = (size_t)(uint32)length;
            r = FileIO_Write(&fd, image, want, &written);
            // A write that reports success but stores fewer bytes than asked is treated as a full
            // disk, so a cut-off image is never recorded as good.
            if (r == FILEIO_SUCCESS && written != want) {
               r = FILEIO_WRITE_ERROR_NOSPC;
            }
            // The close runs in every case because it is the left operand. Its failure is reported
            // only when the write succeeded, so the first error is the one that survives.
            if (FileIO_Close(&fd) != 0 && r == FILEIO_SUCCESS) {
               r = FILEIO_ERROR;
            }
            // Removes the partial file after the descriptor is closed. A failed open does not come
            // here, so whatever stood at the path before is left alone.
            if (r != FILEIO_SUCCESS) {
               File_UnlinkIfExists(path);
            }
         }
         if (r != FILEIO_SUCCESS) {
            e = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, r);
         }
      }
      free(path);
      if (!Snapshot_IsSuccess(e)) {
         Log("SNAPSHOT: SnapshotScreenshotCreate failed: %s (%d)\n", Snapshot_Err2String(e),
             (int)e.type);
      }
   }
   free(image);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotScreenshotDone(node, uid);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoWrite(info);
   } else if (node != NULL && info == snapshotConfigInfo) {
      // The process-wide record outlives this call: the unfinished entry leaves it.
      SnapshotTreeNodeRemove(node);
      // Without this the number used by the abandoned entry would stay consumed in the
      // process-wide record.
      info->lastUID = previousLastUID;
   }
   SnapshotConfigInfoFree(info);
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* Main memory */

SnapshotError Snapshot_BranchMainMem(const char *cfgPath, uint64 memSize, DiskHandle *handle,
                                     char **fileName)
{
   if (cfgPath == NULL || handle == NULL || fileName == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoLoad(cfgPath, NULL, NULL, SNAPSHOT_LOCK_NONE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Warning("SNAPSHOT: BranchMainMem: ConfigInfoGet failed %s %s\n", cfgPath,
              Snapshot_Err2String(e));
      return e;
   }
   char *name = NULL;
   // Tries mainMem-000000.vmem, mainMem-000001.vmem and so on, and takes the first name that the
   // VM's file search does not find. After 100000 taken names the call gives up with
   // SNAPSHOT_ERROR_EXISTS.
   for (int n = 0; n <= 99999; n++) {
      char *candidate = Str_Asprintf(NULL, "%s-%06d%s", "mainMem", n, ".vmem");
      VERIFY(candidate != NULL);
      char *found = NULL;
      if (!SnapshotFindFile(info, candidate, &found)) {
         name = candidate;
         break;
      }
      free(found);
      free(candidate);
   }
   if (name == NULL) {
      Warning("SNAPSHOT:Couldn't find a unique filename for mainMem\n");
      SnapshotConfigInfoFree(info);
      return Err(SNAPSHOT_ERROR_EXISTS);
   }
   // The name is made absolute in the VM's directory, as the other files of the VM are.
   char *path = Snapshot_MakeFullPath(info->workingDir, info->vmPath, name);
   SnapshotConfigInfoFree(info);
   if (path == NULL) {
      free(name);
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   DiskLibCreateParams cp;
   memset(&cp, 0, sizeof cp);
   DiskLibError de;
   // With a parent, the parameters come from the parent and memSize is not used; only the file
   // name is set here.
   if (*handle != NULL) {
      de = DiskLib_GetCloneCreateParams(*handle, path, &cp);
      if (DiskLib_IsSuccess(de)) {
         cp.fileName = path;
         de = DiskLib_CreateChild(*handle, &cp, NULL, NULL);
      }
   } else {
      cp.adapterType = ADAPTER_IDE;
      cp.createType = CREATETYPE_MONOLITHIC_SPARSE;
      cp.genLink = FALSE;
      cp.changeTracking = DISKLIB_CTK_NONE;
      cp.encParams = NULL;
      cp.fileName = path;
      // Capacity is in sectors: 1 GiB of memory gives 1073741824 / 512 = 2097152. The division
      // drops any remainder below 512 bytes.
      cp.size.capacity = memSize / 512;
      cp.u.sparse.grainSize = kSectorsPerPage;
      cp.u.sparse.compression = 0;
      de = DiskLib_Create(&cp, NULL, NULL);
   }
   DiskHandle h = NULL;
   if (DiskLib_IsSuccess(de)) {
      de = DiskLib_Open(path, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED, NULL, &h);
   }
   if (DiskLib_IsSuccess(de)) {
      de = DiskLib_SetIOMode(h, 1);
   }
   // The child was opened on its own, so it must be joined to its parent before the caller gets
   // it. A disk without a parent skips this step.
   if (DiskLib_IsSuccess(de) && *handle != NULL) {
      de = DiskLib_Attach(*handle, h);
   }
   if (DiskLib_IsFailure(de)) {
      if (h != NULL) {
         DiskLib_Close(h);
      }
      Warning("SNAPSHOT: Failed to branch mainmem %s\n", DiskLib_Err2String(de));
      free(name);
      free(path);
      return DiskErr(de);
   }
   // The caller gets the bare name, not this path. Snapshot_MainMemOpen accepts such a name and
   // searches for it through the VM's record.
   free(path);
   *handle = h;
   *fileName = name;
   return Ok();
}

SnapshotError Snapshot_MainMemOpen(const char *cfgPath, const char *fileName, void *,
                                   DiskHandle *handle)
{
   if (cfgPath == NULL || fileName == NULL || handle == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoLoad(cfgPath, NULL, NULL, SNAPSHOT_LOCK_NONE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Warning("SNAPSHOT: Failed to get config info %s\n", cfgPath);
      return e;
   }
   // A bare name is the VM's file, wherever its search path finds it.
   char *found = NULL;
   // A full path skips the search. A bare name that is not found is not an error yet: it goes to
   // DiskLib_Open as given, and that call decides.
   if (!File_IsFullPath(fileName) && !SnapshotFindFile(info, fileName, &found)) {
      free(found);
      found = NULL;
   }
   SnapshotConfigInfoFree(info);
   DiskHandle h = NULL;
   DiskLibError de = DiskLib_Open(found != NULL ? found : fileName, DISKLIB_OPEN_RDONLY, NULL,
                                  &h);
   free(found);
   if (DiskLib_IsFailure(de)) {
      Warning("SNAPSHOT:Failed to open MainMem %s\n", DiskLib_Err2String(de));
      return DiskErr(de);
   }
   de = DiskLib_SetIOMode(h, 1);
   if (DiskLib_IsFailure(de)) {
      Warning("SNAPSHOT:Failed to set hint on mainmem: %s\n", DiskLib_Err2String(de));
      // The disk is already open here, and the caller's handle has not been set, so nobody else
      // could close it.
      DiskLib_Close(h);
      return DiskErr(de);
   }
   *handle = h;
   return Ok();
}

SnapshotError Snapshot_MainMemRead(DiskHandle handle, uint32 firstPage, uint32 numPages,
                                   void *buf)
{
   // Page numbers and counts are 32-bit, and so are the sector numbers made of them.
   uint32 start = firstPage * kSectorsPerPage;
   // Pages 3 and 4 are firstPage 3 and numPages 2: start is 24 and count is 16, so buf must hold
   // 16 * 512 = 8192 bytes.
   uint32 count = numPages * kSectorsPerPage;
   DiskLibError de = DiskLib_Read(handle, start, count, buf, NULL, NULL);
   if (DiskLib_IsFailure(de)) {
      Warning("SNAPSHOT:Error reading sparse mainmem file: %s.\n", DiskLib_Err2String(de));
      return DiskErr(de);
   }
   return Ok();
}

SnapshotError Snapshot_MainMemWrite(DiskHandle handle, uint32 firstPage, uint32 numPages,
                                    const void *buf)
{
   // Uses the same page-to-sector arithmetic as Snapshot_MainMemRead. The two must stay alike, or
   // pages would be read back from other places than they were written to.
   uint32 start = firstPage * kSectorsPerPage;
   uint32 count = numPages * kSectorsPerPage;
   DiskLibError de = DiskLib_Write(handle, start, count, buf, NULL, NULL);
   if (DiskLib_IsFailure(de)) {
      Warning("SNAPSHOT: Failed to write MainMem, %s\n", DiskLib_Err2String(de));
      return DiskErr(de);
   }
   return Ok();
}

SnapshotError Snapshot_MainMemClose(DiskHandle handle)
{
   DiskLibError de = DiskLib_Close(handle);
   return DiskLib_IsSuccess(de) ? Ok() : DiskErr(de);
}

/* ---------------------------------------------------------------------------------- */
/* Record/replay records */

SnapshotError Snapshot_TakeAddReplo(SnapshotTakeContext *ctx, int64 elapsedTime, int64 brCnt,
                                    int64 eip, int64 ecx, Bool newLog, Bool nameAfterLog,
                                    uint32 sourceUID)
{
   if (ctx == NULL || ctx->info == NULL || ctx->node == NULL || !isKYRN ||
       ctx->node->numReplo != 0) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = ctx->info;
   SnapshotTreeNode *node = ctx->node;
   char *fileName = NULL;
   const SnapshotReplo *source = NULL;
   if (newLog) {
      SnapshotMakeFileNames(info, (int)node->uid, NULL, NULL, &fileName);
      if (fileName == NULL) {
         return Err(SNAPSHOT_ERROR_MEM);
      }
      char *found = NULL;
      // A new log must not reuse the name of an existing file, which may belong to another
      // snapshot.
      if (SnapshotFindFile(info, fileName, &found)) {
         free(found);
         free(fileName);
         return Err(SNAPSHOT_ERROR_EXISTS);
      }
   } else {
      source = SnapshotGetReplo(info, sourceUID);
      if (source == NULL) {
         return Err(SNAPSHOT_ERROR_INVAL);
      }
      fileName = Dup(source->fileName);
   }
   char *sessionName;
   if (nameAfterLog) {
      sessionName = Dup(fileName);
   } else {
      // The source is still unknown only when a new log was asked for. Otherwise the lookup above
      // has already found it.
      if (source == NULL) {
         source = SnapshotGetReplo(info, sourceUID);
      }
      if (source == NULL) {
         free(fileName);
         return Err(SNAPSHOT_ERROR_INVAL);
      }
      sessionName = Dup(source->sessionName);
   }
   SnapshotReplo *r = static_cast<SnapshotReplo *>(calloc(1, sizeof *r));
   VERIFY(r != NULL);
   // The record takes over both strings, so they must not be freed here after this point.
   r->sessionName = sessionName;
   r->fileName = fileName;
   r->elapsedTime = elapsedTime;
   r->brCnt = brCnt;
   r->eip = eip;
   r->ecx = ecx;
   // The node is changed only after every check has passed, so a failed call leaves it without a
   // record and the call can be repeated.
   node->replo = r;
   node->numReplo = 1;
   return Ok();
}

// Turns a record into a file name and a full path. With mustExist the path comes from a search and
// a missing file is an error; without it the path is only composed from the working directory and
// the VM's path. Either output may be NULL if unwanted. Those returned belong to the caller.
SnapshotError SnapshotGetReploFile(SnapshotConfigInfo *info, const SnapshotReplo *replo,
                                   Bool mustExist, char **fileName, char **fullPath)
{
   char *path = NULL;
   if (mustExist) {
      if (!SnapshotFindFile(info, replo->fileName, &path)) {
         free(path);
         return Err(SNAPSHOT_ERROR_NOTFOUND);
      }
   } else {
      path = Snapshot_MakeFullPath(info->workingDir, info->vmPath, replo->fileName);
      if (path == NULL) {
         return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
      }
   }
   if (fileName != NULL) {
      *fileName = Dup(replo->fileName);
   }
   if (fullPath != NULL) {
      *fullPath = path;
   } else {
      free(path);
   }
   return Ok();
}

SnapshotError Snapshot_GetReploFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                    struct KeySafeUserRing *userRing, uint32 uid,
                                    char **fileName, char **fullPath)
{
   // The uid is unsigned, so this test rejects just 0.
   if (cfgPath == NULL || uid < 1 || !isKYRN) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_SHARED, &info);
   if (Snapshot_IsSuccess(e)) {
      const SnapshotReplo *r = SnapshotGetReplo(info, uid);
      e = r == NULL ? Err(SNAPSHOT_ERROR_INVAL)
                    : SnapshotGetReploFile(info, r, TRUE, fileName, fullPath);
   }
   // The returned strings are separate copies, so they stay valid after the record is released.
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_TakeGetReploFile(SnapshotTakeContext *ctx, uint32 uid, char **fileName,
                                        char **fullPath)
{
   if (ctx == NULL || ctx->info == NULL || uid < 1 || !isKYRN) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   // The snapshot being taken is answered from the context itself, whose record was put there by
   // Snapshot_TakeAddReplo. Other uids are looked up in the loaded record, and their log must
   // exist on disk.
   if (ctx->node != NULL && uid == ctx->node->uid) {
      // The log of the snapshot being taken may not have been written yet.
      if (ctx->node->numReplo != 1) {
         return Err(SNAPSHOT_ERROR_INVAL);
      }
      return SnapshotGetReploFile(ctx->info, &ctx->node->replo[0], FALSE, fileName, fullPath);
   }
   const SnapshotReplo *r = SnapshotGetReplo(ctx->info, uid);
   if (r == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   return SnapshotGetReploFile(ctx->info, r, TRUE, fileName, fullPath);
}

// Makes a deep copy in the same order as the source. An empty list gives NULL.
SnapshotTreeReplo *SnapshotCopyReploList(const SnapshotTreeReplo *list)
{
   SnapshotTreeReplo *head = NULL;
   SnapshotTreeReplo **tail = &head;
   for (const SnapshotTreeReplo *r = list; r != NULL; r = r->next) {
      SnapshotTreeReplo *c = static_cast<SnapshotTreeReplo *>(calloc(1, sizeof *c));
      VERIFY(c != NULL);
      *c = *r;
      // The structure copy above also copied the string pointers. Both are replaced with
      // duplicates so that the two lists can be freed independently.
      c->sessionName = Dup(r->sessionName);
      c->fileName = Dup(r->fileName);
      // Drops the link copied from the source, so the new list never runs on into the old one. The
      // next round fills it in through tail.
      c->next = NULL;
      *tail = c;
      tail = &c->next;
   }
   return head;
}

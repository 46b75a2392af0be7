/*
 * Weak stand-ins for the services declared in diskLibPending.h. Each makes its kind of
 * disk fail with a clear error (or answers "not this kind"), never pretending to succeed
 * where data would be lost; the real definitions replace them at link time.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibPending"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diskGeo.h"
#include "posix.h"

#include "diskLibPending.h"

// Supplies default definitions that the linker uses only where no strong definition of the same
// symbol exists. The defaults agree with one another: probes answer FALSE, so such an image is not
// recognized; lookups yield NULL; and open calls return an error, so no object reaches the calls
// that would work on it. They keep no state. A strong replacement should cover a whole group, such
// as all change tracker calls, because the members of a group rely on each other's results.
#define ZV_WEAK __attribute__((weak))

extern "C" {

// Takes no count, which matches the empty Release below. The two must be replaced together, or the
// references would not balance.
ZV_WEAK DiskLibSectorCipher *
DiskLibSectorCipher_AddRef(DiskLibSectorCipher *c)
{
   return c;
}

ZV_WEAK void
DiskLibSectorCipher_Release(DiskLibSectorCipher *c)
{
}

ZV_WEAK DiskLibEncryptionList *
DiskLibAllocEncryptionList(void)
{
   return NULL;
}

ZV_WEAK void
DiskLibFreeEncryptionList(DiskLibEncryptionList *list)
{
}

// NULL stands for "no such key", whatever list is passed, including the NULL that
// DiskLibAllocEncryptionList returns.
ZV_WEAK DiskLibSectorCipher *
DiskLibFindEncryptionKey(DiskLibEncryptionList *list, uint32 keyID)
{
   return NULL;
}

ZV_WEAK AIOMgrError
DiskLibEncrypt_Queue(DiskLibSectorCipher *c, AIOHandle *h, struct iovec *entries,
                     uint32 numEntries, Bool write, uint64 offset, uint64 length,
                     AIOMgrCompletionFn fn, void *data, uint64 firstSector)
{
   if (c != NULL) {
      /* No cipher can exist without the encryption code; refuse rather than leak plain text. */
      AIOMgrError err = AIOMGR_ERROR_CRYPTO | (1u << 4);
      // With a callback, the error is delivered through it before this method returns, and ASYNC
      // tells the caller that the result has gone that way and must not be handled twice. Without
      // a callback the error itself is returned.
      if (fn != NULL) {
         fn(data, NULL, 0, err);
         return AIOMGR_ERROR_ASYNC;
      }
      return err;
   }
   // Without a cipher the request goes on unchanged as plain I/O, and firstSector plays no part.
   return AIOMgr_Queue(h, entries, numEntries, write, offset, length, NULL, fn, data);
}

ZV_WEAK Bool
DescriptorIsEncryptedRegion(AIOHandle *h, uint64 offset, uint64 size)
{
   return FALSE;
}

ZV_WEAK Bool
DescriptorIsEncryptedBuffer(const void *bytes, size_t length)
{
   return FALSE;
}

ZV_WEAK DiskLibError
DescriptorOpenEncrypted(Descriptor *desc, uint32 flags, KeySafeUserRing *ring,
                        DiskLibEncryptionList **list, DiskLinkExtentEntry **firstEntry,
                        DiskLibSectorCipher **cipher)
{
   // The list, firstEntry and cipher outputs are not written, so a caller must not read them after
   // this error.
   return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

ZV_WEAK DiskLibError
DescriptorAssembleEncrypted(Descriptor *desc, DiskLinkExtentEntry *firstEntry)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

ZV_WEAK Bool
SparseExtent_ProbeHeader(AIOHandle *h, SectorType sector, const void *image,
                         uint64 *descOffset, uint64 *descSize, SectorType *capacity)
{
   return FALSE;
}

ZV_WEAK Bool
SparseExtent_ProbeLegacyHeader(AIOHandle *h, uint32 *diskNum, uint32 *numDisks)
{
   return FALSE;
}

ZV_WEAK Bool
VpcSparseExtentProbe(AIOHandle *h)
{
   return FALSE;
}

ZV_WEAK Bool
VpcFlatExtentProbe(AIOHandle *h)
{
   return FALSE;
}

ZV_WEAK Bool
NbdExtentProbe(const char *name)
{
   return FALSE;
}

ZV_WEAK Bool
BlklstExtentProbe(const char *name)
{
   return FALSE;
}

ZV_WEAK void *
NbdExtentGetRemoteDB(DiskExtent *e)
{
   return NULL;
}

ZV_WEAK void *
BlklstExtentGetServer(DiskExtent *e)
{
   return NULL;
}

ZV_WEAK uint32
RemoteDBGet(void *db, const char *name, char **value)
{
   *value = NULL;
   // The output is set to NULL before the error is returned, so a caller may free it without
   // looking at the result.
   return 18;
}

ZV_WEAK uint32
RemoteDBSet(void *db, const char *name, const char *value)
{
   return 18;
}

ZV_WEAK uint32
RemoteDBGetNames(void *db, char ***names)
{
   *names = NULL;
   return 18;
}

ZV_WEAK char *
BlklstServerGetValue(void *server, const char *name)
{
   return NULL;
}

ZV_WEAK char **
BlklstServerGetNames(void *server)
{
   return NULL;
}

ZV_WEAK const char *
Nbd_Err2String(uint32 detail)
{
   return "Network block device error";
}

ZV_WEAK const char *
BlklstServer_Err2String(uint32 detail)
{
   return "Block list server error";
}

ZV_WEAK DiskLibError
GenFile_Open(const char *name, GenFile **out)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
}

ZV_WEAK void
GenFile_Close(GenFile *gf)
{
}

// There is no result to report a failure with, so both outputs get a defined value.
ZV_WEAK void
GenFile_GetIds(const GenFile *gf, uint32 *ownId, uint32 *parentId)
{
   *ownId = 0;
   *parentId = 0;
}

ZV_WEAK DiskLibError
GenFile_RecordChunks(GenFile *gf, uint32 mode, DiskLinkGenChunkList *l)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
}

ZV_WEAK DiskLibError
GenFile_GetChunks(GenFile *gf, DiskLinkGenChunkList **out)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
}

// Does real work, unlike the empty release calls in this file: a list is two heap blocks, the
// chunk array and the record that points to it. NULL is accepted.
ZV_WEAK void
GenFile_FreeChunks(DiskLinkGenChunkList *list)
{
   if (list != NULL) {
      free(list->chunks);
      free(list);
   }
}

ZV_WEAK DiskLibError
GenFile_SetIds(GenFile *gf, uint32 ownId, uint32 parentId)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
}

// Leaves sync, chunkSize and out unwritten; only the returned error may be relied on.
ZV_WEAK DiskLibError
GenFile_Compare(GenFile *child, GenFile *parent, Bool *sync, uint64 *chunkSize,
                DiskLinkGenChunkList **out)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
}

ZV_WEAK void
GenFile_Flush(GenFile *gf)
{
}

/* 2: "Change tracking is not active for this disk". */
ZV_WEAK uint32
ChangeTracker_Resume(const char *path, Bool readOnly, SectorType capacity, ChangeTracker **out)
{
   // Does not write *out; DiskLibResumeChangeTracking sets the handle's tracker to NULL itself on
   // any nonzero result.
   return 2;
}

ZV_WEAK uint32
ChangeTracker_Suspend(ChangeTracker *ct)
{
   return 0;
}

ZV_WEAK uint32
ChangeTracker_End(ChangeTracker *ct)
{
   return 0;
}

ZV_WEAK void
ChangeTracker_MarkIO(ChangeTracker *ct, SectorType start, SectorType count)
{
}

ZV_WEAK uint32
ChangeTracker_Flush(ChangeTracker *ct, int flags)
{
   return 0;
}

ZV_WEAK const char *
ChangeTracker_ErrorString(uint32 err)
{
   return err == 2 ? "Change tracking is not active for this disk" : "Change tracking error";
}

/*
 * Extent records of the types whose code lives elsewhere: a record without operations,
 * which the descriptor opener refuses with NOTSUPPORTED.
 */
ZV_WEAK extern const DiskExtentInterface sparseExtentInterface = {"sparse"};
// Only the name is given, so the remaining members are zero and the operation pointers NULL. The
// extern matters: a const object at this scope would otherwise have internal linkage in C++, and a
// weak symbol needs external linkage.
ZV_WEAK extern const DiskExtentInterface vpcSparseExtentInterface = {"vpcSparse"};
ZV_WEAK extern const DiskExtentInterface vpcFlatExtentInterface = {"vpcFlat"};
ZV_WEAK extern const DiskExtentInterface nbdExtentInterface = {"nbd"};
ZV_WEAK extern const DiskExtentInterface blklstExtentInterface = {"blklst"};

} // extern "C"

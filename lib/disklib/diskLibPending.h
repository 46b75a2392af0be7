/*
 * Services of the disk library that other parts of it provide: sector ciphers and
 * encryption lists, the sealed descriptor, the image probes of the sparse, VHD, Parallels,
 * network-block-device and block-list formats, generation files, change tracking and
 * partitioned devices.
 *
 * diskLibPending.cc gives each a weak stand-in that answers "not this kind" or "not
 * supported", so that every disk of those kinds fails cleanly; the real implementation,
 * defined with the same signature in its own file, takes the stand-in's place at link
 * time without any change here.
 */
#ifndef DISKLIB_PENDING_H
#define DISKLIB_PENDING_H

#include "aioMgr.h"
#include "chain.h"
#include "descriptor.h"
#include "devCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskLibSectorCipher;
struct DiskLibEncryptionList;
struct GenFile;
struct ChangeTracker;

/* Sector ciphers and encryption lists. */
struct DiskLibSectorCipher *DiskLibSectorCipher_AddRef(struct DiskLibSectorCipher *c);
void DiskLibSectorCipher_Release(struct DiskLibSectorCipher *c);
struct DiskLibEncryptionList *DiskLibAllocEncryptionList(void);
void DiskLibFreeEncryptionList(struct DiskLibEncryptionList *list);
struct DiskLibSectorCipher *DiskLibFindEncryptionKey(struct DiskLibEncryptionList *list,
                                                     uint32 keyID);
AIOMgrError DiskLibEncrypt_Queue(struct DiskLibSectorCipher *c, AIOHandle *h,
                                 struct iovec *entries, uint32 numEntries, Bool write,
                                 uint64 offset, uint64 length, AIOMgrCompletionFn fn,
                                 void *data, uint64 firstSector);

/* Sealed descriptors. */
Bool DescriptorIsEncryptedRegion(AIOHandle *h, uint64 offset, uint64 size);
Bool DescriptorIsEncryptedBuffer(const void *bytes, size_t length);
DiskLibError DescriptorOpenEncrypted(Descriptor *desc, uint32 flags,
                                     struct KeySafeUserRing *ring,
                                     struct DiskLibEncryptionList **list,
                                     DiskLinkExtentEntry **firstEntry,
                                     struct DiskLibSectorCipher **cipher);
DiskLibError DescriptorAssembleEncrypted(Descriptor *desc, DiskLinkExtentEntry *firstEntry);

/* Image probes. */
Bool SparseExtent_ProbeHeader(AIOHandle *h, SectorType sector, const void *image,
                              uint64 *descOffset, uint64 *descSize, SectorType *capacity);
Bool SparseExtent_ProbeLegacyHeader(AIOHandle *h, uint32 *diskNum, uint32 *numDisks);
Bool VpcSparseExtentProbe(AIOHandle *h);
Bool VpcFlatExtentProbe(AIOHandle *h);
Bool ParallelsSparseExtentProbeBundle(const char *path);
Bool ParallelsSparseExtentProbe(AIOHandle *h);
Bool ParallelsSparseExtentProbeFlat(const char *path);
Bool NbdExtentProbe(const char *name);
Bool BlklstExtentProbe(const char *name);
DiskLibError DescriptorOpenParallels3(Descriptor *desc, uint32 flags,
                                      struct KeySafeUserRing *ring,
                                      struct DiskLibEncryptionList **list,
                                      DiskLinkExtentEntry **firstEntry);

/* Remote and block-list databases. */
void *NbdExtentGetRemoteDB(DiskExtent *e);
void *BlklstExtentGetServer(DiskExtent *e);
/* Each answers 18 (no remote database) in this system. */
uint32 RemoteDBGet(void *db, const char *name, char **value);
uint32 RemoteDBSet(void *db, const char *name, const char *value);
uint32 RemoteDBGetNames(void *db, char ***names);
char *BlklstServerGetValue(void *server, const char *name);
char **BlklstServerGetNames(void *server);
const char *Nbd_Err2String(uint32 detail);
const char *BlklstServer_Err2String(uint32 detail);

/* Generation files. */
DiskLibError GenFile_Open(const char *name, struct GenFile **out);
void GenFile_Close(struct GenFile *gf);
void GenFile_GetIds(const struct GenFile *gf, uint32 *ownId, uint32 *parentId);
DiskLibError GenFile_RecordChunks(struct GenFile *gf, uint32 mode, DiskLinkGenChunkList *l);
DiskLibError GenFile_GetChunks(struct GenFile *gf, DiskLinkGenChunkList **out);
void GenFile_FreeChunks(DiskLinkGenChunkList *list);
DiskLibError GenFile_SetIds(struct GenFile *gf, uint32 ownId, uint32 parentId);
DiskLibError GenFile_Compare(struct GenFile *child, struct GenFile *parent, Bool *sync,
                             uint64 *chunkSize, DiskLinkGenChunkList **out);
void GenFile_Flush(struct GenFile *gf);

/* Change tracking (results are tracker error numbers, 0 success). */
uint32 ChangeTracker_Resume(const char *path, Bool readOnly, SectorType capacity,
                          struct ChangeTracker **out);
uint32 ChangeTracker_Suspend(struct ChangeTracker *ct);
uint32 ChangeTracker_End(struct ChangeTracker *ct);
void ChangeTracker_MarkIO(struct ChangeTracker *ct, SectorType start, SectorType count);
uint32 ChangeTracker_Flush(struct ChangeTracker *ct, int flags);
const char *ChangeTracker_ErrorString(uint32 err);


#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_PENDING_H */

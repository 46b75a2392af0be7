/*
 * I/O vectors: the request that travels through the disk layers, a sector range, a
 * direction and a scatter-gather list whose entries have the layout of struct iovec (so
 * an entry array goes to readv/writev unchanged).
 *
 * Vectors made by IOV_Allocate, IOV_Duplicate and IOV_Split are one heap block each
 * (record plus inline entries) and belong to the caller, who frees them with IOV_Free.
 * IOV_InitSingle fills a caller-owned record that is never given to IOV_Free.
 */
#ifndef IOVECTOR_H
#define IOVECTOR_H

#include <sys/uio.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iovec VMIOVecEntry;

typedef struct IOVector {
   Bool read;                   /* TRUE for a read, FALSE for a write */
   SectorType startSector;
   SectorType numSectors;
   uint64 numBytes;             /* at most the sum of the entry lengths */
   uint32 numEntries;
   struct iovec *entries;       /* the array in use (inline, owned, caller's, or inside one) */
   struct iovec *ownedEntries;  /* allocated for this vector alone, or NULL */
   /* Vectors from IOV_Allocate, IOV_Duplicate and IOV_Split: inline entries follow. */
} IOVector;

/* First entry of a vector that describes a sector range only (its data is all zeros). */
#define IOV_NODATA_BASE ((void *)(uintptr_t)0xF0F0)
#define IOV_IsNoData(v) ((v)->numEntries > 0 && (v)->entries[0].iov_base == IOV_NODATA_BASE && \
                         (v)->entries[0].iov_len == 0)

IOVector *IOV_Allocate(uint32 numEntries);
void IOV_Free(IOVector *v);
void IOV_InitSingle(IOVector *v, struct iovec *entry, SectorType startSector,
                    SectorType numSectors, uint32 sectorSize, void *buffer, Bool read);
IOVector *IOV_Duplicate(const IOVector *v);
void IOV_DuplicateInto(const IOVector *v, uint32 capacity, struct iovec *entries,
                       IOVector *dst);
IOVector *IOV_Split(IOVector *v, SectorType numSectors, uint32 sectorSize);

void IOV_Zero(IOVector *v);
Bool IOV_IsZero(const IOVector *v);

size_t IOV_CopyEntriesToBuf(const struct iovec *entries, uint32 numEntries, void *buf,
                            size_t bufSize);
size_t IOV_CopyBufToEntries(const void *buf, size_t bufSize, struct iovec *entries,
                            uint32 numEntries);
/* Copies the bytes of the sector range both vectors cover; shift = log2(sector size). */
size_t IOV_CopyIovToIov(const IOVector *src, IOVector *dst, uint32 sectorShift);

void IOV_Log(const IOVector *v);

#ifdef __cplusplus
}
#endif

#endif /* IOVECTOR_H */

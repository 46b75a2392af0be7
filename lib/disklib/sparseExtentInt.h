/*
 * Private to the sparse extent (open extent record, grain metadata, synchronous metadata
 * I/O) and shared by its I/O path, its maintenance operations and its checker.
 */
#ifndef SPARSE_EXTENT_INT_H
#define SPARSE_EXTENT_INT_H

#include "aioMgr.h"
#include "compress.h"
#include "diskLink.h"
#include "extent.h"
#include "grainTableCache.h"
#include "sparseFormat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Write policies of changed grain tables. */
enum {
   SPARSE_POLICY_NOW = 0,
   SPARSE_POLICY_AT_FLUSH = 1,
   SPARSE_POLICY_ON_OTHER_GT = 2,
   SPARSE_POLICY_THRESHOLD = 3,
   SPARSE_POLICY_PERIODIC = 4,
};

typedef struct SparseTableSet {
   uint8 *dirty;
   uint32 numDirty;
   uint32 lowestDirty;
} SparseTableSet;

typedef struct SparseGrainMetadata {
   uint32 gtesPerGT;
   uint64 grainSize;
   uint32 gtBytes;
   uint32 numGDEs;
   uint32 *gd;                 /* 4096-byte aligned */
   uint64 gdSector;
   GrainTableCache *cache;
   SparseTableSet gts;
   SparseTableSet rgts;
   int32 lastGTChanged;
   uint32 changesSinceFlush;
   uint32 threshold;
   uint32 gtPolicy;
   uint32 rgtPolicy;
} SparseGrainMetadata;

typedef struct SparseExtent {
   DiskExtent header;
   char *path;
   char *dir;
   AIOHandle *handle;
   uint64 nextFreeSector;
   uint64 firstSectorInDisk;
   SparseGrainMetadata *md;
   SparseExtentHeader *hdr;
   LegacySparseHeader *legacy;
   uint32 openFlags;
   uint64 capacityBelow;
   struct DiskLibSectorCipher *cipher;
   const DiskLibCompressOps *compress;
   Bool isGrelt;
   Bool eosNeeded;
   uint64 fileSize;
   Bool needsRepair;
   Bool wroteMetadata; /* this open wrote a grain, a table or the directory */
} SparseExtent;

static inline SparseExtent *SparseOf(DiskExtent *e) { return (SparseExtent *)e; }

/* The legacy create information that a create parameter's legacyMagic points at. */
typedef struct SparseLegacyCreateInfo {
   Bool isRoot;
   uint32 virtualHWVersion;
   uint32 toolsVersion;
   uint32 generation;
   uint32 cylinders;
   uint32 totalHeads;
   uint32 totalSectors;
   uint32 totalCapacity;
   uint32 parentGeneration;
   char parentFileName[LEGACY_PARENT_NAME_LEN];
   uint32 diskNum;
   uint32 numDisks;
   uint32 capacity;            /* a child's capacity in sectors */
   uint32 singleCOWDiskSize;
   char driveType[8];
} SparseLegacyCreateInfo;

/* Synchronous I/O of a byte range; a short transfer is the end-of-file class. */
AIOMgrError SparseSyncIO(AIOHandle *h, void *buf, uint64 len, Bool write, uint64 offset);

/* Header, directory and table I/O of an open extent. */
DiskLibError SparseUtil_WriteHeader(SparseExtent *se);
DiskLibError SparseUtil_RWGD(SparseExtent *se, Bool write, Bool redundant, uint32 *buf);
DiskLibError SparseUtil_RWGT(SparseExtent *se, Bool write, uint64 sector, uint32 count,
                             uint32 *buf);
DiskLibError SparseUtil_SetGTE(SparseExtent *se, uint32 gtIndex, uint32 gteIndex,
                               uint32 value);

/* The I/O path's own steps, for the maintenance operations (sparseMaint.cc). */
DiskLibError SparseExtentEnsureGT(SparseExtent *se, uint32 g);
void SparseExtentGTChanged(SparseExtent *se, uint32 g);
void SparseExtentFlushTables(SparseExtent *se, Bool wait);
/* Opens a file named by a quoted text (no directory) with the link area a link needs. */
DiskLibError SparseExtentOpenFile(uint32 openFlags, const char *text, SectorType firstSector,
                                  struct DiskLibSectorCipher *cipher, SparseExtent **out);
DiskLibError SparseExtentCloseFile(SparseExtent *se);
void SparseExtentRWvOp(SparseExtent *se, struct DiskChain *chain, IOVector *iov,
                       struct DiskLinkIOToken *token);
DiskLibError SparseExtentSetIOModeOp(SparseExtent *se, uint32 mode);
/*
 * Moves src's open file (handle, headers, metadata, cipher) into dst, which keeps its
 * identity, path and first sector; dst's old file handle is closed and src is freed.
 */
void SparseExtentAdopt(SparseExtent *dst, SparseExtent *src);
/* Leaves the extent without I/O: every later request fails, close writes nothing. */
void SparseExtentDropIO(SparseExtent *se);
DiskLibError SparseCreate(const DiskLibExtentCreateParam *p, struct DiskLibSectorCipher *c,
                          SectorType firstSector, DiskLibProgress *progress);

/* Grain directory entries of an open extent. */
static inline uint32 SparseGD_Get(const SparseGrainMetadata *md, uint32 i) { return md->gd[i]; }
static inline void SparseGD_Set(SparseGrainMetadata *md, uint32 i, uint32 v) { md->gd[i] = v; }
static inline Bool SparseGD_HasGT(const SparseGrainMetadata *md, uint32 i)
{
   return md->gd[i] != 0;
}

/*
 * Calls cb for every entry of every grain table (all-zero entries for tables the directory
 * does not name), reading uncached tables in runs of up to 32 contiguous ones. With load
 * set the tables read are kept in the cache. Every table is reported once, in no promised
 * order.
 */
typedef void (*SparseWalkFn)(SparseExtent *se, uint32 gtIndex, uint32 gteIndex,
                             const uint32 *gt, void *data);
DiskLibError SparseUtil_WalkGTEs(SparseExtent *se, Bool load, SparseWalkFn cb, void *data);

/* Maintenance operations of the record (sparseMaint.cc). */
DiskLibError SparseExtentFragmentation(DiskExtent *e, uint32 *fragmented, uint32 *allocated);
Bool SparseExtentUsedSectors(uint32 mode, DiskExtent *e, uint64 *out);
DiskLibError SparseExtentDefragment(DiskExtent *e, struct DiskLinkIOToken *token,
                                    DiskLibProgress *progress);
DiskLibError SparseExtentShrink(DiskExtent *e, struct DiskLinkIOToken *token,
                                DiskLibProgress *progress, Bool childLink, uint32 mode);
DiskLibError SparseExtentInvalidate(DiskExtent *e, uint64 blockSize, DiskLibProgress *progress,
                                    struct BitVector *blocks);
DiskLibError SparseExtentAllocationMap(DiskExtent *e, uint64 blockSize,
                                       struct BitVector *blocks, uint64 *count);

uint32 SparseExtentNumGDEs(const SparseExtent *se);
uint32 SparseExtentGTEsPerGT(const SparseExtent *se);
uint64 SparseExtentGrainSize(const SparseExtent *se);
SectorType SparseExtentCapacity(const SparseExtent *se);

/* What a check found (the library's check flags). */
typedef struct SparseCheckFlags {
   uint8 corrupt;
   uint8 unrepairable;
   uint8 notUnclean;
   uint8 headerUnusable;
   uint64 reclaimSectors;
} SparseCheckFlags;

/* The checker (results are SparseCheckResult records, freed by SparseChecker_Free). */
typedef struct SparseCheckResult SparseCheckResult;
DiskLibError SparseChecker_Check(SparseExtent *se, SparseCheckFlags *flags,
                                 SparseCheckResult **result);
DiskLibError SparseChecker_Repair(SparseExtent *se, SparseCheckResult *result);
void SparseChecker_Free(SparseCheckResult *result);

extern const char *GTECompareResultString[30];

/* Logs the file size, the directory and every table (and the redundant copies). */
void SparseUtil_DumpExtent(SparseExtent *se);

/*
 * The legacy checker's record of where things lie: one entry per table or grain, sorted by
 * file sector. tableEntry is BACKMAP_TABLE for the entry of a grain table itself.
 */
#define BACKMAP_TABLE 0xFFFFu
#define BACKMAP_GROW  32768u

typedef struct BackmapEntry {
   uint32 offset;
   uint16 dirIndex;
   uint16 tableEntry;
   uint8 processed;
   uint8 flagged;
} BackmapEntry;

typedef struct Backmap {
   uint32 capacity;
   uint32 count;
   BackmapEntry *entries;
} Backmap;

void Backmap_Init(Backmap *m);
void Backmap_Add(Backmap *m, const BackmapEntry *e);
void Backmap_Sort(Backmap *m);
uint32 Backmap_Count(const Backmap *m);
BackmapEntry *Backmap_Get(Backmap *m, uint32 i);
void Backmap_Destroy(Backmap *m);

/* The legacy checker (results are freed by LegacyChecker_Free). */
typedef struct LegacyCheckResult LegacyCheckResult;
DiskLibError LegacyChecker_Check(SparseExtent *se, SparseCheckFlags *flags,
                                 LegacyCheckResult **result);
DiskLibError LegacyChecker_Repair(SparseExtent *se, LegacyCheckResult *result);
void LegacyChecker_Free(LegacyCheckResult *result);

#ifdef __cplusplus
}
#endif

#endif

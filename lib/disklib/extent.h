/*
 * The extent interface: every extent type (flat, sparse, zero, VHD, Parallels, network
 * block device, block list, and the unsupported cluster-file-system kinds) is one record
 * of 26 operations, chosen from the extent's type code. The link layer calls extents only
 * through these records.
 *
 * An extent object is one heap block: the DiskExtent header, the type's own fields, and
 * the link area (a DiskLinkExtentEntry) at its end. The open operation creates it and the
 * close operation frees it. Information and descriptor-parameter records are owned by the
 * caller, freed with DiskLibExtentInfo_Free and ExtentDescriptorParams_Free.
 */
#ifndef DISKLIB_EXTENT_H
#define DISKLIB_EXTENT_H

#include "aioMgr.h"
#include "diskLibInt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskLink;
struct DiskChain;
struct DiskLinkIOToken;
struct DiskLibSectorCipher;
struct BitVector;

/* Extent type codes (the keyword of a descriptor's extent line). */
enum {
   EXTENT_SPARSE = 0,
   EXTENT_FLAT = 1,
   EXTENT_ZERO = 2,
   EXTENT_GRELT = 3,
   EXTENT_VPCSPARSE = 4,
   EXTENT_NBD = 5,
   EXTENT_VPCFLAT = 6,
   EXTENT_GRELT_LEGACY = 7,
   EXTENT_GRELT_SPARSE = 8,
   EXTENT_BLKLST = 9,
   EXTENT_GRELT_RDM = 10,
   EXTENT_GRELT_RAW = 11,
   EXTENT_GRELT_FLATDELTA = 12,
   EXTENT_GRELT_LEGACY_SPARSE = 13,
   EXTENT_GRELT_LEGACY_RDM = 14,
   EXTENT_PARALLELS_SPARSE = 15,
   EXTENT_FOREIGN_IMAGE = 16,       /* "V2I", "TIB", "SPF": no record in this library */
   EXTENT_TYPE_MAX = 16,
};

/* Access codes. */
enum {
   EXTENT_ACCESS_RDONLY = 1,
   EXTENT_ACCESS_RW = 2,
   EXTENT_ACCESS_NOACCESS = 3,
};

/* Dispositions of a piece an extent hands back to its link. */
enum {
   DISKLINK_DISPOSITION_HERE = 0,
   DISKLINK_DISPOSITION_NOT_PRESENT = 1,
   DISKLINK_DISPOSITION_ZERO = 2,
};

#define DISKEXTENT_KIND 2

typedef struct DiskExtent {
   uint32 kind;                               /* DISKEXTENT_KIND */
   uint32 size;                               /* of the whole allocation */
   const struct DiskExtentInterface *ops;
   void *linkArea;                            /* first word: back pointer to this extent */
} DiskExtent;

/* The link's entry for one extent; it lives in the extent's link area. */
typedef struct DiskLinkExtentEntry {
   DiskExtent *extent;
   uint32 access;
   struct DiskLinkExtentEntry *next;
   SectorType firstSector;                    /* within the link */
   SectorType length;
} DiskLinkExtentEntry;
typedef DiskLinkExtentEntry DiskLinkExtentNode;

#define DISKLINK_EXTENT_AREA_SIZE sizeof(DiskLinkExtentEntry)

/* Flat allocation types. */
enum {
   FLAT_ZERO_PRE_ALLOCATE = 0,
   FLAT_ON_DEMAND_ALLOCATE = 1,
   FLAT_GRELT_NONZERO_PRE_ALLOCATE = 2,
   FLAT_GRELT_SCRUBBED_PRE_ALLOCATE = 3,
};

typedef struct DiskLibExtentCreateParam {
   char *backingFile;
   uint32 perm;
   SectorType length;
   uint32 type;
   union {
      struct {
         Bool create;
         uint64 backingFileOffset;
         uint32 allocate;
         Bool skipSizing;            /* on-demand allocation: leave the file unsized */
      } flat;
      struct {
         uint64 grainSize;
         uint64 embeddedDescSize;
         uint32 sparseLegacyType;    /* 1 "NEW", 2 "LEGACY" */
         void *legacyMagic;
         Bool dynamicAllocGT;
         Bool streamOptimized;
         uint32 compression;
      } sparse;
      struct {
         Bool create;
         uint32 allocateOnDemand;
         uint32 cowGran;
         char *devicePath;
      } grelt;
   } u;
} DiskLibExtentCreateParam;

typedef struct DiskLibExtentInfo {
   char *fileName;
   SectorType capacity;
   uint64 fileSize;                 /* bytes */
   uint32 access;
   uint32 type;
   uint64 grainSize;
   void *unused;
   uint32 cid;
   char *string1;
   char *string2;
   uint16 compression;
} DiskLibExtentInfo;

typedef struct ExtentDescriptorParams {
   uint32 numMembers;
   uint32 memberIndex;
   SectorType capacity;
   SectorType memberSize;
   uint32 cid;
   uint32 toolsVersion;
   uint32 hwVersion;
   uint32 adapterType;
   Bool hasParent;
   union {
      struct {
         uint32 parentCID;
         char *parentFileName;
      } parent;
      struct {
         uint32 cylinders;
         uint32 heads;
         uint32 sectors;
      } geo;
   } u;
} ExtentDescriptorParams;

typedef struct DiskExtentInterface {
   const char *typeName;
   /* 0: (open flags, access, extent text, descriptor directory, link area size, first
    * sector, length, sector cipher or NULL, out extent). NULL: the type cannot be opened. */
   DiskLibError (*open)(uint32 openFlags, uint32 access, const char *text, const char *dir,
                        size_t linkAreaSize, SectorType firstSector, SectorType length,
                        struct DiskLibSectorCipher *cipher, DiskExtent **out);
   /* 1: closes and frees the object whatever the result. */
   DiskLibError (*close)(DiskExtent *e);
   /* 2: classifies a request and hands every piece back through link slot 2; ASYNC, and
    * then the vector is consumed (pieces handed back belong to the link). */
   DiskLibError (*map)(DiskExtent *e, struct DiskLink *link, void *callerData, IOVector *iov,
                       struct DiskLinkIOToken *token, void *hook, uint32 flags);
   /* 3: queues a piece that map classed as stored here; ASYNC. */
   DiskLibError (*rwv)(DiskExtent *e, struct DiskChain *chain, IOVector *iov,
                       struct DiskLinkIOToken *token);
   /* 4: checks a create parameter. */
   DiskLibError (*validateCreate)(const DiskLibExtentCreateParam *p);
   /* 5: adds the space a creation needs to the list; says whether it fits. */
   DiskLibError (*spaceForCreate)(const DiskLibExtentCreateParam *p, DiskLibSpaceList **list,
                                  Bool *fits);
   /* 6: makes the extent's file. */
   DiskLibError (*create)(const DiskLibExtentCreateParam *p, struct DiskLibSectorCipher *c,
                          SectorType firstSector, DiskLibProgress *progress);
   /* 7: the extent-line text after access and length for a create parameter (new string). */
   DiskLibError (*describeCreate)(const DiskLibExtentCreateParam *p, const char *dir,
                                  char **out);
   /* 8: the text after the type keyword of the extent's line (new string). */
   char *(*describe)(DiskExtent *e);
   /* 9: sector where an embedded descriptor starts (sparse only). */
   SectorType (*embeddedDescSector)(const DiskLibExtentCreateParam *p);
   /* 10: a new information record. */
   DiskLibError (*getInfo)(DiskExtent *e, DiskLibExtentInfo **out);
   /* 11: replaces the kept file path by a copy of *fileName. */
   DiskLibError (*setFileName)(DiskExtent *e, char **fileName);
   /* 12: fragmented and allocated grain counts. */
   DiskLibError (*fragmentation)(DiskExtent *e, uint32 *fragmented, uint32 *allocated);
   /* 13: completes through the token. */
   DiskLibError (*defragment)(DiskExtent *e, struct DiskLinkIOToken *token,
                              DiskLibProgress *progress);
   /* 14: completes through the token. */
   DiskLibError (*shrink)(DiskExtent *e, struct DiskLinkIOToken *token,
                          DiskLibProgress *progress, Bool inPlace, uint32 mode);
   /* 15: work estimate in sectors for mode 0 (defragment) or 1 (shrink). */
   Bool (*usedSectors)(uint32 mode, DiskExtent *e, uint64 *out);
   /* 16: a result left NULL means nothing to report. */
   DiskLibError (*check)(DiskExtent *e, uint32 options, void **result);
   /* 17 */
   DiskLibError (*repair)(DiskExtent *e, void *result);
   /* 18 */
   void (*freeCheckResult)(void *result);
   /* 19: for files that carry no text descriptor. */
   DiskLibError (*getDescriptorParams)(DiskExtent *e, ExtentDescriptorParams **out);
   /* 20 */
   DiskLibError (*setDescriptorParams)(DiskExtent *e, const ExtentDescriptorParams *p);
   /* 21: TRUE while I/O is still completing. */
   Bool (*sync)(DiskExtent *e);
   /* 22: modes 0-3. */
   DiskLibError (*ioMode)(DiskExtent *e, uint32 mode);
   /* 23: deferred metadata writes. */
   void (*periodicFlush)(DiskExtent *e);
   /* 24: drops the grains of the blocks marked in the bit vector. */
   DiskLibError (*invalidate)(DiskExtent *e, uint64 blockSize, DiskLibProgress *progress,
                              struct BitVector *blocks);
   /* 25: marks allocated blocks; adds the metadata overhead to *count. */
   DiskLibError (*allocationMap)(DiskExtent *e, uint64 blockSize, struct BitVector *blocks,
                                 uint64 *count);
   /* 26: FALSE when repair cannot mend what a result of check describes; empty: it can. */
   Bool (*repairable)(const void *result);
} DiskExtentInterface;

extern const DiskExtentInterface sparseExtentInterface;
extern const DiskExtentInterface flatExtentInterface;
extern const DiskExtentInterface zeroExtentInterface;
extern const DiskExtentInterface greltExtentInterface;
extern const DiskExtentInterface vpcSparseExtentInterface;
extern const DiskExtentInterface nbdExtentInterface;
extern const DiskExtentInterface vpcFlatExtentInterface;
extern const DiskExtentInterface greltLegacyExtentInterface;
extern const DiskExtentInterface greltSparseExtentInterface;
extern const DiskExtentInterface blklstExtentInterface;
extern const DiskExtentInterface greltRDMExtentInterface;
extern const DiskExtentInterface greltRawExtentInterface;
extern const DiskExtentInterface greltFlatDeltaExtentInterface;
extern const DiskExtentInterface greltLegacySparseExtentInterface;
extern const DiskExtentInterface greltLegacyRDMExtentInterface;
extern const DiskExtentInterface parallelsSparseExtentInterface;

/* The record of a type code 0-15; a code above 15 is a broken invariant. */
const DiskExtentInterface *DiskExtent_InterfaceForType(uint32 type);
/* Keywords: NULL where a code has none. */
const char *DiskExtent_TypeKeyword(uint32 type);
/* -1 when the word is no type keyword (any case). */
int DiskExtent_TypeFromKeyword(const char *word, size_t len);
const char *DiskExtent_AccessKeyword(uint32 access);

/* A zeroed extent object of objSize bytes (header included) with its link area behind. */
void *DiskExtent_Alloc(const DiskExtentInterface *ops, size_t objSize, size_t linkAreaSize);

void DiskLibExtentInfo_Free(DiskLibExtentInfo *info);
void ExtentDescriptorParams_Free(ExtentDescriptorParams *p);

/* Default operations (Part-wide shared implementations). */
DiskLibError DiskExtentDefaultValidateCreate(const DiskLibExtentCreateParam *p);
DiskLibError DiskExtentDefaultSpaceForCreate(const DiskLibExtentCreateParam *p,
                                             DiskLibSpaceList **list, Bool *fits);
DiskLibError DiskExtentDefaultCreate(const DiskLibExtentCreateParam *p,
                                     struct DiskLibSectorCipher *c, SectorType firstSector,
                                     DiskLibProgress *progress);
DiskLibError DiskExtentDefaultDescribeCreate(const DiskLibExtentCreateParam *p,
                                             const char *dir, char **out);
char *DiskExtentDefaultDescribe(DiskExtent *e);
SectorType DiskExtentDefaultEmbeddedDescSector(const DiskLibExtentCreateParam *p);
DiskLibError DiskExtentDefaultSetFileName(DiskExtent *e, char **fileName);
DiskLibError DiskExtentDefaultFragmentation(DiskExtent *e, uint32 *fragmented,
                                            uint32 *allocated);
DiskLibError DiskExtentDefaultDefragment(DiskExtent *e, struct DiskLinkIOToken *token,
                                         DiskLibProgress *progress);
DiskLibError DiskExtentDefaultShrink(DiskExtent *e, struct DiskLinkIOToken *token,
                                     DiskLibProgress *progress, Bool inPlace, uint32 mode);
Bool DiskExtentDefaultUsedSectors(uint32 mode, DiskExtent *e, uint64 *out);
DiskLibError DiskExtentDefaultCheck(DiskExtent *e, uint32 options, void **result);
DiskLibError DiskExtentDefaultRepair(DiskExtent *e, void *result);
void DiskExtentDefaultFreeCheckResult(void *result);
DiskLibError DiskExtentDefaultGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out);
DiskLibError DiskExtentDefaultSetDescriptorParams(DiskExtent *e,
                                                  const ExtentDescriptorParams *p);
DiskLibError DiskExtentDefaultIOMode(DiskExtent *e, uint32 mode);
void DiskExtentDefaultPeriodicFlush(DiskExtent *e);
DiskLibError DiskExtentDefaultInvalidate(DiskExtent *e, uint64 blockSize,
                                         DiskLibProgress *progress, struct BitVector *blocks);
DiskLibError DiskExtentDefaultAllocationMap(DiskExtent *e, uint64 blockSize,
                                            struct BitVector *blocks, uint64 *count);
/* Map of types that store every sector themselves: the whole vector is class 0. */
DiskLibError DiskExtentMapAllHere(DiskExtent *e, struct DiskLink *link, void *callerData,
                                  IOVector *iov, struct DiskLinkIOToken *token, void *hook,
                                  uint32 flags);

/* A zeroed block aligned for direct I/O (one page at least); free() it. Panics when out. */
void *DiskExtentAlignedZalloc(size_t size);
/*
 * One synchronous read or write of a plain buffer through the extent's handle: the AIO
 * result, EOF when fewer than len bytes moved.
 */
AIOMgrError DiskExtentSyncIO(AIOHandle *h, void *buf, size_t len, uint64 offset, Bool write);

#ifdef __cplusplus
}

#include <string>

/*
 * The file name of an extent line: the text between its first and last double quote.
 * NULL, or the reason the line does not parse.
 */
const char *DiskExtentQuotedName(const char *text, std::string *name);
/* Where an extent's file is: a relative name lies below dir; full paths and remote names
 * stand as they are. */
std::string DiskExtentPath(const char *dir, const std::string &name);
#endif

#endif /* DISKLIB_EXTENT_H */

/*
 * Making and removing disks: DiskLib_Create builds a new base disk of a create type from
 * a DiskLibCreateParams record (descriptor, extent files, then one open to stamp its
 * content IDs, UUID, geometry and adapter type); DiskLib_EnumerateFiles lists the extent
 * files of a disk and DiskLib_Unlink deletes a disk with all its files.
 *
 * The caller owns the parameter records and everything they point at; the library only
 * writes back the capacity of the raw-device-map types, and marks the partitions that a
 * partitionedDevice disk leaves out hidden in its description's saved tables. A create
 * that fails leaves no file behind.
 */
#ifndef DISKLIB_CREATE_H
#define DISKLIB_CREATE_H

#include "diskCrypt.h"
#include "diskLib.h"
#include "extent.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CryptoCipher;
struct KeySafeUserRing;
struct DiskLibEncryptionList;
struct DevPartitionList;


/* Change-tracking requests. */
enum {
   DISKLIB_CTK_FOLLOW = 0,
   DISKLIB_CTK_NONE = 1,
   DISKLIB_CTK_NEW = 2,
   DISKLIB_CTK_COPY = 3,
};

typedef struct DiskLibCreateParams {
   uint32 adapterType;                    /* 1-4 */
   DiskLibCreateType createType;
   Bool genLink;
   uint32 changeTracking;                 /* DISKLIB_CTK_* */
   DiskLibEncryptionParams *encParams;    /* NULL: not encrypted */
   char *fileName;                        /* descriptor path (custom: may be NULL) */
   union {
      SectorType capacity;                /* sectors */
      uint32 numExtents;                  /* custom */
      char *devicePath;                   /* fullDevice */
      struct DevPartitionList *partitions; /* partitionedDevice */
   } size;
   union {
      struct {
         uint64 grainSize;                /* sectors */
         uint32 compression;
      } sparse;                           /* monolithicSparse, twoGbMaxExtentSparse, streamOptimized */
      struct {
         uint32 allocType;                /* FLAT_* allocation type */
      } flat;                             /* monolithicFlat */
      struct {
         Bool dynamicAllocGT;
      } legacy;                           /* legacySparse */
      struct {
         Bool allocate;                   /* TRUE: zero-fill every extent */
      } split;                            /* twoGbMaxExtentFlat */
      struct {
         uint32 unused;
         DiskLibExtentCreateParam *extents;
      } custom;
      struct {
         uint32 allocType;                /* 1: thin */
         uint32 granularity;
         char *devicePath;
      } grelt;
   } u;
} DiskLibCreateParams;

DiskLibError DiskLib_Create(DiskLibCreateParams *params, DiskLibProgressFunc progress,
                            void *progressData);

typedef void (*DiskLibEnumFilesCB)(void *data, const char *fileName, uint32 count,
                                   uint32 index);
DiskLibError DiskLib_EnumerateFiles(const char *path, struct KeySafeUserRing *ring,
                                    DiskLibEnumFilesCB callback, void *data);
DiskLibError DiskLib_Unlink(const char *path, struct KeySafeUserRing *ring);

/*
 * Child disks, clones, copies, renames and growing. The parent, source and target
 * handles stay the caller's; every disk these calls make or open themselves is closed
 * before they return. Progress callbacks get (user data, done, total).
 */
DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParams *params,
                                 DiskLibProgressFunc progress, void *progressData);
/* Progress here is (user data, bytes of this chunk, total bytes). */
DiskLibError DiskLib_CopyData(DiskHandle source, DiskHandle target, SectorType start,
                              SectorType numSectors, DiskLibProgressFunc progress,
                              void *progressData);
DiskLibError DiskLib_Clone(DiskHandle source, DiskLibCreateParams *params,
                           DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLib_CloneChild(DiskHandle source, DiskLibCreateParams *params,
                                DiskLibProgressFunc progress, void *progressData);
/* Fills *out for a clone of source at targetPath; out->fileName points at targetPath. */
DiskLibError DiskLib_GetCloneCreateParams(DiskHandle source, const char *targetPath,
                                          DiskLibCreateParams *out);
DiskLibError DiskLib_Rename(const char *path, const char *newPath,
                            struct KeySafeUserRing *ring);
DiskLibError DiskLib_Grow(const char *path, struct KeySafeUserRing *ring,
                          SectorType newCapacity, Bool updateGeometry,
                          DiskLibProgressFunc progress, void *progressData);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_CREATE_H */

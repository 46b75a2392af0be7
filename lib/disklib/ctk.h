/*
 * Change tracking: which blocks of a virtual disk were written, kept in memory as a list
 * of epochs (one bit vector of blocks each) and folded now and then into a tracking file
 * beside the disk ("-ctk") that stores, per block, the epoch stamp of its last change.
 * Backup tools ask which areas changed since a change ID (UUID text and epoch number).
 *
 * A ChangeTracker belongs to one disk handle and one thread. Result epochs returned by the
 * queries are detached and freed with ChangeTracker_FreeEpoch; area arrays and paths
 * returned are the caller's to free. Operations answer a tracker code (0 success; see
 * ChangeTracker_ErrorString).
 */
#ifndef DISKLIB_CTK_H
#define DISKLIB_CTK_H

#include "bitVector.h"
#include "diskLib.h"
#include "fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   CTK_OK = 0,
   CTK_ALREADY_ACTIVE = 1,
   CTK_NOT_ACTIVE = 2,
   CTK_NOMEM = 3,
   CTK_MAP_TOO_BIG = 4,
   CTK_UUID_MISMATCH = 5,
   CTK_UNKNOWN_EPOCH = 6,
   CTK_PAST_END = 7,
   CTK_OPEN_FAILED = 8,
   CTK_IO_ERROR = 9,
   CTK_UNLINK_FAILED = 10,
   CTK_BAD_RANGE = 11,
   CTK_BAD_SIGNATURE = 12,
   CTK_BAD_VERSION = 13,
   CTK_INVALID = 14,
   CTK_TARGET_EXISTS = 15,
   CTK_RENAME_FAILED = 16,
};

#define CTK_MAGIC 0xF61972A2u
#define CTK_VERSION 1
#define CTK_HEADER_SIZE 512
#define CTK_MIN_BLOCK 128
#define CTK_MAX_MAP 0x40000u
#define CTK_UUID_TEXT 48
#define CTK_FLUSH_PERIOD 100000

typedef struct ChangeTrackerEpoch {
   uint64 capacity;
   uint64 blockSize;
   uint32 count;
   uint32 start;
   BitVector *bits;
   uint32 count2;
   uint32 end;
   struct ChangeTrackerEpoch *next;      /* older */
   Bool named;                           /* handed out as a change ID: flushes keep it */
} ChangeTrackerEpoch;

typedef struct ChangeTracker {
   char *path;                           /* NULL for a tracker kept in memory only */
   FileIODescriptor fd;
   uint64 capacity;
   uint32 blocks;
   uint64 blockSize;
   char uuid[CTK_UUID_TEXT];
   uint32 epoch;                         /* E: the next epoch number to be started */
   uint32 flushed;                       /* F */
   uint32 lastChanged;                   /* L */
   int32 countdown;
   Bool readOnly;
   Bool invalid;
   ChangeTrackerEpoch *epochs;           /* newest first */
   uint8 header[CTK_HEADER_SIZE];
} ChangeTracker;

typedef struct ChangeTrackerArea {
   uint64 start;
   uint64 length;
} ChangeTrackerArea;

const char *ChangeTracker_ErrorString(uint32 code);
/* Owned by the caller. */
char *ChangeTracker_PathForDisk(const char *diskPath);

uint32 ChangeTracker_Create(const char *path, uint64 capacity, uint64 blockSize,
                            ChangeTracker **out);
uint32 ChangeTracker_CreateForDisk(const char *diskPath, uint64 capacity, uint64 blockSize,
                                   ChangeTracker **out);
uint32 ChangeTracker_Open(const char *path, Bool readOnly, uint64 capacity,
                                 Bool requireClean, ChangeTracker **out);
/* Open requiring a clean file: what opening a tracked disk does. */
uint32 ChangeTracker_Resume(const char *path, Bool readOnly, uint64 capacity,
                            ChangeTracker **out);
uint32 ChangeTracker_Close(ChangeTracker *ct);
uint32 ChangeTracker_Stop(ChangeTracker *ct);
uint32 ChangeTracker_Flush(ChangeTracker *ct, int clean);
void ChangeTracker_Tick(ChangeTracker *ct, Bool force);
void ChangeTracker_MarkWrite(ChangeTracker *ct, uint64 first, uint64 count);

uint32 ChangeTracker_GetChangeId(ChangeTracker *ct, char uuid[CTK_UUID_TEXT], uint32 *epoch);
uint32 ChangeTracker_NewEpoch(ChangeTracker *ct, char *uuid, uint32 *epoch);
uint32 ChangeTracker_ChangesBetween(ChangeTracker *ct, const char *uuid, uint32 from,
                                    uint32 to, ChangeTrackerEpoch **out);
uint32 ChangeTracker_ChangesSince(ChangeTracker *ct, const char *uuid, uint32 from,
                                  ChangeTrackerEpoch **out);
uint32 ChangeTracker_ReleaseEpoch(ChangeTracker *ct, const char *uuid, uint32 epoch);
/* *areas is a new array of up to maxEntries entries. */
uint32 ChangeTracker_QueryAreas(const ChangeTrackerEpoch *e, uint64 first, uint32 maxEntries,
                                ChangeTrackerArea **areas, uint32 *numAreas,
                                uint64 *covered);
void ChangeTracker_FreeEpoch(ChangeTrackerEpoch *e);

uint32 ChangeTracker_Resize(ChangeTracker *ct, uint64 capacity);
uint32 ChangeTracker_Rename(ChangeTracker *ct, const char *newDiskPath, Bool overwrite);
uint32 ChangeTracker_CloneTo(ChangeTracker *ct, const char *newDiskPath,
                             ChangeTracker **out);

/*
 * Combining links: the tracker that the combined link will carry (the given tracking file
 * opened, or a new one for diskPath), or none when ct tracks nothing (trackPath is then
 * deleted). EndCombine frees replaced; on success its file takes other's contents.
 */
uint32 ChangeTracker_PrepareCombine(ChangeTracker *ct, const char *diskPath,
                                    const char *trackPath, ChangeTracker **out);
uint32 ChangeTracker_EndCombine(ChangeTracker *replaced, ChangeTracker *other, Bool success);

/* The names the disk handle calls. */
uint32 ChangeTracker_Suspend(ChangeTracker *ct);
uint32 ChangeTracker_End(ChangeTracker *ct);
void ChangeTracker_MarkIO(ChangeTracker *ct, SectorType start, SectorType count);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_CTK_H */

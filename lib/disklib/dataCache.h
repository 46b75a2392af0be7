/*
 * The data cache of an open disk handle: a page cache between the handle's requests and
 * the disk chain, with adaptive sequential read-ahead. Writes always reach the disk; the
 * cached pages a write covers are updated in place, read-ahead pages it covers are
 * dropped or patched, so a page never serves bytes older than the disk's.
 *
 * DataCache_Init hangs the cache on the handle (handle->dataCache) and DataCache_Exit
 * takes it down again; in between every request of the handle goes through
 * DataCache_RWv and completes through its token. The cache runs on the thread that drives
 * the handle and takes no lock.
 */
#ifndef DISKLIB_DATACACHE_H
#define DISKLIB_DATACACHE_H

#include "chain.h"
#include "diskLibInt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slots of diskLibMiscOptions.dataCache. */
enum {
   DATACACHE_OPT_PAGE_SIZE = 0,        /* sectors, a power of two from 1 to 128 */
   DATACACHE_OPT_INITIAL_READAHEAD = 1,/* sectors */
   DATACACHE_OPT_READAHEAD_SIZE = 2,   /* sectors; 0 turns read-ahead off */
   DATACACHE_OPT_RUNS_PER_ISSUE = 3,   /* 0: no limit */
   DATACACHE_OPT_OUTSTANDING_READS = 4,/* read-ahead reads in flight; 0 counts as 1 */
   DATACACHE_OPT_REFILLS = 5,          /* read-ahead refills per request */
   DATACACHE_OPT_NEAR_DISTANCE = 6,    /* sectors */
   DATACACHE_OPT_SIZE_LO = 7,          /* cache size in sectors, low and high words */
   DATACACHE_OPT_SIZE_HI = 8,
};

/* INVAL for bad settings (the disk then opens without a cache); info may be NULL. */
DiskLibError DataCache_Init(DiskLibHandleInt *handle, DiskChainInfo *info,
                            const uint32 settings[10]);
/* ASYNC; the request completes through its token (OUTOFRANGE past the disk's end). */
DiskLibError DataCache_RWv(DiskLibHandleInt *handle, IOVector *iov, DiskLinkIOToken *token);
/* Finishes outstanding I/O, fails what still waits with INVAL and frees the cache. */
void DataCache_Exit(DiskLibHandleInt *handle);
/* Logs the page lists (debugging). */
void DataCache_Dump(DiskLibHandleInt *handle);

/* The process-wide counters ("sr", "sra1", "sra", "sw", "rd", "wd", "f"); FALSE if unknown. */
Bool DataCacheStatValue(const char *name, uint64 *value);

/* A snapshot of a cache's geometry and read-ahead state, for tests and dumps. */
typedef struct DataCacheState {
   uint32 pageSectors;
   uint64 cachePages;
   uint64 hashBuckets;
   uint64 diskPages;
   uint64 grainPages;
   uint64 runLimit;             /* R */
   uint64 runBase;              /* B */
   uint64 window;               /* W */
   uint64 maxWindow;
   uint64 windowStart;
   uint64 windowEnd;
   uint64 readAheadListLimit;
   uint64 cacheListCount;
   uint64 readAheadListCount;
   uint64 queuedCount;
   uint32 outstandingReadAhead;
   uint64 freePages;
   char *name;                  /* the caller frees it */
} DataCacheState;

Bool DataCacheGetState(const DiskLibHandleInt *handle, DataCacheState *state);
/* Flags of a page (0 when it is not in the cache). */
uint32 DataCachePageFlags(const DiskLibHandleInt *handle, uint64 page);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DATACACHE_H */

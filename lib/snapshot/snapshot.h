/*
 * Snapshots: the snapshot tree of a VM as callers outside the snapshot library see it.
 *
 * The snapshot state of a VM lives in two dictionary files: the configuration (.kyrn) and
 * the snapshot metadata file beside it (.vmsd). Snapshot_GetTree reads both (under a
 * shared lock of the metadata file) into a SnapshotTree: one allocation holding a header
 * and one entry per snapshot or screenshot, in pre-order, linked by entry indices. The
 * tree and everything it holds belong to the caller and are freed with
 * Snapshot_FreeTree. Results are SnapshotError values (snapshotError.h).
 *
 * Inside the VM process the library keeps one record for the process (Snapshot_KyrnInit),
 * and configuration keys go to the process configuration (config.h).
 */
#ifndef SNAPSHOT_H
#define SNAPSHOT_H

#include "vm_basic_types.h"
#include "snapshotError.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyLocatorState;
struct KeySafeUserRing;
struct SnapshotConfigInfo;

/* A singly linked list of owned strings. */
typedef struct SnapshotStringList {
   char *text;
   struct SnapshotStringList *next;
} SnapshotStringList;

void Snapshot_FreeStringList(SnapshotStringList *list);

typedef struct SnapshotTreeReplo {
   char *sessionName;
   char *fileName;
   int64 elapsedTime;
   int64 brCnt;
   int64 eip;
   int64 ecx;
   struct SnapshotTreeReplo *next;
} SnapshotTreeReplo;

typedef struct SnapshotTreeEntry {
   uint32 uid;
   char *fileName;
   char *displayName;
   char *description;
   SnapshotStringList *clones;
   int32 type;             /* 0 to 2 snapshots, 3 screenshot entries */
   uint32 clientFlags;
   uint32 *tiers;          /* zero-terminated rolling-tier UIDs, or NULL */
   uint64 createTime;
   Bool hasIndependentDisk;
   SnapshotTreeReplo *replo;
   int32 parentIndex;      /* -1: the parent is the root */
   int32 nextSiblingIndex; /* -1: none */
   int32 firstChildIndex;  /* -1: none */
} SnapshotTreeEntry;

typedef struct SnapshotTree {
   Bool hasSuspendState;
   Bool hasIndependentDisk;
   Bool needConsolidate;
   SnapshotStringList *cloneOf;
   char *vmsdFilename;
   int32 currentIndex;     /* -1: no current snapshot */
   int32 mruCount;
   uint32 *mru;            /* mruCount UIDs, those naming no snapshot dropped, tail zeroed */
   int32 numEntries;
   SnapshotTreeEntry *entries; /* inside the same allocation */
} SnapshotTree;

SnapshotError Snapshot_GetTree(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, SnapshotTree **tree);
/* The same from the two files' texts (no locks, no keys, no version test). */
SnapshotError Snapshot_GetTreeFromBuffers(const char *cfgText, const char *vmsdText,
                                          SnapshotTree **tree);
void Snapshot_FreeTree(SnapshotTree *tree);

/*
 * The full path of a VM file: name below workingDir (absolute, or relative to vmPath;
 * none, "." or empty: vmPath itself). NULL when it cannot be made absolute.
 */
char *Snapshot_MakeFullPath(const char *workingDir, const char *vmPath, const char *name);

/* The VM process: set only there, once at start-up. */
extern Bool isKYRN;
extern struct SnapshotConfigInfo *snapshotConfigInfo;

void Snapshot_SetInKyrnProcess(Bool inKyrn);
/* Loads the VM's record once, with the exclusive metadata lock, into snapshotConfigInfo. */
SnapshotError Snapshot_KyrnInit(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, Bool inKyrn);
void Snapshot_KyrnExit(void);

#ifdef __cplusplus
}
#endif

#endif /* SNAPSHOT_H */

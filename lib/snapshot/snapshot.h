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

/*
 * Snapshot operations on a VM that is not running (each loads the VM's record with the
 * exclusive metadata lock, so they fail while a VM process holds it). Out values are
 * written only on success unless a line says otherwise.
 */
typedef Bool (*SnapshotProgressFunc)(void *clientData, int percent);

/* Type 2 when the VM is suspended (its suspend file moves into the snapshot), else 0. */
SnapshotError Snapshot_Create(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, const char *displayName,
                              const char *description, uint32 clientFlags, uint32 *uid);
/* The configuration text stored in a snapshot (the caller frees it; NULL on failure). */
SnapshotError Snapshot_GetConfig(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing, uint32 uid, char **text);
/* Rewrites it in place; DUMPER when the text does not fit the stored item. */
SnapshotError Snapshot_SetConfig(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing, uint32 uid,
                                 const char *text);
/* The VM continues from the snapshot; *type is its type (0: powered off). */
SnapshotError Snapshot_Revert(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, uint32 uid, int32 *type);
SnapshotError Snapshot_Delete(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, const uint32 *uids,
                              int32 count, Bool deleteDescendants, Bool deleteState);
SnapshotError Snapshot_Consolidate(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                   struct KeySafeUserRing *userRing,
                                   SnapshotProgressFunc progress, void *clientData);
/* The number of disk runs a consolidation would combine, or -1. */
int32 Snapshot_CountConsolidateItems(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                     struct KeySafeUserRing *userRing);

/* File lists (the caller frees each with Snapshot_FreeStringList). */
SnapshotError Snapshot_GetMetaDataFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                        struct KeySafeUserRing *ring,
                                        SnapshotStringList **list, int32 *count);
SnapshotError Snapshot_GetSnapshotFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                        struct KeySafeUserRing *ring, uint32 uid,
                                        SnapshotStringList **list, int32 *count);
SnapshotError Snapshot_GetSnapshotFilesFromBuffers(const char *cfgText, const char *vmsdText,
                                                   uint32 uid, SnapshotStringList **list,
                                                   int32 *count);
SnapshotError Snapshot_GetSuspendFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                       struct KeySafeUserRing *ring,
                                       SnapshotStringList **list, int32 *count);
SnapshotError Snapshot_GetLogFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                   struct KeySafeUserRing *ring, SnapshotStringList **list,
                                   int32 *count);
SnapshotError Snapshot_GetCurrentDisks(const char *cfgPath, struct KeyLocatorState *kl,
                                       struct KeySafeUserRing *ring,
                                       SnapshotStringList **devices,
                                       SnapshotStringList **files, int32 *count);

/*
 * The VM process's side (isKYRN set). A take reserves the snapshot and names its state
 * file (the caller frees the path); the process writes its checkpoint there, with the
 * "Snapshot" group filled by Snapshot_DumpConfigData, and ends the take: keep FALSE
 * abandons it and leaves the record as it was before the take.
 */
struct Dumper;
typedef struct SnapshotTakeContext SnapshotTakeContext;
SnapshotError Snapshot_TakeBegin(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing, const char *displayName,
                                 const char *description, int32 type, uint32 clientFlags,
                                 char **statePath, SnapshotTakeContext **ctx);
SnapshotError Snapshot_TakeEnd(SnapshotTakeContext *ctx, Bool keep, uint32 *uid);
SnapshotError Snapshot_DumpConfigData(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, struct Dumper *dumper);

/*
 * A consolidation inside the VM process, one disk run at a time: the item names the
 * chain (topmost first, ending at the run's oldest disk); the process opens it with
 * SnapshotConsolidateOpenDisks, combines the links from fromIndex to the end into the
 * last one, and reports the item done, then asks again until an item has no work.
 */
typedef struct SnapshotConsolidateWorkItem {
   char *cfgPath;                     /* NULL: nothing to consolidate */
   struct KeyLocatorState *keyLocator; /* not owned */
   struct KeySafeUserRing *userRing;  /* not owned */
   struct KeySafeUserRing *dataKeys;  /* owned clone of the VM's data keys */
   Bool hasWork;
   int32 numChain;
   char **chain;
   int32 linkCount;
   Bool currentChain;
   uint32 fromIndex;
   char *deviceName;
   uint32 lastResult;                 /* DiskLibError of the last open */
} SnapshotConsolidateWorkItem;

SnapshotError Snapshot_GetConsolidateList(const char *cfgPath,
                                          struct KeyLocatorState *keyLocator,
                                          struct KeySafeUserRing *userRing,
                                          SnapshotConsolidateWorkItem **item);
SnapshotError Snapshot_ConsolidateWorkItemDone(SnapshotConsolidateWorkItem *item);
void Snapshot_FreeConsolidateWorkItem(SnapshotConsolidateWorkItem *item);

/*
 * Whole VMs. A clone is made from the current state (uid 0) or from a snapshot: kind 0
 * a full clone (every disk copied), kind 1 a linked clone (child disks on the source
 * snapshot's disks). Flags: 1 record the relationship (cloneOf, the source's clone
 * list), 2 overwrite existing destination files (linked clones only). params may be
 * NULL. A failed clone leaves no file of the clone behind.
 */
struct SnapshotCloneParams;
SnapshotError Snapshot_CloneWithFlags(const char *srcCfg, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, uint32 uid,
                                      int32 kind, uint32 flags, const char *dstCfg,
                                      const char *displayName,
                                      struct SnapshotCloneParams *params,
                                      SnapshotProgressFunc progress, void *clientData);
SnapshotError Snapshot_Clone(const char *srcCfg, struct KeyLocatorState *keyLocator,
                             struct KeySafeUserRing *userRing, uint32 uid, int32 kind,
                             const char *dstCfg, const char *displayName,
                             struct SnapshotCloneParams *params,
                             SnapshotProgressFunc progress, void *clientData);
SnapshotError Snapshot_GetSpaceRequiredForClone(const char *cfgPath,
                                                struct KeyLocatorState *keyLocator,
                                                struct KeySafeUserRing *userRing, uint32 uid,
                                                const struct SnapshotCloneParams *params,
                                                uint64 *bytes);
/*
 * Deletes every file of a VM (not disks outside its directory, nor files its settings
 * name outside it). *parentPath must be NULL; a linked clone gets its parent's
 * configuration path there (the caller frees it).
 */
SnapshotError Snapshot_DeleteVM(const char *cfgPath, Bool keepDisks,
                                struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, char **parentPath);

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

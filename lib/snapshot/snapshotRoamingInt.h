/*
 * Inside the roaming-VM code: the opened cache record, the progress record of copies and
 * combinations, the master's session and discarded-session lists, and the per-disk
 * callbacks the shadowing and committing steps run over a VM's disks.
 */
#ifndef SNAPSHOT_ROAMING_INT_H
#define SNAPSHOT_ROAMING_INT_H

#include <stdarg.h>

#include "growBuf.h"
#include "snapshotInt.h"
#include "snapshotRoaming.h"

struct Dictionary;
struct FileLockToken;

struct RoamingVMCache {
   Bool inProcess;
   Bool mountChecked;
   char *masterDir;
   char *masterConfig;
   char *configName;
   char *shadowDir;
   char *shadowConfig;
   char *sessionId;
   int32 sessionIndex;
   uint32 shadowLevel;
   Bool syncing;
   char *hostName;
   char *cacheDir;
   char *newCacheId;
   struct KeyLocatorState *keyLocatorState;
   struct KeySafeUserRing *userRing;
};

typedef struct RoamingVMProgress {
   SnapshotProgressFunc callback;
   void *clientData;
   uint64 done;
   uint64 total;
   int64 part;
   GrowBuf pending; /* the full commit's pending-link sizes: RoamingVMPendingEntry records */
} RoamingVMProgress;

/* One disk's pending-link sizes, newest link first (sizes owned by the collector). */
typedef struct RoamingVMPendingEntry {
   uint32 count;
   uint64 *sizes;
} RoamingVMPendingEntry;

typedef struct RoamingVMSession {
   char *id;   /* NULL: none */
   char *host;
   Bool syncing;
} RoamingVMSession;

typedef struct RoamingVMSessionList {
   struct Dictionary *dict;
   int32 storedCount;
   int32 count;
   RoamingVMSession *entries;
} RoamingVMSessionList;

typedef struct RoamingVMDiscardedSession {
   char *id;
   char *cid;
} RoamingVMDiscardedSession;

typedef struct RoamingVMDiscardedList {
   struct Dictionary *dict;
   int32 storedCount;
   int32 count;
   RoamingVMDiscardedSession *entries;
} RoamingVMDiscardedList;

/* Targets of the string and number access. */
#define ROAMINGVM_CFG_PROCESS 0x1
#define ROAMINGVM_CFG_DICT    0x2
#define ROAMINGVM_CFG_PLAIN   0x4

/* The level the roaming code loads configurations with. */
#define ROAMINGVM_DICT_LEVEL 0

/* How long a change of the master's lists waits for the master's file lock. */
#define ROAMINGVM_MASTER_LOCK_WAIT_MS 2500

typedef Bool (*RoamingVMDiskFunc)(RoamingVMCache *cache, struct Dictionary *dict,
                                  const char *device, const char *diskFile,
                                  RoamingVMProgress *progress);

Bool RoamingVMIsEnabled(struct Dictionary *dict);
char *RoamingVMGetString(RoamingVMCache *cache, struct Dictionary *dict, uint32 flags,
                         const char *def, const char *fmt, ...) PRINTF_DECL(5, 6);
void RoamingVMSetString(RoamingVMCache *cache, struct Dictionary *dict, uint32 flags,
                        const char *value, const char *fmt, ...) PRINTF_DECL(5, 6);
void RoamingVMSetLong(RoamingVMCache *cache, struct Dictionary *dict, uint32 flags,
                      int32 value, const char *fmt, ...) PRINTF_DECL(5, 6);
/* Writes the shadow configuration: the process configuration or the dictionary. */
Bool RoamingVMWriteShadow(RoamingVMCache *cache, struct Dictionary *dict);
void RoamingVMMakeShadowPath(RoamingVMCache *cache, char **path);
Bool RoamingVMForEachDisk(RoamingVMCache *cache, RoamingVMDiskFunc callback,
                          struct Dictionary *dict, RoamingVMProgress *progress,
                          Bool useMaster, Bool expand, Bool anyMode);

/* A dictionary loaded from path (NULL when it does not load); optionally unlocked. */
struct Dictionary *RoamingVMLoad(const char *path);
Bool RoamingVMUnlock(RoamingVMCache *cache, struct Dictionary *dict);

RoamingVMSessionList *RoamingVMReadSessionList(const char *masterPath);
/* The same from a configuration text (the dictionary is not written anywhere). */
RoamingVMSessionList *RoamingVMParseSessionList(const char *text);
Bool RoamingVMWriteSessionList(RoamingVMSessionList *list, RoamingVMCache *cache);
void RoamingVMFreeSessionList(RoamingVMSessionList *list);
void RoamingVMSetSessionSyncing(RoamingVMSessionList *list, RoamingVMCache *cache,
                                Bool syncing);
void RoamingVMRemoveSession(RoamingVMSessionList *list, RoamingVMCache *cache);

RoamingVMDiscardedList *RoamingVMReadDiscardedList(const char *masterPath);
RoamingVMDiscardedList *RoamingVMParseDiscardedList(const char *text);
Bool RoamingVMWriteDiscardedList(RoamingVMDiscardedList *list, const char *masterPath);
void RoamingVMFreeDiscardedList(RoamingVMDiscardedList *list);

/* Classes: 0 none besides our own, 1 another session, 2 another session syncing. */
SnapshotError RoamingVMClassifySessions(RoamingVMCache *cache, int32 *index, int32 *klass,
                                        Bool *ownSyncing);
SnapshotError RoamingVMClassifyList(RoamingVMCache *cache, const RoamingVMSessionList *list,
                                    int32 *index, int32 *klass, Bool *ownSyncing);
SnapshotError RoamingVMRegisterSession(RoamingVMCache *cache, Bool add);

SnapshotError RoamingVMGetMasterConfigPath(const char *cfgPath, char **masterPath);
char *RoamingVMGetShadowDir(struct Dictionary *master, RoamingVMCache *cache);
char *RoamingVMGetCacheDir(void);
char *RoamingVMGetSessionID(const char *cfgPath);
char *RoamingVMShadowConfigPath(const char *masterPath, const char *shadowDir);
/* A cache id is accepted only in the UUID text form; the blank-free directory name. */
Bool RoamingVMCacheIdToDirName(const char *cacheId, char **dirName);
Bool RoamingVMIsSpace(char c);

/* The master configuration's file lock (exclusive); NULL when it could not be had. */
struct FileLockToken *RoamingVMLockMaster(const char *masterPath);
void RoamingVMUnlockMaster(const char *masterPath, struct FileLockToken *token);

void RoamingVMProgressInit(RoamingVMProgress *p, SnapshotProgressFunc cb, void *clientData);
void RoamingVMProgressDestroy(RoamingVMProgress *p);
void RoamingVMProgressSetPart(RoamingVMProgress *p, int64 bytes);
void RoamingVMProgressUpdate(RoamingVMProgress *p, uint64 bytesDone);
void RoamingVMProgressEndPart(RoamingVMProgress *p);

/* Shadowing and committing. */
SnapshotError RoamingVMFixMountPoint(RoamingVMCache *cache);
SnapshotError RoamingVMMergeShadow(RoamingVMCache *cache, Bool merge, Bool demote, Bool full,
                                   RoamingVMProgress *progress);
SnapshotError RoamingVMMergeSession(RoamingVMCache *cache, Bool endSession, Bool complete,
                                    RoamingVMProgress *progress);
SnapshotError RoamingVMGetStateFiles(RoamingVMCache *cache, struct Dictionary *dict,
                                     Bool runtimeFiles, Bool policyFiles,
                                     SnapshotStringList **list);
SnapshotError RoamingVMCopyFiles(const char *srcDir, const char *dstDir,
                                 const SnapshotStringList *files, Bool sync,
                                 RoamingVMProgress *progress);
void RoamingVMAddFileSizes(const char *dir, const SnapshotStringList *files,
                           RoamingVMProgress *progress);
Bool RoamingVMDeleteFiles(const char *dir, const SnapshotStringList *files);

/* The per-disk callbacks. */
Bool RoamingVMPointDiskToParent(RoamingVMCache *, struct Dictionary *, const char *,
                                const char *, RoamingVMProgress *);
Bool RoamingVMRepointDiskToMaster(RoamingVMCache *, struct Dictionary *, const char *,
                                  const char *, RoamingVMProgress *);
Bool RoamingVMUnlockDisk(RoamingVMCache *, struct Dictionary *, const char *, const char *,
                         RoamingVMProgress *);
Bool RoamingVMCreateDiskCaches(RoamingVMCache *, struct Dictionary *, const char *,
                               const char *, RoamingVMProgress *);
Bool RoamingVMDeleteReadCache(RoamingVMCache *, struct Dictionary *, const char *,
                              const char *, RoamingVMProgress *);
Bool RoamingVMDeleteWriteCache(RoamingVMCache *, struct Dictionary *, const char *,
                               const char *, RoamingVMProgress *);
Bool RoamingVMAddWriteCacheSize(RoamingVMCache *, struct Dictionary *, const char *,
                                const char *, RoamingVMProgress *);
Bool RoamingVMCopyDiskAsPending(RoamingVMCache *, struct Dictionary *, const char *,
                                const char *, RoamingVMProgress *);
Bool RoamingVMCombineDisk(RoamingVMCache *, struct Dictionary *, const char *, const char *,
                          RoamingVMProgress *);
Bool RoamingVMDiskHasPendingLinks(RoamingVMCache *, struct Dictionary *, const char *,
                                  const char *, RoamingVMProgress *);
Bool RoamingVMCombinePendingLink(RoamingVMCache *, struct Dictionary *, const char *,
                                 const char *, RoamingVMProgress *);
Bool RoamingVMCollectPendingSizes(RoamingVMCache *, struct Dictionary *, const char *,
                                  const char *, RoamingVMProgress *);
Bool RoamingVMUnshadowDisk(RoamingVMCache *, struct Dictionary *, const char *,
                           const char *, RoamingVMProgress *);
uint64 RoamingVMGetDiskSize(const char *path, struct KeySafeUserRing *ring);
/* The pending-link name after fileName's chain ("%s-pending%03d.%s"); NULL when none. */
char *RoamingVMPendingName(const char *fileName);

#endif /* SNAPSHOT_ROAMING_INT_H */

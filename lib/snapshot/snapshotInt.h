/*
 * The snapshot library's own record of a VM and the helpers every snapshot operation
 * shares: reading both files into a SnapshotConfigInfo, working on its tree of
 * SnapshotTreeNodes, writing the record back (only what changed), typed dictionary
 * access, file names, whole-file access and checkpoint items.
 *
 * A SnapshotConfigInfo belongs to the caller that read it and to one thread; it is freed
 * with SnapshotConfigInfoFree, which also releases the metadata file's lock. Strings and
 * lists returned by these functions are new allocations the caller frees (free(),
 * SnapshotListFree), unless a line says otherwise.
 */
#ifndef SNAPSHOT_INT_H
#define SNAPSHOT_INT_H

#include <string.h>

#include "fileIO.h"
#include "snapshot.h"
#include "snapshotError.h"
#include "vm_assert.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CryptoKey;
struct Dictionary;
struct Dumper;
struct KeyLocatorState;
struct KeySafeUserRing;
struct SnapshotDiskTreeNode;
struct DiskLibInfo;
struct DiskLibCreateParams;
typedef struct DiskLibHandleInt *DiskHandle;

/* A dictionary of the record, or none for the VM process's own configuration. */
typedef struct SnapshotDictHandle {
   struct Dictionary *dict;
   Bool dirty;
} SnapshotDictHandle;

enum {
   SNAPSHOT_DISK_PERSISTENT = 0,
   SNAPSHOT_DISK_INDEP_PERSISTENT = 1,
   SNAPSHOT_DISK_INDEP_NONPERSISTENT = 2,
};

enum {
   SNAPSHOT_TYPE_SCREENSHOT = 3,
};

typedef struct SnapshotDisk {
   char *node;        /* device name: scsi0:0, ide1:0 ... */
   char *fileName;
   char *baseUrl;
   char *wcFileName;
   char *rcFileName;
   int32 mode;        /* SNAPSHOT_DISK_* */
   struct SnapshotDiskTreeNode *diskTreeNode;
} SnapshotDisk;

typedef struct SnapshotReplo {
   char *sessionName;
   char *fileName;
   int64 elapsedTime;
   int64 brCnt;
   int64 eip;
   int64 ecx;
} SnapshotReplo;

/* How many snapshots name a Replo file (a circular list). */
typedef struct SnapshotReploRef {
   char *fileName;
   int32 count;
   struct SnapshotReploRef *next;
} SnapshotReploRef;

typedef struct SnapshotRollingTier {
   uint32 uid;
   int32 interval;
   int32 timeSincelast;
   int32 runtime[2];  /* kept by the rolling-tier code while the VM runs; never stored */
   int32 maximum;
   Bool recording;
   Bool replaying;
   Bool live;
   uint32 clientFlags;
   char *displayName;
   char *description;
} SnapshotRollingTier;

typedef struct SnapshotTreeNode {
   struct SnapshotTreeNode *parent;
   struct SnapshotTreeNode *nextSibling;
   struct SnapshotTreeNode *firstChild;
   uint32 uid;
   char *fileName;     /* none for the root; a node without one is not written */
   char *displayName;
   char *description;
   int32 type;         /* 0 to 2 snapshots, SNAPSHOT_TYPE_SCREENSHOT */
   uint32 clientFlags;
   int32 numDisks;
   SnapshotDisk *disks;
   int32 numReplo;
   SnapshotReplo *replo;
   uint32 createTimeLow;
   uint32 createTimeHigh;
   SnapshotStringList *clones;
   uint32 *tiers;      /* zero-terminated */
   struct SnapshotTreeNode *queueNext; /* SnapshotTreeIterate only */
} SnapshotTreeNode;

typedef struct SnapshotFailedFile {
   char *fileName;
   int32 kind;         /* 0 a disk file */
} SnapshotFailedFile;

typedef struct SnapshotConfigInfo {
   char *cfgFilename;
   char *vmsdFilename;
   char *configVersion;
   char *snapshotVersion;
   struct KeyLocatorState *keyLocator; /* not owned */
   struct KeySafeUserRing *userRing;   /* not owned */
   SnapshotDictHandle cfgDict;
   int32 cfgEncoding;
   SnapshotDictHandle vmsdDict;
   int32 lockMode;
   FileIODescriptor cfgFile;
   FileIODescriptor vmsdFile;
   Bool vmsdCreated;                    /* the .vmsd did not exist before this read */
   char *vmName;
   char *vmPath;
   int32 numRollingTiers;
   SnapshotRollingTier *rollingTiers;
   struct KeySafeUserRing *dataKeyRing;
   struct KeySafeUserRing *allDataKeysRing;
   Bool roamingVM;
   Bool persistReadCaches;
   uint8 ftRole;
   SnapshotTreeNode *root;
   SnapshotTreeNode *currentState;
   SnapshotTreeNode *current;
   uint32 lastUID;
   int32 mruCount;
   uint32 *mru;
   char *workingDir;
   char *fileSearchPath;
   char *vmState;
   char *nvram;
   char *nvramFile;
   char *extendedConfigFile;
   char *extendedConfigPath;
   SnapshotReploRef *reploRefs;
   Bool applianceViewEnabled;
   char *applianceLogo;
   char *applianceName;
   char *applianceAuthor;
   char *applianceVersion;
   char *applianceText;
   Bool vmStateReadOnly;
   Bool needConsolidate;
   Bool templateVM;
   SnapshotStringList *cloneOf;
   char *displayName;
   SnapshotStringList *sentinels;
   char *logFileName;
   char *migrateHostLog;
   char *swapDerivedName;
   char *uuidLocation;
   struct CryptoKey *dataFileKey;
   struct KeySafeUserRing *parentDataKeys;
} SnapshotConfigInfo;

/* Lock modes of a read. */
enum {
   SNAPSHOT_LOCK_NONE = 0,
   SNAPSHOT_LOCK_SHARED = 1,
   SNAPSHOT_LOCK_EXCLUSIVE = 2,
};

/* The level the two dictionaries' entries are loaded with. */
#define SNAPSHOT_DICT_LEVEL 18

/* ---- reading and writing the record ---- */

SnapshotError SnapshotConfigInfoRead(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                     struct KeySafeUserRing *userRing, Bool useProcessConfig,
                                     int lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoReadExpanded(const char *cfgPath,
                                             struct KeyLocatorState *keyLocator,
                                             struct KeySafeUserRing *userRing,
                                             Bool useProcessConfig, Bool allowMissing,
                                             int lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoLoad(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                     struct KeySafeUserRing *userRing, int lockMode,
                                     SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoLoadGlobal(const char *cfgPath,
                                           struct KeyLocatorState *keyLocator,
                                           struct KeySafeUserRing *userRing);
SnapshotError SnapshotConfigInfoReadFromBuffers(const char *cfgText, const char *vmsdText,
                                                SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotDictHandle *cfg,
                                                     SnapshotDictHandle *vmsd, int lockMode,
                                                     SnapshotConfigInfo *info);
void SnapshotConfigInfoWriteToDictionaries(SnapshotConfigInfo *info, SnapshotDictHandle *cfg,
                                           SnapshotDictHandle *vmsd);
SnapshotError SnapshotConfigInfoWriteFiles(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoWriteToBuffers(SnapshotConfigInfo *info, char **cfgText,
                                               size_t *cfgLength, char **vmsdText,
                                               size_t *vmsdLength);
void SnapshotConfigInfoFree(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoResolvePaths(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, Bool allowMissing);
SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, Bool allowMissing,
                                            SnapshotFailedFile *failed);
/* Copies the settings a copy of a VM keeps into dst's dictionaries; the second also writes them. */
void SnapshotConfigCopySettingValues(SnapshotConfigInfo *src, SnapshotConfigInfo *dst);
SnapshotError SnapshotConfigCopySettings(SnapshotConfigInfo *src, SnapshotConfigInfo *dst);
SnapshotError ConfigGenNewDataKeys(SnapshotConfigInfo *info);
/* A new AES-128 data key and a ring holding just it (the VM encryptor's key step). */
SnapshotError SnapshotGenerateDataKey(struct CryptoKey **key, struct KeySafeUserRing **ring);

/* ---- the tree ---- */

SnapshotTreeNode *SnapshotTreeNodeNew(void);
SnapshotTreeNode *SnapshotTreeNodeAddChild(SnapshotTreeNode *parent);
void SnapshotTreeNodeRemove(SnapshotTreeNode *node);
void SnapshotTreeNodeFree(SnapshotTreeNode *node);
SnapshotTreeNode *SnapshotFindNode(SnapshotTreeNode *start, uint32 uid);
typedef SnapshotError (*SnapshotTreeIterateFunc)(SnapshotTreeNode *node, void *data);
SnapshotError SnapshotTreeIterate(SnapshotTreeNode *start, SnapshotTreeIterateFunc func,
                                  void *data);
/*
 * The flat tree of a record that is freed next: the entries take the nodes' strings,
 * clones, tiers and record names over instead of copying them. The VM process's own
 * record (the slot) outlives the tree and keeps all of them; its tree gets copies.
 */
SnapshotError SnapshotBuildTree(SnapshotConfigInfo *info, SnapshotTree **tree);
/* The UIDs of the entries SnapshotBuildTree lists, in its order; free() the array. */
int SnapshotTreeEntryUIDs(SnapshotConfigInfo *info, uint32 **uids);
int SnapshotCountFileNodes(SnapshotTreeNode *node);
void SnapshotFilterUIDs(SnapshotConfigInfo *info, int count, uint32 *uids);
SnapshotReplo *SnapshotGetReplo(SnapshotConfigInfo *info, uint32 uid);

/* ---- names and paths ---- */

void SnapshotMakeFileNames(SnapshotConfigInfo *info, int number, char **stateFile,
                           char **screenshotFile, char **stateLog);
/* flags bit 0x2: a stale name in the VM directory itself is taken (the caller replaces it). */
#define SNAPSHOT_CHILD_REUSE_STALE 0x2
SnapshotError SnapshotMakeChildDiskName(SnapshotConfigInfo *info, const SnapshotDisk *disk,
                                        DiskHandle handle, uint32 flags, Bool clonePattern,
                                        char **childPath);
Bool SnapshotFindFile(SnapshotConfigInfo *info, const char *name, char **fullPath);
char *SnapshotGetMainMemFileName(const char *name);
/*
 * Whether a file or directory tree named by the VM's own files may be removed: its
 * directory, resolved on disk, lies in or below the VM directory, and its last step is
 * not "." or ".." (removal never follows that step). Refusals are logged.
 */
Bool SnapshotMayRemoveFile(const SnapshotConfigInfo *info, const char *path);
/*
 * Whether a disk may be unlinked: the descriptor resolved and every extent it names lie
 * directly in the VM directory (directlyInVmDir) or below it or, with orWorkingDir, below
 * the working directory. Refusals are logged.
 */
Bool SnapshotMayRemoveDisk(const SnapshotConfigInfo *info, const char *path,
                           Bool directlyInVmDir, Bool orWorkingDir,
                           struct KeySafeUserRing *ring);
void SnapshotStripConfigExtension(char *name);
char *SnapshotSplitExtension(char *name);
/* Token values of SnapshotMatchName besides literal strings. */
#define SNAPSHOT_MATCH_END    ((const char *)0)
#define SNAPSHOT_MATCH_ANY    ((const char *)1)
#define SNAPSHOT_MATCH_DIGITS ((const char *)2)
Bool SnapshotMatchName(const char *name, ...);
Bool SnapshotPathListContains(const char *list, const char *element);

/* ---- string lists ---- */

void SnapshotListPrepend(SnapshotStringList **list, const char *text);
void SnapshotListAppendCopy(const SnapshotStringList *src, SnapshotStringList **dst);
Bool SnapshotListContains(const SnapshotStringList *list, const char *text);
Bool SnapshotListRemove(SnapshotStringList **list, const char *text);
void SnapshotListFree(SnapshotStringList *list);

/* ---- typed dictionary access: a value is stored only when it differs ---- */

char *SnapshotDictGetString(SnapshotDictHandle *h, const char *def, const char *fmt, ...)
   PRINTF_DECL(3, 4);
int32 SnapshotDictGetLong(SnapshotDictHandle *h, int32 def, const char *fmt, ...)
   PRINTF_DECL(3, 4);
Bool SnapshotDictGetBool(SnapshotDictHandle *h, Bool def, const char *fmt, ...)
   PRINTF_DECL(3, 4);
int64 SnapshotDictGetInt64(SnapshotDictHandle *h, int64 def, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void SnapshotDictSetString(const char *value, SnapshotDictHandle *h, const char *def,
                           const char *fmt, ...) PRINTF_DECL(4, 5);
void SnapshotDictSetLong(int32 value, SnapshotDictHandle *h, int32 def, const char *fmt, ...)
   PRINTF_DECL(4, 5);
void SnapshotDictSetBool(Bool value, SnapshotDictHandle *h, Bool def, const char *fmt, ...)
   PRINTF_DECL(4, 5);
void SnapshotDictSetInt64(int64 value, SnapshotDictHandle *h, int64 def, const char *fmt, ...)
   PRINTF_DECL(4, 5);
/* Both formats take the same arguments. */
void SnapshotDictSetStringList(const SnapshotStringList *list, SnapshotDictHandle *h,
                               const char *countFmt, const char *prefixFmt, ...);
SnapshotStringList *SnapshotDictGetStringList(SnapshotDictHandle *h, const char *countFmt,
                                              const char *prefixFmt, ...);

/* ---- whole files ---- */

SnapshotError SnapshotSetFileData(const char *path, struct CryptoKey *key, const void *data,
                                  int64 length);
SnapshotError SnapshotGetFileData(const char *path, struct CryptoKey *key, void **data,
                                  int64 *length);
SnapshotError SnapshotSetDictData(const char *path, struct Dictionary *keys, const char *text,
                                  int64 length, int32 encoding);
SnapshotError SnapshotGetDictData(const char *path, struct KeyLocatorState *keyLocator,
                                  struct KeySafeUserRing *userRing, char **text,
                                  int64 *length);

/* ---- checkpoint items (inside the dumper's current group) ---- */

Bool SnapshotDumperInt(struct Dumper *d, Bool write, const char *name, int32 *value);
Bool SnapshotDumperBlock(struct Dumper *d, Bool write, const char *name, void **data,
                         int64 *length, int64 padding);
Bool SnapshotDumperOverwriteBlock(struct Dumper *d, const char *name, const void *data,
                                  int64 length);

/* ---- disk cloning and branching ---- */

typedef struct SnapshotCloneParams {
   Bool flags[2];        /* see the clone operations */
   uint32 cryptoChoice;  /* 0 as the parent, 1 none, 2 descriptor, 3 descriptor and data */
   uint32 cloneDiskType; /* 0 as the source, 1 2 GB preallocated, 2 2 GB sparse, 3 sparse
                            and compressed */
} SnapshotCloneParams;

uint32 SnapshotClone(DiskHandle source, const char *targetPath,
                     SnapshotCloneParams *params, struct DiskLibCreateParams *out);
Bool SnapshotChildDescriptorEncrypted(const struct DiskLibInfo *parent,
                                      const SnapshotCloneParams *params);
Bool SnapshotChildDataEncrypted(const struct DiskLibInfo *parent,
                                const SnapshotCloneParams *params);
SnapshotError SnapshotGetSpaceRequiredForClone(SnapshotConfigInfo *info, uint32 uid,
                                               const SnapshotCloneParams *params,
                                               uint64 *bytes);

/* ---- progress over several disks ---- */

typedef struct SnapshotProgressData {
   SnapshotProgressFunc callback;
   void *clientData;
   int32 numDisks;
   int32 diskIndex;
} SnapshotProgressData;
Bool SnapshotDiskProgress(void *progressData, uint64 done, uint64 total);

typedef struct SnapshotConfigData {
   void *data[3];
   int64 length[3];
} SnapshotConfigData;

/* ---- the disk tree: one node per disk file, parents above children ---- */

typedef struct SnapshotDiskTreeNode {
   struct SnapshotDiskTreeNode *parent;
   struct SnapshotDiskTreeNode *nextSibling;
   struct SnapshotDiskTreeNode *firstChild;
   char *fileName;          /* none for the root */
   Bool isCache;
   Bool keep;
   SnapshotTreeNode *owner; /* not owned */
   void *index;             /* the root's (device, inode) index */
} SnapshotDiskTreeNode;

typedef struct SnapshotDiskTreeOptions {
   Bool skipIndependent;
   Bool stopAtSentinels;
   Bool stopAtHttp;
   Bool openCurrentWritable;
   Bool keepGoing;
   SnapshotFailedFile *failedFile;
} SnapshotDiskTreeOptions;

SnapshotError SnapshotDiskTreeBuild(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskTreeNode **root);
SnapshotError SnapshotDiskTreeBuildDefault(SnapshotConfigInfo *info,
                                           SnapshotDiskTreeNode **root);
SnapshotError DiskTreeAddDiskHierarchy(SnapshotConfigInfo *info,
                                       const SnapshotDiskTreeOptions *options,
                                       const char *path, SnapshotDiskTreeNode *root,
                                       Bool writable, SnapshotDiskTreeNode **node);
SnapshotError DiskTreeAddNodeDisks(SnapshotConfigInfo *info,
                                   const SnapshotDiskTreeOptions *options,
                                   SnapshotTreeNode *node, SnapshotDiskTreeNode *root);
SnapshotError DiskTreeAddTreeDisks(SnapshotConfigInfo *info,
                                   const SnapshotDiskTreeOptions *options,
                                   SnapshotTreeNode *node, SnapshotDiskTreeNode *root);
SnapshotDiskTreeNode *SnapshotDiskTreeFind(SnapshotDiskTreeNode *start, const char *file);
typedef SnapshotError (*SnapshotDiskTreeIterateFunc)(SnapshotDiskTreeNode *node, void *data);
SnapshotError SnapshotDiskTreeIterate(SnapshotDiskTreeNode *start,
                                      SnapshotDiskTreeIterateFunc func, void *data);
void SnapshotDiskTreeFree(SnapshotDiskTreeNode *root);
void SnapshotDiskTreeMarkParents(SnapshotDiskTreeNode *node);
void SnapshotDiskTreePrint(SnapshotDiskTreeNode *root);
void SnapshotDiskTreePrintNodes(SnapshotDiskTreeNode *node);
/* How many files the builds opened (for the tests and benchmarks of the one-look rule). */
extern uint64 snapshotDiskTreeOpens;

SnapshotStringList *SnapshotGetDeletableDisks(SnapshotConfigInfo *info,
                                              SnapshotTreeNode *node);
SnapshotStringList *SnapshotGetDeletableReploFiles(SnapshotConfigInfo *info,
                                                   SnapshotTreeNode *node);
void SnapshotRemoveNodeFile(SnapshotConfigInfo *info, SnapshotTreeNode *node);
SnapshotError SnapshotGetSnapshotFiles(SnapshotConfigInfo *info, uint32 uid,
                                       SnapshotStringList **list, int32 *count);
/* The lists of the public getters of the same names, from a configuration already read. */
SnapshotError SnapshotGetSuspendFiles(SnapshotConfigInfo *info, SnapshotStringList **list,
                                      int32 *count);
void SnapshotGetMetaDataFiles(SnapshotConfigInfo *info, SnapshotStringList **list,
                              int32 *count);
void SnapshotGetCurrentDisks(SnapshotConfigInfo *info, SnapshotStringList **devices,
                             SnapshotStringList **files, int32 *count);

/* ---- taking ---- */

SnapshotError SnapshotAllocUID(SnapshotConfigInfo *info, int32 type, uint32 *uid);
SnapshotError SnapshotNewNode(SnapshotConfigInfo *info, const char *displayName,
                              const char *description, int32 type, uint32 clientFlags,
                              SnapshotTreeNode **node);
SnapshotError SnapshotNewScreenshotNode(SnapshotConfigInfo *info, const char *displayName,
                                        const char *description, uint32 clientFlags,
                                        SnapshotTreeNode **node);
SnapshotError SnapshotAllowTakeWithState(SnapshotConfigInfo *info, int32 type);
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, uint32 flags, Bool linked,
                             SnapshotCloneParams *params);
SnapshotError SnapshotBranchForNode(SnapshotConfigInfo *info, SnapshotTreeNode *node,
                                    uint32 *uid);
SnapshotError SnapshotScreenshotDone(SnapshotTreeNode *node, uint32 *uid);
/* data[0] the configuration, data[1] the extended configuration, data[2] the nvram. */
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **data);
SnapshotError SnapshotDumperData(struct Dumper *dumper, struct CryptoKey *key,
                                 const char *path, SnapshotConfigData *data, Bool dump);

/* ---- deleting and consolidating ---- */

typedef struct SnapshotDeleteData {
   SnapshotConfigInfo *info;
   Bool deleteState;
} SnapshotDeleteData;

SnapshotError SnapshotDelete(SnapshotConfigInfo *info, const uint32 *uids, int32 count,
                             Bool deleteDescendants, Bool deleteState);
SnapshotError SnapshotDeleteNode(SnapshotTreeNode *node, void *deleteData);

typedef struct SnapshotConsolidatePair {
   SnapshotDiskTreeNode *from;
   SnapshotDiskTreeNode *to;
} SnapshotConsolidatePair;

SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info,
                                           SnapshotDiskTreeNode *from,
                                           SnapshotDiskTreeNode *to);
uint32 SnapshotConsolidateOpenDisks(SnapshotConsolidateWorkItem *item, uint32 openFlags,
                                    DiskHandle *handle);

/* ---- small frees (each accepts none) ---- */

void SnapshotFreeFailedFile(SnapshotFailedFile *failed);
void SnapshotFreeTreeReploList(SnapshotTreeReplo *list);
void SnapshotFreeInfoHolder(void *holder);
void SnapshotConfigDataFree(SnapshotConfigData *data);

/* ---- a take inside the VM process (between Snapshot_TakeBegin and Snapshot_TakeEnd) ---- */

struct SnapshotTakeContext {
   SnapshotConfigInfo *info; /* first: SnapshotFreeInfoHolder frees it */
   SnapshotTreeNode *node;
   SnapshotTreeNode *previous;
   uint32 previousLastUID;
};

/* ---- record/replay records and rolling tiers ---- */

SnapshotError SnapshotGetReploFile(SnapshotConfigInfo *info, const SnapshotReplo *replo,
                                   Bool mustExist, char **fileName, char **fullPath);
SnapshotTreeReplo *SnapshotCopyReploList(const SnapshotTreeReplo *list);
SnapshotError SnapshotReadScreenshot(const char *path, struct CryptoKey *key, void **data,
                                     int64 *length);
SnapshotError SnapshotGetSnapshotScreenshot(SnapshotConfigInfo *info, uint32 uid, void **data,
                                            int64 *length);
SnapshotError SnapshotRemoveSnapshotFromTier(SnapshotConfigInfo *info, uint32 uid,
                                             uint32 tierUID, Bool *wasLast);
SnapshotError SnapshotSetInfo(SnapshotConfigInfo *info, uint32 uid, const char *displayName,
                              const char *description, uint32 clientFlags, int32 tierCount,
                              const uint32 *tiers);

#ifdef __cplusplus
}
#endif

/* Short forms the library's sources share: results, and copies of strings that may be
 * NULL (running out of memory ends the process). */
static inline SnapshotError Ok()
{
   return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
}

static inline SnapshotError Err(int type)
{
   return SnapshotError_Make(type);
}

static inline char *Dup(const char *s)
{
   if (s == NULL) {
      return NULL;
   }
   char *d = strdup(s);
   VERIFY(d != NULL);
   return d;
}

#endif /* SNAPSHOT_INT_H */

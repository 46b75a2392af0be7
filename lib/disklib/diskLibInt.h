/*
 * Internals of the disk library shared by its layers (handle, chain, link, descriptor,
 * extents): the handle record, progress meters, the free-space list, the create-type
 * property queries and the error normalisers.
 */
#ifndef DISKLIB_INT_H
#define DISKLIB_INT_H

#include "diskLib.h"
#include "poolCtx.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskChain;
struct DataCache;
struct ChangeTracker;

typedef struct DiskLibHandleInt {
   struct DiskChain *chain;
   uint32 openFlags;
   uint32 numIOs;
   uint32 numSplitIOs;
   uint32 numMergedIOs;
   struct DataCache *dataCache;
   PoolCtx requestPool;
   struct ChangeTracker *changeTracker;
   struct DiskLibHandleInt *next;
} DiskLibHandleInt;

/* Progress in sectors, shared by chain and extent operations. */
typedef struct DiskLibProgress {
   uint64 total;
   uint64 done;
   uint64 step;
   DiskLibProgressFunc progressFunc;
   void *progressData;
   Bool cancelled;
} DiskLibProgress;

typedef struct DiskLibTwoPhaseProgress {
   DiskLibProgressFunc progressFunc;
   void *progressData;
   Bool phaseOne;
   Bool twoPhase;
   uint64 total;
} DiskLibTwoPhaseProgress;

/* One entry per file system that a creation needs room on. */
typedef struct DiskLibSpaceList {
   char *fsId;
   char *fileName;
   SectorType sectors;
   struct DiskLibSpaceList *next;
} DiskLibSpaceList;

/* ---- errors ---- */

DiskLibError DiskLibErrorFromIOMgr(uint32 aioError);
DiskLibError DiskLibErrorFromFileIO(uint32 fileIOResult);
DiskLibError DiskLibErrorFromErrno(int err);
DiskLibError DiskLibErrorFromNBD(uint32 nbdError);
DiskLibError DiskLibErrorFromChangeTracker(uint32 trackerError);

/* The names the extents know these by. */
#define DiskLib_ErrorFromAIO(e) DiskLibErrorFromIOMgr(e)
#define DiskLib_ErrorFromFileIO(e) DiskLibErrorFromFileIO(e)
#define DiskLib_ErrorFromErrno(e) DiskLibErrorFromErrno(e)
#define DiskLib_CreateTypeName(t) DiskLib_CreateTypeToString(t)
#define DiskLib_AdapterTypeName(t) DiskLib_AdapterTypeToString(t)
#define DiskLib_OpenFlagsToAIO(f) DiskLibFileAccessFlags(f)
#define DiskLibAddSpaceNeeded(l, n, s) DiskLibAddSpaceNeed((l), (n), (s))
#define DiskLibProgress_Advance(p, b) DiskLib_ProgressUpdate((p), (b))

#define DISKLIB_MAKE_ERROR(c) DiskLib_MakeError((c), 0)

/* ---- state ---- */

Bool DiskLibIsInitialized(void);
/* Releases the handle's data cache and request pool. */
void DiskLibHandleTearDown(DiskLibHandleInt *handle);
void DiskLibHandleAdd(DiskLibHandleInt *handle);
void DiskLibHandleRemove(DiskLibHandleInt *handle);
Bool DiskLibHandleIsValid(const DiskLibHandleInt *handle);
void DiskLibSetFailedFileName(const char *name);
char *DiskLib_GetFailedFileName(void);
void DiskLibStoreResult(void *resultSlot, DiskLibError result);

/* FileIO access flags (without read) for a disk's files opened with these flags. */
uint32 DiskLibFileAccessFlags(uint32 openFlags);

DiskLibError DiskLibResumeChangeTracking(DiskLibHandleInt *handle, const char *path,
                                         uint32 flags);
/* how: 0 nothing, 1 suspend (close, attach), 2 stop for good. */
DiskLibError DiskLibStopChangeTracking(DiskLibHandleInt *handle, int how);

/* ---- create-type properties ---- */

Bool DiskLibTypeIsLegacy(DiskLibCreateType t);
Bool DiskLibTypeIsValidChild(DiskLibCreateType t);
Bool DiskLibTypeIsSparse(DiskLibCreateType t);
Bool DiskLibTypeIsGrowable(DiskLibCreateType t);
Bool DiskLibTypeHasExtentFiles(DiskLibCreateType t);
Bool DiskLibTypeIsMonolithic(DiskLibCreateType t);
Bool DiskLibTypeIsFlat(DiskLibCreateType t);
Bool DiskLibTypeIsGrelt(DiskLibCreateType t);
Bool DiskLibTypeIsRawDevice(DiskLibCreateType t);
Bool DiskLibTypeIsHostedSparse(DiskLibCreateType t);
Bool DiskLibTypeIsCurrentSparse(DiskLibCreateType t);
Bool DiskLibTypeIsLegacyPlain(DiskLibCreateType t);
Bool DiskLibTypeCanHaveChild(DiskLibCreateType t);
Bool DiskLibTypeSupportsChangeTracking(DiskLibCreateType t);
Bool DiskLibTypeIsStandardHosted(DiskLibCreateType t);

/* ---- progress, space, statistics ---- */

void DiskLib_ProgressUpdate(DiskLibProgress *meter, uint64 bytes);
DiskLibProgress *DiskLibProgressNew(DiskLibProgressFunc func, void *data, uint64 total);
Bool DiskLib_TwoPhaseProgress(DiskLibTwoPhaseProgress *rec, uint64 done, uint64 total);
void DiskLibAddSpaceNeed(DiskLibSpaceList **list, const char *fileName, SectorType sectors);
void DiskLibFreeSpaceList(DiskLibSpaceList *list);
typedef void (*DiskLibStatsPrintFunc)(const char *fmt, ...);
void DiskLib_DumpStats(uint32 tag, DiskLibStatsPrintFunc print);

/* A fresh content ID: the time-stamp counter's halves combined by exclusive or. */
uint32 DiskLibNewContentID(void);

/* Name of member index (from 0) of a split disk: "-", index + 1 in two digits, extension. */
char *DiskLib_SplitMemberName(const char *path, uint32 index);

/* Copy of a disk path safe for log lines: query parts of remote forms are cut off. */
char *DiskLibLogName(const char *path);

#ifdef __cplusplus
}

#include <string>

/* The directory part of a path: "." when it has none, "/" for a file in the root. */
inline std::string
DiskLibDirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

/* 32-bit little-endian fields of the tracking and generation files. */
inline void
DiskLibPutLE32(uint8 *p, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

inline uint32
DiskLibGetLE32(const uint8 *p)
{
   return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

/* The last component of a path. */
inline std::string
DiskLibBaseOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}
#endif

#endif /* DISKLIB_INT_H */

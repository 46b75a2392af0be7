/*
 * The virtual disk library: a disk is opened by the path of its descriptor into a handle
 * over a chain of links (the named link down to its base disk), and read and written in
 * 512-byte sectors through that handle.
 *
 * Every operation answers a DiskLibError: the error class in the low byte (0 is success),
 * a class-dependent detail above it; DiskLib_Err2String gives its English text. Handles
 * belong to whoever opened them and are released with DiskLib_Close (or consumed by
 * DiskLib_Attach). DiskLibInfo records from DiskLib_GetInfo are freed with
 * DiskLib_FreeInfo; strings returned by the name functions are heap copies the caller
 * frees; message texts are static. The library starts no threads; a handle is used by
 * one thread at a time.
 */
#ifndef DISKLIB_H
#define DISKLIB_H

#include "vm_basic_types.h"
#include "iovector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ---- */

typedef uint32 DiskLibError;

typedef enum DiskLibErrorClass {
   DISKLIBERR_SUCCESS = 0,
   DISKLIBERR_INVAL = 1,
   DISKLIBERR_NOINIT = 2,
   DISKLIBERR_ASYNC = 3,
   DISKLIBERR_NOIO = 4,
   DISKLIBERR_PARTIALCHAIN = 5,
   DISKLIBERR_RDONLY = 6,
   DISKLIBERR_IOMGR = 7,
   DISKLIBERR_FILEIO = 8,
   DISKLIBERR_SYSTEM = 9,
   DISKLIBERR_CRYPTO = 10,
   DISKLIBERR_KEYSAFE = 11,
   DISKLIBERR_TOOBIGFORFS = 12,
   DISKLIBERR_NOSPACE = 13,
   DISKLIBERR_NEEDSREPAIR = 14,
   DISKLIBERR_INVALIDDISK = 15,
   DISKLIBERR_PERMISSIONS = 16,
   DISKLIBERR_OUTOFRANGE = 17,
   DISKLIBERR_CID_MISMATCH = 18,
   DISKLIBERR_CANTSHRINK = 19,
   DISKLIBERR_INVALIDDEVICE = 20,
   DISKLIBERR_PARTMISMATCH = 21,
   DISKLIBERR_UNSUPPORTEDDISKVERSION = 22,
   DISKLIBERR_OPENPARENT = 23,
   DISKLIBERR_NOTSUPPORTED = 24,
   DISKLIBERR_FILENOTFOUND = 25,
   DISKLIBERR_NEEDKEY = 26,
   DISKLIBERR_NOKEYOVERRIDE = 27,
   DISKLIBERR_NOTENCRYPTED = 28,
   DISKLIBERR_NOKEY = 29,
   DISKLIBERR_INVALIDPARTITIONTABLE = 30,
   DISKLIBERR_NOTNORMAL = 31,
   DISKLIBERR_NOTENCDESC = 32,
   DISKLIBERR_CANCELLED = 33,
   DISKLIBERR_NBD = 34,
   DISKLIBERR_NOTGRELT = 35,
   DISKLIBERR_BLKLST = 36,
   DISKLIBERR_RAWTOOBIG = 37,
   DISKLIBERR_FILENOPERMISSION = 38,
   DISKLIBERR_FILEEXISTS = 39,
   DISKLIBERR_TOOMANYOPENFILES = 40,
   DISKLIBERR_TOOMANYREDO = 41,
   DISKLIBERR_RAWTOOSMALL = 42,
   DISKLIBERR_INVALIDCHAIN = 43,
   DISKLIBERR_THIRDPARTY = 44,
   DISKLIBERR_NAMETOOLONG = 45,
   DISKLIBERR_CMPRDONLY = 46,
   DISKLIBERR_CANTCMP = 47,
   DISKLIBERR_CMPUNSUP = 48,
   DISKLIBERR_INVALIDMULTIWRITER = 49,
   DISKLIBERR_GENFILE = 50,
   DISKLIBERR_INVCHILDGEN = 51,
   DISKLIBERR_INVGENATTACH = 52,
   DISKLIBERR_INVGENCREATE = 53,
   DISKLIBERR_INVGENCREATEOPENCHAIN = 54,
   DISKLIBERR_UPDATEGEN = 55,
   DISKLIBERR_ZLIB = 56,
   DISKLIBERR_UNSUPPORTEDFEATURE = 57,
   DISKLIBERR_NOPERMISSION = 58,
   DISKLIBERR_MARKEDASNODELETE = 59,
   DISKLIBERR_CHANGETRACK = 60,
   DISKLIBERR_ENCODING = 61,
   DISKLIBERR_MAX = 62,
} DiskLibErrorClass;

#define DISKLIB_ERROR_CLASS(e) ((uint32)(e) & 0xFF)
#define DiskLib_IsSuccess(e) (DISKLIB_ERROR_CLASS(e) == DISKLIBERR_SUCCESS)
#define DiskLib_IsFailure(e) (DISKLIB_ERROR_CLASS(e) != DISKLIBERR_SUCCESS)

DiskLibError DiskLib_MakeError(uint32 errClass, uint32 detail);
const char *DiskLib_Err2MsgString(DiskLibError err);
const char *DiskLib_Err2String(DiskLibError err);
const char *DiskLib_ErrorClassName(DiskLibError err);

/* ---- create types, adapter types, allocation types ---- */

typedef uint32 DiskLibCreateType;

enum {
   CREATETYPE_NONE = 0,
   CREATETYPE_CUSTOM = 1,
   CREATETYPE_MONOLITHIC_SPARSE = 2,
   CREATETYPE_MONOLITHIC_FLAT = 3,
   CREATETYPE_LEGACY_SPARSE = 4,
   CREATETYPE_LEGACY_PLAIN = 5,
   CREATETYPE_LEGACY_SAFE_RAW = 6,
   CREATETYPE_TWOGBMAX_SPARSE = 7,
   CREATETYPE_TWOGBMAX_FLAT = 8,
   CREATETYPE_FULL_DEVICE = 9,
   CREATETYPE_PARTITIONED_DEVICE = 10,
   CREATETYPE_GRELT = 11,
   CREATETYPE_GRELT_SPARSE = 12,
   CREATETYPE_GRELT_LEGACY = 13,
   CREATETYPE_GRELT_LEGACY_SPARSE = 14,
   CREATETYPE_UNNAMED_15 = 15,
   CREATETYPE_GRELT_RDM = 16,
   CREATETYPE_GRELT_RDMP = 17,
   CREATETYPE_GRELT_FLAT_DELTA = 18,
   CREATETYPE_GRELT_RAW = 19,
   CREATETYPE_VPC_FLAT = 20,
   CREATETYPE_VPC_SPARSE = 21,
   CREATETYPE_STREAM_OPTIMIZED = 22,
   CREATETYPE_PARALLELS = 23,
   CREATETYPE_UNKNOWN = 24,
};

DiskLibCreateType DiskLib_CreateTypeFromString(const char *name);
char *DiskLib_CreateTypeToString(DiskLibCreateType type);

/* Adapter types; 0 answers a name that is none of the four. */
enum {
   ADAPTER_NONE = 0,
   ADAPTER_IDE = 1,
   ADAPTER_BUSLOGIC = 2,
   ADAPTER_LSILOGIC = 3,
   ADAPTER_LEGACYKELMO = 4,
};

uint32 DiskLib_AdapterTypeFromString(const char *name);
/* NULL for a number outside 1-4. */
char *DiskLib_AdapterTypeToString(uint32 type);
const char *DiskLib_AllocTypeName(uint32 allocType);

/* ---- library set-up and options ---- */

typedef struct DiskLibMiscOptions {
   uint64 flatFillChunk;            /* sectors per zero write when a flat file is filled */
   uint64 freeSpaceReserve;         /* sectors added to every free-space check */
   uint64 embeddedDescSize;         /* sectors for the descriptor inside a monolithic sparse */
   uint64 sparseSplitSize;          /* sectors per extent of split sparse and legacy disks */
   uint64 flatSplitSize;            /* sectors per extent of split flat disks */
   uint32 gtEntries;                /* entries per grain table of new sparse extents */
   uint32 gtCacheSize;
   uint32 reserved8;
   const char *bufferedAIOMgr;      /* manager for files opened with flag 0x10 */
   const char *unbufferedAIOMgr;    /* manager otherwise */
   const char *remoteAIOMgr;        /* manager named for URL extents */
   const char *tmpSuffix;
   const char *tmpDir;
   uint8 fileLocking;               /* honour open flag 0x08 */
   uint8 sparseCreateFlag;
   uint8 sparseCheckOff;
   uint8 linkIOSwitch;              /* when set, extent access codes are not enforced */
   uint32 ioTraceLevel;             /* 0-5 */
   uint32 dataCache[10];
   uint32 libFlags;
   uint32 sparseCache[7];
   uint8 sparseCacheFlag;
   uint32 sparseMergeLimit;
   uint32 sparseQueueThreshold;
   uint32 copyChunk;                /* sectors */
   uint32 unused41;
   uint32 unused42;
   const char *dataCipher;
   uint32 sparseSplitLimit;
   uint32 unused45;
   uint32 cloneGrainSize;
   uint8 largeFileCheck[4];
   uint32 combineStep;
   uint8 openTrace;
   /*
    * Whether a descriptor may name extent files outside its own directory (absolute names
    * or names with ".."); device disks may always name their devices. Off by default so
    * that a descriptor from elsewhere cannot make the library open or write arbitrary
    * files; programs that open disks they made themselves with such extents turn it on.
    */
   uint8 allowOutsideExtents;
} DiskLibMiscOptions;

extern const DiskLibMiscOptions defaultDiskLibMiscOptions;
extern DiskLibMiscOptions diskLibMiscOptions;
/* Page-aligned, zero-filled, 2 MiB; an embedder may point it elsewhere before init. */
extern void *diskLibZeroBufferPtr;
#define DISKLIB_ZERO_BUFFER_SIZE (2 * 1024 * 1024)

Bool DiskLib_Init(void);
void DiskLib_Exit(void);
void DiskLib_Poll(void);
Bool DiskLib_IOVIsValid(const IOVector *iov);

typedef void (*DiskLibCompletionCB)(void *data, DiskLibError result);
/* (user data, done, total); FALSE cancels. */
typedef Bool (*DiskLibProgressFunc)(void *data, uint64 done, uint64 total);

/* ---- open disks ---- */

typedef struct DiskLibHandleInt *DiskHandle;

#define DISKLIB_OPEN_NOIO          0x01  /* information only */
#define DISKLIB_OPEN_FOLLOW_PARENT 0x02  /* open the parents down to the base */
#define DISKLIB_OPEN_RDONLY        0x04
#define DISKLIB_OPEN_LOCK          0x08
#define DISKLIB_OPEN_BUFFERED      0x10
#define DISKLIB_OPEN_SYNC          0x20
#define DISKLIB_OPEN_PARENT_RW     0x40
#define DISKLIB_OPEN_READCACHE     0x80

struct DiskChain;
struct DiskLibSectorCipher;
struct DevPartitionList;
struct KeySafeUserRing;

typedef struct DiskLibInfo {
   SectorType capacity;
   DiskLibCreateType createType;        /* bottom link */
   Bool encodingRecorded;
   int32 encoding;
   char *parentFileNameHint;            /* bottom link */
   char **linkFileNames;                /* full paths, top first; numLinks of them */
   uint32 cid;                          /* top link */
   uint32 parentCID;                    /* bottom link; 0xFFFFFFFF when it has no parent */
   uint32 keyID;
   uint32 numLinks;
   uint64 allocatedBytes;               /* bytes of the top link's extent files */
   Bool unchangedSinceCreation;
   struct DevPartitionList *partitionList;
   char *deviceName;
   void *ownedBlock;
   uint32 openFlags;
   struct DiskLibSectorCipher *dataKey; /* a reference, or NULL when not encrypted */
   uint64 firstExtentGrainSize;
   uint32 numIOs;
   uint32 numMergedIOs;
   uint32 numSplitIOs;
   Bool descriptorEncrypted;
   Bool diskEncrypted;
   uint32 compression;
} DiskLibInfo;

DiskLibError DiskLib_Open(const char *path, uint32 flags, struct KeySafeUserRing *ring,
                          DiskHandle *out);
DiskLibError DiskLib_Close(DiskHandle handle);
DiskLibError DiskLib_Attach(DiskHandle parent, DiskHandle child);
DiskLibError DiskLib_GetInfo(DiskHandle handle, DiskLibInfo **out);
DiskLibError DiskLib_SetInfo(DiskHandle handle, DiskLibInfo *info);
void DiskLib_FreeInfo(DiskLibInfo *info);
DiskLibError DiskLib_Reparent(const char *path, const char *newParent,
                              struct KeySafeUserRing *ring);
DiskLibError DiskLib_GetCompression(DiskHandle handle, uint32 *out);
DiskLibError DiskLib_GetDataKey(DiskHandle handle, struct DiskLibSectorCipher **out);
DiskLibError DiskLib_GetKeyID(DiskHandle handle, uint32 *out);
DiskLibError DiskLib_GetCID(DiskHandle handle, uint32 *out);
DiskLibError DiskLib_GetChain(DiskHandle handle, struct DiskChain **out);
DiskLibError DiskLib_WaitIdle(DiskHandle handle);

/* ---- I/O ---- */

DiskLibError DiskLib_DoIO(DiskHandle handle, IOVector *iov, DiskLibCompletionCB cb,
                          void *data);
DiskLibError DiskLib_Read(DiskHandle handle, SectorType start, SectorType numSectors,
                          void *buf, DiskLibCompletionCB cb, void *data);
DiskLibError DiskLib_Write(DiskHandle handle, SectorType start, SectorType numSectors,
                           const void *buf, DiskLibCompletionCB cb, void *data);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_H */

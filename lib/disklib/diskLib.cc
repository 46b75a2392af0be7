/*
 * Disk library set-up, options, the open-handle registry, results and their texts, and
 * the create-type, adapter-type and allocation-type tables.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLib"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <zlib.h>

#include "aioMgr.h"
#include "chain.h"
#include "cryptoError.h"
#include "diskLibInt.h"
#include "diskLibPending.h"
#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "safeAlloc.h"
#include "syncMutex.h"
#include "util.h"
#include "vm_assert.h"

extern "C" {

// The initialisers are positional, so each value must keep the place of its field in
// DiskLibMiscOptions; a field inserted in the struct without a value here shifts all that follow.
// Sizes are in 512-byte sectors: the sparse split of 4192256 is 2047 MiB and the flat split of
// 4193792 is 2047.75 MiB, both just under 2 GiB.
const DiskLibMiscOptions defaultDiskLibMiscOptions = {
   128,                       /* flat fill chunk */
   8192,                      /* free-space reserve */
   20,                        /* embedded descriptor size */
   4192256,                   /* sparse split size */
   4193792,                   /* flat split size */
   512,                       /* grain-table entries */
   0,                         /* grain-table cache size */
   0,
   "Simple",
   "Unbuf",
   "Http",
   ".dfgshkgrw-tmp",
   ".",
   1,                         /* file locking */
   1,                         /* sparse-create flag */
   0,                         /* sparse-check off */
   0,                         /* link I/O switch */
   0,                         /* I/O trace level */
   {8, 0, 512, 0, 4, 1, 8, 2048, 0, 10000},
   3,                         /* library flags */
   {0, 0, 5, 1, 1, 1000, 1000},
   1,
   10,                        /* sparse merge limit */
   32,                        /* sparse queue threshold */
   128,                       /* copy chunk */
   32768,
   0,
   "AES-128",
   0,                         /* sparse split limit */
   1,
   128,                       /* clone grain size */
   {0, 1, 0, 0},
   1280,                      /* combine step */
   0,                         /* open trace */
   0,                         /* extents outside the descriptor's directory */
};

// Overwritten with the defaults by the first DiskLib_Init, so a program has to change options
// after that call; changes made earlier are lost.
DiskLibMiscOptions diskLibMiscOptions;
void *diskLibZeroBufferPtr;

} // extern "C"

namespace {

// Page alignment lets the buffer serve unbuffered I/O. It is const although diskLibZeroBufferPtr
// exposes it as plain void *, so it may be used as a source of zeros but must not be written
// through that pointer.
alignas(4096) const uint8 zeroBuffer[DISKLIB_ZERO_BUFFER_SIZE] = {};

// State shared by set-up and the handle registry. The lock exists only between the first
// DiskLib_Init and the last DiskLib_Exit, so registry functions must not run outside that span.
struct DiskLibState {
   // Number of DiskLib_Init calls not yet matched by DiskLib_Exit; above zero means initialised.
   uint32 initCount;
   // Head of a list linked through the handles' own next fields, newest first.
   DiskLibHandleInt *handles;
   SyncMutex lock;
} diskLib;

// Heap copy owned here, or NULL when no name is recorded. It is handed out as a further copy, so
// no caller holds this pointer.
char *failedFileName;

struct ErrorRow {
   const char *name;
   const char *msg;
};

// Builds the class name and a message with an identifier in front, for example
// "@&!*@*@(msg.disklib.NOKEY)No keys supplied for encrypting disk". DiskLib_Err2String recognises
// exactly this seven-character mark and cuts at the first ")", so an identifier must not contain
// one.
#define ROW(n, t) {#n, "@&!*@*@(msg.disklib." #n ")" t}
// Indexed directly by error class, so the rows must stay in the order of DiskLibErrorClass. The
// texts that begin with XXX are not what DiskLib_Err2MsgString returns, since it sends those
// classes to their own message source, but their names still serve DiskLib_ErrorClassName.
const ErrorRow errorTable[DISKLIBERR_MAX] = {
   ROW(SUCCESS, "The operation completed successfully"),
   ROW(INVAL, "One of the parameters supplied is invalid"),
   ROW(NOINIT, "The disk library has not been initialized"),
   ROW(ASYNC, "Operation completes asynchronously"),
   ROW(NOIO, "The called function requires the virtual disk to be opened for I/O"),
   ROW(PARTIALCHAIN, "The called function cannot be performed on partial chains. Please "
                     "open the parent virtual disk"),
   ROW(RDONLY, "The function was called on a virtual disk opened read-only, but it "
               "requires write access to the virtual disk"),
   ROW(IOMGR, "XXX I/O Manager error should follow"),
   ROW(FILEIO, "XXX File Library error should follow"),
   ROW(SYSTEM, "XXX System error should follow"),
   ROW(CRYPTO, "XXX Crypto error should follow"),
   ROW(KEYSAFE, "XXX Key safe error should follow"),
   ROW(TOOBIGFORFS, "The destination file system does not support large files"),
   ROW(NOSPACE, "There is not enough space on the file system for the selected operation"),
   ROW(NEEDSREPAIR, "The specified virtual disk needs repair"),
   ROW(INVALIDDISK, "The file specified is not a virtual disk"),
   ROW(PERMISSIONS, "You have requested access to an area of the virtual disk that is "
                    "prohibited"),
   ROW(OUTOFRANGE, "You have requested access to an area of the virtual disk that is out "
                   "of bounds"),
   ROW(CID_MISMATCH, "The parent virtual disk has been modified since the child was "
                     "created"),
   ROW(CANTSHRINK, "The specified virtual disk cannot be shrunk because it is not the "
                   "parent disk"),
   ROW(INVALIDDEVICE, "The specified device is not a valid physical disk device"),
   ROW(PARTMISMATCH, "The partition table on the physical disk has changed since the disk "
                     "was created. Remove the physical disk from the virtual machine, then "
                     "add it again"),
   ROW(UNSUPPORTEDDISKVERSION, "The version of the virtual disk is newer than the version "
                               "supported by this program"),
   ROW(OPENPARENT, "The parent of this virtual disk could not be opened"),
   ROW(NOTSUPPORTED, "The specified feature isn't supported by this version"),
   ROW(FILENOTFOUND, "The system cannot find the file specified"),
   ROW(NEEDKEY, "One or more required keys were not provided"),
   ROW(NOKEYOVERRIDE, "Won't create unencrypted child of encrypted disk without explicit "
                      "request"),
   ROW(NOTENCRYPTED, "Not an encrypted disk"),
   ROW(NOKEY, "No keys supplied for encrypting disk"),
   ROW(INVALIDPARTITIONTABLE, "The partition table is invalid"),
   ROW(NOTNORMAL, "Only sparse extents with embedded descriptors may be encrypted"),
   ROW(NOTENCDESC, "Not an encrypted descriptor file"),
   ROW(CANCELLED, "Operation was cancelled"),
   ROW(NBD, "XXX Network block device error should follow"),
   ROW(NOTGRELT, "File system isn't GRELT"),
   ROW(BLKLST, "Block list server error should follow"),
   ROW(RAWTOOBIG, "The physical disk is too big. The maximum size allowed is 2TB"),
   ROW(FILENOPERMISSION, "Insufficient permission to access file"),
   ROW(FILEEXISTS, "The file already exists"),
   ROW(TOOMANYOPENFILES, "Reached the host's limit for open files"),
   ROW(TOOMANYREDO, "Too many levels of redo logs"),
   ROW(RAWTOOSMALL, "The physical disk is too small"),
   ROW(INVALIDCHAIN, "Invalid disk chain: cannot mix Kelmo & hosted style disks in the "
                     "same chain"),
   ROW(THIRDPARTY, "ThirdParty Image error description shouldfollow"),
   ROW(NAMETOOLONG, "Filename too long."),
   ROW(CMPRDONLY, "Cannot open compressed disk for writing"),
   ROW(CANTCMP, "Cannot compress this type of disk"),
   ROW(CMPUNSUP, "Unsupported compression algorithm"),
   ROW(INVALIDMULTIWRITER, "Thin/TBZ disks cannot be opened in multiwriter mode."),
   ROW(GENFILE, "Generic Genfile error."),
   ROW(INVCHILDGEN, "Parent generation disk has been modified."),
   ROW(INVGENATTACH, "Trying to open/attach invalid genlink chain."),
   ROW(INVGENCREATE, "Unsupported number of genlinks in the chain."),
   ROW(INVGENCREATEOPENCHAIN, "Genlinks can be only created by opening the complete chain"),
   ROW(UPDATEGEN, "Generation update error."),
   ROW(ZLIB, "XXX zlib error should follow"),
   ROW(UNSUPPORTEDFEATURE, "The virtual disk requires a feature not supported by this "
                           "program"),
   ROW(NOPERMISSION, "Insufficient permission to perform this operation."),
   ROW(MARKEDASNODELETE, "The disk is marked as non-deletable."),
   ROW(CHANGETRACK, "Change tracking error should follow."),
   ROW(ENCODING, "Disk encoding error"),
};
#undef ROW

// Indexed by the detail of a DISKLIBERR_THIRDPARTY error; the lookup in DiskLib_Err2MsgString
// checks the bound.
const char *const thirdPartyTexts[] = {
   "The operation completed successfully",
   "This functionality is not implemented",
   "The library is not initialized",
   "A required DLL could not be loaded",
   "Could not allocate memory",
   "A required API was not found",
   "Invalid input",
   "The source computer has more than one disk",
   "Unable to create disk partition layout",
   "A character set specific error occurred",
   "Cannot write to the thirdparty image",
   "A system call failed:",
   "A library function call on thirdparty extent failed:",
   "Could not determine DLL version",
};

/* Create-type properties; columns A to O. */
struct CreateTypeRow {
   const char *name;
   // Column A is flags[0] and column O is flags[14]; the DiskLibType functions further down give
   // each column its meaning by its number.
   uint8 flags[15];
};

// Indexed by create type, so row order must follow the CREATETYPE values. Rows 0 and 15 have no
// name: they cannot be reached from a string, and DiskLib_CreateTypeToString answers NULL for
// them, yet row 15 still carries properties.
const CreateTypeRow createTypeRows[CREATETYPE_UNKNOWN] = {
   {NULL,                           {0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}},
   {"custom",                       {0,0,0,0,0,0,0,0,0,1,1,0,1,0,0}},
   {"monolithicSparse",             {0,1,1,1,1,1,0,0,0,1,1,0,1,1,1}},
   {"monolithicFlat",               {0,0,0,1,1,1,1,0,0,0,0,0,1,1,1}},
   {"legacySparse",                 {1,1,1,0,1,0,0,0,0,1,0,0,1,0,0}},
   {"legacyPlain",                  {1,0,0,0,1,0,1,0,0,0,0,1,1,0,0}},
   {"legacySafeRaw",                {1,0,0,0,0,0,0,0,1,0,0,1,1,0,0}},
   {"twoGbMaxExtentSparse",         {0,1,1,1,1,0,0,0,0,1,1,0,1,1,1}},
   {"twoGbMaxExtentFlat",           {0,0,0,1,1,0,1,0,0,0,0,0,1,1,1}},
   {"fullDevice",                   {0,0,0,0,0,0,0,0,1,0,0,0,1,1,0}},
   {"partitionedDevice",            {0,0,0,0,0,0,0,0,1,0,0,0,1,1,0}},
   {"grelt",                        {0,0,0,1,1,1,0,1,0,1,0,0,1,1,0}},
   {"greltSparse",                  {0,1,1,0,1,1,0,1,0,0,0,0,1,1,0}},
   {"greltLegacy",                  {1,0,0,0,1,0,0,1,0,0,0,0,1,1,0}},
   {"greltLegacySparse",            {1,1,1,0,1,0,0,1,0,0,0,0,1,1,0}},
   {NULL,                           {1,0,0,0,1,0,0,1,1,0,0,0,1,1,0}},
   {"greltRawDeviceMap",            {0,0,0,0,1,0,0,1,1,0,0,0,1,1,0}},
   {"greltPassthroughRawDeviceMap", {0,0,0,0,1,0,0,1,1,0,0,0,0,0,0}},
   {"greltFlatDelta",               {0,1,0,0,1,0,0,1,0,0,0,0,1,1,0}},
   {"greltRaw",                     {0,0,0,0,0,0,0,1,1,0,0,0,0,0,0}},
   {"vpcFlat",                      {0,0,0,0,1,1,1,0,0,0,0,0,1,0,0}},
   {"vpcSparse",                    {0,1,1,0,1,1,0,0,0,0,0,0,1,0,0}},
   {"streamOptimized",              {0,1,1,0,1,1,0,0,0,1,1,0,1,1,0}},
   {"parallels",                    {0,1,0,0,1,0,1,0,0,0,0,0,1,0,0}},
};

/* The table DiskLib_Init builds from the rows above. */
CreateTypeRow createTypeTable[CREATETYPE_UNKNOWN];

Bool
TypeFlag(DiskLibCreateType t, int column)
{
   // The type is unsigned, so one comparison covers the whole range, and CREATETYPE_UNKNOWN or
   // anything above has no property. The table is all zero until DiskLib_Init fills it, so before
   // that every property reads FALSE, while the name conversions already work because they read
   // createTypeRows.
   return t < CREATETYPE_UNKNOWN ? createTypeTable[t].flags[column] : FALSE;
}

// Indexed by adapter type. Slot 0 stands for ADAPTER_NONE and is NULL, which is why both
// conversions start at ADAPTER_IDE.
const char *const adapterNames[] = {NULL, "ide", "buslogic", "lsilogic", "legacyKelmo"};

// The last entry is an end marker, not a counter: the loops in DiskLib_DumpStats stop at ARRAYSIZE
// - 1. With the marker alone that bound is 0 and nothing is printed; a counter's name belongs
// before it.
const char *const statNames[] = {"diskHandle_Last"};

} // namespace

extern "C" {

/* The statistics block: no counters are kept in this library. */
struct DiskLibStatsInstance {
   const char *name;
   uint32 numCounters;
   uint32 *counters;
   struct DiskLibStatsInstance *next;
};

struct DiskLibStatsBlock {
   uint32 numCounters;
   uint32 *counters;
   struct DiskLibStatsInstance *instances;
} _stats_diskHandle_Blk;

} // extern "C"

/* ---- set-up ---- */

Bool
DiskLib_Init(void)
{
   // Calls nest: a later call just raises the count and leaves the options and tables as they are.
   // Each such call needs its own DiskLib_Exit.
   if (diskLib.initCount++ != 0) {
      return TRUE;
   }
   diskLibMiscOptions = defaultDiskLibMiscOptions;
   if (!SyncMutex_Init(&diskLib.lock, NULL)) {
      // Back to zero so that a later call attempts the whole set-up again instead of taking the
      // early return.
      diskLib.initCount = 0;
      return FALSE;
   }
   Bool ok = AIOMgr_Init();
   // A buffer the embedder installed before this call is kept.
   if (diskLibZeroBufferPtr == NULL) {
      diskLibZeroBufferPtr = (void *)zeroBuffer;
   }
   memset(createTypeTable, 0, sizeof createTypeTable);
   for (uint32 i = 0; i < CREATETYPE_UNKNOWN; i++) {
      createTypeTable[i] = createTypeRows[i];
   }
   return ok;
}

void
DiskLib_Exit(void)
{
   // Without this check the unsigned count would wrap from 0 to 4294967295 and the library would
   // look initialised.
   if (diskLib.initCount == 0) {
      Warning("DiskLib_Exit called on uninitialized DiskLib\n");
      return;
   }
   // Only the call that brings the count to zero goes on to tear down. From here
   // DiskLibIsInitialized answers FALSE, and so does DiskLibHandleIsValid, even for handles still
   // waiting to be closed below.
   if (--diskLib.initCount != 0) {
      return;
   }
   // Closes whatever handles are still registered, newest first. Each round unlinks the head under
   // the lock and releases the lock before closing, so the close does not run with the registry
   // locked, and the list is read afresh every time.
   for (;;) {
      SyncMutex_Lock(&diskLib.lock);
      DiskLibHandleInt *h = diskLib.handles;
      if (h != NULL) {
         diskLib.handles = h->next;
      }
      SyncMutex_Unlock(&diskLib.lock);
      if (h == NULL) {
         break;
      }
      /* The handle's own parts go first: the chain close frees the handle with it. */
      DiskLibStopChangeTracking(h, 1);
      DiskLibHandleTearDown(h);
      // Read before the close, because the handle is gone once the chain's close returns; nothing
      // below may touch h.
      DiskChain *chain = h->chain;
      DiskLibError err = chain->ops->close(chain);
      // A failed close is logged and the loop carries on, so one bad disk does not keep the others
      // open.
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Failed to close a disk: %s (%d).\n", DiskLib_Err2String(err),
             (int)err);
      }
   }
   // The I/O managers go after the last chain has been closed, and the lock is destroyed last
   // because the loop above needs it.
   AIOMgr_Exit();
   free(failedFileName);
   // Cleared so that a later Init and Exit cycle neither reports the old name nor frees it twice.
   failedFileName = NULL;
   SyncMutex_Destroy(&diskLib.lock);
}

Bool
DiskLibIsInitialized(void)
{
   return diskLib.initCount > 0;
}

void
DiskLib_Poll(void)
{
   if (!DiskLibIsInitialized()) {
      return;
   }
   // The next link is read after the poll returns, so a poll must not unlink or free the handle it
   // was called for.
   for (DiskLibHandleInt *h = diskLib.handles; h != NULL; h = h->next) {
      h->chain->ops->poll(h->chain);
   }
}

/* ---- handle registry ---- */

static void
RegistryLock(void)
{
   // Callers get no result to check: a lock that cannot be taken ends in NOT_IMPLEMENTED.
   if (!SyncMutex_Lock(&diskLib.lock)) {
      NOT_IMPLEMENTED();
   }
}

// Pushes the handle at the front without allocating, since the link lives in the handle. The
// handle must not be registered already: adding the current head again would make it point to
// itself, and a walk of the list would not end.
void
DiskLibHandleAdd(DiskLibHandleInt *handle)
{
   RegistryLock();
   handle->next = diskLib.handles;
   diskLib.handles = handle;
   SyncMutex_Unlock(&diskLib.lock);
}

// The handle must be registered; one that is not found ends in NOT_REACHED. Removal only unlinks,
// and freeing stays with the caller.
void
DiskLibHandleRemove(DiskLibHandleInt *handle)
{
   RegistryLock();
   // p points at the link that leads to the current entry, either the list head or the previous
   // handle's next, so removing the first handle needs no special case.
   for (DiskLibHandleInt **p = &diskLib.handles; *p != NULL; p = &(*p)->next) {
      if (*p == handle) {
         *p = handle->next;
         handle->next = NULL;
         SyncMutex_Unlock(&diskLib.lock);
         return;
      }
   }
   NOT_REACHED();
}

Bool
DiskLibHandleIsValid(const DiskLibHandleInt *handle)
{
   // The initialised check has to come before RegistryLock, because the lock does not exist
   // outside Init and Exit.
   if (handle == NULL || !DiskLibIsInitialized()) {
      return FALSE;
   }
   RegistryLock();
   Bool found = FALSE;
   for (DiskLibHandleInt *h = diskLib.handles; h != NULL && !found; h = h->next) {
      // Compares addresses and does not look inside the argument, so a pointer to a handle already
      // freed can be asked about.
      found = h == handle;
   }
   SyncMutex_Unlock(&diskLib.lock);
   return found;
}

// Replaces the remembered name with a copy, and NULL clears it. The old string is freed before the
// new one is copied, which works because DiskLib_GetFailedFileName hands out copies and not the
// stored pointer.
void
DiskLibSetFailedFileName(const char *name)
{
   free(failedFileName);
   failedFileName = name != NULL ? Util_SafeStrdup(name) : NULL;
}

// Returns a heap copy that the caller frees, or NULL when no name is recorded.
char *
DiskLib_GetFailedFileName(void)
{
   return failedFileName != NULL ? Util_SafeStrdup(failedFileName) : NULL;
}

// Has the shape of DiskLibCompletionCB, so it can be passed as the callback with the address of a
// DiskLibError as its data. That variable must outlive the operation.
void
DiskLibStoreResult(void *resultSlot, DiskLibError result)
{
   *(DiskLibError *)resultSlot = result;
}

// Translates open flags to file flags. Write access is the default, removed by
// DISKLIB_OPEN_RDONLY: flags of 0 give write access, while 0x0C (read-only plus lock) gives just
// the lock flag when file locking is on.
uint32
DiskLibFileAccessFlags(uint32 openFlags)
{
   uint32 access = 0;
   if (!(openFlags & DISKLIB_OPEN_RDONLY)) {
      access |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if (openFlags & DISKLIB_OPEN_SYNC) {
      access |= FILEIO_OPEN_SYNC;
   }
   // Both must agree: the fileLocking option can switch locks off for the whole library whatever
   // the caller asks.
   if ((openFlags & DISKLIB_OPEN_LOCK) && diskLibMiscOptions.fileLocking) {
      access |= FILEIO_OPEN_LOCK;
   }
   return access;
}

/* ---- results ---- */

DiskLibError
DiskLibErrorFromErrno(int e)
{
   switch (e) {
   case 0:
      return DISKLIBERR_SUCCESS;
   case ENOENT:
      return DISKLIBERR_FILENOTFOUND;
   case EACCES:
      return DISKLIBERR_FILENOPERMISSION;
   case EEXIST:
      return DISKLIBERR_FILEEXISTS;
   case EMFILE:
      return DISKLIBERR_TOOMANYOPENFILES;
   case ENAMETOOLONG:
      return DISKLIBERR_NAMETOOLONG;
   default:
      // Errors without a class of their own, ENOSPC among them, keep their number in the top 16
      // bits, where DiskLib_Err2MsgString looks for it. An errno of 5 becomes 0x00050009.
      return DISKLIBERR_SYSTEM | ((uint32)e << 16);
   }
}

DiskLibError
DiskLibErrorFromFileIO(uint32 f)
{
   switch (f) {
   case FILEIO_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case FILEIO_ERROR:
      // The general failure code carries no detail, so the reason comes from errno. The conversion
      // must therefore run before another call can change errno.
      return DiskLibErrorFromErrno(errno);
   case FILEIO_OPEN_ERROR_EXIST:
      return DISKLIBERR_FILEEXISTS;
   case FILEIO_FILE_NOT_FOUND:
      return DISKLIBERR_FILENOTFOUND;
   case FILEIO_NO_PERMISSION:
      return DISKLIBERR_FILENOPERMISSION;
   case FILEIO_FILE_NAME_TOO_LONG:
      return DISKLIBERR_NAMETOOLONG;
   default:
      // The code goes in bits 12 to 15, not directly above the class, and DiskLib_Err2MsgString
      // reads it from there. A code of 9 arriving here gives 0x9008.
      return DISKLIBERR_FILEIO | ((f & 0xF) << 12);
   }
}

DiskLibError
DiskLibErrorFromIOMgr(uint32 r)
{
   switch (AIOMGR_ERROR_CLASS(r)) {
   case AIOMGR_ERROR_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case AIOMGR_ERROR_ERRNO:
      return DiskLibErrorFromErrno((int)AIOMGR_ERRNO(r));
   case AIOMGR_ERROR_FILEIO:
      // The file library's code sits in bits 4 to 7 of the manager's result. If it is
      // FILEIO_ERROR, the inner conversion still depends on errno being untouched.
      return DiskLibErrorFromFileIO((r >> 4) & 0xF);
   case AIOMGR_ERROR_NBD:
      return DiskLibErrorFromNBD(r);
   case AIOMGR_ERROR_RDONLY:
      return DISKLIBERR_RDONLY;
   default:
      // The whole result is kept as detail, except that the shift drops its top 8 bits.
      return DISKLIBERR_IOMGR | (r << 8);
   }
}

DiskLibError
DiskLibErrorFromNBD(uint32 nbdError)
{
   // 24 bits of detail fit above the class: error 0x12 becomes 0x1222, as the class is 0x22.
   return DISKLIBERR_NBD | ((nbdError & 0xFFFFFF) << 8);
}

DiskLibError
DiskLibErrorFromChangeTracker(uint32 trackerError)
{
   // Zero has to be caught first, otherwise it would become 0x3C, a failure with an empty detail.
   return trackerError == 0 ? (DiskLibError)DISKLIBERR_SUCCESS : DISKLIBERR_CHANGETRACK | (trackerError << 8);
}

// Classes with their own detail layout go through their converters, so the class that comes back
// may differ from the one passed in: DISKLIBERR_SYSTEM with ENOENT answers
// DISKLIBERR_FILENOTFOUND. The rest get the detail in the upper 24 bits.
DiskLibError
DiskLib_MakeError(uint32 errClass, uint32 detail)
{
   switch (errClass) {
   case DISKLIBERR_IOMGR:
      return DiskLibErrorFromIOMgr(detail);
   case DISKLIBERR_FILEIO:
      return DiskLibErrorFromFileIO(detail);
   case DISKLIBERR_SYSTEM:
      return DiskLibErrorFromErrno((int)detail);
   case DISKLIBERR_NBD:
      return DiskLibErrorFromNBD(detail);
   default:
      return (errClass & 0xFF) | (detail << 8);
   }
}

// Undoes the layouts the converters use, so a change to a shift there needs the same change here.
// The text may still carry its message identifier, which DiskLib_Err2String removes.
const char *
DiskLib_Err2MsgString(DiskLibError err)
{
   uint32 c = DISKLIB_ERROR_CLASS(err);
   uint32 detail = err >> 8;

   switch (c) {
   case DISKLIBERR_IOMGR:
      return AIOMgr_Err2MsgString(detail);
   case DISKLIBERR_FILEIO:
      return FileIO_MsgError((err >> 12) & 0xF);
   case DISKLIBERR_SYSTEM:
      return Err_Errno2String((int)(err >> 16));
   case DISKLIBERR_CRYPTO:
      return Crypto_Err2String((CryptoError)detail);
   case DISKLIBERR_KEYSAFE:
      /* The key-safe error table is not part of this library yet. */
      return "@&!*@*@(msg.disklib.keysafeError)Key safe error";
   case DISKLIBERR_NBD:
      return Nbd_Err2String(detail);
   case DISKLIBERR_BLKLST:
      return BlklstServer_Err2String(detail);
   case DISKLIBERR_THIRDPARTY:
      return detail < ARRAYSIZE(thirdPartyTexts) ? thirdPartyTexts[detail] : "invalid V2IErr";
   case DISKLIBERR_ZLIB:
      // The shift is signed because zlib's error codes are negative. Code -3 is stored as
      // 0xFFFFFD38, and shifting it as an int32 gives -3 back, where an unsigned shift would give
      // 16777213.
      return zError((int)((int32)err >> 8));
   case DISKLIBERR_CHANGETRACK:
      return ChangeTracker_ErrorString(detail);
   default:
      // The low byte can hold values up to 255 while the table ends at DISKLIBERR_MAX, so this
      // check guards the lookup below.
      if (c >= DISKLIBERR_MAX) {
         Log("DISKLIB-LIB   : Err2MsgString: invalid DiskLibError: 0x%x\n", err);
         return "@&!*@*@(msg.disklib.invalid)Invalid Disklib error";
      }
      return errorTable[c].msg;
   }
}

const char *
DiskLib_Err2String(DiskLibError err)
{
   const char *text = DiskLib_Err2MsgString(err);
   if (text != NULL && strncmp(text, "@&!*@*@", 7) == 0) {
      const char *close = strchr(text + 7, ')');
      if (close != NULL) {
         // Points into the same string, so the result must not be freed. Text without the mark, or
         // without a closing parenthesis, is returned whole.
         return close + 1;
      }
   }
   return text;
}

// Uses the class alone and ignores the detail, so 0x00050009 gives "SYSTEM".
const char *
DiskLib_ErrorClassName(DiskLibError err)
{
   uint32 c = DISKLIB_ERROR_CLASS(err);
   return c < DISKLIBERR_MAX ? errorTable[c].name : "UNKNOWN";
}

/* ---- create, adapter and allocation types ---- */

DiskLibCreateType
DiskLib_CreateTypeFromString(const char *name)
{
   if (name != NULL) {
      for (uint32 i = 0; i < CREATETYPE_UNKNOWN; i++) {
         // Matching ignores case, and the NULL test skips the two nameless rows, which strcasecmp
         // could not take.
         if (createTypeRows[i].name != NULL && strcasecmp(createTypeRows[i].name, name) == 0) {
            return i;
         }
      }
   }
   Log("DISKLIB-LIB   : Unknown type of disk '%s'\n", name != NULL ? name : "");
   // This value is one past the last row, so the property functions answer FALSE for it.
   return CREATETYPE_UNKNOWN;
}

char *
DiskLib_CreateTypeToString(DiskLibCreateType type)
{
   if (type >= CREATETYPE_UNKNOWN || createTypeRows[type].name == NULL) {
      return NULL;
   }
   return Util_SafeStrdup(createTypeRows[type].name);
}

// From here on each function reads one column, and the number must match the order in
// createTypeRows. The columns are independent facts, not a hierarchy.
Bool DiskLibTypeIsLegacy(DiskLibCreateType t) { return TypeFlag(t, 0); }
Bool DiskLibTypeIsValidChild(DiskLibCreateType t) { return TypeFlag(t, 1); }
Bool DiskLibTypeIsSparse(DiskLibCreateType t) { return TypeFlag(t, 2); }
Bool DiskLibTypeIsGrowable(DiskLibCreateType t) { return TypeFlag(t, 3); }
Bool DiskLibTypeHasExtentFiles(DiskLibCreateType t) { return TypeFlag(t, 4); }
Bool DiskLibTypeIsMonolithic(DiskLibCreateType t) { return TypeFlag(t, 5); }
Bool DiskLibTypeIsFlat(DiskLibCreateType t) { return TypeFlag(t, 6); }
Bool DiskLibTypeIsGrelt(DiskLibCreateType t) { return TypeFlag(t, 7); }
Bool DiskLibTypeIsRawDevice(DiskLibCreateType t) { return TypeFlag(t, 8); }
// Not a subset of DiskLibTypeIsSparse: "custom" and "grelt" are set here but not there, while
// "vpcSparse" is the other way round.
Bool DiskLibTypeIsHostedSparse(DiskLibCreateType t) { return TypeFlag(t, 9); }
// Narrower than the column before it: "legacySparse" and "grelt" are set there but not here.
Bool DiskLibTypeIsCurrentSparse(DiskLibCreateType t) { return TypeFlag(t, 10); }
// Also TRUE for "legacySafeRaw", not just for "legacyPlain".
Bool DiskLibTypeIsLegacyPlain(DiskLibCreateType t) { return TypeFlag(t, 11); }
// FALSE for type 0, "greltPassthroughRawDeviceMap" and "greltRaw", and for numbers outside the
// table.
Bool DiskLibTypeCanHaveChild(DiskLibCreateType t) { return TypeFlag(t, 12); }
Bool DiskLibTypeSupportsChangeTracking(DiskLibCreateType t) { return TypeFlag(t, 13); }
// Set for exactly four types: the monolithic and the 2 GB split forms, each sparse and flat.
Bool DiskLibTypeIsStandardHosted(DiskLibCreateType t) { return TypeFlag(t, 14); }

uint32
DiskLib_AdapterTypeFromString(const char *name)
{
   // A NULL name skips the loop and ends as an unknown type, logged as an empty name.
   for (uint32 i = ADAPTER_IDE; name != NULL && i <= ADAPTER_LEGACYKELMO; i++) {
      if (strcasecmp(adapterNames[i], name) == 0) {
         return i;
      }
   }
   /* Names come from files anyone can edit: an unknown one is the caller's error to report. */
   Log("DISKLIB-LIB   : Unknown adapter type '%s'\n", name != NULL ? name : "");
   return ADAPTER_NONE;
}

char *
DiskLib_AdapterTypeToString(uint32 type)
{
   // Guards the table index and keeps the NULL in slot 0 from being copied.
   if (type < ADAPTER_IDE || type > ADAPTER_LEGACYKELMO) {
      Log("DISKLIB-LIB   : Unknown adapter type %u\n", type);
      return NULL;
   }
   return Util_SafeStrdup(adapterNames[type]);
}

const char *
DiskLib_AllocTypeName(uint32 allocType)
{
   switch (allocType) {
   case 0:
      return "ZERO_PRE_ALLOCATE";
   case 1:
      return "ON_DEMAND_ALLOCATE";
   case 2:
      return "GRELT_NONZERO_PRE_ALLOCATE";
   // Takes 3 and any larger number alike, so the result is not NULL.
   default:
      return "GRELT_SCRUBBED_PRE_ALLOCATE";
   }
}

/* ---- statistics, progress, space ---- */

void
DiskLib_DumpStats(uint32 tag, DiskLibStatsPrintFunc print)
{
   if (_stats_diskHandle_Blk.counters != NULL) {
      for (uint32 i = 0; i < _stats_diskHandle_Blk.numCounters && i < ARRAYSIZE(statNames) - 1;
           i++) {
         if (_stats_diskHandle_Blk.counters[i] != 0) {
            print("STAT %u %-26s %10d\n", tag, statNames[i],
                  (int)_stats_diskHandle_Blk.counters[i]);
         }
      }
   }
   for (DiskLibStatsInstance *in = _stats_diskHandle_Blk.instances; in != NULL;
        in = in->next) {
      for (uint32 i = 0; i < in->numCounters && i < ARRAYSIZE(statNames) - 1; i++) {
         if (in->counters[i] != 0) {
            print("STATINST %u %s:%-20s %-15s %10d\n", tag, "diskHandle", in->name,
                  statNames[i], (int)in->counters[i]);
         }
      }
   }
}

// The total is in sectors, matching what DiskLib_ProgressUpdate counts. The step is a thousandth
// of it, so 2097152 sectors (1 GiB) report about every 2097 sectors; small totals use a step of 1,
// and a total of 0 becomes 1.
DiskLibProgress *
DiskLibProgressNew(DiskLibProgressFunc func, void *data, uint64 total)
{
   DiskLibProgress *p = (DiskLibProgress *)Util_SafeCalloc(1, sizeof *p);
   p->total = total == 0 ? 1 : total;
   p->step = MAX(total / 1000, (uint64)1);
   p->progressFunc = func;
   p->progressData = data;
   return p;
}

// Adds finished bytes and calls the callback only when there is something new to show. There is no
// result: a caller that wants to stop on cancellation must look at the meter's cancelled field,
// which stays set and silences later updates.
void
DiskLib_ProgressUpdate(DiskLibProgress *meter, uint64 bytes)
{
   if (meter == NULL || meter->cancelled) {
      return;
   }
   // Rounds down, and the remainder is not carried over: 700 bytes count as one sector.
   uint64 sectors = bytes / 512;
   uint64 before = meter->done;
   meter->done += sectors;
   // Skips the callback while the count stays within one step, unless it has just reached the
   // total. With a step of 2097, going from 2090 to 2098 moves from step 0 to step 1 and reports;
   // going on to 2106 does not.
   if (sectors < meter->step && meter->step != 0 &&
       before / meter->step == meter->done / meter->step && meter->done != meter->total) {
      return;
   }
   if (meter->progressFunc != NULL &&
       !meter->progressFunc(meter->progressData, meter->done, meter->total)) {
      meter->cancelled = TRUE;
   }
}

// Maps two passes of work onto one progress range, the first filling the lower half and the second
// the upper. The caller clears phaseOne between the passes; a record that never had it set is
// passed through unscaled. FALSE from the callback is returned as the wish to cancel.
Bool
DiskLib_TwoPhaseProgress(DiskLibTwoPhaseProgress *rec, uint64 done, uint64 total)
{
   // Remembers the first pass's total, since the second pass may count in other amounts but has to
   // be scaled to it.
   if (rec->phaseOne) {
      rec->twoPhase = TRUE;
      rec->total = total;
   }
   if (rec->progressFunc == NULL) {
      return TRUE;
   }
   if (rec->twoPhase) {
      if (rec->phaseOne) {
         return rec->progressFunc(rec->progressData, done, 2 * total);
      }
      /* done * rec->total passes 64 bits on large disks: the product is taken in 128. */
      uint64 scaled = total == 0 ? rec->total
                                 : (uint64)((unsigned __int128)done * rec->total / total) +
                                      rec->total;
      return rec->progressFunc(rec->progressData, scaled, 2 * rec->total);
   }
   return rec->progressFunc(rec->progressData, done, total);
}

/*
 * Whether two files' names put them in the same directory, so on one file system. A
 * name that already exists as a symbolic link may point anywhere and never matches.
 */
static bool
DiskLibSameDirectory(const char *a, const char *b)
{
   const char *sa = strrchr(a, '/'), *sb = strrchr(b, '/');
   size_t na = sa != NULL ? size_t(sa - a) : 0, nb = sb != NULL ? size_t(sb - b) : 0;
   // The NULL comparison separates "/x" from "x", whose directory parts both have length 0. The
   // match is purely textual, so "./x" and "x" count as different and the caller falls back to the
   // file system lookup.
   if ((sa == NULL) != (sb == NULL) || na != nb || strncmp(a, b, na) != 0) {
      return false;
   }
   struct stat st;
   // A name that does not exist yet passes, which is the usual case for files about to be created.
   return (lstat(a, &st) != 0 || !S_ISLNK(st.st_mode)) &&
          (lstat(b, &st) != 0 || !S_ISLNK(st.st_mode));
}

// Keeps one entry per file system with the sum of sectors needed there. Two extents of 4192256
// sectors in one directory end as a single entry of 8384512.
void
DiskLibAddSpaceNeed(DiskLibSpaceList **list, const char *fileName, SectorType sectors)
{
   /*
    * The extents of a split disk share their directory: finding the file system of
    * each (a walk of the mount table) made a disk's creation grow with its size.
    */
   for (DiskLibSpaceList *e = *list; e != NULL; e = e->next) {
      if (DiskLibSameDirectory(e->fileName, fileName)) {
         e->sectors += sectors;
         return;
      }
   }
   char *fsId = File_GetBlockDevice(fileName);
   if (fsId == NULL) {
      Warning("DISKLIB-LIB   : Unable to get file system ID for filename \"%s\"\n", fileName);
      // The need of this file is left out of the list; the caller gets no result, just the
      // warning.
      return;
   }
   // Different directories may still lie on one file system, so the identifier is compared before
   // an entry is added.
   for (DiskLibSpaceList *e = *list; e != NULL; e = e->next) {
      if (strcmp(e->fsId, fsId) == 0) {
         e->sectors += sectors;
         free(fsId);
         return;
      }
   }
   DiskLibSpaceList *e = (DiskLibSpaceList *)Util_SafeMalloc(sizeof *e);
   // The entry takes over the identifier string, which DiskLibFreeSpaceList frees later; the
   // merging path above frees it at once.
   e->fsId = fsId;
   e->fileName = Util_SafeStrdup(fileName);
   e->sectors = sectors;
   e->next = *list;
   *list = e;
}

void
DiskLibFreeSpaceList(DiskLibSpaceList *list)
{
   while (list != NULL) {
      // Saved first because the entry holding it is freed below. An empty list is fine.
      DiskLibSpaceList *next = list->next;
      free(list->fsId);
      free(list->fileName);
      free(list);
      list = next;
   }
}

// Checks that a vector's totals agree with its entries and logs those that fail.
Bool
DiskLib_IOVIsValid(const IOVector *iov)
{
   if (iov == NULL || iov->numEntries == 0) {
      goto invalid;
   }
   {
      // The declarations sit in an inner block because C++ does not let the goto above jump past
      // initialised variables into their scope.
      Bool noData = FALSE;
      uint64 sum = 0;
      for (uint32 i = 0; i < iov->numEntries; i++) {
         if (iov->entries[i].iov_base == NULL) {
            goto invalid;
         }
         // An empty entry with this special base marks a vector without data, whose totals are not
         // compared. The loop still runs on, so a NULL base in a later entry is rejected all the
         // same.
         if (iov->entries[i].iov_base == IOV_NODATA_BASE && iov->entries[i].iov_len == 0) {
            noData = TRUE;
         }
         sum += iov->entries[i].iov_len;
      }
      if (noData) {
         return TRUE;
      }
      // The sector count is the byte count rounded up: 1000 bytes need numSectors to be 2.
      if (sum == iov->numBytes && iov->numSectors == (iov->numBytes + 511) / 512) {
         return TRUE;
      }
   }
invalid:
   Log("DISKLIB-LIB   : iov not valid:\n");
   if (iov != NULL) {
      IOV_Log(iov);
   }
   return FALSE;
}

/* ---- identifiers and names ---- */

uint32
DiskLibNewContentID(void)
{
#if defined(__x86_64__) || defined(__i386__)
   uint64 tsc = __builtin_ia32_rdtsc();
#else
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   uint64 tsc = (uint64)ts.tv_sec * 1000000000u + (uint64)ts.tv_nsec;
#endif
   // Folds both halves of the counter together so that the slow upper bits count too:
   // 0x0000001200000034 gives 0x34 ^ 0x12 = 0x26.
   return (uint32)tsc ^ (uint32)(tsc >> 32);
}

// Returns a heap copy for the caller to free. The text is cut at a "?" only when the path starts
// with one of the listed schemes and has an "@" followed later by a ":"; other paths come back
// unchanged.
char *
DiskLibLogName(const char *path)
{
   static const char *const schemes[] = {"rivur://", "kelpa-nfc://", "kelpa-nfcssl://",
                                         "ze-zad://", "ze-zadssl://"};
   char *copy = Util_SafeStrdup(path);
   char *at = strchr(copy, '@');
   if (at == NULL) {
      return copy;
   }
   char *colon = strchr(at, ':');
   if (colon == NULL) {
      return copy;
   }
   for (const char *s : schemes) {
      if (strncasecmp(copy, s, strlen(s)) == 0) {
         // The search starts at the colon, so a "?" earlier in the path does not cut it.
         char *q = strchr(colon, '?');
         if (q != NULL) {
            *q = '\0';
         }
         break;
      }
   }
   return copy;
}

/*
 * The block-list extent: a whole disk reached through the block-list service (the
 * record in Fyrol). The descriptor opener of this system refuses block-list names before
 * this extent is reached; without a service installed the open fails with a block-list
 * error.
 */
#define ZV_SOURCE_FILE "lib/disklib/blklstExtent"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "blklst.h"
#include "diskLibPending.h"
#include "diskLink.h"
#include "safeAlloc.h"
#include "str.h"

extern "C" {
// Serves a whole disk through the operations record in Fyrol, which is NULL until a component
// installs one. BlklstOpen parses the URL, connects, opens the disk and starts I/O, and
// BlklstClose undoes those steps in reverse. In between, BlklstRWv passes requests to the service,
// while the callbacks given to OpenDisk let the service open, close and access the backing files.
// Transfer results reach the caller through the request token, not the return value. The exported
// functions at the end parse names, translate codes and reach the disk's key/value database.
const FyrolOps *Fyrol = NULL;
}

namespace {

// These values are indexes into blklstTexts as well, so they share one number space with the codes
// the service returns.
enum {
   BLKLST_ERR_INVALID_HANDLE = 7,
   BLKLST_ERR_NOT_INITIALIZED = 23,
   BLKLST_ERR_INVALID_INIT_ARG = 24,
};

// The position of a text is its error code, so entries must not be reordered or dropped. The
// SAN/iSCSI hint is two adjacent literals that form the single entry 18, which is what puts
// "Backend is not initialized" at 23.
const char *const blklstTexts[] = {
   "Operation success",
   "Unspecified error",
   "Connect to RPC server failed",
   "RPC Protocol version mismatch",
   "No file/virt. disk/datastore with the specified name exists",
   "Specified file/virt disk is locked exclusively by another process or virtual machine",
   "Operation timed out",
   "Invalid block list handle",
   "The specified request is invalid",
   "Block list lease expired already",
   "Invalid RPC reply received",
   "Block map does not describe all blocks",
   "Out of memory",
   "Invalid map type (file or virt. disk expected)",
   "RPC communication failure",
   "Lease renewal failed",
   "Need to call EndIO before attempting this operation",
   "StartIO has been called successfully on this handle already",
   "Cannot access a SAN/iSCSI LUN backing this virtual disk. (Hint: Option \"-m ndb\" "
   "swtiches Trelkin to network base disk access if this is what you want.) ",
   "One LUN could not be closed",
   "Specified offset is beyond the end of the file/virt. disk",
   "Attempt to map a file that is not handled by the zkernel (no Fs_FileHandleID for it)",
   "Could not open entire COW hierarchy (redo logs/base disk missing or corrupted?)",
   "Backend is not initialized",
   "Invalid argument in initialization",
   "Attempt to initialize more than once",
   "Invalid SCSI disk ID specified",
   "I/O Operation failed",
};

// header has to stay the first member, because Blk casts a DiskExtent pointer straight to this
// type. The extent owns name and callbacks; conn and disk belong to the service and are given back
// in BlklstClose.
struct BlklstExtent {
   DiskExtent header;
   FyrolConnection *conn;
   FyrolDisk *disk;
   char *name;
   uint32 blockSize;
   uint64 capacity;           /* blocks */
   FyrolCallbacks *callbacks; /* the client data record handed to OpenDisk */
};

inline BlklstExtent *
Blk(DiskExtent *e)
{
   return (BlklstExtent *)e;
}

// Keeps the service's code as the detail of a DISKLIBERR_BLKLST error.
inline DiskLibError
BlklstError(uint32 code)
{
   return DiskLib_MakeError(DISKLIBERR_BLKLST, code);
}

AIOMgrError
OpenFileCB(FyrolDisk *disk, void *, const char *path, void *, AIOHandle **out)
{
   // BlklstOpen stored the disk's open flags as clientData; they are asked for again here because
   // the callback receives only the service's disk handle.
   uint32 flags = Fyrol != NULL ? Fyrol->GetClientData(disk) : 0;
   uint32 access = DiskLib_OpenFlagsToAIO(flags) | FILEIO_OPEN_ACCESS_READ;
   /* The service's own manager is not among ours: the disk's usual one serves. */
   AIOMgrError r = AIOMgr_Open(out, path, access, FILEIO_OPEN,
                               diskLibMiscOptions.unbufferedAIOMgr);
   // A failed first open is tried once more with the "Simple" manager, and the result of that
   // second attempt is what the service sees.
   if (!AIOMGR_IsSuccess(r)) {
      r = AIOMgr_Open(out, path, access, FILEIO_OPEN, "Simple");
   }
   return r;
}

int
CloseFileCB(void *, void *, void *, AIOHandle *h)
{
   AIOMgr_Close(h);
   return 0;
}

// Runs one file transfer for the service. With a request it queues the I/O and lets
// DiskLinkSafeQueueCB account for the bytes; without one it passes no callback and reports the
// outcome in its return value.
int
FileIOCB(AIOHandle *h, IOVector *iov, DiskLinkIOToken *request)
{
   if (request != NULL) {
      DiskLinkSafeQueueRecord *rec = DiskLinkQueueRecord_New(request, iov->numBytes);
      AIOMgrError r = AIOMgr_Queue(h, iov->entries, iov->numEntries, !iov->read,
                                   iov->startSector * 512, iov->numBytes, NULL,
                                   DiskLinkSafeQueueCB, rec);
      if (!AIOMGR_IsSuccess(r)) {
         // A refused queue call is turned into a completion with 0 bytes and the error, so the
         // request still gets its answer. That is why 0 is returned below even in this case.
         DiskLinkSafeQueueCB(rec, NULL, 0, r);
      }
      return 0;
   }
   AIOMgrError r = AIOMgr_Queue(h, iov->entries, iov->numEntries, !iov->read,
                                iov->startSector * 512, iov->numBytes, NULL, NULL, NULL);
   return AIOMGR_IsSuccess(r) ? 0 : -1;
}

void
FreeSecret(char *s)
{
   if (s != NULL) {
      memset(s, 0, strlen(s));
      free(s);
   }
}

DiskLibError
BlklstOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
           size_t linkAreaSize, SectorType firstSector, SectorType length,
           DiskLibSectorCipher *cipher, DiskExtent **out)
{
   // The service exposes only a complete disk from its first sector, so a start offset or a sector
   // cipher cannot be honoured. length is not looked at.
   if (firstSector != 0 || cipher != NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   char *path = NULL, *host = NULL, *user = NULL, *password = NULL;
   if (!Blklst_ParseURL(text, &path, &host, &user, &password)) {
      // Returning directly leaks nothing, as Blklst_ParseURL sets its outputs only when it
      // succeeds.
      return BlklstError(BLKLST_ERR_INVALID_INIT_ARG);
   }
   // From here on failures are collected in err rather than returned, so that the URL parts are
   // released in one place for every outcome.
   DiskLibError err = DISKLIBERR_SUCCESS;
   FyrolConnection *conn = NULL;
   FyrolDisk *disk = NULL;
   FyrolCallbacks *cb = NULL;
   uint32 code;
   if (Fyrol == NULL) {
      err = BlklstError(BLKLST_ERR_NOT_INITIALIZED);
   } else if ((code = Fyrol->Connect(host, user, password, &conn)) != 0) {
      err = BlklstError(code);
   } else {
      cb = (FyrolCallbacks *)Util_SafeCalloc(1, sizeof *cb);
      // Bit 8 is removed before the flags go into the record; OpenFileCB later derives the access
      // mode of the backing files from them.
      cb->clientData = openFlags & ~(uint32)0x100;
      cb->openFile = OpenFileCB;
      cb->closeFile = CloseFileCB;
      cb->fileIO = FileIOCB;
      if ((code = Fyrol->OpenDisk(conn, path, (openFlags & DISKLIB_OPEN_RDONLY) != 0, 2, cb,
                                  &disk)) != 0) {
         Fyrol->Disconnect(conn);
         // cb is not freed in the failing branches; the common failure exit below does it, and it
         // is still NULL there when no connection was made.
         err = BlklstError(code);
      } else if ((code = Fyrol->StartIO(disk)) != 0) {
         // StartIO failed with the disk already open, so disk and connection are both released, in
         // the opposite order to their opening.
         Fyrol->CloseDisk(disk);
         Fyrol->Disconnect(conn);
         err = BlklstError(code);
      }
   }
   std::string name = text;
   /* The kept name carries no password: it reaches logs and information records. */
   size_t q = name.find('?');
   if (q != std::string::npos) {
      size_t slash = name.find('/', q);
      if (slash != std::string::npos) {
         name.erase(slash);
      }
   }
   free(path);
   free(host);
   free(user);
   FreeSecret(password);
   if (DiskLib_IsFailure(err)) {
      free(cb);
      return err;
   }
   // The extent is allocated only after every service call that can fail, so the failure exit has
   // no extent to undo. It takes over conn, disk and cb.
   BlklstExtent *b = (BlklstExtent *)DiskExtent_Alloc(&blklstExtentInterface,
                                                      sizeof(BlklstExtent), linkAreaSize);
   b->conn = conn;
   b->disk = disk;
   b->name = Util_SafeStrdup(name.c_str());
   b->callbacks = cb;
   b->blockSize = Fyrol->GetBlockSize(disk);
   // Capacity is counted in whole blocks, dropping a partial last one. A block size of 0 gives
   // capacity 0 instead of a division by zero.
   b->capacity = b->blockSize != 0 ? Fyrol->GetCapacity(disk) / b->blockSize : 0;
   *out = &b->header;
   return DISKLIBERR_SUCCESS;
}

// A failing EndIO does not stop the teardown; its error is returned at the end. CloseDisk and
// Disconnect have no result to report.
DiskLibError
BlklstClose(DiskExtent *e)
{
   BlklstExtent *b = Blk(e);
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32 code = Fyrol->EndIO(b->disk);
   if (code != 0) {
      err = BlklstError(code);
   }
   Fyrol->CloseDisk(b->disk);
   Fyrol->Disconnect(b->conn);
   // The callbacks record must outlive CloseDisk, since the service may still close backing files
   // through it.
   free(b->callbacks);
   free(b->name);
   free(b);
   return err;
}

// Reports through the token and so returns DISKLIBERR_ASYNC in every case. An error finishes the
// full numBytes of the vector; a nonzero processed finishes just that many bytes. With no error
// and processed 0 nothing is reported here, and the completions come from requests queued in
// FileIOCB.
DiskLibError
BlklstRWv(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   BlklstExtent *b = Blk(e);
   uint64 processed = 0;
   uint32 code = Fyrol->IO(b->disk, token, iov, &processed);
   if (code != 0) {
      DiskLink_RequestDone(token, iov->numBytes, BlklstError(code));
   } else if (processed != 0) {
      DiskLink_RequestDone(token, processed, DISKLIBERR_SUCCESS);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError
BlklstGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   BlklstExtent *b = Blk(e);
   DiskLibExtentInfo *info = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   info->fileName = Util_SafeStrdup(b->name);
   info->capacity = b->capacity;
   info->fileSize = b->capacity * b->blockSize;
   info->type = EXTENT_BLKLST;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Changes only the name shown in information records; the open disk and connection are untouched.
// The copy is made before the old name is freed, so the caller may pass the extent's own string.
DiskLibError
BlklstSetFileName(DiskExtent *e, char **fileName)
{
   BlklstExtent *b = Blk(e);
   char *copy = Util_SafeStrdup(*fileName);
   free(b->name);
   b->name = copy;
   return DISKLIBERR_SUCCESS;
}

// Reads a number from the disk's database. A missing key, or a value without leading digits in the
// given base, yields dflt; text after the digits is ignored. In base 16, "1f" gives 31.
uint32
DBNumber(FyrolDisk *disk, const char *key, int base, uint32 dflt)
{
   char *v = Fyrol->GetDBValue(disk, key);
   if (v == NULL) {
      return dflt;
   }
   char *end = NULL;
   unsigned long n = strtoul(v, &end, base);
   uint32 r = end != v ? (uint32)n : dflt;
   free(v);
   return r;
}

DiskLibError
BlklstGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out)
{
   BlklstExtent *b = Blk(e);
   ExtentDescriptorParams *p = (ExtentDescriptorParams *)Util_SafeCalloc(1, sizeof *p);
   p->numMembers = 1;
   p->capacity = b->capacity;
   p->memberSize = b->capacity;
   p->cid = DBNumber(b->disk, "CID", 16, 1);
   p->toolsVersion = DBNumber(b->disk, "ddb.toolsVersion", 10, 0);
   p->hwVersion = DBNumber(b->disk, "ddb.virtualHWVersion", 10, 0);
   // Adapter type 2 stands when the database has no ddb.adapterType entry.
   p->adapterType = 2;
   char *adapter = Fyrol->GetDBValue(b->disk, "ddb.adapterType");
   if (adapter != NULL) {
      p->adapterType = DiskLib_AdapterTypeFromString(adapter);
      free(adapter);
   }
   uint32 c = DBNumber(b->disk, "ddb.geometry.cylinders", 10, 0);
   uint32 h = DBNumber(b->disk, "ddb.geometry.heads", 10, 0);
   uint32 s = DBNumber(b->disk, "ddb.geometry.sectors", 10, 0);
   // One missing or zero part discards the whole stored geometry. The replacement has 8 * 64 = 512
   // sectors per cylinder, hence the division: a capacity of 2097152 gives 4096 cylinders.
   if (c == 0 || h == 0 || s == 0) {
      h = 8;
      s = 64;
      c = (uint32)(b->capacity / 512);
   }
   p->u.geo.cylinders = c;
   p->u.geo.heads = h;
   p->u.geo.sectors = s;
   *out = p;
   return DISKLIBERR_SUCCESS;
}

Bool
BlklstSync(DiskExtent *e)
{
   return FALSE;
}

} // namespace

extern "C" {

Bool
Blklst_ParseURL(const char *url, char **path, char **host, char **user, char **password)
{
   if (url == NULL || strncasecmp(url, "blklst://", 9) != 0) {
      return FALSE;
   }
   std::string rest = url + 9;
   size_t at = rest.find('@');
   if (at == std::string::npos) {
      return FALSE;
   }
   std::string p = rest.substr(0, at), h, u, pw;
   std::string tail = rest.substr(at + 1);
   size_t q = tail.find('?');
   // Without a '?' q is npos, and substr then takes the whole tail as the host.
   h = tail.substr(0, q);
   if (q != std::string::npos) {
      std::string cred = tail.substr(q + 1);
      size_t slash = cred.find('/');
      u = cred.substr(0, slash);
      if (slash != std::string::npos) {
         pw = cred.substr(slash + 1);
      }
   }
   *path = Util_SafeStrdup(p.c_str());
   *host = Util_SafeStrdup(h.c_str());
   *user = Util_SafeStrdup(u.c_str());
   *password = Util_SafeStrdup(pw.c_str());
   std::fill(pw.begin(), pw.end(), '\0');
   std::fill(tail.begin(), tail.end(), '\0');
   std::fill(rest.begin(), rest.end(), '\0');
   return TRUE;
}

// Tests the same two conditions as Blklst_ParseURL, prefix and '@', without allocating. Keep both
// in step, or a name accepted here could fail to parse in BlklstOpen.
Bool
BlklstExtentProbe(const char *name)
{
   return name != NULL && strncasecmp(name, "blklst://", 9) == 0 && strchr(name, '@') != NULL;
}

const char *
BlklstServer_Err2String(uint32 code)
{
   // code is unsigned, so this one comparison covers every value outside the table.
   return code < ARRAYSIZE(blklstTexts) ? blklstTexts[code] : "Unknown error code";
}

// Comparing the ops pointer proves the extent is a BlklstExtent before the cast. The returned
// handle is borrowed: it is what the two functions below take as server, and it ends with
// BlklstClose.
void *
BlklstExtentGetServer(DiskExtent *e)
{
   return e != NULL && e->ops == &blklstExtentInterface ? Blk(e)->disk : NULL;
}

// Also returns NULL when no service is installed or server is NULL, so callers cannot tell that
// from a missing key.
char *
BlklstServerGetValue(void *server, const char *name)
{
   return server != NULL && Fyrol != NULL ? Fyrol->GetDBValue((FyrolDisk *)server, name)
                                          : NULL;
}

char **
BlklstServerGetNames(void *server)
{
   return server != NULL && Fyrol != NULL ? Fyrol->GetDBKeys((FyrolDisk *)server) : NULL;
}

// The initializer is positional: each entry must stay in the order in which DiskExtentInterface
// declares its slots. Operations this extent does not handle itself use the shared defaults.
const DiskExtentInterface blklstExtentInterface = {
   "blklst",
   BlklstOpen, BlklstClose, DiskExtentMapAllHere, BlklstRWv,
   DiskExtentDefaultValidateCreate, DiskExtentDefaultSpaceForCreate, DiskExtentDefaultCreate,
   DiskExtentDefaultDescribeCreate, DiskExtentDefaultDescribe,
   DiskExtentDefaultEmbeddedDescSector,
   BlklstGetInfo, BlklstSetFileName,
   DiskExtentDefaultFragmentation, DiskExtentDefaultDefragment, DiskExtentDefaultShrink,
   DiskExtentDefaultUsedSectors, DiskExtentDefaultCheck, DiskExtentDefaultRepair,
   DiskExtentDefaultFreeCheckResult, BlklstGetDescriptorParams,
   DiskExtentDefaultSetDescriptorParams,
   BlklstSync, DiskExtentDefaultIOMode, DiskExtentDefaultPeriodicFlush,
   DiskExtentDefaultInvalidate, DiskExtentDefaultAllocationMap,
};

} // extern "C"

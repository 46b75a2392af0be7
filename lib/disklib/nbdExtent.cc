/*
 * The network-block-device extent: a whole disk served by the NBD client. With the
 * client of this system every open fails with NBD_ERR_NOT_IMPLEMENTED; the other
 * operations serve a client that does connect.
 */
#define ZV_SOURCE_FILE "lib/disklib/nbdExtent"

#include <stdlib.h>
#include <string.h>

#include "diskLibPending.h"
#include "diskLink.h"
#include "nbdClient.h"
#include "safeAlloc.h"

namespace {

// One open NBD disk. It is a single heap block that begins with the generic extent and owns the
// connection and its copy of the name until NbdClose.
struct NbdExtent {
   // Must stay the first member, because Nbd() casts between a DiskExtent pointer and the whole
   // record.
   DiskExtent header;
   NbdClientConnection *conn;
   NbdClientInfo info;
   char *name;
};

inline NbdExtent *
Nbd(DiskExtent *e)
{
   return (NbdExtent *)e;
}

// Turns a client code into a library error. NBD_ERR_DISKLIB means the real error came back
// separately and is passed on as is; another failure, such as NBD_ERR_LOST_CONNECTION, becomes
// class DISKLIBERR_NBD with detail 12.
DiskLibError
NbdResult(uint32 code, DiskLibError handedBack)
{
   if (code == NBD_ERR_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   if (code == NBD_ERR_DISKLIB) {
      return handedBack;
   }
   return DiskLib_MakeError(DISKLIBERR_NBD, code);
}

DiskLibError
NbdOpen(uint32 openFlags, uint32 access, const char *text, const char *dir, size_t linkAreaSize,
        SectorType firstSector, SectorType length, DiskLibSectorCipher *cipher, DiskExtent **out)
{
   /* The client serves whole disks in the clear only. */
   if (firstSector != 0 || cipher != NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   // All outputs are initialised here because a failing client may leave them unwritten.
   NbdClientConnection *conn = NULL;
   NbdClientInfo info = {};
   DiskLibError handedBack = DISKLIBERR_SUCCESS;
   uint32 code = NbdClient_Open(text, 0, openFlags, &conn, &info, &handedBack);
   if (code != NBD_ERR_SUCCESS) {
      return NbdResult(code, handedBack);
   }
   // The extent is allocated only after the connection is up, so the failure return above has
   // nothing to free.
   NbdExtent *n = (NbdExtent *)DiskExtent_Alloc(&nbdExtentInterface, sizeof(NbdExtent),
                                                linkAreaSize);
   n->conn = conn;
   n->info = info;
   n->name = Util_SafeStrdup(text);
   *out = &n->header;
   return DISKLIBERR_SUCCESS;
}

// The extent is freed even when the client reports a failed close, so e is invalid afterwards
// whatever the result.
DiskLibError
NbdClose(DiskExtent *e)
{
   NbdExtent *n = Nbd(e);
   DiskLibError handedBack = DISKLIBERR_SUCCESS;
   uint32 code = NbdClient_Close(n->conn, &handedBack);
   free(n->name);
   free(n);
   return NbdResult(code, handedBack);
}

// The client call finishes before this returns, yet the outcome travels through the token:
// DiskLink_RequestDone gets the error, and the return value is DISKLIBERR_ASYNC even on failure.
DiskLibError
NbdRWv(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   NbdExtent *n = Nbd(e);
   DiskLibError handedBack = DISKLIBERR_SUCCESS;
   uint32 code = iov->read ? NbdClient_Read(n->conn, iov->startSector, iov->numEntries,
                                            iov->entries, &handedBack)
                           : NbdClient_Write(n->conn, iov->startSector, iov->numEntries,
                                             iov->entries, &handedBack);
   DiskLibError err;
   if (code == NBD_ERR_SUCCESS) {
      // Unlike NbdResult, this passes on a handed-back error only when its class is
      // DISKLIBERR_IOMGR. With any other class the caller sees DISKLIBERR_NBD with detail 19.
      err = DISKLIBERR_SUCCESS;
   } else if (code == NBD_ERR_DISKLIB && DISKLIB_ERROR_CLASS(handedBack) == DISKLIBERR_IOMGR) {
      err = handedBack;
   } else {
      err = DiskLib_MakeError(DISKLIBERR_NBD, code);
   }
   DiskLink_RequestDone(token, iov->numBytes, err);
   return DISKLIBERR_ASYNC;
}

DiskLibError
NbdGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   NbdExtent *n = Nbd(e);
   // Zeroed, so fields not set below read as 0. The record and its name are fresh copies that do
   // not depend on the extent's lifetime.
   DiskLibExtentInfo *info = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   info->fileName = Util_SafeStrdup(n->name);
   info->capacity = n->info.capacity;
   info->fileSize = n->info.sizeBytes;
   info->type = EXTENT_NBD;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
NbdSetFileName(DiskExtent *e, char **fileName)
{
   NbdExtent *n = Nbd(e);
   // Copied before the old name is freed, so the call still works when *fileName points at the
   // extent's own name. The connection is not reopened.
   char *copy = Util_SafeStrdup(*fileName);
   free(n->name);
   n->name = copy;
   return DISKLIBERR_SUCCESS;
}

// Describes the disk as a single member, so capacity and member size are the same number. It uses
// descCapacity, whereas NbdGetInfo reports the separate capacity field.
DiskLibError
NbdGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out)
{
   NbdExtent *n = Nbd(e);
   ExtentDescriptorParams *p = (ExtentDescriptorParams *)Util_SafeCalloc(1, sizeof *p);
   p->numMembers = 1;
   p->capacity = n->info.descCapacity;
   p->memberSize = n->info.descCapacity;
   p->cid = 1;
   p->toolsVersion = 1;
   p->hwVersion = 7;
   p->adapterType = 2;
   p->u.geo.cylinders = n->info.cylinders;
   p->u.geo.heads = n->info.heads;
   p->u.geo.sectors = n->info.sectors;
   *out = p;
   return DISKLIBERR_SUCCESS;
}

Bool
NbdSync(DiskExtent *e)
{
   return FALSE;
}

} // namespace

extern "C" {

// Accepts a name with an '@' and a ':' somewhere after the first '@'. "a@b:c" matches; "a:b@c"
// does not, as its colon comes too early.
Bool
NbdExtentProbe(const char *name)
{
   const char *at = strchr(name, '@');
   return at != NULL && strchr(at + 1, ':') != NULL;
}

void *
NbdExtentGetRemoteDB(DiskExtent *e)
{
   // The address of the interface table serves as the type tag, and it must be checked before
   // Nbd() casts. NULL, or an extent of another kind, has no remote database.
   return e != NULL && e->ops == &nbdExtentInterface ? Nbd(e)->conn : NULL;
}

// The initialisers are positional, so their order must follow the members of DiskExtentInterface
// exactly. Operations that an NBD disk does not provide itself use the shared defaults.
const DiskExtentInterface nbdExtentInterface = {
   "nbd",
   NbdOpen, NbdClose, DiskExtentMapAllHere, NbdRWv,
   DiskExtentDefaultValidateCreate, DiskExtentDefaultSpaceForCreate, DiskExtentDefaultCreate,
   DiskExtentDefaultDescribeCreate, DiskExtentDefaultDescribe,
   DiskExtentDefaultEmbeddedDescSector,
   NbdGetInfo, NbdSetFileName,
   DiskExtentDefaultFragmentation, DiskExtentDefaultDefragment, DiskExtentDefaultShrink,
   DiskExtentDefaultUsedSectors, DiskExtentDefaultCheck, DiskExtentDefaultRepair,
   DiskExtentDefaultFreeCheckResult, NbdGetDescriptorParams,
   DiskExtentDefaultSetDescriptorParams,
   NbdSync, DiskExtentDefaultIOMode, DiskExtentDefaultPeriodicFlush,
   DiskExtentDefaultInvalidate, DiskExtentDefaultAllocationMap,
};

} // extern "C"

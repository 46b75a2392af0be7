/*
 * The extent type table, the default operations that types share, the zero extent and
 * the records of the cluster-file-system types, which this product does not support.
 */
#define ZV_SOURCE_FILE "lib/disklib/extent"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "extent.h"
#include "diskLink.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

struct TypeRow {
   const char *readKeyword;         /* NULL: never read from a text line */
   const char *writtenKeyword;
   const DiskExtentInterface *ops;
};

const TypeRow typeRows[] = {
   {"SPARSE", "SPARSE", &sparseExtentInterface},
   {"FLAT", "FLAT", &flatExtentInterface},
   {"ZERO", "ZERO", &zeroExtentInterface},
   {"GRELT", "GRELT", &greltExtentInterface},
   {"VPCSPARSE", "VPCSPARSE", &vpcSparseExtentInterface},
   {NULL, "NBD", &nbdExtentInterface},
   {"VPCFLAT", "VPCFLAT", &vpcFlatExtentInterface},
   {"LEGACYGRELT", "LEGACYGRELT", &greltLegacyExtentInterface},
   {"GRELTSPARSE", "GRELTSPARSE", &greltSparseExtentInterface},
   {NULL, "EMPTY", &blklstExtentInterface},
   {"GRELTRDM", "GRELTRDM", &greltRDMExtentInterface},
   {"GRELTRAW", "GRELTRAW", &greltRawExtentInterface},
   {"GRELTFLATDELTA", "GRELTFLATDELTA", &greltFlatDeltaExtentInterface},
   {"LEGACYGRELTSPARSE", "LEGACYGRELTSPARSE", &greltLegacySparseExtentInterface},
   {"LEGACYGRELTRDM", "LEGACYGRELTRDM", &greltLegacyRDMExtentInterface},
   {"PARALLELSSPARSE", "PARALLELSSPARSE", &parallelsSparseExtentInterface},
};

/* The order in which the reader compares keywords. */
const struct {
   const char *word;
   int type;
} keywordOrder[] = {
   {"SPARSE", 0},  {"FLAT", 1},  {"ZERO", 2},  {"GRELT", 3},  {"GRELTSPARSE", 8},
   {"GRELTRDM", 10}, {"GRELTRAW", 11}, {"GRELTFLATDELTA", 12}, {"LEGACYGRELTSPARSE", 13},
   {"LEGACYGRELTRDM", 14}, {"LEGACYGRELT", 7}, {"VPCSPARSE", 4}, {"VPCFLAT", 6},
   {"PARALLELSSPARSE", 15}, {"V2I", 16}, {"TIB", 16}, {"SPF", 16},
};

} // namespace

const DiskExtentInterface *
DiskExtent_InterfaceForType(uint32 type)
{
   if (type >= ARRAYSIZE(typeRows)) {
      NOT_REACHED();
   }
   return typeRows[type].ops;
}

const char *
DiskExtent_TypeKeyword(uint32 type)
{
   return type < ARRAYSIZE(typeRows) ? typeRows[type].writtenKeyword : NULL;
}

int
DiskExtent_TypeFromKeyword(const char *word, size_t len)
{
   for (const auto &k : keywordOrder) {
      if (strlen(k.word) == len && strncasecmp(k.word, word, len) == 0) {
         return k.type;
      }
   }
   return -1;
}

const char *
DiskExtent_AccessKeyword(uint32 access)
{
   switch (access) {
   case EXTENT_ACCESS_RDONLY:
      return "RDONLY";
   case EXTENT_ACCESS_RW:
      return "RW";
   case EXTENT_ACCESS_NOACCESS:
      return "NOACCESS";
   default:
      return NULL;
   }
}

void *
DiskExtent_Alloc(const DiskExtentInterface *ops, size_t objSize, size_t linkAreaSize)
{
   size_t areaOffset = (objSize + 7) & ~(size_t)7;
   size_t total = areaOffset + MAX(linkAreaSize, sizeof(void *));
   DiskExtent *e = (DiskExtent *)Util_SafeCalloc(1, total);
   e->kind = DISKEXTENT_KIND;
   e->size = (uint32)total;
   e->ops = ops;
   e->linkArea = (char *)e + areaOffset;
   *(DiskExtent **)e->linkArea = e;
   return e;
}

void
DiskLibExtentInfo_Free(DiskLibExtentInfo *info)
{
   if (info == NULL) {
      return;
   }
   free(info->fileName);
   free(info->string1);
   free(info->string2);
   free(info);
}

void
ExtentDescriptorParams_Free(ExtentDescriptorParams *p)
{
   if (p == NULL) {
      return;
   }
   if (p->hasParent) {
      free(p->u.parent.parentFileName);
   }
   free(p);
}

/* ---- default operations ---- */

DiskLibError
DiskExtentDefaultValidateCreate(const DiskLibExtentCreateParam *p)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentDefaultSpaceForCreate(const DiskLibExtentCreateParam *p, DiskLibSpaceList **list,
                                Bool *fits)
{
   *fits = TRUE;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentDefaultCreate(const DiskLibExtentCreateParam *p, DiskLibSectorCipher *c,
                        SectorType firstSector, DiskLibProgress *progress)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentDefaultDescribeCreate(const DiskLibExtentCreateParam *p, const char *dir,
                                char **out)
{
   NOT_REACHED();
}

char *
DiskExtentDefaultDescribe(DiskExtent *e)
{
   return Util_SafeStrdup("");
}

SectorType
DiskExtentDefaultEmbeddedDescSector(const DiskLibExtentCreateParam *p)
{
   NOT_REACHED();
}

DiskLibError
DiskExtentDefaultSetFileName(DiskExtent *e, char **fileName)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentDefaultFragmentation(DiskExtent *e, uint32 *fragmented, uint32 *allocated)
{
   *fragmented = 0;
   *allocated = 0;
   return DISKLIBERR_SUCCESS;
}

/* Defragment and shrink of a type with nothing to compact: done at once. */
static DiskLibError
CompleteWholeExtent(DiskExtent *e, DiskLinkIOToken *token)
{
   DiskLibExtentInfo *info = NULL;
   DiskLibError err = e->ops->getInfo(e, &info);
   uint64 bytes = info != NULL ? info->capacity * 512 : 0;
   DiskLibExtentInfo_Free(info);
   DiskLinkIODone(token, bytes, err);
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskExtentDefaultDefragment(DiskExtent *e, DiskLinkIOToken *token, DiskLibProgress *progress)
{
   return CompleteWholeExtent(e, token);
}

DiskLibError
DiskExtentDefaultShrink(DiskExtent *e, DiskLinkIOToken *token, DiskLibProgress *progress,
                        Bool inPlace, uint32 mode)
{
   return CompleteWholeExtent(e, token);
}

Bool
DiskExtentDefaultUsedSectors(uint32 mode, DiskExtent *e, uint64 *out)
{
   *out = 0;
   return TRUE;
}

DiskLibError
DiskExtentDefaultCheck(DiskExtent *e, uint32 options, void **result)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentDefaultRepair(DiskExtent *e, void *result)
{
   return DISKLIBERR_SUCCESS;
}

void
DiskExtentDefaultFreeCheckResult(void *result)
{
}

DiskLibError
DiskExtentDefaultGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out)
{
   NOT_REACHED();
}

DiskLibError
DiskExtentDefaultSetDescriptorParams(DiskExtent *e, const ExtentDescriptorParams *p)
{
   NOT_REACHED();
}

DiskLibError
DiskExtentDefaultIOMode(DiskExtent *e, uint32 mode)
{
   return DISKLIBERR_SUCCESS;
}

void
DiskExtentDefaultPeriodicFlush(DiskExtent *e)
{
}

DiskLibError
DiskExtentDefaultInvalidate(DiskExtent *e, uint64 blockSize, DiskLibProgress *progress,
                            BitVector *blocks)
{
   return DISKLIBERR_INVAL;
}

DiskLibError
DiskExtentDefaultAllocationMap(DiskExtent *e, uint64 blockSize, BitVector *blocks,
                               uint64 *count)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentMapAllHere(DiskExtent *e, DiskLink *link, void *callerData, IOVector *iov,
                     DiskLinkIOToken *token, void *hook, uint32 flags)
{
   return link->ops->returnIO(link, (DiskChain *)callerData, e, iov, token,
                              DISKLINK_DISPOSITION_HERE, hook, flags);
}

/* ---- the zero extent ---- */

namespace {

DiskLibError
ZeroOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
         size_t linkAreaSize, SectorType firstSector, SectorType length,
         DiskLibSectorCipher *cipher, DiskExtent **out)
{
   *out = (DiskExtent *)DiskExtent_Alloc(&zeroExtentInterface, sizeof(DiskExtent),
                                         linkAreaSize);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ZeroClose(DiskExtent *e)
{
   free(e);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ZeroRWv(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   if (iov->read) {
      IOV_Zero(iov);
   } else {
      Log("DISKLIB-ZERO  : Writing to Zero extent!\n");
   }
   DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

DiskLibError
ZeroDescribeCreate(const DiskLibExtentCreateParam *p, const char *dir, char **out)
{
   *out = Util_SafeStrdup("ZERO\n");
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ZeroGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   DiskLibExtentInfo *info = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   info->type = EXTENT_ZERO;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

Bool
ZeroSync(DiskExtent *e)
{
   return FALSE;
}

/* ---- cluster-file-system types ---- */

DiskLibError
GreltExtentOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
                size_t linkAreaSize, SectorType firstSector, SectorType length,
                DiskLibSectorCipher *cipher, DiskExtent **out)
{
   Warning("GreltExtentOpen: Grelt not supported on this product.\n");
   return DISKLIBERR_NOTSUPPORTED;
}

DiskLibError
GreltValidateCreate(const DiskLibExtentCreateParam *p)
{
   return DISKLIBERR_NOTSUPPORTED;
}

} // namespace

extern "C" DiskLibError FlatExtentCreate(const DiskLibExtentCreateParam *p,
                                         DiskLibSectorCipher *c, SectorType firstSector,
                                         DiskLibProgress *progress);
extern "C" DiskLibError FlatCommonDescribeCreate(const DiskLibExtentCreateParam *p,
                                                 const char *dir, char **out);

#define DEFAULT_TAIL_12_TO_20                                                          \
   DiskExtentDefaultFragmentation, DiskExtentDefaultDefragment, DiskExtentDefaultShrink, \
   DiskExtentDefaultUsedSectors, DiskExtentDefaultCheck, DiskExtentDefaultRepair,       \
   DiskExtentDefaultFreeCheckResult, DiskExtentDefaultGetDescriptorParams,              \
   DiskExtentDefaultSetDescriptorParams

extern "C" {

const DiskExtentInterface zeroExtentInterface = {
   "Zero",
   ZeroOpen, ZeroClose, DiskExtentMapAllHere, ZeroRWv,
   DiskExtentDefaultValidateCreate, DiskExtentDefaultSpaceForCreate, DiskExtentDefaultCreate,
   ZeroDescribeCreate, DiskExtentDefaultDescribe, DiskExtentDefaultEmbeddedDescSector,
   ZeroGetInfo, DiskExtentDefaultSetFileName,
   DEFAULT_TAIL_12_TO_20,
   ZeroSync, DiskExtentDefaultIOMode, DiskExtentDefaultPeriodicFlush,
   DiskExtentDefaultInvalidate, DiskExtentDefaultAllocationMap,
};

#define GRELT_TYPE_RECORD(var, name)                                                   \
   const DiskExtentInterface var = {                                                   \
      name,                                                                            \
      GreltExtentOpen, NULL, NULL, NULL,                                               \
      GreltValidateCreate, DiskExtentDefaultSpaceForCreate, DiskExtentDefaultCreate,   \
      NULL, DiskExtentDefaultDescribe, DiskExtentDefaultEmbeddedDescSector,            \
      NULL, NULL,                                                                      \
      DEFAULT_TAIL_12_TO_20,                                                           \
      NULL, DiskExtentDefaultIOMode, NULL, NULL, NULL,                                 \
   }

GRELT_TYPE_RECORD(greltSparseExtentInterface, "greltSparse");
GRELT_TYPE_RECORD(greltRDMExtentInterface, "greltRDM");
GRELT_TYPE_RECORD(greltRawExtentInterface, "greltRaw");
GRELT_TYPE_RECORD(greltFlatDeltaExtentInterface, "greltFlatDelta");
GRELT_TYPE_RECORD(greltLegacyExtentInterface, "greltLegacy");
GRELT_TYPE_RECORD(greltLegacyRDMExtentInterface, "greltLegacyRDM");
GRELT_TYPE_RECORD(greltLegacySparseExtentInterface, "greltLegacySparse");

/* Serves creation of code-3 extents as flat files; it is never opened. */
const DiskExtentInterface greltExtentInterface = {
   "grelt",
   NULL, NULL, NULL, NULL,
   DiskExtentDefaultValidateCreate, DiskExtentDefaultSpaceForCreate, FlatExtentCreate,
   FlatCommonDescribeCreate, DiskExtentDefaultDescribe, DiskExtentDefaultEmbeddedDescSector,
   NULL, NULL,
   DEFAULT_TAIL_12_TO_20,
   NULL, DiskExtentDefaultIOMode, NULL, NULL, NULL,
};

void *
DiskExtentAlignedZalloc(size_t size)
{
   size_t n = size == 0 ? 4096 : size;
   void *p = NULL;
   if (posix_memalign(&p, 4096, n) != 0) {
      p = NULL;
   }
   ASSERT_MEM_ALLOC(p);
   memset(p, 0, n);
   return p;
}

AIOMgrError
DiskExtentSyncIO(AIOHandle *h, void *buf, size_t len, uint64 offset, Bool write)
{
   struct Result {
      uint64 bytes = 0;
      AIOMgrError err = AIOMGR_ERROR_SUCCESS;
      bool done = false;
   } res;
   struct iovec v = {buf, len};
   AIOMgrError r = AIOMgr_Queue(
      h, &v, 1, write, offset, len, NULL,
      [](void *data, void *, uint64 bytes, AIOMgrError err) {
         Result *p = (Result *)data;
         p->bytes = bytes;
         p->err = err;
         p->done = true;
      },
      &res);
   while (!res.done && AIOMGR_IsSuccess(r)) {
      AIOMgr_Wait(h, 0, 0);
   }
   if (!AIOMGR_IsSuccess(r)) {
      return r;
   }
   if (!AIOMGR_IsSuccess(res.err)) {
      return res.err;
   }
   return res.bytes == len ? (AIOMgrError)AIOMGR_ERROR_SUCCESS
                           : AIOMgr_MakeError(AIOMGR_ERROR_EOF, 0);
}

} // extern "C"

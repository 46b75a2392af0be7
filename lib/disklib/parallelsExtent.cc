/*
 * Parallels 2.x sparse images as read-only extents ("parallelsSprase"), and the probes the
 * descriptor opener uses to recognise Parallels files that carry no text descriptor.
 *
 * A 2.x image is a 64-byte little-endian header ("WithoutFreeSpace"), a table of 32-bit
 * file sector numbers, one per block of (sectors per track) sectors, and the blocks. The
 * whole table is kept in memory from open to close. The header's numbers come from the
 * file, so open checks them against the file and against each other before any request
 * relies on them: the table must lie within the file, every block it names must too, and
 * the disk must not be larger than the table describes.
 */
#define ZV_SOURCE_FILE "lib/disklib/parallelsExtent"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "bitVector.h"
#include "diskLibPending.h"
#include "diskLink.h"
#include "file.h"
#include "log.h"
#include "parallelsBundle.h"
#include "posix.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

#define TAG "DISKLIB-PARALLELSSPARSE: "

constexpr size_t HEADER_SIZE = 64;
constexpr char MAGIC[] = "WithoutFreeSpace";
// The array itself is 17 bytes long because of its terminating zero, which the file does not
// store, so comparisons use this length and not sizeof.
constexpr size_t MAGIC_LEN = 16;

// Builds the value byte by byte, so the result does not depend on host byte order or on the
// alignment of p. The casts come before the shifts to keep the top byte out of the sign bit of an
// int. Bytes 40 02 00 00 (hex) give 0x240, which is 576.
inline uint32
Le32(const uint8 *p)
{
   return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}

/* The header fields in host order. */
struct Header {
   bool magicOk;
   uint32 heads;
   uint32 cylinders;
   uint32 sectorsPerBlock;
   uint32 numEntries;
   uint32 diskSize;             /* sectors */
};

// Needs at least 40 readable bytes at h. The numeric fields are filled in even when the magic does
// not match, so a caller must test magicOk before using them; range checks are left to
// ParallelsOpen and LoadBlockTable.
Header
ParseHeader(const uint8 *h)
{
   Header r;
   r.magicOk = memcmp(h, MAGIC, MAGIC_LEN) == 0;
   r.heads = Le32(h + 20);
   r.cylinders = Le32(h + 24);
   r.sectorsPerBlock = Le32(h + 28);
   r.numEntries = Le32(h + 32);
   r.diskSize = Le32(h + 36);
   return r;
}

struct ParallelsSparseExtent {
   // Must stay the first member: Of() casts a DiskExtent pointer straight to this struct, and
   // ParallelsOpen hands out the address of this field.
   DiskExtent header;
   AIOHandle *handle;
   char *path;
   uint32 openFlags;
   uint8 *rawHeader;            /* the 64 bytes as read */
   Header h;
   // Number of non-zero table entries, counted while the table is loaded; ParallelsGetInfo derives
   // the reported file size from it.
   uint32 allocatedBlocks;
   uint32 numMembers;
   uint32 memberIndex;
   // Whole 512-byte sectors in the file, rounded down, so a partial sector at the end does not
   // count as room for a block.
   uint64 fileSectors;
   uint64 fileBytes;
   // Owned copy, NULL until ParallelsSetDescriptorParams supplies a parent.
   char *parentFileName;
   // Indexed by disk sector / sectorsPerBlock. A value is the file sector where that block starts,
   // and 0 means the block is not stored in this image.
   uint32 *blockTable;          /* host order */
   // Decided once at open. Member numbers and a parent name set later are reported back only when
   // this is true.
   Bool bundleMember;
   // Used only to place this extent's blocks in the allocation map; map and read requests index
   // the table with their own start sector, without adding it.
   SectorType firstSector;
   SectorType length;           /* as the link gave it; 0 when not known */
};

inline ParallelsSparseExtent *
Of(DiskExtent *e)
{
   return (ParallelsSparseExtent *)e;
}

/* Sectors the block table can answer for. */
inline uint64
TableSectors(const ParallelsSparseExtent *p)
{
   // Widened before multiplying, since both factors come from the file: 65536 blocks of 65536
   // sectors would wrap to 0 in 32 bits.
   return (uint64)p->h.numEntries * p->h.sectorsPerBlock;
}

// Written as a subtraction so that a huge start or length cannot wrap around; the first test keeps
// the subtraction from going below zero. With a limit of 1000, start 990 with 10 sectors passes
// and 11 sectors fails. The limit is the table's coverage, which may exceed diskSize.
inline bool
InTable(const ParallelsSparseExtent *p, const IOVector *iov)
{
   uint64 limit = TableSectors(p);
   return iov->startSector <= limit && iov->numSectors <= limit - iov->startSector;
}

// Leaves the AIO handle alone, so callers close it first. It also serves a half-finished open,
// which relies on pointers not yet set being NULL.
void
FreeExtent(ParallelsSparseExtent *p)
{
   free(p->path);
   free(p->rawHeader);
   free(p->parentFileName);
   free(p->blockTable);
   free(p);
}

/* File name of an extent line: the text between its first and last double quote. */
const char *
QuotedName(const char *text, std::string *name)
{
   // Taking the outermost quotes keeps any quote inside the name: "a"b" yields a"b. An empty pair
   // of quotes is accepted and yields an empty name. On failure the returned text is a static
   // message and name is left untouched.
   const char *q1 = strchr(text, '"');
   if (q1 == NULL) {
      return "Failed to parse first quote in extent line.";
   }
   const char *q2 = strrchr(text, '"');
   if (q2 == q1) {
      return "Failed to parse last quote in extent line.";
   }
   *name = std::string(q1 + 1, (size_t)(q2 - q1 - 1));
   return NULL;
}

bool
IsHttp(const std::string &s)
{
   return s.compare(0, 7, "http://") == 0;
}

void
LogFailure(const char *what, const char *verb, DiskLibError err, const char *reason)
{
   Log(TAG "\"%s\" : failed to %s (%d): %s\n", what, verb, (int)err, reason);
}

/* Reads and checks the block table; NULL reason on success. */
const char *
LoadBlockTable(ParallelsSparseExtent *p, DiskLibError *err)
{
   static const char reason[] = "ParallelsSparseCacheBlockTable Failed.";
   // At most about 16 GiB in 64 bits, so adding the header size below cannot overflow.
   uint64 tableBytes = (uint64)p->h.numEntries * 4;
   /* The table must lie in the file before we size a buffer from the header's count. */
   if (HEADER_SIZE + tableBytes > p->fileBytes) {
      Log(TAG "blockTable pointing beyond EOF \n");
      *err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      return reason;
   }
   // Belongs to the extent from here on, so the error returns below leave it for the caller's
   // FreeExtent.
   p->blockTable = (uint32 *)DiskExtentAlignedZalloc((size_t)tableBytes);
   if (tableBytes > 0) {
      AIOMgrError aio =
         DiskExtentSyncIO(p->handle, p->blockTable, (size_t)tableBytes, HEADER_SIZE, FALSE);
      if (!AIOMGR_IsSuccess(aio)) {
         Log(TAG "AIOMgr_Queue at offset=%Lu, size=%Lu failed with error %d.",
             (unsigned long long)HEADER_SIZE, (unsigned long long)tableBytes, (int)aio);
         *err = DiskLib_ErrorFromAIO(aio);
         return reason;
      }
   }
   // Converts the table in place, each slot read as little-endian bytes and written back in host
   // order, so this pass must run exactly once per load.
   for (uint32 b = 0; b < p->h.numEntries; b++) {
      uint32 entry = Le32((const uint8 *)&p->blockTable[b]);
      p->blockTable[b] = entry;
      if (entry == 0) {
         continue;                /* not stored here: nothing in the file to check */
      }
      // The whole block must fit, not just its first sector: entry 100 with 63 sectors per block
      // needs a file of at least 163 sectors. Reads can then use an entry without checking the
      // file size again.
      if ((uint64)entry + p->h.sectorsPerBlock > p->fileSectors) {
         Log(TAG "blockTable pointing beyond EOF \n");
         *err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
         return reason;
      }
      p->allocatedBlocks++;
   }
   return NULL;
}

// Resolves the name, opens the file, then loads and checks header, size and table in that order,
// since each step needs the one before. Failures after the extent is allocated meet at one cleanup
// point, and *out is written only on success.
DiskLibError
ParallelsOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
              size_t linkAreaSize, SectorType firstSector, SectorType length,
              DiskLibSectorCipher *cipher, DiskExtent **out)
{
   std::string name;
   const char *reason = QuotedName(text != NULL ? text : "", &name);
   if (reason != NULL) {
      DiskLibError err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      LogFailure(text != NULL ? text : "", "parse", err, reason);
      return err;
   }
   std::string path = name;
   // Only a relative local name is joined to the directory: "disk.hds" in "/vm" becomes
   // "/vm/disk.hds", while full paths and URLs are used as given.
   if (dir != NULL && dir[0] != '\0' && !File_IsFullPath(name.c_str()) && !IsHttp(name)) {
      path = std::string(dir) + "/" + name;
   }

   /* The extent only ever reads: never ask for write access to the file. */
   uint32 fileAccess = (DiskLib_OpenFlagsToAIO(openFlags) & ~(uint32)FILEIO_OPEN_ACCESS_WRITE) |
                       FILEIO_OPEN_ACCESS_READ;
   // The URL test comes first, so a remote file gets the remote manager even when buffered access
   // was requested.
   const char *mgr = IsHttp(path) ? diskLibMiscOptions.remoteAIOMgr
                     : (openFlags & DISKLIB_OPEN_BUFFERED) ? diskLibMiscOptions.bufferedAIOMgr
                                                           : diskLibMiscOptions.unbufferedAIOMgr;
   AIOHandle *h = NULL;
   AIOMgrError aio = AIOMgr_Open(&h, path.c_str(), fileAccess, FILEIO_OPEN, mgr);
   // One retry with the "Simple" manager, skipped if that was the one that just failed. The error
   // reported afterwards is that of the last attempt.
   if (!AIOMGR_IsSuccess(aio) && strcasecmp(mgr, "Simple") != 0) {
      Warning(TAG "Opening unbuffered failed; trying Simple\n");
      aio = AIOMgr_Open(&h, path.c_str(), fileAccess, FILEIO_OPEN, "Simple");
   }
   if (!AIOMGR_IsSuccess(aio)) {
      DiskLibError err = DiskLib_ErrorFromAIO(aio);
      LogFailure(path.c_str(), "open", err, "AIOMgr_Open failed");
      return err;
   }

   ParallelsSparseExtent *p = (ParallelsSparseExtent *)DiskExtent_Alloc(
      &parallelsSparseExtentInterface, sizeof(ParallelsSparseExtent), linkAreaSize);
   p->handle = h;
   p->path = Util_SafeStrdup(path.c_str());
   p->openFlags = openFlags;
   p->numMembers = 1;
   p->firstSector = firstSector;
   p->length = length;
   // The probe looks at the local file system, so it is skipped for a URL.
   p->bundleMember = !IsHttp(path) && ParallelsSparseExtentProbeBundle(path.c_str());
   p->rawHeader = (uint8 *)DiskExtentAlignedZalloc(HEADER_SIZE);

   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64 fileSize = 0;
   aio = DiskExtentSyncIO(h, p->rawHeader, HEADER_SIZE, 0, FALSE);
   // The header is parsed only if the read succeeded, because || stops at the first true operand.
   // A failed read and a wrong magic both end as INVALIDDISK.
   if (!AIOMGR_IsSuccess(aio) || !(p->h = ParseHeader(p->rawHeader)).magicOk) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      reason = "Failed to load header.";
   } else if (!AIOMGR_IsSuccess(aio = AIOMgr_GetSize(h, &fileSize))) {
      err = DiskLib_ErrorFromAIO(aio);
      reason = "Failed to determine file size.";
   } else {
      // Both sizes must be set before LoadBlockTable, which measures the table against the bytes
      // and the blocks against the sectors.
      p->fileBytes = fileSize;
      p->fileSectors = fileSize / 512;
      /*
       * Requests are placed by the table alone, so a block size of 0 or a disk larger than
       * the table covers would let a request index past it.
       */
      if (p->h.sectorsPerBlock == 0 || (uint64)p->h.diskSize > TableSectors(p)) {
         Log(TAG "disk size %u does not fit the block table (%u blocks of %u sectors)\n",
             p->h.diskSize, p->h.numEntries, p->h.sectorsPerBlock);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
         reason = "Failed to load header.";
      } else {
         reason = LoadBlockTable(p, &err);
      }
   }
   // The reason, not err, decides the outcome: it is still NULL from QuotedName unless a branch
   // above set it, and LoadBlockTable returns NULL on success.
   if (reason != NULL) {
      LogFailure(path.c_str(), "open", err, reason);
      AIOMgr_Close(h);
      FreeExtent(p);
      return err;
   }
   *out = &p->header;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ParallelsClose(DiskExtent *e)
{
   ParallelsSparseExtent *p = Of(e);
   AIOMgr_Close(p->handle);
   FreeExtent(p);
   return DISKLIBERR_SUCCESS;
}

// Tells the link, run by run, whether this image holds the sectors or they must come from
// elsewhere; no data is read here. Once past the range check it consumes iov, whereas on the error
// return iov still belongs to the link.
DiskLibError
ParallelsMap(DiskExtent *e, DiskLink *link, void *callerData, IOVector *iov,
             DiskLinkIOToken *token, void *hook, uint32 flags)
{
   ParallelsSparseExtent *p = Of(e);
   if (!InTable(p, iov)) {
      /* Nothing handed back yet: the link completes the piece with this error. */
      Log(TAG "\"%s\" : request at sector %Lu (%Lu sectors) lies beyond the block table.\n",
          p->path, (unsigned long long)iov->startSector, (unsigned long long)iov->numSectors);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_OUTOFRANGE);
   }
   DiskChain *chain = (DiskChain *)callerData;
   uint32 spb = p->h.sectorsPerBlock;
   while (iov->numSectors > 0) {
      SectorType sector = iov->startSector;
      uint32 block = (uint32)(sector / spb);
      // Cuts at the block boundary, because neighbouring blocks may differ in presence and in file
      // position. With 63 sectors per block, a request for 100 sectors at sector 100 gives runs of
      // 26, 63 and 11.
      SectorType n = MIN((SectorType)(spb - sector % spb), iov->numSectors);
      uint32 disposition = p->blockTable[block] == 0 ? DISKLINK_DISPOSITION_NOT_PRESENT
                                                     : DISKLINK_DISPOSITION_HERE;
      // The loop ends because the split takes n sectors off the front of iov, moving its start
      // forward and its count down.
      IOVector *run = IOV_Split(iov, n, 512);
      link->ops->returnIO(link, chain, &p->header, run, token, disposition, hook, flags);
   }
   // All sectors have been split off by now, so only the empty remainder is released; the runs
   // went to returnIO.
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

// Each outcome, refusals included, is reported through the token, so the return value is ASYNC
// throughout. The byte counts of the pieces add up to those of the request, which lets the token
// account for all of it.
DiskLibError
ParallelsRWv(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   ParallelsSparseExtent *p = Of(e);
   if (!iov->read) {
      DiskLink_RequestDone(token, iov->numBytes, DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY));
      return DISKLIBERR_ASYNC;
   }
   if (!InTable(p, iov)) {
      DiskLink_RequestDone(token, iov->numBytes, DISKLIB_MAKE_ERROR(DISKLIBERR_OUTOFRANGE));
      return DISKLIBERR_ASYNC;
   }
   /* The caller keeps its vector: split a copy of our own. */
   IOVector *rest = IOV_Duplicate(iov);
   uint32 spb = p->h.sectorsPerBlock;
   while (rest->numSectors > 0) {
      SectorType sector = rest->startSector;
      uint32 block = (uint32)(sector / spb);
      uint32 off = (uint32)(sector % spb);
      SectorType n = MIN((SectorType)(spb - off), rest->numSectors);
      IOVector *run = IOV_Split(rest, n, 512);
      uint32 entry = p->blockTable[block];
      if (entry == 0) {
         /* Only a piece that skipped the map gets here: nothing is stored for it. */
         IOV_Zero(run);
         DiskLink_RequestDone(token, run->numBytes, DISKLIBERR_SUCCESS);
      } else {
         DiskLinkSafeQueueRecord *rec = DiskLinkQueueRecord_New(token, run->numBytes);
         // The block's file sector plus the offset within the block, widened before the
         // multiplication by 512. For sector 100, 63 sectors per block and entry 200, the offset
         // is 37, so the read starts at file sector 237, byte 121344.
         AIOMgrError r = AIOMgr_Queue(p->handle, run->entries, run->numEntries, FALSE,
                                      ((uint64)entry + off) * 512, run->numBytes, NULL,
                                      DiskLinkSafeQueueCB, rec);
         if (!AIOMGR_IsSuccess(r)) {
            // A request that was not accepted is completed by hand with its error, so that its
            // record and byte count are not left outstanding on the token.
            DiskLinkSafeQueueCB(rec, NULL, 0, r);
         }
      }
      IOV_Free(run);
   }
   IOV_Free(rest);
   return DISKLIBERR_ASYNC;
}

DiskLibError
ParallelsGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   ParallelsSparseExtent *p = Of(e);
   DiskLibExtentInfo *info = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   info->fileName = Util_SafeStrdup(p->path);
   info->capacity = p->h.diskSize;
   // Counts stored blocks only, without header and table: 10 blocks of 63 sectors give 322560
   // bytes.
   info->fileSize = (uint64)p->allocatedBlocks * p->h.sectorsPerBlock * 512;
   info->type = EXTENT_PARALLELS_SPARSE;
   info->grainSize = 0;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Makes up descriptor values for an image that has no text descriptor. Sizes and geometry come
// from the header, while the ids, versions and adapter type are fixed.
DiskLibError
ParallelsGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out)
{
   ParallelsSparseExtent *p = Of(e);
   ExtentDescriptorParams *d = (ExtentDescriptorParams *)Util_SafeCalloc(1, sizeof *d);
   d->capacity = p->h.diskSize;
   d->memberSize = p->h.diskSize;
   d->cid = 1;
   d->toolsVersion = 1;
   d->hwVersion = 7;
   d->adapterType = ADAPTER_BUSLOGIC;
   if (p->bundleMember) {
      d->numMembers = p->numMembers;
      d->memberIndex = p->memberIndex;
   } else {
      d->numMembers = 1;
      d->memberIndex = 0;
   }
   // Parent name and geometry share a union, so exactly one is filled in and hasParent tells the
   // reader which. It stays FALSE from the zeroed allocation in the geometry case.
   if (p->bundleMember && p->parentFileName != NULL) {
      d->hasParent = TRUE;
      d->u.parent.parentFileName = Util_SafeStrdup(p->parentFileName);
   } else {
      d->u.geo.cylinders = p->h.cylinders;
      d->u.geo.heads = p->h.heads;
      // A block is one track long, so the block size doubles as the sectors per track.
      d->u.geo.sectors = p->h.sectorsPerBlock;
   }
   *out = d;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ParallelsSetDescriptorParams(DiskExtent *e, const ExtentDescriptorParams *d)
{
   ParallelsSparseExtent *p = Of(e);
   p->numMembers = d->numMembers;
   p->memberIndex = d->memberIndex;
   // Without hasParent an earlier parent name is kept; with hasParent and a NULL name it is
   // cleared.
   if (d->hasParent) {
      // Copied before the old name is freed, so d may point at the extent's own string.
      char *copy = d->u.parent.parentFileName != NULL
                      ? Util_SafeStrdup(d->u.parent.parentFileName) : NULL;
      free(p->parentFileName);
      p->parentFileName = copy;
   }
   return DISKLIBERR_SUCCESS;
}

// The extent writes nothing, so there is no data of its own to flush; the result is that of the
// wait on the handle.
Bool
ParallelsSync(DiskExtent *e)
{
   return AIOMgr_Wait(Of(e)->handle, 0, 0);
}

// Sets a bit for each chunk that holds at least one sector of a stored block. Chunks are counted
// in the link's sectors, hence the addition of firstSector.
DiskLibError
ParallelsAllocationMap(DiskExtent *e, uint64 chunk, BitVector *blocks, uint64 *count)
{
   ParallelsSparseExtent *p = Of(e);
   *count = 0;
   // The chunk size is a divisor below.
   if (chunk == 0) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint64 spb = p->h.sectorsPerBlock;
   /* Only the sectors this extent stands for in the link: the caller sized the vector so. */
   uint64 covered = p->length != 0 ? p->length : p->h.diskSize;
   covered = MIN(covered, TableSectors(p));
   // Stopping at blocks that start before covered keeps the clipped last sector below from falling
   // before the first.
   for (uint32 b = 0; b < p->h.numEntries && (uint64)b * spb < covered; b++) {
      if (p->blockTable[b] == 0) {
         continue;
      }
      uint64 first = p->firstSector + (uint64)b * spb;
      // Inclusive, and clipped for a final block that is only partly covered. With firstSector 0,
      // 63 sectors per block and chunks of 128, block 2 spans sectors 126 to 188 and marks chunks
      // 0 and 1; if covered is 150, it ends at 149.
      uint64 last = p->firstSector + MIN((uint64)(b + 1) * spb, covered) - 1;
      for (uint64 c = first / chunk; c <= last / chunk; c++) {
         BitVector_Set(blocks, (uint32)c);
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Whether the path's name ends in "." and exactly the given extension. */
bool
HasExtension(const char *path, const char *ext)
{
   // The dot is looked for after the last slash only, so a directory called "a.hds" does not give
   // its files that extension.
   const char *slash = strrchr(path, '/');
   const char *base = slash != NULL ? slash + 1 : path;
   const char *dot = strrchr(base, '.');
   return dot != NULL && strcmp(dot + 1, ext) == 0;
}

bool
IsRegularFile(const char *path)
{
   struct stat st;
   return Posix_Stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

extern "C" {

// Judges by name and neighbour alone, without reading the image: a regular ".hds" file with the
// XML descriptor in the same directory.
Bool
ParallelsSparseExtentProbeBundle(const char *path)
{
   if (path == NULL || !IsRegularFile(path) || !HasExtension(path, "hds")) {
      return FALSE;
   }
   const char *slash = strrchr(path, '/');
   // The slash is kept, so "/vm/d.hds" leads to "/vm/DiskDescriptor.xml". A bare file name is
   // looked up in the current directory.
   std::string xml = slash == NULL ? std::string(PARALLELS_BUNDLE_DESCRIPTOR)
                                   : std::string(path, (size_t)(slash - path + 1)) +
                                        PARALLELS_BUNDLE_DESCRIPTOR;
   return File_Exists(xml.c_str());
}

// Goes by file type and extension only; the contents are not examined.
Bool
ParallelsSparseExtentProbeFlat(const char *path)
{
   return path != NULL && IsRegularFile(path) && HasExtension(path, "hdd");
}

// Leaves the handle open for the caller and checks only the magic and the block count; the table
// itself is examined at open.
Bool
ParallelsSparseExtentProbe(AIOHandle *h)
{
   uint8 *buf = (uint8 *)DiskExtentAlignedZalloc(HEADER_SIZE);
   bool ok = AIOMGR_IsSuccess(DiskExtentSyncIO(h, buf, HEADER_SIZE, 0, FALSE));
   // Harmless after a failed read, since the buffer started zeroed and ok is tested before any
   // field is used.
   Header hdr = ParseHeader(buf);
   free(buf);
   if (!ok || !hdr.magicOk) {
      return FALSE;
   }
   // An unsplit image has one block per track, so 16 heads and 1000 cylinders must come with 16000
   // entries. The product is taken in 64 bits so that a wrapped value cannot match by accident.
   uint64 expected = (uint64)hdr.heads * hdr.cylinders;
   if (expected != hdr.numEntries) {
      Log(TAG "Parallels 2.x sparse disk seems to be split. Expected blocks =%u "
          "numBlocks=%u \n", (uint32)expected, hdr.numEntries);
      return FALSE;
   }
   return TRUE;
}

// Initialised by position, so the entries must keep the member order of DiskExtentInterface.
// Operations without a Parallels version use the shared defaults.
const DiskExtentInterface parallelsSparseExtentInterface = {
   "parallelsSprase",
   ParallelsOpen, ParallelsClose, ParallelsMap, ParallelsRWv,
   DiskExtentDefaultValidateCreate, DiskExtentDefaultSpaceForCreate, DiskExtentDefaultCreate,
   DiskExtentDefaultDescribeCreate, DiskExtentDefaultDescribe,
   DiskExtentDefaultEmbeddedDescSector,
   ParallelsGetInfo, DiskExtentDefaultSetFileName,
   DiskExtentDefaultFragmentation, DiskExtentDefaultDefragment, DiskExtentDefaultShrink,
   DiskExtentDefaultUsedSectors, DiskExtentDefaultCheck, DiskExtentDefaultRepair,
   DiskExtentDefaultFreeCheckResult, ParallelsGetDescriptorParams,
   ParallelsSetDescriptorParams,
   ParallelsSync, DiskExtentDefaultIOMode, DiskExtentDefaultPeriodicFlush,
   DiskExtentDefaultInvalidate, ParallelsAllocationMap,
};

} // extern "C"

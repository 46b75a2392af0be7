/*
 * VHD files as extents: "vpcSparse" serves dynamic and differencing files (block
 * allocation table, per-block sector bitmaps, growth at the trailing footer), "vpcFlat"
 * serves fixed files (data from offset 0, footer at the end). Neither creates files.
 *
 * Every integer of the footer, the dynamic header and the table is big-endian on disk.
 * The table is kept in file order; bitmaps are cached per block from their first use
 * until the extent is closed.
 */
#define ZV_SOURCE_FILE "lib/disklib/vhdExtent"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <list>
#include <string>
#include <vector>

#include "bitVector.h"
#include "diskGeo.h"
#include "diskLibPending.h"
#include "diskLink.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

namespace {

// This value reads the same in either byte order, so table entries can be compared with it and set
// to it without a swap.
constexpr uint32 BAT_FREE = 0xFFFFFFFFu;
constexpr size_t FOOTER_SIZE = 512;
constexpr size_t HEADER_SIZE = 1024;
constexpr size_t HEADER_BUF_SIZE = FOOTER_SIZE + HEADER_SIZE;
constexpr uint32 DISK_FIXED = 2;
constexpr uint32 DISK_DYNAMIC = 3;
constexpr uint32 DISK_DIFFERENCING = 4;

// Builds the value byte by byte, so the pointer needs no alignment and the host's byte order
// doesn't matter. The casts come before the shifts because a byte promoted to int and shifted left
// by 24 could reach the sign bit. The bytes 00 20 00 00 give 0x200000.
inline uint32
Be32(const uint8 *p)
{
   return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
}

inline uint64
Be64(const uint8 *p)
{
   return ((uint64)Be32(p) << 32) | Be32(p + 4);
}

// The swap is unconditional, so this is right for a little-endian host. It is its own inverse,
// which is why the same helper also turns a stored table entry back into a usable sector number.
inline uint32
ToBe32(uint32 v)
{
   return __builtin_bswap32(v);
}

/* The footer fields the extents use, in host order. */
struct Footer {
   bool cookieOk;
   uint64 currentSize;
   uint32 diskType;
};

// Copies values out of the buffer, so a caller may free the buffer before it looks at the result.
// Nothing is rejected here: a wrong cookie just leaves cookieOk false, and the other fields then
// carry no meaning.
Footer
ParseFooter(const uint8 *f)
{
   Footer r;
   r.cookieOk = memcmp(f, "conectix", 8) == 0;
   r.currentSize = Be64(f + 48);
   r.diskType = Be32(f + 60);
   return r;
}

// tableOffset and blockSize are in bytes, while maxEntries counts 4-byte table entries. Like the
// footer fields, they mean something only when cookieOk is set.
struct DynHeader {
   bool cookieOk;
   uint64 tableOffset;
   uint32 maxEntries;
   uint32 blockSize;
};

DynHeader
ParseHeader(const uint8 *h)
{
   DynHeader r;
   r.cookieOk = memcmp(h, "cxsparse", 8) == 0;
   r.tableOffset = Be64(h + 16);
   r.maxEntries = Be32(h + 28);
   r.blockSize = Be32(h + 32);
   return r;
}

/* Completion of a queued request whose whole length must arrive. */
DiskLibError
CompletionResult(uint64 bytes, uint64 want, AIOMgrError err)
{
   if (!AIOMGR_IsSuccess(err)) {
      return DiskLib_ErrorFromAIO(err);
   }
   if (bytes != want) {
      return DiskLib_ErrorFromAIO(AIOMgr_MakeError(AIOMGR_ERROR_EOF, 0));
   }
   return DISKLIBERR_SUCCESS;
}

/* File name of an extent line: the text between its first and last double quote. */
const char *
QuotedName(const char *text, std::string *name)
{
   // The text ' "d.vhd" ' yields d.vhd. With a single quote both searches stop at the same
   // character, which is the second failure. The function returns NULL on success and otherwise a
   // constant message for the log, leaving *name untouched.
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

std::string
JoinPath(const char *dir, const std::string &name)
{
   if (dir != NULL && dir[0] != '\0' && !File_IsFullPath(name.c_str()) &&
       name.compare(0, 7, "http://") != 0) {
      return std::string(dir) + "/" + name;
   }
   return name;
}

AIOMgrError
OpenWithFallback(const std::string &path, uint32 openFlags, const char *tag, AIOHandle **h)
{
   const char *mgr = path.compare(0, 7, "http://") == 0 ? diskLibMiscOptions.remoteAIOMgr
                     : (openFlags & DISKLIB_OPEN_BUFFERED) ? diskLibMiscOptions.bufferedAIOMgr
                                                           : diskLibMiscOptions.unbufferedAIOMgr;
   uint32 access = DiskLib_OpenFlagsToAIO(openFlags) | FILEIO_OPEN_ACCESS_READ;
   AIOMgrError aio = AIOMgr_Open(h, path.c_str(), access, FILEIO_OPEN, mgr);
   // The second attempt is skipped when the configured manager already was "Simple", as it would
   // repeat the same open. When both attempts fail, the caller gets the error of the second one.
   if (!AIOMGR_IsSuccess(aio) && strcasecmp(mgr, "Simple") != 0) {
      Warning("%s: Opening unbuffered failed; trying Simple\n", tag);
      aio = AIOMgr_Open(h, path.c_str(), access, FILEIO_OPEN, "Simple");
   }
   return aio;
}

/* Reads the trailing footer: the last 512 bytes, or 511 when the size is not a multiple. */
AIOMgrError
ReadTrailingFooter(AIOHandle *h, uint8 *footer, uint64 *fileSize)
{
   AIOMgrError aio = AIOMgr_GetSize(h, fileSize);
   if (!AIOMGR_IsSuccess(aio)) {
      return aio;
   }
   // This test also keeps the offset below from wrapping: *fileSize - len is unsigned, and a
   // 300-byte file would otherwise give a huge offset.
   if (*fileSize < FOOTER_SIZE) {
      return AIOMgr_MakeError(AIOMGR_ERROR_EOF, 0);
   }
   // With a 511-byte footer the last byte of the buffer isn't read, and clearing the buffer makes
   // it zero instead of leftover data.
   memset(footer, 0, FOOTER_SIZE);
   // A size of 2560 reads 512 bytes at 2048. A size of 2559 isn't a multiple of 512, so 511 bytes
   // are read, again at 2048.
   size_t len = (*fileSize % 512) == 0 ? FOOTER_SIZE : FOOTER_SIZE - 1;
   return DiskExtentSyncIO(h, footer, len, *fileSize - len, FALSE);
}

/*
 * Geometry of a capacity as VHD files compute it (cylinders x heads x sectors per track).
 */
void
VpcGeometry(SectorType capacity, uint32 *cyl, uint32 *heads, uint32 *spt)
{
   uint64 cap = MIN(capacity, (uint64)65535 * 16 * 255);
   uint64 cth;
   uint32 h, s;
   if (cap >= (uint64)65535 * 16 * 63) {
      s = 255;
      h = 16;
      cth = cap / s;
   } else {
      s = 17;
      cth = cap / s;
      h = (uint32)((cth + 1023) / 1024);
      if (h < 4) {
         h = 4;
      }
      // For 2097152 sectors the first try gives 121 heads, so 31 sectors per track are tried. cth
      // is then 67650, still at least 16 * 1024, so the next test moves on to 63, which ends at
      // 2080 cylinders with 16 heads.
      if (cth >= (uint64)h * 1024 || h > 16) {
         s = 31;
         h = 16;
         cth = cap / s;
      }
      if (cth >= (uint64)h * 1024) {
         s = 63;
         h = 16;
         cth = cap / s;
      }
   }
   *cyl = (uint32)(cth / h);
   *heads = h;
   *spt = s;
}

/* ---- vpcSparse ---- */

struct VpcSparseExtent;

/* A piece of a request waiting for a bitmap load or an allocation. */
struct Waiter {
   // Selects the function that resumes the piece: SparseMap when true, SparseRWv when false. The
   // link, hook and flags matter only to the map and are left empty for the other kind.
   bool isMap;
   DiskLink *link;
   DiskChain *chain;
   // Owned by the waiter. The function that resumes it frees it, or FailWaiters does when the
   // piece is given up.
   IOVector *iov;
   DiskLinkIOToken *token;
   void *hook;
   uint32 flags;
};

// The cached bitmap of one block. It is put into its cache slot before the bits have arrived, so
// that a second request for the same block joins the waiters instead of starting another read.
struct BitmapItem {
   uint8 *bits = nullptr;
   bool loaded = false;
   uint32 pins = 0;
   std::vector<Waiter> waiters;
};

// A block whose first write is still on its way to the file. It spans the whole block and not just
// the written sectors, because the growth write puts zeros over all the others: a separate write
// into the same block that finished earlier could be wiped out.
struct Allocation {
   SectorType start;
   SectorType length;
   // Reads and writes that hit the block meanwhile. SparseRWv adds them, and GrowthWriteDone runs
   // them whether the growth worked or not.
   std::vector<Waiter> deferred;
};

struct SparseState {
   std::vector<BitmapItem *> cache;     /* one slot per table entry */
   std::list<Allocation *> allocations; /* newest first */
   std::string parentName;
};

// The header has to stay the first member, because Sparse() casts between the two pointer types.
// The C++ containers live behind the state pointer, since this struct comes from DiskExtent_Alloc
// and is released with free(), so no constructor or destructor runs for members placed here
// directly.
struct VpcSparseExtent {
   DiskExtent header;
   AIOHandle *handle;
   char *path;
   char *dir;
   // The sector of the trailing footer, which is where the next block will start. AllocateBlock
   // moves it forward as soon as it places a block, before the write has finished.
   uint64 nextFreeSector;
   SectorType firstSector;
   uint8 *headerBuf;                    /* footer then dynamic header, as read */
   uint32 openFlags;
   SectorType capacity;
   uint8 *rawFooter;                    /* written behind every new block */
   uint32 diskType;
   uint32 sectorsPerBlock;
   // On-disk size of one block's bitmap, rounded up to whole sectors. It may be larger than the
   // block has bits for.
   uint32 bitmapBytes;
   uint32 numEntries;
   uint32 *bat;                         /* big-endian entries */
   uint64 tableOffset;
   SparseState *state;
};

inline VpcSparseExtent *
Sparse(DiskExtent *e)
{
   return (VpcSparseExtent *)e;
}

inline uint32
BitmapSectors(const VpcSparseExtent *v)
{
   return v->bitmapBytes / 512;
}

// The highest bit of a byte stands for the lowest sector. Sector 100 is in byte 12 and needs a
// shift of 3, so its mask is 0x08.
inline bool
TestBit(const uint8 *bits, uint32 s)
{
   return (bits[s / 8] >> (7 - s % 8)) & 1;
}

inline void
SetBits(uint8 *bits, uint32 from, uint32 count)
{
   for (uint32 s = from; s < from + count; s++) {
      bits[s / 8] |= (uint8)(0x80 >> (s % 8));
   }
}

/* Header check: the footer copy at 0 and the dynamic header at 512. */
DiskLibError
LoadHeader(AIOHandle *h, uint8 **header, uint8 *rawFooter)
{
   *header = NULL;
   uint64 size = 0;
   AIOMgrError aio = AIOMgr_GetSize(h, &size);
   if (!AIOMGR_IsSuccess(aio)) {
      return DiskLib_ErrorFromAIO(aio);
   }
   if (size < HEADER_BUF_SIZE) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint8 *buf = (uint8 *)DiskExtentAlignedZalloc(HEADER_BUF_SIZE);
   aio = DiskExtentSyncIO(h, buf, HEADER_BUF_SIZE, 0, FALSE);
   if (!AIOMGR_IsSuccess(aio)) {
      free(buf);
      return DiskLib_ErrorFromAIO(aio);
   }
   // Takes the footer copy from the start of the file. VpcSparseOpen keeps these bytes unchanged,
   // and they are what later gets written behind each new block.
   if (rawFooter != NULL) {
      memcpy(rawFooter, buf, FOOTER_SIZE);
   }
   Footer f = ParseFooter(buf);
   DynHeader d = ParseHeader(buf + FOOTER_SIZE);
   bool ok = f.cookieOk && (f.diskType == DISK_DYNAMIC || f.diskType == DISK_DIFFERENCING) &&
             d.cookieOk;
   if (ok && d.blockSize != 0x200000 && d.blockSize != 0x80000) {
      Log("DISKLIB-VPCSPARSE: %x (%u) is not a valid block size \n", d.blockSize, d.blockSize);
      ok = false;
   }
   if (!ok) {
      free(buf);
      return DISKLIBERR_SUCCESS;
   }
   *header = buf;
   return DISKLIBERR_SUCCESS;
}

void SparseMap(VpcSparseExtent *v, DiskLink *link, DiskChain *chain, IOVector *iov,
               DiskLinkIOToken *token, void *hook, uint32 flags);
void SparseRWv(VpcSparseExtent *v, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token);

// The vector is taken by value because a resumed piece may start new loads or allocations and
// change the lists it came from. A piece may also end up waiting again; its vector passes to the
// function called here.
void
RunWaiters(VpcSparseExtent *v, std::vector<Waiter> waiters)
{
   for (Waiter &w : waiters) {
      if (w.isMap) {
         SparseMap(v, w.link, w.chain, w.iov, w.token, w.hook, w.flags);
      } else {
         SparseRWv(v, w.chain, w.iov, w.token);
      }
   }
}

// Nothing resumes these pieces, so their bytes are reported on the token as failed and their
// vectors are freed here.
void
FailWaiters(std::vector<Waiter> waiters, DiskLibError err)
{
   for (Waiter &w : waiters) {
      DiskLink_RequestDone(w.token, w.iov->numBytes, err);
      IOV_Free(w.iov);
   }
}

struct BitmapLoad {
   VpcSparseExtent *v;
   uint32 block;
   Waiter first;
};

// Resumes the request that started the load first, then those that joined later, in order of
// arrival. The item's state has to be settled before any of them runs: a piece that still found
// the block loading would add itself to a list that this callback has already emptied.
void
BitmapLoadDone(void *data, void *, uint64 bytes, AIOMgrError aio)
{
   BitmapLoad *ld = (BitmapLoad *)data;
   VpcSparseExtent *v = ld->v;
   BitmapItem *item = v->state->cache[ld->block];
   DiskLibError err = CompletionResult(bytes, v->bitmapBytes, aio);
   item->pins--;
   std::vector<Waiter> waiters;
   waiters.push_back(ld->first);
   waiters.insert(waiters.end(), item->waiters.begin(), item->waiters.end());
   item->waiters.clear();
   // The waiters were copied out above, so the item can be deleted before they are failed. With
   // the slot empty, the block counts as not cached again.
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-VPCSPARSE: \"%s\" : failed to load CM cache entry %d.\n", v->path,
          (int)ld->block);
      /* Forget the item so that a later request tries again. */
      v->state->cache[ld->block] = nullptr;
      free(item->bits);
      delete item;
      delete ld;
      FailWaiters(waiters, err);
      return;
   }
   item->loaded = true;
   delete ld;
   RunWaiters(v, waiters);
}

/* Starts loading a block's bitmap; the waiter runs again once it is loaded. */
void
LoadBitmap(VpcSparseExtent *v, uint32 block, const Waiter &w)
{
   BitmapItem *item = new BitmapItem;
   item->bits = (uint8 *)DiskExtentAlignedZalloc(v->bitmapBytes);
   item->pins = 1;
   // The slot is filled before the read is queued, because the completion looks the item up there
   // and may run inside the queueing call.
   v->state->cache[block] = item;
   BitmapLoad *ld = new BitmapLoad{v, block, w};
   struct iovec io = {item->bits, v->bitmapBytes};
   AIOMgrError aio = AIOMgr_Queue(v->handle, &io, 1, FALSE,
                                  (uint64)ToBe32(v->bat[block]) * 512, v->bitmapBytes, NULL,
                                  BitmapLoadDone, ld);
   // A request that couldn't be queued gets no callback, so the callback is called by hand. It
   // then frees the load record and fails the waiter on the same path as a read error.
   if (!AIOMGR_IsSuccess(aio)) {
      BitmapLoadDone(ld, NULL, 0, aio);
   }
}

/* Block state: 0 unallocated, 1 not cached, 2 loading, 3 loaded. */
int
BlockState(VpcSparseExtent *v, uint32 block)
{
   if (v->bat[block] == BAT_FREE) {
      return 0;
   }
   BitmapItem *item = v->state->cache[block];
   if (item == nullptr) {
      return 1;
   }
   return item->loaded ? 3 : 2;
}

/* Sectors from `first` on in the block whose bit equals the first's, at most `max`. */
uint32
EqualRun(const uint8 *bits, uint32 first, uint32 max)
{
   bool b = TestBit(bits, first);
   uint32 n = 1;
   while (n < max && TestBit(bits, first + n) == b) {
      n++;
   }
   return n;
}

/* Whether a request may touch sectors [start, start + n). */
Allocation *
OverlappingAllocation(VpcSparseExtent *v, SectorType start, SectorType n)
{
   for (Allocation *a : v->state->allocations) {
      if (MAX(a->start, start) < MIN(a->start + a->length, start + n)) {
         return a;
      }
   }
   return nullptr;
}

// Cuts the request into runs that share one answer and reports each through returnIO. A run ends
// at a block boundary or where the bitmap bit changes. Pieces whose bitmap isn't in memory are set
// aside, and the loop goes on with the rest, so answers can come out of order. The function owns
// iov and frees what is left of it.
void
SparseMap(VpcSparseExtent *v, DiskLink *link, DiskChain *chain, IOVector *iov,
          DiskLinkIOToken *token, void *hook, uint32 flags)
{
   while (iov->numSectors > 0) {
      SectorType sector = iov->startSector;
      uint32 block = (uint32)(sector / v->sectorsPerBlock);
      uint32 off = (uint32)(sector % v->sectorsPerBlock);
      SectorType n = MIN((SectorType)(v->sectorsPerBlock - off), iov->numSectors);
      int state = BlockState(v, block);
      if (state == 0) {
         // No bitmap exists for a free block, so the whole piece up to the block's end gets one
         // answer. It is "not present" for dynamic files too, not just for differencing ones.
         IOVector *run = IOV_Split(iov, n, 512);
         link->ops->returnIO(link, chain, &v->header, run, token,
                             DISKLINK_DISPOSITION_NOT_PRESENT, hook, flags);
      } else if (state == 3) {
         const uint8 *bits = v->state->cache[block]->bits;
         n = EqualRun(bits, off, (uint32)n);
         // A clear bit inside an allocated block depends on the file type: a differencing file
         // passes the sectors on as not present, so a parent can supply them, while a dynamic file
         // reports them as zeros.
         uint32 disposition = TestBit(bits, off) ? DISKLINK_DISPOSITION_HERE
                              : v->diskType == DISK_DIFFERENCING
                                 ? DISKLINK_DISPOSITION_NOT_PRESENT
                                 : DISKLINK_DISPOSITION_ZERO;
         IOVector *run = IOV_Split(iov, n, 512);
         link->ops->returnIO(link, chain, &v->header, run, token, disposition, hook, flags);
      } else {
         Waiter w = {true, link, chain, IOV_Split(iov, n, 512), token, hook, flags};
         if (state == 1) {
            LoadBitmap(v, block, w);
         } else {
            v->state->cache[block]->waiters.push_back(w);
         }
      }
   }
   IOV_Free(iov);
}

// Context of a bitmap write. The bytes field is both the length expected and the amount credited
// to the token, so it has to match what SparseRWv added to bytesRemaining.
struct QueueDone {
   VpcSparseExtent *v;
   DiskLinkIOToken *token;
   uint64 bytes;
   uint32 block;
   // A private copy of the bitmap. The cached bits may gain further sectors while this write is in
   // progress, and its buffer must not change under it.
   uint8 *copy;
};

void
BitmapWriteDone(void *data, void *, uint64 bytes, AIOMgrError aio)
{
   QueueDone *q = (QueueDone *)data;
   DiskLibError err = CompletionResult(bytes, q->bytes, aio);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-VPCSPARSE: \"%s\" : Failed to write CM %d. Requested %Lu byte(s), "
          "returned %Lu byte(s). %s (%d).\n",
          q->v->path, (int)q->block, (unsigned long long)q->bytes, (unsigned long long)bytes,
          AIOMgr_Err2String(aio), (int)aio);
   }
   DiskLink_RequestDone(q->token, q->bytes, err);
   free(q->copy);
   delete q;
}

// Carries one growth through its two writes: first the block with its footer, then the table. The
// token is completed after the second one, or after the first if that fails.
struct Growth {
   VpcSparseExtent *v;
   DiskLinkIOToken *token;
   uint64 runBytes;
   uint32 block;
   // The footer's sector before this block was placed; UndoGrowth needs it because
   // v->nextFreeSector has already moved on.
   uint64 oldNextFree;
   Allocation *alloc;
   // Kept here and not on the stack so that the list outlives AllocateBlock and the freeing of the
   // run. The data entries point into the caller's buffers, which must stay valid until the write
   // is done.
   std::vector<struct iovec> entries;
   uint8 *table;
};

// Last step of a growth. The write that caused it is reported as done only here, because until the
// table is in the file nothing there points to the new block. The memory copy of the table keeps
// the entry even if this write fails.
void
TableWriteDone(void *data, void *, uint64 bytes, AIOMgrError aio)
{
   Growth *g = (Growth *)data;
   uint64 want = (uint64)g->v->numEntries * 4;
   DiskLibError err = CompletionResult(bytes, want, aio);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-VPCSPARSE: \"%s\" : failed to write BAT to VHD disk. %Lu byte(s) "
          "processed. %s (%d).\n",
          g->v->path, (unsigned long long)bytes, AIOMgr_Err2String(aio), (int)aio);
   }
   DiskLink_RequestDone(g->token, g->runBytes, err);
   free(g->table);
   delete g;
}

/*
 * A failed growth write leaves the file as it was only if we undo it: the table entry
 * goes back to free, the next-free sector back to the old footer (unless a later block
 * was already placed behind this one), and the footer, which the failed write may have
 * overwritten in part, is written again where it was and the file cut behind it.
 */
void
UndoGrowth(Growth *g)
{
   VpcSparseExtent *v = g->v;
   // The entry and the cache slot are both cleared before the waiters run at the end, so they find
   // a free block and not an item that is about to be deleted.
   v->bat[g->block] = BAT_FREE;
   BitmapItem *item = v->state->cache[g->block];
   v->state->cache[g->block] = nullptr;
   uint64 blockSectors = BitmapSectors(v) + v->sectorsPerBlock;
   // Example with 2 MiB blocks: the footer was at sector 4 and the block takes 1 + 4096 sectors,
   // so the next free sector became 4101. If it still is 4101, it goes back to 4. If another
   // growth has moved it to 8198, it is left alone.
   if (v->nextFreeSector == g->oldNextFree + blockSectors) {
      v->nextFreeSector = g->oldNextFree;
      uint64 footerAt = g->oldNextFree * 512;
      if (!AIOMGR_IsSuccess(
             DiskExtentSyncIO(v->handle, v->rawFooter, FOOTER_SIZE, footerAt, TRUE)) ||
          !AIOMGR_IsSuccess(AIOMgr_SetSize(v->handle, footerAt + FOOTER_SIZE))) {
         Log("DISKLIB-VPCSPARSE: \"%s\" : could not restore the footer after a failed "
             "growth.\n", v->path);
      }
   }
   /* Whoever waited on the bitmap of this block sees it unallocated again. */
   std::vector<Waiter> waiters = item->waiters;
   free(item->bits);
   delete item;
   RunWaiters(v, waiters);
}

// Second step of a growth, also called by hand when the write couldn't be queued. For a 2 MiB
// block it expects 1 + 4096 + 1 sectors, which is 2098176 bytes; anything less counts as failure.
void
GrowthWriteDone(void *data, void *, uint64 bytes, AIOMgrError aio)
{
   Growth *g = (Growth *)data;
   VpcSparseExtent *v = g->v;
   uint64 want = ((uint64)BitmapSectors(v) + v->sectorsPerBlock + 1) * 512;
   DiskLibError err = CompletionResult(bytes, want, aio);
   BitmapItem *item = v->state->cache[g->block];
   item->pins--;
   std::vector<Waiter> waiters;
   waiters.swap(item->waiters);

   // The allocation must leave the list before the deferred pieces run. Otherwise SparseRWv would
   // find it again and put them back on the object deleted here.
   v->state->allocations.remove(g->alloc);
   std::vector<Waiter> deferred;
   deferred.swap(g->alloc->deferred);
   delete g->alloc;
   g->alloc = nullptr;

   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-VPCSPARSE: \"%s\" : failed to grow disk: %s (%d).\n", v->path,
          AIOMgr_Err2String(aio), (int)aio);
      item->waiters = waiters;
      UndoGrowth(g);
      DiskLink_RequestDone(g->token, g->runBytes, err);
      // On failure the growth record ends here. On success it stays alive for the table write, and
      // TableWriteDone deletes it.
      delete g;
      /* Deferred writes try a fresh allocation of their own. */
      RunWaiters(v, deferred);
      return;
   }
   RunWaiters(v, deferred);
   g->table = (uint8 *)DiskExtentAlignedZalloc((size_t)v->numEntries * 4);
   // The whole table is written from a copy, because another allocation may change v->bat while
   // this write is in progress.
   memcpy(g->table, v->bat, (size_t)v->numEntries * 4);
   struct iovec io = {g->table, (size_t)v->numEntries * 4};
   AIOMgrError r = AIOMgr_Queue(v->handle, &io, 1, TRUE, v->tableOffset, io.iov_len, NULL,
                                TableWriteDone, g);
   if (!AIOMGR_IsSuccess(r)) {
      TableWriteDone(g, NULL, 0, r);
   }
   RunWaiters(v, waiters);
}

// Places the block where the footer is now and writes bitmap, data and a new footer in a single
// request. The run must be a write that lies within one block. The caller keeps ownership of the
// run and may free it on return, because its buffer pointers are copied into the growth record.
void
AllocateBlock(VpcSparseExtent *v, uint32 block, IOVector *run, DiskLinkIOToken *token)
{
   uint32 spb = v->sectorsPerBlock;
   uint32 off = (uint32)(run->startSector % spb);
   uint32 n = (uint32)run->numSectors;

   /* Table entries are 32-bit sector numbers: the file cannot grow past them. */
   if (v->nextFreeSector + BitmapSectors(v) + spb >= BAT_FREE) {
      DiskLink_RequestDone(token, run->numBytes, DISKLIB_MAKE_ERROR(DISKLIBERR_TOOBIGFORFS));
      return;
   }

   BitmapItem *item = new BitmapItem;
   item->bits = (uint8 *)DiskExtentAlignedZalloc(v->bitmapBytes);
   item->pins = 1;
   item->loaded = true;
   // From here on the block looks allocated and loaded to every other request. The allocation
   // registered next is what holds them back until the data is in the file.
   v->state->cache[block] = item;
   v->bat[block] = ToBe32((uint32)v->nextFreeSector);
   SetBits(item->bits, off, n);

   Allocation *a = new Allocation{(SectorType)block * spb, spb, {}};
   v->state->allocations.push_front(a);

   Growth *g = new Growth{v, token, run->numBytes, block, v->nextFreeSector, a, {}, nullptr};
   g->entries.push_back({item->bits, v->bitmapBytes});
   // The sectors around the data are written as zeros, so the block gets its full size at once.
   // For one sector at offset 100 of a 4096-sector block that is 51200 bytes in front, 512 of data
   // and 3995 sectors behind. Their bitmap bits stay clear, so a differencing file still shows its
   // parent there.
   if (off > 0) {
      VERIFY((uint64)off * 512 <= DISKLIB_ZERO_BUFFER_SIZE);
      g->entries.push_back({diskLibZeroBufferPtr, (size_t)off * 512});
   }
   uint64 left = run->numBytes;
   for (uint32 i = 0; i < run->numEntries && left > 0; i++) {
      // The last entry is clipped so that the data can't be longer than the run, which would push
      // the zeros and the footer out of place.
      size_t len = (size_t)MIN((uint64)run->entries[i].iov_len, left);
      g->entries.push_back({run->entries[i].iov_base, len});
      left -= len;
   }
   uint32 tail = spb - off - n;
   if (tail > 0) {
      VERIFY((uint64)tail * 512 <= DISKLIB_ZERO_BUFFER_SIZE);
      g->entries.push_back({diskLibZeroBufferPtr, (size_t)tail * 512});
   }
   g->entries.push_back({v->rawFooter, FOOTER_SIZE});

   // The offset and length are worked out before the free sector moves, since both belong to the
   // old position. After the move, nextFreeSector is the sector of the footer written by this very
   // request.
   uint64 offset = v->nextFreeSector * 512;
   uint64 length = ((uint64)BitmapSectors(v) + spb + 1) * 512;
   /* Advance first: the managers may complete inside the queueing call. */
   v->nextFreeSector += BitmapSectors(v) + spb;
   AIOMgrError r = AIOMgr_Queue(v->handle, g->entries.data(), (uint32)g->entries.size(), TRUE,
                                offset, length, NULL, GrowthWriteDone, g);
   if (!AIOMGR_IsSuccess(r)) {
      GrowthWriteDone(g, NULL, 0, r);
   }
}

// Carries out reads and writes, piece by piece within a block and within a run of equal bits. Each
// piece ends in one of four ways: zeros at once, a growth, a wait for a bitmap or an allocation,
// or I/O on the stored block. The function frees iov, so callers hand over a vector of their own.
void
SparseRWv(VpcSparseExtent *v, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   while (iov->numSectors > 0) {
      SectorType sector = iov->startSector;
      uint32 block = (uint32)(sector / v->sectorsPerBlock);
      uint32 off = (uint32)(sector % v->sectorsPerBlock);
      SectorType n = MIN((SectorType)(v->sectorsPerBlock - off), iov->numSectors);
      int state = BlockState(v, block);

      if (state == 0) {
         IOVector *run = IOV_Split(iov, n, 512);
         if (run->read) {
            /* Only a piece that skipped the map gets here: nothing is stored for it. */
            IOV_Zero(run);
            DiskLink_RequestDone(token, run->numBytes, DISKLIBERR_SUCCESS);
         } else {
            AllocateBlock(v, block, run, token);
         }
         IOV_Free(run);
         continue;
      }
      if (state == 1 || state == 2) {
         /* Pieces normally come through the map, which loads the bitmap first. */
         Waiter w = {false, NULL, chain, IOV_Split(iov, n, 512), token, NULL, 0};
         if (state == 1) {
            LoadBitmap(v, block, w);
         } else {
            v->state->cache[block]->waiters.push_back(w);
         }
         continue;
      }
      BitmapItem *item = v->state->cache[block];
      n = EqualRun(item->bits, off, (uint32)n);
      Allocation *a = OverlappingAllocation(v, sector, n);
      IOVector *run = IOV_Split(iov, n, 512);
      // Reads are held back as well as writes: the bitmap already marks the new sectors as stored,
      // but their data may not be in the file yet.
      if (a != nullptr) {
         a->deferred.push_back({false, NULL, chain, run, token, NULL, 0});
         continue;
      }
      // The table entry points at the bitmap, and the data follows it. With entry 4, a one-sector
      // bitmap and offset 100, the data is at sector 105, byte 53760.
      uint64 dataAt = ((uint64)ToBe32(v->bat[block]) + BitmapSectors(v) + off) * 512;
      bool stored = TestBit(item->bits, off);
      if (!stored && run->read) {
         IOV_Zero(run);
         DiskLink_RequestDone(token, run->numBytes, DISKLIBERR_SUCCESS);
         IOV_Free(run);
         continue;
      }
      if (!stored) {
         SetBits(item->bits, off, (uint32)n);
         // The token now also waits for the bitmap write. The bytes must be added before the data
         // is queued, because that request may complete inside the call and finish the token too
         // early.
         token->bytesRemaining += v->bitmapBytes;
      }
      DiskLinkSafeQueueRecord *rec = DiskLinkQueueRecord_New(token, run->numBytes);
      AIOMgrError r = AIOMgr_Queue(v->handle, run->entries, run->numEntries, !run->read, dataAt,
                                   run->numBytes, NULL, DiskLinkSafeQueueCB, rec);
      if (!AIOMGR_IsSuccess(r)) {
         DiskLinkSafeQueueCB(rec, NULL, 0, r);
      }
      // The variable still holds the state from before SetBits, so this is true just for the write
      // that stored these sectors for the first time. Later writes to them skip the bitmap.
      if (!stored) {
         QueueDone *q = new QueueDone{v, token, v->bitmapBytes, block, NULL};
         q->copy = (uint8 *)DiskExtentAlignedZalloc(v->bitmapBytes);
         memcpy(q->copy, item->bits, v->bitmapBytes);
         struct iovec io = {q->copy, v->bitmapBytes};
         r = AIOMgr_Queue(v->handle, &io, 1, TRUE, (uint64)ToBe32(v->bat[block]) * 512,
                          v->bitmapBytes, NULL, BitmapWriteDone, q);
         if (!AIOMGR_IsSuccess(r)) {
            BitmapWriteDone(q, NULL, 0, r);
         }
      }
      IOV_Free(run);
   }
   IOV_Free(iov);
}

void
LogOpenFailure(const char *tag, const char *what, const char *verb, DiskLibError err,
               const char *reason)
{
   Log("%s: \"%s\" : failed to %s (%d): %s\n", tag, what, verb, (int)err, reason);
}

// Releases the memory but not the handle, so callers close that first. It also serves an open that
// failed halfway, so it needs DiskExtent_Alloc to hand back cleared memory: fields not reached yet
// must be null.
void
FreeSparse(VpcSparseExtent *v)
{
   if (v->state != nullptr) {
      for (BitmapItem *item : v->state->cache) {
         if (item != nullptr) {
            free(item->bits);
            delete item;
         }
      }
      for (Allocation *a : v->state->allocations) {
         delete a;
      }
      delete v->state;
   }
   free(v->path);
   free(v->dir);
   free(v->headerBuf);
   free(v->rawFooter);
   free(v->bat);
   free(v);
}

DiskLibError
VpcSparseOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
              size_t linkAreaSize, SectorType firstSector, SectorType length,
              DiskLibSectorCipher *cipher, DiskExtent **out)
{
   static const char tag[] = "DISKLIB-VPCSPARSE";
   std::string name;
   const char *reason = QuotedName(text != NULL ? text : "", &name);
   if (reason != NULL) {
      DiskLibError err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      LogOpenFailure(tag, text != NULL ? text : "", "parse", err, reason);
      return err;
   }
   std::string path = JoinPath(dir, name);
   AIOHandle *h = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   AIOMgrError aio = OpenWithFallback(path, openFlags, tag, &h);
   if (!AIOMGR_IsSuccess(aio)) {
      err = DiskLib_ErrorFromAIO(aio);
      LogOpenFailure(tag, path.c_str(), "open", err, "AIOMgr_Open failed");
      return err;
   }

   VpcSparseExtent *v = (VpcSparseExtent *)DiskExtent_Alloc(
      &vpcSparseExtentInterface, sizeof(VpcSparseExtent), linkAreaSize);
   v->handle = h;
   v->path = Util_SafeStrdup(path.c_str());
   v->dir = Util_SafeStrdup(dir != NULL ? dir : "");
   v->firstSector = firstSector;
   v->openFlags = openFlags;
   v->rawFooter = (uint8 *)DiskExtentAlignedZalloc(FOOTER_SIZE);
   v->state = new SparseState;

   uint64 fileSize = 0;
   // Three outcomes are kept apart: the file couldn't be read, it was read but isn't a usable VHD,
   // or its size is unknown. The middle one arrives as success with a null buffer and is turned
   // into an invalid-disk error here.
   err = LoadHeader(h, &v->headerBuf, v->rawFooter);
   if (DiskLib_IsFailure(err)) {
      reason = "Failed to load header.";
   } else if (v->headerBuf == NULL) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      reason = "Failed to load header.";
   } else if (!AIOMGR_IsSuccess(aio = AIOMgr_GetSize(h, &fileSize))) {
      err = DiskLib_ErrorFromAIO(aio);
      reason = "Failed to determine file size.";
   }
   if (reason == NULL) {
      Footer f = ParseFooter(v->headerBuf);
      DynHeader d = ParseHeader(v->headerBuf + FOOTER_SIZE);
      v->diskType = f.diskType;
      // Adding 1 makes both footer lengths give the same sector: sizes 2560 and 2559 both lead to
      // sector 4. A block written there lands exactly on the old footer.
      v->nextFreeSector = (fileSize + 1) / 512 - 1;
      v->capacity = f.currentSize / 512;
      v->sectorsPerBlock = d.blockSize / 512;
      // One bit per sector, rounded up to a whole sector of bitmap. A 2 MiB block has 4096 sectors
      // and needs exactly 512 bytes; a 512 KiB block needs 128 and still gets 512.
      v->bitmapBytes = ((d.blockSize + 0x1FFFFF) >> 21) * 512;
      v->tableOffset = d.tableOffset;
      v->numEntries = d.maxEntries;
      /* Every sector of the disk must have a table entry behind it. */
      if ((uint64)v->numEntries * v->sectorsPerBlock < v->capacity) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
         reason = "Failed to load header.";
      }
      if (f.diskType == DISK_DIFFERENCING) {
         const uint8 *pn = v->headerBuf + FOOTER_SIZE + 64;
         size_t units = 0;
         // The name field holds at most 256 UTF-16 units and ends at the first zero unit. A name
         // that fills it has no terminator, so the count has to stop the loop.
         while (units < 256 && (pn[2 * units] | pn[2 * units + 1]) != 0) {
            units++;
         }
         char *u = units == 0 ? Util_SafeStrdup("")
                              : Unicode_AllocWithLength(pn, (ssize_t)(units * 2),
                                                        STRING_ENCODING_UTF16_BE);
         if (u != NULL) {
            v->state->parentName = u;
            free(u);
         }
      }
   }
   // With DISKLIB_OPEN_NOIO the table isn't read and the cache gets no slots. Such an extent can
   // answer questions about its size and parent but must not be mapped, read or written.
   if (reason == NULL && !(openFlags & DISKLIB_OPEN_NOIO)) {
      size_t tableBytes = (size_t)v->numEntries * 4;
      v->bat = (uint32 *)DiskExtentAlignedZalloc(tableBytes);
      aio = tableBytes == 0 ? (AIOMgrError)AIOMGR_ERROR_SUCCESS
                            : DiskExtentSyncIO(h, v->bat, tableBytes, v->tableOffset, FALSE);
      if (!AIOMGR_IsSuccess(aio)) {
         err = DiskLib_ErrorFromAIO(aio);
         reason = "Reading VpcSparseCacheClumpTable Failed.";
      } else {
         v->state->cache.assign(v->numEntries, nullptr);
      }
   }
   // Every failure after the handle was opened ends here, so the handle and the half-built extent
   // are released in one place and *out stays untouched.
   if (reason != NULL) {
      LogOpenFailure(tag, path.c_str(), "open", err, reason);
      AIOMgr_Close(h);
      FreeSparse(v);
      return err;
   }
   *out = &v->header;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VpcSparseClose(DiskExtent *e)
{
   VpcSparseExtent *v = Sparse(e);
   AIOMgr_Close(v->handle);
   FreeSparse(v);
   return DISKLIBERR_SUCCESS;
}

// Hands iov over to SparseMap, which frees it. The return value says nothing about the result:
// answers come through the link's returnIO or the token, possibly before this call returns.
DiskLibError
VpcSparseMapOp(DiskExtent *e, DiskLink *link, void *callerData, IOVector *iov,
               DiskLinkIOToken *token, void *hook, uint32 flags)
{
   SparseMap(Sparse(e), link, (DiskChain *)callerData, iov, token, hook, flags);
   return DISKLIBERR_ASYNC;
}

DiskLibError
VpcSparseRWvOp(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   /* The caller keeps its vector: work on a copy of our own. */
   SparseRWv(Sparse(e), chain, IOV_Duplicate(iov), token);
   return DISKLIBERR_ASYNC;
}

DiskLibError
VpcSparseGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   VpcSparseExtent *v = Sparse(e);
   DiskLibExtentInfo *info = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   // A copy, because VpcSparseSetFileName may free the extent's own string while the caller still
   // holds the info.
   info->fileName = Util_SafeStrdup(v->path);
   info->capacity = v->capacity;
   uint64 size = 0;
   (void)AIOMgr_GetSize(v->handle, &size);
   info->fileSize = size;
   info->type = EXTENT_VPCSPARSE;
   info->grainSize = 1;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Changes the name used in log messages and in GetInfo; the open handle is not touched. The copy
// is made before the old string is freed, so passing in the current name works too.
DiskLibError
VpcSparseSetFileName(DiskExtent *e, char **fileName)
{
   VpcSparseExtent *v = Sparse(e);
   char *copy = Util_SafeStrdup(*fileName);
   free(v->path);
   v->path = copy;
   return DISKLIBERR_SUCCESS;
}

// Describes a disk without a parent, with the geometry computed from the capacity. The caller owns
// the result, and VpcSparseGetDescriptorParams adds the parent to it afterwards.
ExtentDescriptorParams *
NewParams(SectorType capacity)
{
   ExtentDescriptorParams *p = (ExtentDescriptorParams *)Util_SafeCalloc(1, sizeof *p);
   p->numMembers = 1;
   p->memberIndex = 0;
   p->capacity = capacity;
   p->memberSize = capacity;
   p->cid = 1;
   p->toolsVersion = 1;
   p->hwVersion = 7;
   p->adapterType = 2;
   p->hasParent = FALSE;
   VpcGeometry(capacity, &p->u.geo.cylinders, &p->u.geo.heads, &p->u.geo.sectors);
   return p;
}

DiskLibError
VpcSparseGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out)
{
   VpcSparseExtent *v = Sparse(e);
   ExtentDescriptorParams *p = NewParams(v->capacity);
   if (v->diskType == DISK_DIFFERENCING) {
      p->hasParent = TRUE;
      p->u.parent.parentCID = 0;
      p->u.parent.parentFileName = Util_SafeStrdup(v->state->parentName.c_str());
   }
   *out = p;
   return DISKLIBERR_SUCCESS;
}

Bool
VpcSparseSync(DiskExtent *e)
{
   return AIOMgr_Wait(Sparse(e)->handle, 0, 0);
}

// Modes other than 2 and 3 change nothing and still report success.
DiskLibError
VpcSparseIOMode(DiskExtent *e, uint32 mode)
{
   if (mode == 2) {
      AIOMgr_SetIOMode(Sparse(e)->handle, FALSE);
   } else if (mode == 3) {
      AIOMgr_SetIOMode(Sparse(e)->handle, TRUE);
   }
   return DISKLIBERR_SUCCESS;
}

// Sets a bit in blocks for each chunk of sectors that holds at least one stored sector. Free
// blocks are skipped without any I/O. The chunk size is in sectors, and the bit index counts
// chunks from the start of the disk, so the extent's first sector is part of it.
DiskLibError
VpcSparseAllocationMap(DiskExtent *e, uint64 chunk, BitVector *blocks, uint64 *count)
{
   VpcSparseExtent *v = Sparse(e);
   *count = 0;
   // A chunk of zero would keep the inner loop from advancing and would divide by zero in the
   // index.
   if (chunk == 0) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   for (uint32 b = 0; b < v->numEntries; b++) {
      int state = BlockState(v, b);
      if (state == 0) {
         continue;
      }
      if (state != 3) {
         BitmapItem *item = v->state->cache[b];
         if (item == nullptr) {
            item = new BitmapItem;
            item->bits = (uint8 *)DiskExtentAlignedZalloc(v->bitmapBytes);
            v->state->cache[b] = item;
         }
         AIOMgrError aio = DiskExtentSyncIO(v->handle, item->bits, v->bitmapBytes,
                                            (uint64)ToBe32(v->bat[b]) * 512, FALSE);
         if (!AIOMGR_IsSuccess(aio)) {
            return DiskLib_ErrorFromAIO(aio);
         }
         item->loaded = true;
      }
      const uint8 *bits = v->state->cache[b]->bits;
      for (uint64 j = 0; j < v->sectorsPerBlock; j += chunk) {
         bool any = false;
         // Stops at the first stored sector and at the end of the block, so a chunk larger than a
         // block is fine. With a chunk of 8192 and 4096-sector blocks, blocks 0 and 1 both fall on
         // bit 0.
         for (uint64 s = j; s < MIN(j + chunk, (uint64)v->sectorsPerBlock) && !any; s++) {
            any = TestBit(bits, (uint32)s);
         }
         if (any) {
            BitVector_Set(blocks,
                          (uint32)((v->firstSector + (uint64)b * v->sectorsPerBlock + j) /
                                   chunk));
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* ---- vpcFlat ---- */

struct VpcFlatExtent {
   DiskExtent header;
   AIOHandle *handle;
   char *path;
   SectorType firstSector;
   uint8 *footer;
   uint32 openFlags;
   SectorType capacity;
};

// Works because the header is the first member of VpcFlatExtent, which has to stay so.
inline VpcFlatExtent *
FlatOf(DiskExtent *e)
{
   return (VpcFlatExtent *)e;
}

// Checks the trailing footer before it allocates the extent, so a refusal has just the handle and
// the footer buffer to release. On success the extent takes over both, and VpcFlatClose gives them
// back.
DiskLibError
VpcFlatOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
            size_t linkAreaSize, SectorType firstSector, SectorType length,
            DiskLibSectorCipher *cipher, DiskExtent **out)
{
   static const char tag[] = "DISKLIB-VPCFLAT";
   std::string name;
   const char *reason = QuotedName(text != NULL ? text : "", &name);
   if (reason != NULL) {
      DiskLibError err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      LogOpenFailure(tag, text != NULL ? text : "", "parse", err, reason);
      return err;
   }
   std::string path = JoinPath(dir, name);
   AIOHandle *h = NULL;
   AIOMgrError aio = OpenWithFallback(path, openFlags, tag, &h);
   if (!AIOMGR_IsSuccess(aio)) {
      DiskLibError err = DiskLib_ErrorFromAIO(aio);
      LogOpenFailure(tag, path.c_str(), "open", err, "AIOMgr_Open failed");
      return err;
   }
   uint8 *footer = (uint8 *)DiskExtentAlignedZalloc(FOOTER_SIZE);
   uint64 fileSize = 0;
   aio = ReadTrailingFooter(h, footer, &fileSize);
   DiskLibError err = DISKLIBERR_SUCCESS;
   Footer f = ParseFooter(footer);
   // A file too short for a footer fails the read like a real I/O error does, so the size is asked
   // for again to tell them apart. A 300-byte file gets DISKLIBERR_INVAL, while other failures
   // keep the manager's error.
   if (!AIOMGR_IsSuccess(aio) && AIOMGR_IsSuccess(AIOMgr_GetSize(h, &fileSize)) &&
       fileSize < FOOTER_SIZE) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      reason = "Failed to load header.";
   } else if (!AIOMGR_IsSuccess(aio)) {
      err = DiskLib_ErrorFromAIO(aio);
      reason = "Failed to load header.";
   } else if (!f.cookieOk || f.diskType != DISK_FIXED ||
              f.currentSize > fileSize - (fileSize % 512 == 0 ? FOOTER_SIZE : FOOTER_SIZE - 1)) {
      /* The data must lie in front of the footer. */
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      reason = "Failed to load header.";
   }
   if (reason != NULL) {
      LogOpenFailure(tag, path.c_str(), "open", err, reason);
      AIOMgr_Close(h);
      free(footer);
      return err;
   }
   VpcFlatExtent *v = (VpcFlatExtent *)DiskExtent_Alloc(&vpcFlatExtentInterface,
                                                         sizeof(VpcFlatExtent), linkAreaSize);
   v->handle = h;
   v->path = Util_SafeStrdup(path.c_str());
   v->firstSector = firstSector;
   v->footer = footer;
   v->openFlags = openFlags;
   v->capacity = f.currentSize / 512;
   *out = &v->header;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VpcFlatClose(DiskExtent *e)
{
   VpcFlatExtent *v = FlatOf(e);
   AIOMgr_Close(v->handle);
   free(v->footer);
   free(v->path);
   free(v);
   return DISKLIBERR_SUCCESS;
}

// Disk sectors map straight to file offsets, so the request goes out whole, with no map lookup or
// split. Unlike SparseRWv, it doesn't free iov, which stays with the caller. A request that can't
// be queued is completed by hand with the error.
DiskLibError
VpcFlatRWv(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   VpcFlatExtent *v = FlatOf(e);
   DiskLinkSafeQueueRecord *rec = DiskLinkQueueRecord_New(token, iov->numBytes);
   AIOMgrError r = AIOMgr_Queue(v->handle, iov->entries, iov->numEntries, !iov->read,
                                iov->startSector * 512, iov->numBytes, NULL,
                                DiskLinkSafeQueueCB, rec);
   if (!AIOMGR_IsSuccess(r)) {
      DiskLinkSafeQueueCB(rec, NULL, 0, r);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError
VpcFlatGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   VpcFlatExtent *v = FlatOf(e);
   DiskLibExtentInfo *info = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   info->fileName = Util_SafeStrdup(v->path);
   info->capacity = v->capacity;
   uint64 size = 0;
   (void)AIOMgr_GetSize(v->handle, &size);
   info->fileSize = size;
   info->type = EXTENT_VPCFLAT;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VpcFlatSetFileName(DiskExtent *e, char **fileName)
{
   VpcFlatExtent *v = FlatOf(e);
   char *copy = Util_SafeStrdup(*fileName);
   free(v->path);
   v->path = copy;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VpcFlatGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out)
{
   *out = NewParams(FlatOf(e)->capacity);
   return DISKLIBERR_SUCCESS;
}

Bool
VpcFlatSync(DiskExtent *e)
{
   return AIOMgr_Wait(FlatOf(e)->handle, 0, 0);
}

} // namespace

extern "C" {

// Checks both ends of the file: the header area at the start, then the trailing footer, which must
// also name a dynamic or differencing disk. The buffers are private to the probe and are freed
// here, while the handle stays open for the caller. Read errors count as "no".
Bool
VpcSparseExtentProbe(AIOHandle *h)
{
   uint8 *header = NULL;
   DiskLibError err = LoadHeader(h, &header, NULL);
   if (DiskLib_IsFailure(err) || header == NULL) {
      return FALSE;
   }
   free(header);
   uint8 *footer = (uint8 *)DiskExtentAlignedZalloc(FOOTER_SIZE);
   uint64 size = 0;
   AIOMgrError aio = ReadTrailingFooter(h, footer, &size);
   Footer f = ParseFooter(footer);
   free(footer);
   if (!AIOMGR_IsSuccess(aio) || !f.cookieOk ||
       (f.diskType != DISK_DYNAMIC && f.diskType != DISK_DIFFERENCING)) {
      Log("DISKLIB-VPCSPARSE: ERROR The VHD specified is a split file. Not supported\n");
      return FALSE;
   }
   return TRUE;
}

// Dynamic files end with a footer carrying the same cookie, so the disk type is what tells them
// apart. The recorded size isn't compared with the file here, so a file can pass this probe and
// still be refused by VpcFlatOpen.
Bool
VpcFlatExtentProbe(AIOHandle *h)
{
   uint8 *footer = (uint8 *)DiskExtentAlignedZalloc(FOOTER_SIZE);
   uint64 size = 0;
   AIOMgrError aio = ReadTrailingFooter(h, footer, &size);
   Footer f = ParseFooter(footer);
   free(footer);
   return AIOMGR_IsSuccess(aio) && f.cookieOk && f.diskType == DISK_FIXED;
}

// The initializers are positional, so their order must follow the members of DiskExtentInterface.
// Creation, checking, repair and shrinking are left to the shared defaults.
const DiskExtentInterface vpcSparseExtentInterface = {
   "vpcSparse",
   VpcSparseOpen, VpcSparseClose, VpcSparseMapOp, VpcSparseRWvOp,
   DiskExtentDefaultValidateCreate, DiskExtentDefaultSpaceForCreate, DiskExtentDefaultCreate,
   DiskExtentDefaultDescribeCreate, DiskExtentDefaultDescribe,
   DiskExtentDefaultEmbeddedDescSector,
   VpcSparseGetInfo, VpcSparseSetFileName,
   DiskExtentDefaultFragmentation, DiskExtentDefaultDefragment, DiskExtentDefaultShrink,
   DiskExtentDefaultUsedSectors, DiskExtentDefaultCheck, DiskExtentDefaultRepair,
   DiskExtentDefaultFreeCheckResult, VpcSparseGetDescriptorParams,
   DiskExtentDefaultSetDescriptorParams,
   VpcSparseSync, VpcSparseIOMode, DiskExtentDefaultPeriodicFlush,
   DiskExtentDefaultInvalidate, VpcSparseAllocationMap,
};

// The last two slots, filled by the invalidate default and the allocation map in the sparse table,
// are null here. A caller has to test them before the call.
const DiskExtentInterface vpcFlatExtentInterface = {
   "vpcFlat",
   VpcFlatOpen, VpcFlatClose, DiskExtentMapAllHere, VpcFlatRWv,
   DiskExtentDefaultValidateCreate, DiskExtentDefaultSpaceForCreate, DiskExtentDefaultCreate,
   DiskExtentDefaultDescribeCreate, DiskExtentDefaultDescribe,
   DiskExtentDefaultEmbeddedDescSector,
   VpcFlatGetInfo, VpcFlatSetFileName,
   DiskExtentDefaultFragmentation, DiskExtentDefaultDefragment, DiskExtentDefaultShrink,
   DiskExtentDefaultUsedSectors, DiskExtentDefaultCheck, DiskExtentDefaultRepair,
   DiskExtentDefaultFreeCheckResult, VpcFlatGetDescriptorParams,
   DiskExtentDefaultSetDescriptorParams,
   VpcFlatSync, DiskExtentDefaultIOMode, DiskExtentDefaultPeriodicFlush,
   NULL, NULL,
};

} // extern "C"
